#pragma once

// lensfun as the oracle of the lensfun import: lensfun's own modifier maps the
// corrected pixels of an image to the photo's, and the imported entry's model
// must do the same.

#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/lenscal/lensfun_import.h"
#include "tools/lenscal/measured_camera_distortion.h"

namespace lensfun_oracle {

struct Comparison {
  bool compared = false; // false: not a model lensfun and the importer share
  double rmsPixels = 0;  // over a grid of corrected pixels, edges and corners included
  double maxPixels = 0;
  double medianPixels = 0;
  double p90Pixels = 0;
  double halfDiagonal = 0;
  bool sameDirection = true; // barrel stays barrel, pincushion pincushion
};

inline double number(const char *text) { return text ? std::atof(text) : 0.0; }

inline const char *attribute(PXML &doc, int node, const char *name) { return doc.getAttribute(node, name); }

// Compares lensfun's `calibration` (a single distortion term set, at its own
// focal length) with the entry's model on a W x H photo of a camera of the
// lens's crop factor, W = 6000 and H = 6000 / aspect, on a grid of
// columns x rows corrected pixels that reaches the image's edges.
inline Comparison compare(const lfLensCalibDistortion &calibration, float crop, double aspect,
                          const CalibrationEntry &entry, int columns = 61, int rows = 41) {
  Comparison c;
  lfLens lens;
  lens.SetMaker("oracle");
  lens.SetModel("oracle");
  lens.AddMount("Generic");
  lens.CropFactor = crop > 0 ? crop : 1.0f;
  lens.AspectRatio = static_cast<float>(aspect);
  lens.Type = LF_RECTILINEAR;
  lens.MinFocal = lens.MaxFocal = calibration.Focal;
  lens.AddCalibDistortion(&calibration);
  const int width = 6000, height = static_cast<int>(std::lround(6000.0 / aspect));
  lfModifier modifier(&lens, lens.CropFactor, width, height);
  int flags = modifier.Initialize(&lens, LF_PF_F32, calibration.Focal, 8.0f, 1000.0f, 1.0f, LF_RECTILINEAR,
                                  LF_MODIFY_DISTORTION, false);
  if (!(flags & LF_MODIFY_DISTORTION)) return c;
  KUtils::MeasuredCameraDistortion model;
  model.setImageSize(width, height);
  model.setParams(entry);
  c.halfDiagonal = std::hypot(width, height) / 2;
  double sum = 0;
  std::vector<double> errors;
  double lensfunOut = 0, modelOut = 0;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      const float x = static_cast<float>(i * (width - 1.0) / (columns - 1));
      const float y = static_cast<float>(j * (height - 1.0) / (rows - 1));
      float d[2];
      modifier.ApplyGeometryDistortion(x, y, 1, 1, d);
      KUtils::DVector2 ours = model.distortPoint(KUtils::DVector2(x, y));
      double e = std::hypot(ours.x - d[0], ours.y - d[1]);
      sum += e * e;
      errors.push_back(e);
      // Displacement away from the centre summed over the image: its sign
      // says barrel (the photo's points lie further out... in lensfun's
      // convention the distorted radius) or pincushion.
      double cx = width / 2.0, cy = height / 2.0;
      double ru = std::hypot(x - cx, y - cy);
      lensfunOut += std::hypot(d[0] - cx, d[1] - cy) - ru;
      modelOut += std::hypot(ours.x - cx, ours.y - cy) - ru;
    }
  }
  const double n = static_cast<double>(errors.size());
  std::sort(errors.begin(), errors.end());
  c.compared = true;
  c.rmsPixels = std::sqrt(sum / n);
  c.maxPixels = errors.back();
  c.medianPixels = errors[errors.size() / 2];
  c.p90Pixels = errors[std::min(errors.size() - 1, errors.size() * 9 / 10)];
  // Only a mean displacement beyond a pixel and beyond the model's own error
  // (a lens whose distortion changes sign across the image, which the model
  // cannot follow) has a direction to keep.
  if (std::fabs(lensfunOut) / n > std::max(1.0, c.rmsPixels)) c.sameDirection = (lensfunOut > 0) == (modelOut > 0);
  return c;
}

// The same for a distortion element of a database document.
inline Comparison compareElement(PXML &doc, int node, const CalibrationEntry &entry) {
  const char *model = attribute(doc, node, "model");
  lfLensCalibDistortion calibration{};
  calibration.Focal = static_cast<float>(number(attribute(doc, node, "focal")));
  if (!model) return {};
  if (!std::strcmp(model, "poly5")) {
    calibration.Model = LF_DIST_MODEL_POLY5;
    calibration.Terms[0] = static_cast<float>(number(attribute(doc, node, "k1")));
    calibration.Terms[1] = static_cast<float>(number(attribute(doc, node, "k2")));
  } else if (!std::strcmp(model, "poly3")) {
    calibration.Model = LF_DIST_MODEL_POLY3;
    calibration.Terms[0] = static_cast<float>(number(attribute(doc, node, "k1")));
  } else if (!std::strcmp(model, "ptlens")) {
    calibration.Model = LF_DIST_MODEL_PTLENS;
    calibration.Terms[0] = static_cast<float>(number(attribute(doc, node, "a")));
    calibration.Terms[1] = static_cast<float>(number(attribute(doc, node, "b")));
    calibration.Terms[2] = static_cast<float>(number(attribute(doc, node, "c")));
  } else {
    return {};
  }
  float crop = 1.0f;
  PXML::Node *d = doc.getNode(node);
  PXML::Node *cal = d ? doc.getNode(d->parent) : nullptr;
  if (cal) {
    int lens = cal->parent;
    PXML::Node *cf = doc.getNode(doc.findChild(lens, "cropfactor", lens));
    if (cf && cf->text) crop = static_cast<float>(std::atof(cf->text));
    if (const char *own = doc.getAttribute(d->parent, "cropfactor")) crop = static_cast<float>(std::atof(own));
  }
  return compare(calibration, crop, lensfunAspectRatio(doc, node), entry);
}

} // namespace lensfun_oracle
