#pragma once

#include "scenelang/float_transform.h"

// The stored camera matrix (16 floats, row by row: the camera axes in rows 0
// to 2, the position in row 3) and the axis-and-offset transform of the rest
// of the system differ in the order of the second and third axes, one of
// them negated.
KUtils::FloatTransform cameraMatrixToTransform(const float matrix[16]);
void transformToCameraMatrix(const KUtils::FloatTransform &transform, float matrix[16]);
