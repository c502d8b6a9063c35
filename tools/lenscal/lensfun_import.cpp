#include "tools/lenscal/lensfun_import.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <unordered_map>

#include "utils/c_locale_scope.h"

using KUtils::DVector2;

namespace {

// Corrected radii the fit pairs with lensfun's photo radii, from the centre to
// the corners; fewer than kMinRadii before the polynomial turns back is no fit.
constexpr int kRadii = 256;
constexpr int kMinRadii = 8;
// Reweighting passes of the fit, at most; it ends once the worst residual
// shrinks by less than kSettled (of itself) from one pass to the next.
constexpr int kMinimaxPasses = 40;
constexpr double kSettled = 1e-3;
constexpr float kFailed = -1e18f;

// The 3 x 3 system m k = v by Cramer's rule; false when it is singular.
bool solve3(const double m[3][3], const double v[3], double k[3]) {
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  if (!(std::fabs(d) > 0.0) || !std::isfinite(d)) return false;
  for (int col = 0; col < 3; ++col) {
    double t[3][3];
    for (int row = 0; row < 3; ++row)
      for (int c = 0; c < 3; ++c) t[row][c] = c == col ? v[row] : m[row][c];
    k[col] = det(t) / d;
  }
  return true;
}

// A number attribute as atof reads it, but never an infinity or NaN (those
// would run through the fit into the entry): such values count as 0. A text that
// is not one number whole (blanks aside) is reported in bad.
double attributeNumber(const char *text, bool &bad) {
  if (!text) return 0.0;
  char *end = nullptr;
  double v = strtod_l(text, &end, KUtils::cLocale());
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (end == text || !end || *end || !std::isfinite(static_cast<float>(v))) bad = true;
  return std::isfinite(v) ? v : 0.0;
}

const char *attributeValue(PXML &document, int node, const char *name) {
  PXML::Node *n = document.getNode(node);
  if (!n || !n->attrs) return nullptr;
  for (int i = 0; i < n->attrs->count(); ++i) {
    const PXML::Attr &a = (*n->attrs)[i];
    if (a.name && std::strcmp(a.name, name) == 0) return a.value;
  }
  return nullptr;
}

const char *childText(PXML &document, int parent, const char *name) {
  int child = document.findChild(parent, name, parent);
  PXML::Node *n = document.getNode(child);
  return n && n->text ? n->text : "";
}

// "lens "maker - model", distortion at focal F", for messages about a distortion element.
std::string distortionPlace(PXML &document, int node) {
  PXML::Node *d = document.getNode(node);
  PXML::Node *calibration = d ? document.getNode(d->parent) : nullptr;
  const int lens = calibration ? calibration->parent : -1;
  const char *focal = attributeValue(document, node, "focal");
  return "lens \"" + std::string(childText(document, lens, "maker")) + " - " + childText(document, lens, "model") +
         "\", distortion at focal " + (focal ? focal : "?");
}

// Notes the first attribute whose text is not a number.
double numberAttribute(PXML &document, int node, const char *name, std::string *problem) {
  const char *text = attributeValue(document, node, name);
  bool bad = false;
  const double v = attributeNumber(text, bad);
  if (bad && problem && problem->empty())
    *problem = distortionPlace(document, node) + ": attribute " + name + "=\"" + text + "\" is not a number";
  return v;
}

// lensfun's focal lengths are the lens's own; a profile's are 35 mm equivalents.
CalibrationEntry entryWithFocal(PXML &document, int node, std::string *problem) {
  CalibrationEntry entry = defaultLensfunEntry();
  const double focal = numberAttribute(document, node, "focal", problem);
  const double crop = lensfunCropFactor(document, node, problem);
  entry.focalLength = lensfunEquivalentFocal(focal, crop);
  if (entry.focalLength == 0.0f && focal != 0.0 && problem && problem->empty())
    *problem = distortionPlace(document, node) + ": the 35 mm equivalent of the focal length is too large";
  return entry;
}

} // namespace

