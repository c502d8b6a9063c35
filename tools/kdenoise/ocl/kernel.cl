// The denoiser's filter on OpenCL devices: one work item per pixel of a
// strip, computing what the processor engine computes for that pixel.
//
// Inputs are packed per kind: buffer k holds, for every frame that has that
// kind, the strip's pixels as three floats each; the offset table gives frame
// i's start in buffer k (entry i * 9 + k), or -1 when the frame lacks it.
// Offsets rather than device addresses: a buffer's address is not stable
// from one kernel launch to the next.

#ifdef cl_khr_fp64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double real;
#else
typedef float real;
#endif

#define KINDS 9
#define K_IN 0
#define K_FILTER 1
#define K_POSITIONS 2
#define K_NORMALS 3
#define K_NOISE 4
#define K_DEFOCUS 5
#define K_FEATURES 6

// Where each frame's data of each kind sits, from the frame's element mask
// (bit k: kind k present).
__kernel void getRealPointer(__global const int *masks, int regionPixels, int frame, __global int *offsets) {
  if (get_global_id(0) != 0) return;
  const int mask = masks[frame];
  for (int k = 0; k < KINDS; ++k) offsets[frame * KINDS + k] = (mask & (1 << k)) ? frame * regionPixels * 3 : -1;
}

typedef struct {
  real v[3];
} rgb;

inline rgb load(__global const float *p) {
  rgb r;
  r.v[0] = p[0];
  r.v[1] = p[1];
  r.v[2] = p[2];
  return r;
}

inline real dist2(rgb a, rgb b) {
  return (a.v[0] - b.v[0]) * (a.v[0] - b.v[0]) + (a.v[1] - b.v[1]) * (a.v[1] - b.v[1]) +
         (a.v[2] - b.v[2]) * (a.v[2] - b.v[2]);
}

inline real dot3(rgb a, rgb b) { return a.v[0] * b.v[0] + a.v[1] * b.v[1] + a.v[2] * b.v[2]; }
inline real max3(rgb a) { return fmax(a.v[0], fmax(a.v[1], a.v[2])); }

inline rgb feature(rgb v) {
  if (v.v[0] + v.v[1] + v.v[2] <= 0) return v;
  for (int c = 0; c < 3; ++c) v.v[c] = sqrt(fmax((real)0, v.v[c]));
  return v;
}

