#include "tools/lenscal/lensfun_export.h"

#include <cmath>
#include <cstdio>
#include <string>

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

} // namespace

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

bool writeLensfunFile(const char *path, const DistortionProfile &entries, const LensfunLensDescription &lens) {
  FILE *f = KUtils::fopenUtf8(path, "w");
  if (!f) return false;
  KUtils::CLocaleScope cLocale;
  std::fprintf(f, "<lensdatabase>\n\t<lens>\n");
  std::fprintf(f, "\t\t<maker>%s</maker>\n", escaped(lens.maker).c_str());
  std::fprintf(f, "\t\t<model>%s</model>\n", escaped(lens.model).c_str());
  // lensfun takes no lens without a mount; "Generic" is its mount for lenses
  // of any camera.
  std::fprintf(f, "\t\t<mount>Generic</mount>\n");
  std::fprintf(f, "\t\t<focal min=\"%s\" max=\"%s\" />\n", escaped(lens.focalMin).c_str(),
               escaped(lens.focalMax).c_str());
  std::fprintf(f, "\t\t<cropfactor>%s</cropfactor>\n", escaped(lens.cropFactor).c_str());
  std::fprintf(f, "\t\t<calibration>\n");
  for (int i = 0; i < entries.count(); ++i) {
    double k1, k2;
    lensfunPoly5FromEntry(entries[i], k1, k2);
    std::fprintf(f, "\t\t\t<distortion focal=\"%.3f\" model=\"poly5\" k2=\"%.5lf\" k1=\"%.5lf\"/>\n",
                 entries[i].focalLength, k2, k1);
  }
  std::fprintf(f, "\t\t</calibration>\n\t</lens>\n</lensdatabase>\n");
  bool ok = !std::ferror(f);
  return std::fclose(f) == 0 && ok;
}