CalibrationEntry defaultLensfunEntry() {
  CalibrationEntry entry;
  entry.calibrationPhotoFile = "<N/A>";
  return entry;
}

std::vector<LensfunLens> listLensfunLenses(PXML &document) {
  std::vector<LensfunLens> lenses;
  if (document.nodeCount() == 0) return lenses;
  // The database element is the first element of the document.
  int root = 0;
  std::unordered_map<std::string, size_t> rows; // name -> row: lenses of one name are merged
  for (int lens = document.findChild(root, "lens", root); lens >= 0; lens = document.findChild(root, "lens", lens)) {
    std::string name = std::string(childText(document, lens, "maker")) + " - " + childText(document, lens, "model");
    const auto found = rows.emplace(name, lenses.size());
    if (found.second) lenses.push_back({name, {}});
    LensfunLens *row = &lenses[found.first->second];
    int calibration = document.findChild(lens, "calibration", lens);
    if (calibration < 0) continue;
    for (int d = document.findChild(calibration, "distortion", calibration); d >= 0;
         d = document.findChild(calibration, "distortion", d))
      row->distortions.push_back(d);
  }
  return lenses;
}

bool readLensfunAspectRatio(const char *text, double &out) {
  out = 1.5;
  if (!text || !*text) return true;
  char *end = nullptr;
  double a = strtod_l(text, &end, KUtils::cLocale());
  if (end == text) return false;
  while (*end == ' ') ++end;
  if (*end == ':') {
    const char *second = end + 1;
    double b = strtod_l(second, &end, KUtils::cLocale());
    if (end == second) return false;
    a = b != 0.0 ? a / b : 0.0;
  }
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end || !std::isfinite(a) || a <= 0.0 || a > 100.0 || a < 0.01) return false;
  out = a < 1.0 ? 1.0 / a : a;
  return true;
}

double parseLensfunAspectRatio(const char *text) {
  double a;
  readLensfunAspectRatio(text, a);
  return a;
}

double lensfunAspectRatio(PXML &document, int distortionNode, std::string *problem) {
  PXML::Node *d = document.getNode(distortionNode);
  PXML::Node *calibration = d ? document.getNode(d->parent) : nullptr;
  if (!calibration) return 1.5;
  int lens = calibration->parent;
  if (!document.getNode(lens)) return 1.5;
  int ratio = document.findChild(lens, "aspect-ratio", lens);
  PXML::Node *n = document.getNode(ratio);
  double a;
  if (!readLensfunAspectRatio(n ? n->text : nullptr, a) && problem && problem->empty())
    *problem = distortionPlace(document, distortionNode) + ": aspect-ratio \"" + n->text + "\" is not a ratio";
  return a;
}

double lensfunCropFactor(PXML &document, int distortionNode, std::string *problem) {
  PXML::Node *d = document.getNode(distortionNode);
  const int calibration = d ? d->parent : -1;
  PXML::Node *c = document.getNode(calibration);
  const int lens = c ? c->parent : -1;
  auto note = [&](const std::string &text) {
    if (problem && problem->empty()) *problem = distortionPlace(document, distortionNode) + ": " + text;
    return 1.0;
  };
  // A calibration of its own crop factor (lensfun's later format) wins over the lens's.
  const char *text = attributeValue(document, calibration, "cropfactor");
  const char *where = "the calibration's cropfactor";
  if (!text) {
    PXML::Node *element = document.getNode(document.findChild(lens, "cropfactor", lens));
    if (!element) return note("the lens has no cropfactor (its focal lengths cannot be made 35 mm equivalents)");
    text = element->text ? element->text : "";
    where = "cropfactor";
  }
  bool bad = false;
  const double crop = attributeNumber(text, bad);
  if (bad || !(crop > 0.0) || crop > kLensfunMaxCropFactor)
    return note(std::string(where) + " \"" + text + "\" is not a number above 0 and at most 100");
  return crop;
}

