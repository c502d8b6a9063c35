#pragma once

// An affine map with a double-precision offset (64 bytes): the record of the motion
// transform channel and of the scene value "transform". Nine floats, four filler bytes,
// three doubles, exactly as the files store it.

#include <cstdint>

#include "scenelang/float_transform.h"

namespace KUtils {

struct Transform {
  Matrix m;
  int32_t filler = 0; // kept zero so that stored records are reproducible
  double offset[3] = {0.0, 0.0, 0.0};

  Transform() = default;
  Transform(const Matrix &matrix, double ox, double oy, double oz) : m(matrix), offset{ox, oy, oz} {}

  FloatTransform toFloatTransform() const {
    return FloatTransform(m, Vector(float(offset[0]), float(offset[1]), float(offset[2])));
  }
};

static_assert(sizeof(Transform) == 64, "Transform is a file record");

} // namespace KUtils
