#include "plugin/value_encoding.h"

#include <cstdlib>

namespace KeloPlugin {

Kelo::Vector multiplyMatrixVector(const Kelo::Matrix &matrix, const Kelo::Vector &vector) {
  const Kelo::Vector &c0 = matrix.v[0], &c1 = matrix.v[1], &c2 = matrix.v[2];
  const float x = vector.x, y = vector.y, z = vector.z;
  // Each step rounded to single precision, in the order the renderer sums them.
  auto row = [&](float a, float b, float c) {
    const float xy = static_cast<float>(x * a) + static_cast<float>(y * b);
    return xy + static_cast<float>(z * c);
  };
  return Kelo::Vector{row(c0.x, c1.x, c2.x), row(c0.y, c1.y, c2.y), row(c0.z, c1.z, c2.z)};
}

VALUE vectorToArray(const Kelo::Vector &vector) {
  return rb_ary_new_from_args(3, DBL2NUM(vector.x), DBL2NUM(vector.y), DBL2NUM(vector.z));
}

Kelo::Color randomColor() {
  // The components are rand() scaled by 1/32767, which is 0..1 only for draws below
  // 32768; glibc's draws reach 2^31 - 1, so only their low 15 bits are used.
  constexpr float kScale = 1.0f / 32767.0f;
  auto draw = [] { return static_cast<float>(std::rand() & 0x7FFF) * kScale; };
  Kelo::Color color;
  color.b = draw();
  color.g = draw();
  color.r = draw();
  return color;
}

} // namespace KeloPlugin
