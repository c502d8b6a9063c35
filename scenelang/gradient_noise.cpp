/*
 * Computes a repeatable noise value for a point in space. The point is shifted and scaled, then
 * split per axis into a whole cell and a fraction. The cell picks a gradient for each of the
 * cube's eight corners through two permutation lookups, and the fractions blend the corners'
 * contributions into one number. The tables are built on the first call and only read afterwards,
 * so equal input gives an equal result.
 */
#include "scenelang/gradient_noise.h"

#include <cmath>
#include <cstdint>

namespace KUtils {

namespace {

// The order is part of the result: swapping two entries changes which gradients the corners get.
const int32_t kPermutation[256] = {
    160, 255, 147, 103, 61,  86,  90,  116, 230, 19,  104, 70,  225, 173, 32,  169, 51,  78,  84,  11,  75,  36,
    218, 55,  47,  134, 132, 158, 117, 130, 20,  148, 119, 80,  220, 175, 98,  181, 30,  81,  216, 102, 63,  143,
    253, 18,  108, 93,  156, 77,  171, 242, 240, 45,  234, 83,  34,  196, 223, 7,   73,  145, 185, 67,  249, 3,
    88,  231, 0,   41,  42,  29,  59,  237, 244, 187, 139, 194, 79,  9,   133, 69,  211, 154, 209, 94,  58,  215,
    6,   232, 64,  162, 152, 14,  124, 238, 166, 111, 184, 146, 82,  39,  118, 56,  195, 183, 157, 135, 252, 4,
    235, 153, 120, 91,  210, 206, 121, 193, 167, 141, 212, 107, 25,  37,  163, 248, 89,  113, 137, 217, 233, 105,
    198, 176, 123, 24,  10,  92,  214, 28,  151, 122, 239, 16,  74,  54,  13,  43,  97,  243, 254, 50,  66,  204,
    106, 159, 247, 224, 40,  236, 60,  149, 251, 188, 87,  203, 142, 222, 208, 49,  165, 17,  246, 177, 110, 168,
    101, 140, 226, 2,   170, 95,  250, 144, 48,  65,  221, 205, 57,  62,  174, 201, 5,   129, 207, 52,  33,  46,
    100, 76,  68,  197, 125, 191, 21,  182, 127, 131, 31,  245, 99,  179, 155, 161, 114, 228, 219, 38,  15,  27,
    241, 22,  192, 178, 189, 115, 85,  112, 150, 227, 126, 109, 202, 72,  44,  199, 190, 1,   35,  8,   213, 26,
    164, 186, 12,  200, 172, 138, 53,  71,  229, 23,  180, 96,  136, 128};

struct NoiseTable {
  Vector gradients[256];
  float frequency = 1.0f;

  NoiseTable() {
    // The first four and the last gradient are fixed by stored scenes; the others are
    // spread evenly over the sphere (a Fibonacci spiral), so every direction is as likely.
    for (int i = 0; i < 256; ++i) {
      // The half step keeps z strictly between -1 and 1: i = 127 gives 1 - 255/256 = 0.00390625.
      const double z = 1.0 - 2.0 * (i + 0.5) / 256.0;
      const double r = std::sqrt(1.0 - z * z);
      const double phi = i * 2.399963229728653;
      gradients[i] = Vector(float(r * std::cos(phi)), float(r * std::sin(phi)), float(z));
    }
    // Must follow the loop, which would otherwise overwrite these entries.
    gradients[0] = Vector(-0.21515f, -0.946627f, -0.240017f);
    gradients[1] = Vector(-0.779977f, -0.409386f, -0.473328f);
    gradients[2] = Vector(0.498366f, -0.800667f, 0.332512f);
    gradients[3] = Vector(0.311809f, 0.601349f, -0.735632f);
    gradients[255] = Vector(0.707417f, 0.644714f, 0.289663f);
  }
};

const NoiseTable &table() {
  static const NoiseTable t;
  return t;
}

// -0.25 becomes about -1.25 and gives cell -1; the tiny addend keeps -2.0 in cell -2 instead of
// -3.
int32_t cellOf(float c) {
  // Truncation toward zero, one cell further down for negative coordinates; coordinates
  // beyond the int32 range are clamped (their noise is meaningless, not undefined).
  double d = c < 0 ? double(c) - 1.0 + 0.000000001 : double(c);
  // Written negated so that NaN fails the test too and gets the lower limit.
  if (!(d > -2147483648.0)) d = -2147483648.0;
  if (!(d < 2147483647.0)) d = 2147483647.0;
  return int32_t(d);
}

// Rises from 0 to 1 with zero slope at both ends; 0.5 gives 0.125 * 4 = 0.5.
double fade(double f) { return f * f * f * (f * (6.0 * f - 15.0) + 10.0); }

// The second remainder brings negatives into 0..255: -1 gives 255.
int wrap(int64_t v) { return int(((v % 256) + 256) % 256); }

} // namespace

float gradientNoise(const Vector &v) {
  const NoiseTable &t = table();
  const float p[3] = {(v.x + 0.3333f) * t.frequency, (v.y + 0.1111f) * t.frequency, (v.z + 7829375.0f) * t.frequency};
  // 64 bits, so that adding 1 to a cell clamped at the int32 maximum cannot overflow.
  int64_t cell[3];
  double f[3], w[3];
  for (int k = 0; k < 3; ++k) {
    const int32_t i = cellOf(p[k]);
    cell[k] = i;
    f[k] = double(float(p[k] - float(i)));
    w[k] = fade(f[k]);
  }
  double corner[2][2][2];
  for (int dz = 0; dz < 2; ++dz)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) {
        const int X = wrap(cell[0] + dx), Y = wrap(cell[1] + dy), Z = wrap(cell[2] + dz);
        // For X = Y = Z = 0: entry 0 is 160, entry 160 is 60, so gradient 60.
        const Vector &g = t.gradients[wrap(X + kPermutation[wrap(Y + kPermutation[Z])])];
        // Dot product with the offset from this corner: a fraction of 0.25 counts as 0.25 from the
        // near corner and -0.75 from the far one.
        corner[dz][dy][dx] = double(g.x) * (f[0] - dx) + double(g.y) * (f[1] - dy) + double(g.z) * (f[2] - dz);
      }
  double alongY[2];
  for (int dz = 0; dz < 2; ++dz) {
    double alongX[2];
    for (int dy = 0; dy < 2; ++dy) alongX[dy] = corner[dz][dy][0] + w[0] * (corner[dz][dy][1] - corner[dz][dy][0]);
    alongY[dz] = alongX[0] + w[1] * (alongX[1] - alongX[0]);
  }
  return float(alongY[0] + w[2] * (alongY[1] - alongY[0]));
}

} // namespace KUtils