float lensfunEquivalentFocal(double focal, double crop) {
  const double equivalent = focal * crop;
  return std::isfinite(static_cast<float>(equivalent)) ? static_cast<float>(equivalent) : 0.0f;
}

CalibrationEntry convertDistortion(PXML &document, int node, std::string *problem) {
  PXML::Node *n = document.getNode(node);
  const char *model = nullptr;
  if (n && n->attrs) {
    for (int i = 0; i < n->attrs->count() && !model; ++i) {
      const PXML::Attr &a = (*n->attrs)[i];
      if (a.name && a.value && std::strcmp(a.name, "model") == 0 &&
          (!std::strcmp(a.value, "poly5") || !std::strcmp(a.value, "ptlens") || !std::strcmp(a.value, "poly3")))
        model = a.value;
    }
  }
  if (!model) {
    CalibrationEntry entry;
    entry.k0 = entry.squeeze = 0.0;
    entry.calibrationPhotoFile = "Unrecognized distortion model";
    return entry;
  }
  double aspect = lensfunAspectRatio(document, node, problem);
  CalibrationEntry entry = entryWithFocal(document, node, problem);
  auto number = [&](const char *name) { return static_cast<float>(numberAttribute(document, node, name, problem)); };
  if (!std::strcmp(model, "poly5")) {
    // r (1 + k1 r^2 + k2 r^4)
    fitLensfunPolynomial(entry, 0.0f, number("k1"), 0.0f, 1.0f, number("k2"), aspect);
  } else if (!std::strcmp(model, "ptlens")) {
    fitLensfunPolynomial(entry, number("a"), number("b"), number("c"), aspect);
  } else {
    // poly3: r (1 - k1 + k1 r^2)
    fitLensfunPolynomial(entry, 0.0f, number("k1"), 0.0f, aspect);
  }
  return entry;
}

void fitLensfunPolynomial(CalibrationEntry &entry, float a, float b, float c, double aspect) {
  float d = 1.0f - a - b - c;
  fitLensfunPolynomial(entry, a, b, c, d, 0.0f, aspect);
}

