/*
 * Copies the rows of a 16-float matrix into a transform and back. The two directions undo each
 * other, except that the fourth float of each row is ignored on the way in and written as 0, 0, 0,
 * 1 on the way out.
 */
#include "imagefiles/camera_transform.h"

using KUtils::FloatTransform;
using KUtils::Vector;

static Vector row(const float *m, int r, float sign = 1.0f) {
  return Vector(sign * m[r * 4], sign * m[r * 4 + 1], sign * m[r * 4 + 2]);
}

FloatTransform cameraMatrixToTransform(const float m[16]) {
  FloatTransform t;
  t.m.c[0] = row(m, 0);
  t.m.c[1] = row(m, 2, -1.0f);
  t.m.c[2] = row(m, 1);
  t.offset = row(m, 3);
  return t;
}

static void setRow(float *m, int r, const Vector &v, float sign, float last) {
  m[r * 4] = sign * v.x;
  m[r * 4 + 1] = sign * v.y;
  m[r * 4 + 2] = sign * v.z;
  m[r * 4 + 3] = last;
}

void transformToCameraMatrix(const FloatTransform &t, float m[16]) {
  setRow(m, 0, t.m.c[0], 1.0f, 0.0f);
  setRow(m, 1, t.m.c[2], 1.0f, 0.0f);
  setRow(m, 2, t.m.c[1], -1.0f, 0.0f);
  setRow(m, 3, t.offset, 1.0f, 1.0f);
}
