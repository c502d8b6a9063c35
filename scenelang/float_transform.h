#pragma once

// An affine map in single precision (48 bytes): matrix*p + offset. The per-disk map
// records of the point-cloud levels are stored in this form.

#include "scenelang/matrix.h"

namespace KUtils {

struct FloatTransform {
  Matrix m;
  Vector offset;

  FloatTransform() = default;
  FloatTransform(const Matrix &matrix, const Vector &off) : m(matrix), offset(off) {}

  Vector operator*(const Vector &p) const { return m * p + offset; }
};

static_assert(sizeof(FloatTransform) == 48, "FloatTransform is a file record");

} // namespace KUtils
