#include "tools/lenscal/lensfun_export.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/lenscal/lensfun_import.h"
#include "utils/file_replacement.h"
#include "utils/c_locale_scope.h"
#include "utils/path_utils.h"

namespace {

// lensfun's unit at its default aspect ratio 3:2: the half diagonal is
// sqrt(1 + 1.5^2) halves of the shorter side.
const double kExportScale = std::sqrt(1.0 + 1.5 * 1.5);
constexpr int kSamples = 200;

// The entry's radial mapping (photo radius to corrected radius, half-diagonal units).
double correctedRadius(const CalibrationEntry &e, double r) {
  double r2 = r * r;
  return r * (e.k0 + e.k1 * r2 + e.k2 * r2 * r2);
}

// The photo radius of a corrected radius: Newton from the corrected radius,
// with the result kept where the mapping still rises.
bool photoRadius(const CalibrationEntry &e, double ru, double &rd) {
  double r = ru / e.k0;
  for (int i = 0; i < 50; ++i) {
    double r2 = r * r;
    double f = correctedRadius(e, r) - ru;
    double df = e.k0 + 3 * e.k1 * r2 + 5 * e.k2 * r2 * r2;
    if (!(df > 0) || !std::isfinite(f)) return false;
    double next = r - f / df;
    if (std::fabs(next - r) < 1e-14) {
      r = next;
      break;
    }
    r = next;
  }
  rd = r;
  return std::isfinite(r) && r > 0 && std::fabs(correctedRadius(e, r) - ru) < 1e-9;
}

std::string escaped(const char *text) {
  std::string out;
  for (const char *c = text ? text : ""; *c; ++c) {
    switch (*c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default: out += *c;
    }
  }
  return out;
}

// A number as the user typed it: the whole text but blanks around it, read in
// the C locale, with a lone decimal comma taken for the point (lensfun reads
// "1,5" as 1). Finite also as lensfun's float.
bool typedNumber(const char *text, double &out) {
  std::string s(text ? text : "");
  const size_t first = s.find_first_not_of(" \t"), last = s.find_last_not_of(" \t");
  if (first == std::string::npos) return false;
  s = s.substr(first, last - first + 1);
  const size_t comma = s.find(',');
  if (comma != std::string::npos && s.find(',', comma + 1) == std::string::npos && s.find('.') == std::string::npos)
    s[comma] = '.';
  char *end = nullptr;
  out = strtod_l(s.c_str(), &end, KUtils::cLocale());
  return end != s.c_str() && *end == 0 && std::isfinite(static_cast<float>(out));
}

// The number as lensfun reads it, whatever the process's locale.
std::string cNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// The lens's own focal length of an entry's 35 mm equivalent, as lensfun
// keeps it: three decimals where the import turns them back into exactly the
// entry's focal length, else as many more as that takes.
std::string lensFocalText(float equivalent, double crop) {
  char text[64] = "0";
  for (int decimals = 3; decimals <= 12; ++decimals) {
    std::snprintf(text, sizeof text, "%.*f", decimals, equivalent / crop);
    if (lensfunEquivalentFocal(std::strtod(text, nullptr), crop) == equivalent) break;
  }
  return text;
}

} // namespace

std::string lensfunDescriptionProblem(const LensfunLensDescription &lens) {
  KUtils::CLocaleScope cLocale;
  if (!lens.maker || !*lens.maker) return "The lens maker must not be empty";
  if (!lens.model || !*lens.model) return "The lens model must not be empty";
  double crop, focalMin, focalMax;
  if (!typedNumber(lens.cropFactor, crop) || !(crop > 0) || crop > kLensfunMaxCropFactor)
    return "The camera crop factor must be a number above 0 and at most 100";
  if (!typedNumber(lens.focalMin, focalMin) || !(focalMin > 0) || !typedNumber(lens.focalMax, focalMax) ||
      !(focalMax > 0))
    return "Focal min and focal max must be numbers above 0";
  if (focalMin > focalMax) return "Focal min must not be greater than focal max";
  return std::string();
}

