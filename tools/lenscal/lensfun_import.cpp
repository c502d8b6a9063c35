#include "tools/lenscal/lensfun_import.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>

#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/model_fitting.h"
#include "utils/c_locale_scope.h"

using KUtils::DVector2;

namespace {

constexpr int kSampleCount = 1000;
// A sample whose inversion fails is drawn again, at most this often; the
// polynomials of real lenses turn back only far outside the image.
constexpr int kRedraws = 100;
constexpr float kFailed = -1e18f;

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

CalibrationEntry entryWithFocal(PXML &document, int node, std::string *problem) {
  CalibrationEntry entry = defaultLensfunEntry();
  entry.focalLength = static_cast<float>(numberAttribute(document, node, "focal", problem));
  if (!std::isfinite(entry.focalLength)) entry.focalLength = 0.0f;
  return entry;
}

} // namespace

CalibrationEntry defaultLensfunEntry() {
  CalibrationEntry entry;
  std::strcpy(entry.calibrationPhotoFile, "<N/A>");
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
    std::strcpy(entry.calibrationPhotoFile, "Unrecognized distortion model");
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
  std::mt19937 random(5489u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  CalibrationPoints samples;
  samples.reserve(kSampleCount);
  for (int i = 0; i < kSampleCount; ++i) {
    for (int attempt = 0; attempt < kRedraws; ++attempt) {
      // Points of the image itself (a quarter of it, the mapping being
      // symmetric): the model cannot follow the polynomial far outside the
      // corners, and what it does there must not cost accuracy inside.
      DVector2 p(unit(random) * aspect / s, unit(random) / s);
      DVector2 q = invertLensfunPolynomial(a, b, c, d, e, DVector2(p.x * s, p.y * s));
      if (q.x == kFailed && q.y == kFailed) continue;
      CalibrationPoint sample;
      sample.measured = p;
      sample.ideal = DVector2(q.x / s, q.y / s);
      samples.append(sample);
      break;
    }
  }
  KUtils::MeasuredCameraDistortion model;
  model.excludeBorder = 0;
  KUtils::ErrorChain err;
  double params[KUtils::MeasuredCameraDistortion::kParamCount];
  bool fitted = samples.count() > 0;
  if (fitted) {
    fitDistortionSimplex(model, err, samples, true);
    model.getParamArray(params);
    for (double v : params) fitted = fitted && std::isfinite(v);
  }
  if (!fitted) {
    // Nothing to fit (every inversion failed): the entry stays the identity
    // and is not marked as fitted.
    model.setDefaultParams();
    model.getParamArray(params);
  }
  entry.k0 = params[0];
  entry.k1 = params[1];
  entry.k2 = params[2];
  entry.squeeze = params[3];
  entry.lambda_x = params[4];
  entry.lambda_y = params[5];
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
