#include "tools/lenscal/lensfun_export.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/lenscal/lensfun_import.h"
#include "utils/file_replacement.h"
#include "utils/c_locale_scope.h"
#include "utils/path_utils.h"
#include "utils/program_options.h"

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
  // The central reader: no hexadecimal form, no "inf" or "nan", finite as a float.
  return KUtils::readRealValue(s.c_str(), KUtils::kAnyFloat, &out) == KUtils::ValueReading::Taken;
}

// A number this file printed itself ("%.10g"): read back the C way.
double printedNumber(const char *text) {
  double v = 0.0;
  KUtils::readRealValue(text, KUtils::RealRange{-DBL_MAX, DBL_MAX, true}, &v);
  return v;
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
    if (lensfunEquivalentFocal(printedNumber(text), crop) == equivalent) break;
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

namespace {

// Weighted linear least squares of y = sum_j c_j x_j over samples; n unknowns (2 or 3).
bool leastSquares(const std::vector<std::array<double, 4>> &rows, const std::vector<double> &weight, int n, double *c) {
  double m[3][3] = {}, v[3] = {};
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto &row = rows[r];
    for (int i = 0; i < n; ++i) {
      v[i] += weight[r] * row[i] * row[3];
      for (int j = 0; j < n; ++j) m[i][j] += weight[r] * row[i] * row[j];
    }
  }
  // Gaussian elimination with partial pivoting.
  for (int col = 0; col < n; ++col) {
    int pivot = col;
    for (int r = col + 1; r < n; ++r)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    if (!(std::fabs(m[pivot][col]) > 0)) return false;
    std::swap(m[pivot], m[col]);
    std::swap(v[pivot], v[col]);
    for (int r = 0; r < n; ++r) {
      if (r == col) continue;
      const double f = m[r][col] / m[col][col];
      for (int k = col; k < n; ++k) m[r][k] -= f * m[col][k];
      v[r] -= f * v[col];
    }
  }
  for (int i = 0; i < n; ++i) {
    c[i] = v[i] / m[i][i];
    if (!std::isfinite(c[i])) return false;
  }
  return true;
}

} // namespace

bool lensfunDistortionFromEntry(const CalibrationEntry &entry, LensfunDistortion &out) {
  out = LensfunDistortion();
  if (!(entry.k0 > 0) || !std::isfinite(entry.k1) || !std::isfinite(entry.k2)) return false;
  // Corrected radii u to the corners and the photo radii the entry fetches for them,
  // both in lensfun's unit.
  std::vector<double> us, ds;
  for (int i = 1; i <= kSamples; ++i) {
    const double u = static_cast<double>(i) / kSamples;
    double d;
    if (!photoRadius(entry, u, d)) continue;
    us.push_back(u * kExportScale);
    ds.push_back(d * kExportScale);
  }
  if (us.size() < 8) return false;
  std::vector<std::array<double, 4>> ptlens, poly5;
  for (size_t i = 0; i < us.size(); ++i) {
    const double u = us[i], y = ds[i] - u;
    ptlens.push_back({u * u * u * u - u, u * u * u - u, u * u - u, y});
    poly5.push_back({u * u * u, u * u * u * u * u, 0.0, y});
  }
  // Least squares reweighted towards the largest difference (Lawson), as the import fits:
  // the worst radius, usually the corner, is what the element keeps small.
  LensfunDistortion fits[2];
  bool found = false;
  for (int f = 0; f < 2; ++f) {
    LensfunDistortion &best = fits[f];
    best.ptlens = f == 0;
    best.worst = INFINITY;
    const auto &rows = best.ptlens ? ptlens : poly5;
    std::vector<double> weight(rows.size(), 1.0 / static_cast<double>(rows.size()));
    for (int pass = 0; pass < 40; ++pass) {
      LensfunDistortion d;
      d.ptlens = best.ptlens;
      if (!leastSquares(rows, weight, d.ptlens ? 3 : 2, d.terms)) break;
      double sum = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        const double residual =
            std::fabs(rows[i][0] * d.terms[0] + rows[i][1] * d.terms[1] + rows[i][2] * d.terms[2] - rows[i][3]);
        d.worst = std::max(d.worst, residual / kExportScale);
        weight[i] = std::max(weight[i] * residual, 1e-300);
        sum += weight[i];
      }
      const bool better = d.worst < best.worst * (1.0 - 1e-3);
      if (d.worst < best.worst) best = d;
      if (!better || !(sum > 0) || !std::isfinite(sum)) break;
      for (double &w : weight) w = std::max(w / sum, 1e-12);
    }
    found = found || std::isfinite(best.worst);
  }
  if (!found) return false;
  out = fits[0].worst <= fits[1].worst ? fits[0] : fits[1];
  return true;
}

