#pragma once

// Blending of affine transforms: the rotation part turns along the shortest arc, scale
// and shear change linearly, the offset moves on a straight line. Motion samples of
// voxels, transform keys of scene files and archive transforms are blended this way.

#include "scenelang/transform.h"

namespace KUtils {

Matrix interpolateMatrix(const Matrix &a, const Matrix &b, double t);
Transform interpolateTransform(const Transform &a, const Transform &b, double t);
FloatTransform interpolateTransform(const FloatTransform &a, const FloatTransform &b, double t);

// Moves p towards a point that t leaves in place (least-squares steps, at most 1000);
// returns the final point, which is also left in p.
Vector findFixedPoint(const FloatTransform &t, Vector &p);

} // namespace KUtils