bool lensfunPoly5FromEntry(const CalibrationEntry &entry, double &k1, double &k2) {
  k1 = k2 = 0.0;
  if (!(entry.k0 > 0) || !std::isfinite(entry.k1) || !std::isfinite(entry.k2)) return false;
  // Least squares of (R_d - R_u) = k1 R_u^3 + k2 R_u^5 over corrected radii,
  // R in lensfun units, R_u the corrected radius with k0 divided out.
  double s11 = 0, s12 = 0, s22 = 0, b1 = 0, b2 = 0;
  int used = 0;
  for (int i = 1; i <= kSamples; ++i) {
    double ru = static_cast<double>(i) / kSamples;
    double rd;
    if (!photoRadius(entry, ru, rd)) continue;
    double u = ru / entry.k0 * kExportScale, d = rd * kExportScale;
    double u3 = u * u * u, u5 = u3 * u * u;
    s11 += u3 * u3;
    s12 += u3 * u5;
    s22 += u5 * u5;
    b1 += u3 * (d - u);
    b2 += u5 * (d - u);
    ++used;
  }
  double det = s11 * s22 - s12 * s12;
  if (used < 2 || !(std::fabs(det) > 0)) return false;
  k1 = (b1 * s22 - b2 * s12) / det;
  k2 = (s11 * b2 - s12 * b1) / det;
  if (!std::isfinite(k1) || !std::isfinite(k2)) {
    k1 = k2 = 0.0;
    return false;
  }
  return true;
}

bool hasLensfunFocalLength(const CalibrationEntry &entry) {
  return entry.focalLength > 0 && std::isfinite(entry.focalLength);
}

bool writeLensfunFile(const char *path, const DistortionProfile &entries, const LensfunLensDescription &lens,
                      std::string *reason, std::vector<int> *leftOut) {
  auto failWith = [reason](const std::string &text) {
    if (reason) *reason = text;
    return false;
  };
  if (leftOut) leftOut->clear();
  const std::string problem = lensfunDescriptionProblem(lens);
  if (!problem.empty()) return failWith(problem);
  std::vector<int> written, skipped;
  for (int i = 0; i < entries.count(); ++i) (hasLensfunFocalLength(entries[i]) ? written : skipped).push_back(i);
  if (written.empty() && !skipped.empty())
    return failWith("None of the calibration photos has a focal length: lensfun looks its corrections up by "
                    "focal length, so there is nothing to export");
  // Every entry is converted before the file is touched: an entry lensfun's
  // model cannot hold is refused, not written as "no distortion".
  std::vector<double> k1s(static_cast<size_t>(entries.count())), k2s(k1s.size());
  for (int i : written)
    if (!lensfunPoly5FromEntry(entries[i], k1s[i], k2s[i])) {
      char text[160];
      std::snprintf(text, sizeof text, "Entry %d (focal length %.3f) cannot be expressed in lensfun's distortion model",
                    i + 1, static_cast<double>(entries[i].focalLength));
      return failWith(text);
    }
  // Written beside the file and put in its place only whole.
  KUtils::FileReplacement output;
  int code = 0;
  FILE *f = output.openFile(path, &code);
  if (!f) return failWith(std::string("Cannot write file `") + path + "': " + KUtils::fileWriteErrorText(code));
  KUtils::CLocaleScope cLocale;
  double crop, focalMin, focalMax;
  typedNumber(lens.cropFactor, crop);
  typedNumber(lens.focalMin, focalMin);
  typedNumber(lens.focalMax, focalMax);
  const std::string cropText = cNumber(crop);
  const double writtenCrop = std::strtod(cropText.c_str(), nullptr);
  std::fprintf(f, "<lensdatabase>\n\t<lens>\n");
  std::fprintf(f, "\t\t<maker>%s</maker>\n", escaped(lens.maker).c_str());
  std::fprintf(f, "\t\t<model>%s</model>\n", escaped(lens.model).c_str());
  // lensfun takes no lens without a mount; "Generic" is its mount for lenses
  // of any camera.
  std::fprintf(f, "\t\t<mount>Generic</mount>\n");
  std::fprintf(f, "\t\t<focal min=\"%s\" max=\"%s\" />\n", cNumber(focalMin).c_str(), cNumber(focalMax).c_str());
  std::fprintf(f, "\t\t<cropfactor>%s</cropfactor>\n", cropText.c_str());
  std::fprintf(f, "\t\t<calibration>\n");
  for (int i : written)
    std::fprintf(f, "\t\t\t<distortion focal=\"%s\" model=\"poly5\" k2=\"%.5lf\" k1=\"%.5lf\"/>\n",
                 lensFocalText(entries[i].focalLength, writtenCrop).c_str(), k2s[i], k1s[i]);
  std::fprintf(f, "\t\t</calibration>\n\t</lens>\n</lensdatabase>\n");
  code = output.commit();
  if (code != 0) return failWith(std::string("Cannot write file `") + path + "': " + KUtils::fileWriteErrorText(code));
  if (leftOut) *leftOut = skipped;
  return true;
}
