#include "scenelang/transform_interpolation.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

struct Quaternion {
  float w, x, y, z;
};

// A vector is usable for normalising when its length is not lost against its largest
// component: false only for zero, denormal or non-finite vectors.
bool normalise(Vector &v) {
  const float len = length(v);
  const float largest = std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
  if (!(len * 1e18f > largest)) return false;
  v = v * (1.0f / len);
  return true;
}

// m = q * s with q a proper rotation (columns q[i]) and s upper triangular; a mirrored
// matrix keeps its reflection in s.
bool decompose(const Matrix &m, Matrix &q, float s[3][3]) {
  const Vector &c0 = m.c[0], &c1 = m.c[1], &c2 = m.c[2];
  Vector q0 = c0;
  if (!normalise(q0)) return false;
  Vector q1 = c1 - q0 * dot(q0, c1);
  if (!normalise(q1)) return false;
  Vector q2 = c2 - q0 * dot(q0, c2) - q1 * dot(q1, c2);
  if (!normalise(q2)) return false;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s[i][j] = 0.0f;
  s[0][0] = dot(q0, c0);
  s[0][1] = dot(q0, c1);
  s[1][1] = dot(q1, c1);
  s[0][2] = dot(q0, c2);
  s[1][2] = dot(q1, c2);
  s[2][2] = dot(q2, c2);
  if (m.determinant() < 0.0) {
    q2 = q2 * -1.0f;
    s[2][2] = -s[2][2];
  }
  q = Matrix(q0, q1, q2);
  return true;
}

// One sign convention throughout; quaternionToMatrix inverts it.
Quaternion matrixToQuaternion(const Matrix &m) {
  const Vector &C0 = m.c[0], &C1 = m.c[1], &C2 = m.c[2];
  const float trace = C0[0] + C1[1] + C2[2];
  Quaternion q;
  if (1.0f + trace > 1e-6f) {
    const float s = 0.5f / std::sqrt(1.0f + trace);
    q.w = 0.25f / s;
    q.x = (C2[1] - C1[2]) * s;
    q.y = (C0[2] - C2[0]) * s;
    q.z = (C1[0] - C0[1]) * s;
  } else if (C0[0] > C1[1] && C0[0] > C2[2]) {
    const float s = 2.0f * std::sqrt(1.0f + C0[0] - C1[1] - C2[2]);
    q.x = s / 4.0f;
    q.y = (C0[1] + C1[0]) / s;
    q.z = (C0[2] + C2[0]) / s;
    q.w = (C2[1] - C1[2]) / s;
  } else if (C1[1] > C2[2]) {
    const float s = 2.0f * std::sqrt(1.0f + C1[1] - C0[0] - C2[2]);
    q.x = (C0[1] + C1[0]) / s;
    q.y = s / 4.0f;
    q.z = (C1[2] + C2[1]) / s;
    q.w = (C0[2] - C2[0]) / s;
  } else {
    const float s = 2.0f * std::sqrt(1.0f + C2[2] - C0[0] - C1[1]);
    q.x = (C0[2] + C2[0]) / s;
    q.y = (C1[2] + C2[1]) / s;
    q.z = s / 4.0f;
    q.w = (C1[0] - C0[1]) / s;
  }
  // Close to half a turn the first branch divides by a small, rounded sqrt(1 + trace)
  // and the quaternion comes out visibly longer or shorter than 1 (a 179.9 degree turn
  // gains a few per cent of scale). Its direction is still right, so it is rescaled.
  const float len = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (len > 0.0f) {
    q.w /= len;
    q.x /= len;
    q.y /= len;
    q.z /= len;
  }
  return q;
}

Matrix quaternionToMatrix(const Quaternion &q) {
  const float w = q.w, x = q.x, y = q.y, z = q.z;
  return Matrix(Vector(1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * w * z, 2 * x * z + 2 * w * y),
                Vector(2 * x * y + 2 * w * z, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * w * x),
                Vector(2 * x * z - 2 * w * y, 2 * y * z + 2 * w * x, 1 - 2 * x * x - 2 * y * y));
}

Quaternion slerp(const Quaternion &a, Quaternion b, float t) {
  if (t <= 0.0f) return a;
  if (t >= 1.0f) return b;
  float d = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
  if (d < 0.0f) {
    b = Quaternion{-b.w, -b.x, -b.y, -b.z};
    d = -d;
  }
  Quaternion r;
  if (d > 0.99999f) {
    r = Quaternion{a.w + (b.w - a.w) * t, a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
    const float len = std::sqrt(r.w * r.w + r.x * r.x + r.y * r.y + r.z * r.z);
    if (len > 0.0f) r = Quaternion{r.w / len, r.x / len, r.y / len, r.z / len};
    return r;
  }
  const float theta = std::acos(d);
  const float sa = std::sin((1.0f - t) * theta), sb = std::sin(t * theta), st = std::sin(theta);
  return Quaternion{(sa * a.w + sb * b.w) / st, (sa * a.x + sb * b.x) / st, (sa * a.y + sb * b.y) / st,
                    (sa * a.z + sb * b.z) / st};
}

Matrix blend(const Matrix &a, const Matrix &b, float wa, float wb) {
  Matrix r;
  for (int i = 0; i < 3; ++i) r.c[i] = a.c[i] * wa + b.c[i] * wb;
  return r;
}

} // namespace

Matrix interpolateMatrix(const Matrix &a, const Matrix &b, double t) {
  if (t < double(1e-6f)) return a;
  if (t > double(0.999999f)) return b;
  const float wa = float(1.0 - t), wb = float(t);
  Matrix qa, qb;
  float sa[3][3], sb[3][3];
  if (!decompose(a, qa, sa) || !decompose(b, qb, sb)) return blend(a, b, wa, wb);
  const Matrix r = quaternionToMatrix(slerp(matrixToQuaternion(qa), matrixToQuaternion(qb), wb));
  Matrix result;
  for (int j = 0; j < 3; ++j) {
    Vector col;
    for (int i = 0; i <= j; ++i) col += r.c[i] * (wa * sa[i][j] + wb * sb[i][j]);
    result.c[j] = col;
  }
  return result;
}

Transform interpolateTransform(const Transform &a, const Transform &b, double t) {
  Transform r;
  r.m = interpolateMatrix(a.m, b.m, t);
  for (int i = 0; i < 3; ++i) r.offset[i] = (1.0 - t) * a.offset[i] + t * b.offset[i];
  return r;
}

FloatTransform interpolateTransform(const FloatTransform &a, const FloatTransform &b, double t) {
  const float wa = float(1.0 - t), wb = float(t);
  return FloatTransform(interpolateMatrix(a.m, b.m, t), a.offset * wa + b.offset * wb);
}

Vector findFixedPoint(const FloatTransform &t, Vector &p) {
  Matrix mi = t.m; // M - I
  mi.c[0].x -= 1.0f;
  mi.c[1].y -= 1.0f;
  mi.c[2].z -= 1.0f;
  double previous = 0.0;
  for (int round = 0; round < 1000; ++round) {
    const Vector r = t.m * p + t.offset - p;
    const double e = double(r.x) * r.x + double(r.y) * r.y + double(r.z) * r.z;
    if (std::fabs(e - previous) < 1e-6) break;
    previous = e;
    // g = (M - I)^T r: the rows of the transpose are the columns of M - I.
    const Vector g(dot(mi.c[0], r), dot(mi.c[1], r), dot(mi.c[2], r));
    const Vector q = mi * g;
    const float u = dot(q, q);
    if (u < 1e-6f) break;
    p -= g * (dot(r, q) / u);
  }
  return p;
}

} // namespace KUtils