void fitLensfunPolynomial(CalibrationEntry &entry, float a, float b, float c, float d, float e, double aspect) {
  // The model's unit (half diagonal) in lensfun's unit (half the shorter side).
  const double s = std::sqrt(1.0 + aspect * aspect);
  // lensfun's polynomial gives, for each corrected radius, the photo's radius
  // directly: no inversion is needed to pair them. Radii run to the corners
  // (1 in the model's unit), the whole of what a corrected image shows.
  double photo[kRadii], corrected[kRadii], slope[kRadii];
  int n = 0;
  for (int i = 0; i < kRadii; ++i) {
    const double u = (i + 0.5) / kRadii, r = u * s;
    const double p = ((((e * r + a) * r + b) * r + c) * r + d) * r;
    const double dp = (((5.0 * e * r + 4.0 * a) * r + 3.0 * b) * r + 2.0 * c) * r + d;
    // Where the polynomial turns back (a fisheye's far field) no radius of the
    // photo belongs to the corrected one any more: the fit ends there.
    if (!(dp > 0.0) || !std::isfinite(p)) break;
    photo[n] = p / s;
    corrected[n] = u;
    slope[n] = dp;
    ++n;
  }
  double k[3] = {1.0, 0.0, 0.0};
  bool fitted = n >= kMinRadii;
  if (fitted) {
    // The model r (k0 + k1 r^2 + k2 r^4) is linear in its coefficients: least
    // squares, reweighted towards the largest residual (Lawson) so that the
    // worst radius, usually the corner, is what the fit keeps small rather
    // than the mean. A residual in the corrected image is `slope` times as
    // large in the photo, whose pixels the correction fetches.
    // The normal equations' terms of each radius, photo^(2j+2) and
    // photo^(2j+1) corrected (times slope^2), are the same in every pass.
    double weight[kRadii], powers[5][kRadii], right[3][kRadii];
    for (int i = 0; i < n; ++i) {
      weight[i] = 1.0 / n;
      const double r2 = photo[i] * photo[i], w = slope[i] * slope[i];
      double p = w * r2;
      for (int j = 0; j < 5; ++j, p *= r2) powers[j][i] = p;
      p = w * photo[i] * corrected[i];
      for (int j = 0; j < 3; ++j, p *= r2) right[j][i] = p;
    }
    auto weighted = [&](const double *terms) {
      double sum = 0.0;
      for (int i = 0; i < n; ++i) sum += weight[i] * terms[i];
      return sum;
    };
    double lastWorst = 0.0;
    for (int pass = 0; pass < kMinimaxPasses && fitted; ++pass) {
      double h[5], v[3];
      for (int j = 0; j < 5; ++j) h[j] = weighted(powers[j]);
      for (int j = 0; j < 3; ++j) v[j] = weighted(right[j]);
      const double m[3][3] = {{h[0], h[1], h[2]}, {h[1], h[2], h[3]}, {h[2], h[3], h[4]}};
      double next[3];
      fitted = solve3(m, v, next);
      if (!fitted) break;
      std::copy(next, next + 3, k);
      double sum = 0.0, worst = 0.0;
      for (int i = 0; i < n; ++i) {
        const double r2 = photo[i] * photo[i];
        const double residual = std::fabs((photo[i] * (k[0] + k[1] * r2 + k[2] * r2 * r2) - corrected[i]) * slope[i]);
        weight[i] *= residual;
        sum += weight[i];
        worst = std::max(worst, residual);
      }
      if (!(sum > 0.0) || !std::isfinite(sum)) break;
      // Settled: the worst residual no longer shrinks by a part in a thousand.
      if (pass > 0 && worst > lastWorst * (1.0 - kSettled)) break;
      lastWorst = worst;
      // Radii the fit already meets keep a floor of weight: weights far below
      // it change nothing and would slow every pass down (denormal numbers).
      for (int i = 0; i < n; ++i) weight[i] = std::max(weight[i] / sum, 1e-12);
    }
    for (double v : k) fitted = fitted && std::isfinite(v);
  }
  if (!fitted) {
    // Nothing to fit (the polynomial turns back at once): the entry stays the
    // identity and is not marked as fitted.
    k[0] = 1.0;
    k[1] = k[2] = 0.0;
  }
  entry.k0 = k[0];
  entry.k1 = k[1];
  entry.k2 = k[2];
  entry.squeeze = 1.0;
  entry.lambda_x = 0.0;
  entry.lambda_y = 0.0;
  entry.flags = fitted ? CalibrationEntry::kFitted : 0;
}

DVector2 invertLensfunPolynomial(double a, double b, double c, double d, double e, const DVector2 &p) {
  const DVector2 failed(kFailed, kFailed);
  float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
  float g = std::sqrt(x * x + y * y);
  if (g == 0.0f || !std::isfinite(g)) return failed;
  double h = g;
  for (int step = 0;; ++step) {
    double f = ((((e * h + a) * h + b) * h + c) * h + d) * h - g;
    if (f >= -1e-5 && f < 1e-5) break;
    if (step == 6) return failed;
    double df = (((5 * e * h + 4 * a) * h + 3 * b) * h + 2 * c) * h + d;
    h -= f / df;
    if (!std::isfinite(h)) return failed;
  }
  if (h < 0) return failed;
  return DVector2(x * h / g, y * h / g);
}

DVector2 applyLensfunPolynomial(double a, double b, double c, double d, const DVector2 &p) {
  double r = std::sqrt(p.x * p.x + p.y * p.y);
  double f = ((a * r + b) * r + c) * r + d;
  return DVector2(p.x * f, p.y * f);
}

double lensfunPolynomial(double a, double b, double c, double d, double r) {
  return (((a * r + b) * r + c) * r + d) * r;
}