bool hasLensfunFocalLength(const CalibrationEntry &entry) {
  return entry.focalLength > 0 && std::isfinite(entry.focalLength);
}

bool writeLensfunFile(const char *path, const DistortionProfile &entries, const LensfunLensDescription &lens,
                      std::string *reason, std::vector<int> *leftOut, std::vector<std::string> *warnings) {
  auto failWith = [reason](const std::string &text) {
    if (reason) *reason = text;
    return false;
  };
  if (leftOut) leftOut->clear();
  if (warnings) warnings->clear();
  const std::string problem = lensfunDescriptionProblem(lens);
  if (!problem.empty()) return failWith(problem);
  std::vector<int> written, skipped;
  for (int i = 0; i < entries.count(); ++i) (hasLensfunFocalLength(entries[i]) ? written : skipped).push_back(i);
  if (written.empty() && !skipped.empty())
    return failWith("None of the calibration photos has a focal length: lensfun looks its corrections up by "
                    "focal length, so there is nothing to export");
  // Every entry is converted before the file is touched: an entry lensfun's
  // model cannot hold is refused, not written as "no distortion".
  std::vector<LensfunDistortion> fits(static_cast<size_t>(entries.count()));
  std::vector<std::string> notes;
  for (int i : written) {
    const CalibrationEntry &e = entries[i];
    if (!lensfunDistortionFromEntry(e, fits[static_cast<size_t>(i)])) {
      char text[160];
      std::snprintf(text, sizeof text, "Entry %d (focal length %.3f) cannot be expressed in lensfun's distortion model",
                    i + 1, static_cast<double>(e.focalLength));
      return failWith(text);
    }
    const double worst = fits[static_cast<size_t>(i)].worst;
    const bool anamorphic = e.squeeze != 1.0 || e.lambda_x != 0.0 || e.lambda_y != 0.0;
    if (worst > kLensfunExportTolerance || anamorphic) {
      char text[320];
      std::snprintf(text, sizeof text,
                    "entry %d (focal length %g mm) is written as lensfun's %s model up to %.2f px off the profile "
                    "on a 6000 x 4000 photo%s",
                    i + 1, static_cast<double>(e.focalLength), fits[static_cast<size_t>(i)].ptlens ? "ptlens" : "poly5",
                    worst * std::hypot(3000.0, 2000.0),
                    anamorphic ? "; its squeeze and lambdas have no place in lensfun and are left out" : "");
      notes.push_back(text);
    }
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
  const double writtenCrop = printedNumber(cropText.c_str());
  std::fprintf(f, "<lensdatabase>\n\t<lens>\n");
  std::fprintf(f, "\t\t<maker>%s</maker>\n", escaped(lens.maker).c_str());
  std::fprintf(f, "\t\t<model>%s</model>\n", escaped(lens.model).c_str());
  // lensfun takes no lens without a mount; "Generic" is its mount for lenses
  // of any camera.
  std::fprintf(f, "\t\t<mount>Generic</mount>\n");
  std::fprintf(f, "\t\t<focal min=\"%s\" max=\"%s\" />\n", cNumber(focalMin).c_str(), cNumber(focalMax).c_str());
  std::fprintf(f, "\t\t<cropfactor>%s</cropfactor>\n", cropText.c_str());
  std::fprintf(f, "\t\t<calibration>\n");
  for (int i : written) {
    const LensfunDistortion &d = fits[static_cast<size_t>(i)];
    const std::string focal = lensFocalText(entries[i].focalLength, writtenCrop);
    if (d.ptlens)
      std::fprintf(f, "\t\t\t<distortion focal=\"%s\" model=\"ptlens\" a=\"%s\" b=\"%s\" c=\"%s\"/>\n", focal.c_str(),
                   cNumber(d.terms[0]).c_str(), cNumber(d.terms[1]).c_str(), cNumber(d.terms[2]).c_str());
    else
      std::fprintf(f, "\t\t\t<distortion focal=\"%s\" model=\"poly5\" k1=\"%s\" k2=\"%s\"/>\n", focal.c_str(),
                   cNumber(d.terms[0]).c_str(), cNumber(d.terms[1]).c_str());
  }
  std::fprintf(f, "\t\t</calibration>\n\t</lens>\n</lensdatabase>\n");
  code = output.commit();
  if (code != 0) return failWith(std::string("Cannot write file `") + path + "': " + KUtils::fileWriteErrorText(code));
  if (leftOut) *leftOut = skipped;
  if (warnings) *warnings = notes;
  return true;
}