inline real det3(real a, real b, real c, real d, real e, real f, real g, real h, real i) {
  return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

inline real det4(const real m[16]) {
  // Expansion along the first row.
  real d = 0;
  for (int col = 0; col < 4; ++col) {
    real s[9];
    int n = 0;
    for (int r = 1; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (c != col) s[n++] = m[r * 4 + c];
    const real minor = det3(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]);
    d += ((col & 1) ? -1 : 1) * m[col] * minor;
  }
  return d;
}

__kernel void denoiseRegion(int rx, int ry, int rw, int rh, int ix0, int iy0, int ix1, int iy1, int frameCount,
                            int W, int H, __global float *out, float threshold, float radius, int useNoise,
                            float strength, int autoRadius, int singlePass, int passFlag, float kernelFactor,
                            int mask0, __global const float *times, __global const float *d0,
                            __global const float *d1, __global const float *d2, __global const float *d3,
                            __global const float *d4, __global const float *d5, __global const float *d6,
                            __global const float *d7, __global const float *d8, __global const int *offsets) {
  const int id = get_global_id(0);
  if (id >= rw * rh) return;
  const int x = rx + id % rw, y = ry + id / rw;
  if (x < ix0 || x >= ix1 || y < iy0 || y >= iy1) return;
  __global const float *data[KINDS] = {d0, d1, d2, d3, d4, d5, d6, d7, d8};
#define OFF(f, k) offsets[(f) * KINDS + (k)]
#define HAS(f, k) (OFF(f, k) >= 0 && (useNoise || (k) != K_NOISE) && (singlePass || (k) < K_FEATURES))
#define AT(f, k, px, py) (data[k] + OFF(f, k) + (((py) - ry) * rw + ((px) - rx)) * 3)
  if (!HAS(0, K_IN)) return;

  const rgb cc = load(AT(0, K_IN, x, y));
  const real fireflyLimit = 3 * max3(cc);
  rgb fc;
  fc.v[0] = fc.v[1] = fc.v[2] = 1;
  if (HAS(0, K_FILTER)) fc = load(AT(0, K_FILTER, x, y));
  if (fc.v[0] + fc.v[1] + fc.v[2] < 1e-6) return;

  rgb nc, pc;
  nc.v[0] = nc.v[1] = 0;
  nc.v[2] = 1;
  pc = nc;
  real df = 0;
  if (HAS(0, K_NORMALS)) nc = load(AT(0, K_NORMALS, x, y));
  if (HAS(0, K_POSITIONS)) pc = load(AT(0, K_POSITIONS, x, y));
  if (HAS(0, K_DEFOCUS)) df = AT(0, K_DEFOCUS, x, y)[0];
  const real a0 = fmax((real)0, (real)1.5 * df - 3) + 1;
  const real a = 1 / (a0 * a0);

  real sc = HAS(0, K_NOISE) ? AT(0, K_NOISE, x, y)[0] * (real)strength : (real)threshold;
  sc = fmin((real)0.1, fmax((real)threshold, sc));

  rgb centre[3];
  for (int i = 0; i < 3; ++i)
    if (HAS(0, K_FEATURES + i)) centre[i] = feature(load(AT(0, K_FEATURES + i, x, y)));

  real r = radius;
  if (autoRadius) r = sqrt(fmax((real)25, sc / (real)0.02 * r * r));
  // A huge radius reaches no further than the image (and stays an int).
  const int reach = (int)fmin(ceil(r), (real)(W + H));

  real g = 0;
  if (HAS(0, K_NORMALS)) {
    rgb m;
    m.v[0] = m.v[1] = m.v[2] = 0;
    int cells = 0;
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) {
        const int bx = x + i, by = y + j;
        if (bx < 0 || by < 0 || bx >= W || by >= H) continue;
        const rgb n = load(AT(0, K_NORMALS, bx, by));
        for (int c = 0; c < 3; ++c) m.v[c] += n.v[c];
        ++cells;
      }
    for (int c = 0; c < 3; ++c) m.v[c] /= cells;
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) {
        const int bx = x + i, by = y + j;
        if (bx < 0 || by < 0 || bx >= W || by >= H) continue;
        const rgb n = load(AT(0, K_NORMALS, bx, by));
        const real weight = (i == 0 && j == 0) ? 1 : ((i == 0 || j == 0) ? (real)0.5 : (real)1 / 3);
        g = fmax(g, weight * fmax((real)0, dist2(n, m) - (real)0.12));
      }
  }
  const real b = 1 - a + a / (80 * g + 1);
  const real colourScale = 60 * fmax((real)0.1, b);
  const real normalScale = 100 * a;
  const real featureScale = 80 * a * b;
  const real mixing = a * b;

  real s4[16];
  for (int i = 0; i < 16; ++i) s4[i] = 0;
  real rhs[4][3];
  for (int i = 0; i < 4; ++i) rhs[i][0] = rhs[i][1] = rhs[i][2] = 0;
  rgb lo, hi;
  lo.v[0] = lo.v[1] = lo.v[2] = 1e18;
  hi.v[0] = hi.v[1] = hi.v[2] = 0;

  for (int k = 0; k < frameCount; ++k) {
    if (!HAS(k, K_IN)) continue;
    const real dt = times[k] - times[0];
    const int normalsBoth = HAS(0, K_NORMALS) && HAS(k, K_NORMALS);
    const int yFirst = max(0, y - reach), yLast = min(y + reach, H - 1);
    const int xFirst = max(0, x - reach), xLast = min(x + reach, W - 1);
    for (int cy = yFirst; cy <= yLast; ++cy)
      for (int cx = xFirst; cx <= xLast; ++cx) {
        const rgb c = load(AT(k, K_IN, cx, cy));
        const real brightest = max3(c);
        if (brightest > 1 && brightest > fireflyLimit) continue;
        if (HAS(k, K_FILTER)) {
          const rgb cf = load(AT(k, K_FILTER, cx, cy));
          if (cf.v[0] + cf.v[1] + cf.v[2] < 1e-6) continue;
        }
        real D = 0, N = 0, T = 0;
        for (int j = -2; j <= 2; ++j) {
          const int ay = y + j, by = cy + j;
          if (ay < 0 || ay >= H || by < 0 || by >= H) continue;
          for (int i = -2; i <= 2; ++i) {
            if (i == 0 && j == 0) continue;
            const int ax = x + i, bx = cx + i;
            if (ax < 0 || ax >= W || bx < 0 || bx >= W) continue;
            const real w = 1 / ((real)(i * i + j * j) * 16 + (real)0.01);
            D += w * dist2(load(AT(0, K_IN, ax, ay)), load(AT(k, K_IN, bx, by)));
            if (normalsBoth) N += w * dist2(load(AT(0, K_NORMALS, ax, ay)), load(AT(k, K_NORMALS, bx, by)));
            T += w;
          }
        }
        const real s = HAS(k, K_NOISE) ? fmax(sc, (real)strength * AT(k, K_NOISE, cx, cy)[0]) : sc;
        const real e = (T > 0 ? D / (3 * T) : D) * colourScale / s;
        if (e > 1.5) continue;
        real E = (T > 0 ? N / (3 * T) : N) * normalScale + e;
        rgb p, n;
        p.v[0] = p.v[1] = 0;
        p.v[2] = 1;
        n = p;
        if (HAS(k, K_POSITIONS)) p = load(AT(k, K_POSITIONS, cx, cy));
        if (HAS(k, K_NORMALS)) n = load(AT(k, K_NORMALS, cx, cy));
        rgb d;
        for (int q = 0; q < 3; ++q) d.v[q] = p.v[q] - pc.v[q];
        const real L = sqrt(dot3(d, d));
        real qc = 1, qn = 1;
        if (L > 1e-6) {
          qc = 1 - fabs(dot3(d, nc)) / L;
          qn = 1 - fabs(dot3(d, n)) / L;
        }
        real h = 1;
        const real nn = dot3(n, n) * dot3(nc, nc);
        if (nn > 1e-6) h = fmin((real)1, fmax((real)0.001, (dot3(n, nc) / sqrt(nn) - (real)0.99) / (real)0.01));
        real F = 0;
        for (int i = 0; i < 3; ++i)
          if (HAS(0, K_FEATURES + i) && HAS(k, K_FEATURES + i))
            F = fmax(F, dist2(feature(load(AT(k, K_FEATURES + i, cx, cy))), centre[i]));
        E += F * featureScale / s;
        const real wt = (fmin((real)1, fmax((real)0, fmax(qn, qc) * h)) * mixing + (1 - mixing)) * exp(-E);
        for (int q = 0; q < 3; ++q) {
          lo.v[q] = fmin(lo.v[q], c.v[q]);
          hi.v[q] = fmax(hi.v[q], c.v[q]);
        }
        const real v[4] = {1, (cx - x) / r, (cy - y) / r, dt};
        for (int row = 0; row < 4; ++row) {
          for (int col = 0; col < 4; ++col) s4[row * 4 + col] += wt * v[row] * v[col];
          for (int q = 0; q < 3; ++q) rhs[row][q] += wt * v[row] * c.v[q];
        }
      }
  }

  const real sw = s4[0];
  real mean[3], value[3];
  for (int q = 0; q < 3; ++q) mean[q] = sw * 1e18 <= rhs[0][q] ? 0 : rhs[0][q] / sw;
  const real determinant3 = det3(s4[0], s4[1], s4[2], s4[4], s4[5], s4[6], s4[8], s4[9], s4[10]);
  int solved = 0;
  if (frameCount > 1) {
    const real d4 = det4(s4);
    if (fabs(d4) >= 1e-12) {
      if (fabs(d4) < 1e-6) {
        for (int q = 0; q < 3; ++q) value[q] = mean[q];
      } else {
        for (int q = 0; q < 3; ++q) {
          real m[16];
          for (int i = 0; i < 16; ++i) m[i] = s4[i];
          for (int row = 0; row < 4; ++row) m[row * 4] = rhs[row][q];
          value[q] = det4(m) / d4;
        }
      }
      solved = 1;
    }
  }
  if (!solved) {
    if (fabs(determinant3) < 1e-6) {
      for (int q = 0; q < 3; ++q) value[q] = mean[q];
    } else {
      for (int q = 0; q < 3; ++q)
        value[q] = det3(rhs[0][q], s4[1], s4[2], rhs[1][q], s4[5], s4[6], rhs[2][q], s4[9], s4[10]) / determinant3;
    }
  }

  __global float *o = out + ((y - ry) * rw + (x - rx)) * 3;
  for (int q = 0; q < 3; ++q) {
    real v = fmin(fmax(value[q], (real)0.96 * mean[q]), (real)1.04 * mean[q]);
    v = fmin(fmax(v, lo.v[q]), hi.v[q]);
    if (passFlag) {
      // The inverse of the comparison curve (kernelFactor is its 0.45).
      v = fmax((real)0, v);
      const real u = (v - 1 + sqrt((v - 1) * (v - 1) + 4 * (real)kernelFactor * v)) / (2 * (real)kernelFactor);
      v = pow(u, (real)1.6);
    }
    o[q] += (float)(v * fc.v[q]);
  }
}
