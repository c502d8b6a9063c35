#pragma once

// lensfun as the oracle of the lensfun import: lensfun's own modifier maps the
// corrected pixels of an image to the photo's, and the imported entry's model
// must do the same.

#include <lensfun.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/lenscal/lensfun_import.h"
#include "tools/lenscal/measured_camera_distortion.h"

namespace lensfun_oracle {

struct Comparison {
  bool compared = false; // false: not a model lensfun and the importer share
  double rmsPixels = 0;  // over a grid of corrected pixels
  double maxPixels = 0;
  double halfDiagonal = 0;
  bool sameDirection = true; // barrel stays barrel, pincushion pincushion
};

inline double number(const char *text) { return text ? std::atof(text) : 0.0; }

inline const char *attribute(PXML &doc, int node, const char *name) { return doc.getAttribute(node, name); }

// Compares lensfun's `calibration` (a single distortion term set) with the
// entry's model on a W x H image, W = 6000 and H = 6000 / aspect.
inline Comparison compare(const lfLensCalibDistortion &calibration, float crop, double aspect,
                          const CalibrationEntry &entry) {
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
  int n = 0;
  double lensfunOut = 0, modelOut = 0;
  for (int y = 0; y < height; y += 100) {
    for (int x = 0; x < width; x += 100) {
      float d[2];
      modifier.ApplyGeometryDistortion(static_cast<float>(x), static_cast<float>(y), 1, 1, d);
      KUtils::DVector2 ours = model.distortPoint(KUtils::DVector2(x, y));
      double e = std::hypot(ours.x - d[0], ours.y - d[1]);
      sum += e * e;
      ++n;
      c.maxPixels = std::max(c.maxPixels, e);
      // Displacement away from the centre summed over the image: its sign
      // says barrel (the photo's points lie further out... in lensfun's
      // convention the distorted radius) or pincushion.
      double cx = width / 2.0, cy = height / 2.0;
      double ru = std::hypot(x - cx, y - cy);
      lensfunOut += std::hypot(d[0] - cx, d[1] - cy) - ru;
      modelOut += std::hypot(ours.x - cx, ours.y - cy) - ru;
    }
  }
  c.compared = true;
  c.rmsPixels = std::sqrt(sum / n);
  // Only a displacement worth a pixel on average has a direction to keep.
  if (std::fabs(lensfunOut) / n > 1.0) c.sameDirection = (lensfunOut > 0) == (modelOut > 0);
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
  }
  return compare(calibration, crop, lensfunAspectRatio(doc, node), entry);
}

} // namespace lensfun_oracle
