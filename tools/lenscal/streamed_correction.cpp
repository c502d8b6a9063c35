#include "tools/lenscal/streamed_correction.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include <immintrin.h>

#include "tools/lenscal/area_resampling.h"
#include "tools/lenscal/bilinear_resampling.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/lowest_reaching.h"
#include "utils/cpu_level.h"

using KUtils::DVector2;
using KUtils::ErrorChain;

namespace {

// The refusals carry the distorter's context, so that the batch reports them
// in the same words whichever path made the pixels.
const char *const kDoIt = "ImageDistorter::doIt";
const char *const kBilinearFast = "ImageDistorter::undistortBilinearFast";

// The source as floats: FPImage's own pixels.
struct FloatSource {
  const FPImage &image;
  int width() const { return image.width; }
  int height() const { return image.height; }
  bool inside(long long x, long long y) const { return x >= 0 && y >= 0 && x < image.width && y < image.height; }
  void fetch(int x, int y, float out[4]) const { std::memcpy(out, image.pixel(x, y), sizeof(float) * 4); }
  void sample(double x, double y, float out[4]) const { sampleBilinear(image, x, y, out); }
};

// The source as 8-bit ARGB: each sample read as the float FPImage would hold.
struct PackedSource {
  const uint32_t *pixels;
  int w, h;
  const float *table;
  int width() const { return w; }
  int height() const { return h; }
  bool inside(long long x, long long y) const { return x >= 0 && y >= 0 && x < w && y < h; }
  void fetch(int x, int y, float out[4]) const {
    const uint32_t v = pixels[static_cast<size_t>(y) * w + x];
    out[0] = table[(v >> 16) & 0xFF];
    out[1] = table[(v >> 8) & 0xFF];
    out[2] = table[v & 0xFF];
    out[3] = table[v >> 24];
  }
  void sample(double x, double y, float out[4]) const { bilinear_resampling::sample(*this, x, y, out); }
};

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float2 __attribute__((vector_size(8)));

template <class V> [[gnu::always_inline]] inline void addTo(float *d, V v) {
  V s;
  std::memcpy(&s, d, sizeof s);
  s += v;
  std::memcpy(d, &s, sizeof s);
}

// A held row of the bilinear spread is zeroed a segment of this many pixels
// at a time, when the spread first reaches the segment: most of a row is
// reached long after its first pixels, and a row zeroed whole at once has
// left the caches by then, so its zeros would be written out and read back.
// A row given to the writer is zeroed whole as it is dropped, while it is
// still in the caches, and comes back with every segment marked.
constexpr int kZeroSegment = 256;

int zeroSegments(int w) { return (w + kZeroSegment - 1) / kZeroSegment; }

// A held row: four floats a pixel, then a float a pixel (the spread's weight
// sums, the nearest path's marks), then the spread's segment marks. Rows of
// the bilinear spread that keep no alpha carry each pixel's weight sum in its
// fourth float instead, and their marks follow the four floats a pixel:
// `pixelFloats` is 4 for those, 5 for the others.
float *rowWeights(float *row, int w) { return row + 4 * size_t(w); }

// The marks of a held spread row's segments that hold their zeros (or sums):
// bytes after the row's floats.
unsigned char *segmentMarks(float *row, int w, int pixelFloats) {
  return reinterpret_cast<unsigned char *>(row + size_t(pixelFloats) * size_t(w));
}

void zeroSegment(float *row, unsigned char *marks, int segment, int w, int pixelFloats) {
  const int first = segment * kZeroSegment, count = std::min(kZeroSegment, w - first);
  std::memset(row + 4 * size_t(first), 0, 4 * size_t(count) * sizeof(float));
  if (pixelFloats == 5) std::memset(rowWeights(row, w) + first, 0, size_t(count) * sizeof(float));
  marks[segment] = 1;
}

// The destination rows a spread writes to, held on demand: rows iy and iy + 1.
struct SpreadRows {
  float *(*held)(void *owner, int row);
  void *owner;
  float *const *rowAt; // the rows held already, null for the others
  int w, h;
  int pixelFloats; // 4: each pixel's weight sum in its fourth float (no alpha kept)
  int cached = -2;
  float *r0 = nullptr, *r1 = nullptr;
  float *w0 = nullptr, *w1 = nullptr; // their weight sums
  unsigned char *m0 = nullptr, *m1 = nullptr;
  // False when a row cannot be had (out of memory).
  bool at(int iy) {
    if (iy == cached) return true;
    const bool has0 = iy >= 0 && iy < h, has1 = iy + 1 >= 0 && iy + 1 < h;
    r0 = has0 ? (rowAt[iy] ? rowAt[iy] : held(owner, iy)) : nullptr;
    r1 = has1 ? (rowAt[iy + 1] ? rowAt[iy + 1] : held(owner, iy + 1)) : nullptr;
    if ((has0 && !r0) || (has1 && !r1)) return false;
    m0 = r0 ? segmentMarks(r0, w, pixelFloats) : nullptr;
    m1 = r1 ? segmentMarks(r1, w, pixelFloats) : nullptr;
    w0 = r0 && pixelFloats == 5 ? rowWeights(r0, w) : nullptr;
    w1 = r1 && pixelFloats == 5 ? rowWeights(r1, w) : nullptr;
    cached = iy;
    return true;
  }
  // Pixel x of row r (r0 or r1, marks m) holds its sums, zeroed if new.
  void ready(float *r, unsigned char *m, int x) const {
    const int segment = x / kZeroSegment;
    if (!m[segment]) zeroSegment(r, m, segment, w, pixelFloats);
  }
};

// The bilinear spread of source row y (every pixel and the frame of transparent
// black around them, at the positions `mapped` holds for x = -1 .. w) into the
// held rows, whose pixels hold their four components and, in the row's
// weights, their weight sum: the arithmetic of bilinear_resampling::addSpread
// in its order. The components of two neighbouring targets lie next to each
// other and are added at once, and so are their weights (a weight added is 1
// times the target's share, that is the share itself). With kCarried the
// rows keep no alpha: a pixel's fourth float takes the weight in its place,
// its colour multiplied by a fourth component of 1 (so the same sum, in one
// add with the colour's). False when a row could not be had.
template <bool kCarried, class Source>
[[gnu::always_inline]] inline bool spreadBilinear(const Source &source, const DVector2 *mapped, int y, int w, int h,
                                                  SpreadRows &rows) {
  const bool sourceRow = y >= 0 && y < h;
  for (int x = -1; x <= w; ++x) {
    bilinear_resampling::Spread spread;
    if (!bilinear_resampling::spreadAt(mapped[x + 1], w, h, spread)) continue;
    if (!rows.at(spread.iy)) return false;
    float c[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (sourceRow && x >= 0 && x < w) source.fetch(x, y, c);
    if (kCarried) c[3] = 1.0f;
    const Float4 colour = {c[0], c[1], c[2], c[3]};
    const Float8 pair = {c[0], c[1], c[2], c[3], c[0], c[1], c[2], c[3]};
    const int ix = spread.ix, iy = spread.iy;
    if (ix >= 0 && iy >= 0 && ix + 1 < w && iy + 1 < h) {
      // All four inside, as for nearly every pixel.
      const int s0 = ix / kZeroSegment, s1 = (ix + 1) / kZeroSegment;
      if (!(rows.m0[s0] & rows.m0[s1] & rows.m1[s0] & rows.m1[s1])) {
        rows.ready(rows.r0, rows.m0, ix);
        rows.ready(rows.r0, rows.m0, ix + 1);
        rows.ready(rows.r1, rows.m1, ix);
        rows.ready(rows.r1, rows.m1, ix + 1);
      }
      const float *const ws = spread.ws;
      const Float8 top = {ws[0], ws[0], ws[0], ws[0], ws[1], ws[1], ws[1], ws[1]};
      const Float8 bottom = {ws[2], ws[2], ws[2], ws[2], ws[3], ws[3], ws[3], ws[3]};
      addTo(rows.r0 + 4 * static_cast<size_t>(ix), pair * top);
      addTo(rows.r1 + 4 * static_cast<size_t>(ix), pair * bottom);
      if (!kCarried) {
        addTo(rows.w0 + ix, Float2{spread.ws[0], spread.ws[1]});
        addTo(rows.w1 + ix, Float2{spread.ws[2], spread.ws[3]});
      }
      continue;
    }
    for (int k = 0; k < 4; ++k) {
      const int px = ix + (k & 1), py = iy + (k >> 1);
      if (px >= 0 && py >= 0 && px < w && py < h) {
        float *const r = k >> 1 ? rows.r1 : rows.r0;
        rows.ready(r, k >> 1 ? rows.m1 : rows.m0, px);
        addTo(r + 4 * static_cast<size_t>(px), colour * spread.ws[k]);
        if (!kCarried) (k >> 1 ? rows.w1 : rows.w0)[px] += spread.ws[k];
      }
    }
  }
  return true;
}

// A run of source pixels made ready to spread, in order: where each lands
// (spreadAt's target and weights) and its colour, the fourth component 1.
struct SpreadRun {
  static constexpr int kSize = 64;
  static constexpr int kNowhere = INT_MIN;  // in iy: lands near no pixel
  static constexpr int kEdge = INT_MIN + 1; // in inner: not all four targets inside
  int ix[kSize], iy[kSize];
  int inner[kSize];               // iy where all four targets lie inside, else kEdge
  alignas(64) float ws[4][kSize]; // ws[k][i]: the weight of pixel i's target k
  alignas(32) float colour[kSize][4];
};

// A row's positions (x = -1 .. w) with the x of each in one row of doubles and
// the y in another, as the wider builds load them: mapped[x + 1] as a row of
// DVector2 gives it.
struct SplitPositions {
  const double *xs, *ys;
  DVector2 operator[](int i) const { return DVector2(xs[i], ys[i]); }
};

// Pixels x0 .. x0 + n - 1 of source row y (-1 .. w; outside the source,
// transparent black) one at a time, at the positions `mapped` (DVector2 or
// SplitPositions) holds.
template <class Source, class Positions>
[[gnu::always_inline]] inline void prepareRun(const Source &source, const Positions &mapped, int y, int x0, int n,
                                              int w, int h, SpreadRun &run) {
  const bool sourceRow = y >= 0 && y < h;
  for (int i = 0; i < n; ++i) {
    const int x = x0 + i;
    bilinear_resampling::Spread spread;
    if (bilinear_resampling::spreadAt(mapped[x + 1], w, h, spread)) {
      run.ix[i] = spread.ix;
      run.iy[i] = spread.iy;
      const bool inside = spread.ix >= 0 && spread.iy >= 0 && spread.ix + 1 < w && spread.iy + 1 < h;
      run.inner[i] = inside ? spread.iy : SpreadRun::kEdge;
      for (int k = 0; k < 4; ++k) run.ws[k][i] = spread.ws[k];
    } else {
      run.ix[i] = 0;
      run.iy[i] = SpreadRun::kNowhere;
      run.inner[i] = SpreadRun::kEdge;
      for (int k = 0; k < 4; ++k) run.ws[k][i] = 0.0f;
    }
    float *const c = run.colour[i];
    c[0] = c[1] = c[2] = 0.0f;
    if (sourceRow && x >= 0 && x < w) source.fetch(x, y, c);
    c[3] = 1.0f;
  }
}

// The positions of pixels x0 + whole .. x0 + n - 1 of a run, which a wider
// build leaves when they are fewer than its lanes, one at a time (their
// colours are filled with the others).
[[gnu::always_inline]] inline void prepareRunPositionsFrom(int whole, const PackedSource &source,
                                                           const SplitPositions &mapped, int y, int x0, int n, int w,
                                                           int h, SpreadRun &run) {
  if (whole >= n) return;
  SpreadRun rest;
  prepareRun(source, mapped, y, x0 + whole, n - whole, w, h, rest);
  for (int i = whole; i < n; ++i) {
    run.ix[i] = rest.ix[i - whole];
    run.iy[i] = rest.iy[i - whole];
    run.inner[i] = rest.inner[i - whole];
    for (int k = 0; k < 4; ++k) run.ws[k][i] = rest.ws[k][i - whole];
  }
}

// The pixels of a run that lie in the source row (first .. end - 1, none when
// the row is outside the source), whose colours a wider build fetches; the
// others, transparent black, are filled here.
struct RunColours {
  int first, end;
};
[[gnu::always_inline]] inline RunColours runColoursOutside(int y, int x0, int n, int w, int h, SpreadRun &run) {
  const bool sourceRow = y >= 0 && y < h;
  const int first = sourceRow ? std::clamp(x0, 0, w) : x0 + n, end = sourceRow ? std::clamp(x0 + n, 0, w) : x0 + n;
  const auto transparent = [&](int x) {
    float *const c = run.colour[x - x0];
    c[0] = c[1] = c[2] = 0.0f;
    c[3] = 1.0f;
  };
  for (int x = x0; x < std::max(first, x0); ++x) transparent(x);
  for (int x = std::max(end, x0); x < x0 + n; ++x) transparent(x);
  return {first, end};
}

// The same, eight (then four) positions at a time: the floors, limits, conversions and
// products of spreadAt on each lane (IEEE operations, so the same values), and
// 8-bit colours two at a time (the sample times 1 / 255 in float, as
// byteToFloat's table holds it).
__attribute__((target("avx2"))) inline void prepareRunAvx2(const PackedSource &source, const SplitPositions &mapped,
                                                           int y, int x0, int n, int w, int h, SpreadRun &run) {
  // Eight positions a step, the floors and fractions four at a time in
  // doubles, the rest eight at a time. The limits are tested on the truncated
  // floors: a floor in -2 .. w + 1 (h + 1) converts exactly, and one outside
  // the integers (or NaN) converts to INT_MIN, which fails them as the floor
  // fails them.
  const int whole8 = n / 8 * 8;
  {
    const __m256i below = _mm256_set1_epi32(-2), minusOne = _mm256_set1_epi32(-1);
    const __m256i aboveX = _mm256_set1_epi32(w + 1), aboveY = _mm256_set1_epi32(h + 1);
    const __m256i lastX = _mm256_set1_epi32(w - 1), lastY = _mm256_set1_epi32(h - 1);
    const __m256 one8 = _mm256_set1_ps(1.0f);
    for (int i = 0; i < whole8; i += 8) {
      const double *const xs = mapped.xs + x0 + i + 1, *const ys = mapped.ys + x0 + i + 1;
      const __m256d tx0 = _mm256_loadu_pd(xs), tx1 = _mm256_loadu_pd(xs + 4);
      const __m256d ty0 = _mm256_loadu_pd(ys), ty1 = _mm256_loadu_pd(ys + 4);
      const __m256d fx0 = _mm256_floor_pd(tx0), fx1 = _mm256_floor_pd(tx1);
      const __m256d fy0 = _mm256_floor_pd(ty0), fy1 = _mm256_floor_pd(ty1);
      const __m256i ix = _mm256_setr_m128i(_mm256_cvttpd_epi32(fx0), _mm256_cvttpd_epi32(fx1));
      const __m256i iy = _mm256_setr_m128i(_mm256_cvttpd_epi32(fy0), _mm256_cvttpd_epi32(fy1));
      const __m256i inside =
          _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(ix, below), _mm256_cmpgt_epi32(aboveX, ix)),
                           _mm256_and_si256(_mm256_cmpgt_epi32(iy, below), _mm256_cmpgt_epi32(aboveY, iy)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(run.ix + i), ix);
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(run.iy + i),
                          _mm256_blendv_epi8(_mm256_set1_epi32(SpreadRun::kNowhere), iy, inside));
      // All four targets inside: 0 <= ix < w - 1 and 0 <= iy < h - 1.
      const __m256i inner =
          _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(ix, minusOne), _mm256_cmpgt_epi32(lastX, ix)),
                           _mm256_and_si256(_mm256_cmpgt_epi32(iy, minusOne), _mm256_cmpgt_epi32(lastY, iy)));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(run.inner + i),
                          _mm256_blendv_epi8(_mm256_set1_epi32(SpreadRun::kEdge), iy, inner));
      const __m256 fx =
          _mm256_setr_m128(_mm256_cvtpd_ps(_mm256_sub_pd(tx0, fx0)), _mm256_cvtpd_ps(_mm256_sub_pd(tx1, fx1)));
      const __m256 fy =
          _mm256_setr_m128(_mm256_cvtpd_ps(_mm256_sub_pd(ty0, fy0)), _mm256_cvtpd_ps(_mm256_sub_pd(ty1, fy1)));
      const __m256 gx = _mm256_sub_ps(one8, fx), gy = _mm256_sub_ps(one8, fy);
      _mm256_store_ps(run.ws[0] + i, _mm256_mul_ps(gx, gy));
      _mm256_store_ps(run.ws[1] + i, _mm256_mul_ps(fx, gy));
      _mm256_store_ps(run.ws[2] + i, _mm256_mul_ps(gx, fy));
      _mm256_store_ps(run.ws[3] + i, _mm256_mul_ps(fx, fy));
    }
  }
  const int whole = n / 4 * 4;
  const __m256d limitX = _mm256_set1_pd(w + 1.0), limitY = _mm256_set1_pd(h + 1.0), low = _mm256_set1_pd(-2.0);
  const __m128 one = _mm_set1_ps(1.0f);
  for (int i = whole8; i < whole; i += 4) {
    const __m256d tx = _mm256_loadu_pd(mapped.xs + x0 + i + 1), ty = _mm256_loadu_pd(mapped.ys + x0 + i + 1);
    const __m256d fxf = _mm256_floor_pd(tx), fyf = _mm256_floor_pd(ty);
    const __m256d inside =
        _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(fxf, low, _CMP_GT_OQ), _mm256_cmp_pd(fyf, low, _CMP_GT_OQ)),
                      _mm256_and_pd(_mm256_cmp_pd(fxf, limitX, _CMP_LT_OQ), _mm256_cmp_pd(fyf, limitY, _CMP_LT_OQ)));
    const __m128i insideLanes = _mm256_castsi256_si128(
        _mm256_permutevar8x32_epi32(_mm256_castpd_si256(inside), _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
    const __m128i ix = _mm256_cvttpd_epi32(fxf), iy = _mm256_cvttpd_epi32(fyf);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(run.ix + i), ix);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(run.iy + i),
                     _mm_blendv_epi8(_mm_set1_epi32(SpreadRun::kNowhere), iy, insideLanes));
    // All four targets inside: 0 <= ix < w - 1 and 0 <= iy < h - 1.
    const __m128i minusOne = _mm_set1_epi32(-1);
    const __m128i inner =
        _mm_and_si128(_mm_and_si128(insideLanes, _mm_and_si128(_mm_cmpgt_epi32(ix, minusOne),
                                                               _mm_cmpgt_epi32(_mm_set1_epi32(w - 1), ix))),
                      _mm_and_si128(_mm_cmpgt_epi32(iy, minusOne), _mm_cmpgt_epi32(_mm_set1_epi32(h - 1), iy)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(run.inner + i),
                     _mm_blendv_epi8(_mm_set1_epi32(SpreadRun::kEdge), iy, inner));
    const __m128 fx = _mm256_cvtpd_ps(_mm256_sub_pd(tx, fxf)), fy = _mm256_cvtpd_ps(_mm256_sub_pd(ty, fyf));
    const __m128 gx = _mm_sub_ps(one, fx), gy = _mm_sub_ps(one, fy);
    _mm_store_ps(run.ws[0] + i, _mm_mul_ps(gx, gy));
    _mm_store_ps(run.ws[1] + i, _mm_mul_ps(fx, gy));
    _mm_store_ps(run.ws[2] + i, _mm_mul_ps(gx, fy));
    _mm_store_ps(run.ws[3] + i, _mm_mul_ps(fx, fy));
  }
  prepareRunPositionsFrom(whole, source, mapped, y, x0, n, w, h, run);
  const RunColours colours = runColoursOutside(y, x0, n, w, h, run);
  const int first = colours.first, end = colours.end;
  const bool sourceRow = y >= 0 && y < h;
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1); // r g b a
  const __m256 scale = _mm256_set1_ps(1.0f / 255.0f);
  const uint32_t *const row = source.pixels + static_cast<size_t>(sourceRow ? y : 0) * w;
  int x = first;
  const __m128i order4 = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  for (; x + 4 <= end; x += 4) {
    const __m128i four = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), order4);
    const __m256 c0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(four)), scale);
    const __m256 c1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(four, 8))), scale);
    _mm256_storeu_ps(run.colour[x - x0], _mm256_blend_ps(c0, _mm256_set1_ps(1.0f), 0x88));
    _mm256_storeu_ps(run.colour[x - x0 + 2], _mm256_blend_ps(c1, _mm256_set1_ps(1.0f), 0x88));
  }
  for (; x + 2 <= end; x += 2) {
    const __m128i two = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(row + x)), order);
    const __m256 c = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(two)), scale);
    _mm256_storeu_ps(run.colour[x - x0], _mm256_blend_ps(c, _mm256_set1_ps(1.0f), 0x88));
  }
  for (; x < end; ++x) {
    source.fetch(x, y, run.colour[x - x0]);
    run.colour[x - x0][3] = 1.0f;
  }
}

inline Float4 loadFloat4(const float *d) {
  Float4 v;
  std::memcpy(&v, d, sizeof v);
  return v;
}
inline void storeFloat4(float *d, Float4 v) { std::memcpy(d, &v, sizeof v); }

// What prepareRunAvx2 does, eight positions and four colours at a time.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) inline void prepareRunAvx512(const PackedSource &source,
                                                                                           const SplitPositions &mapped,
                                                                                           int y, int x0, int n, int w,
                                                                                           int h, SpreadRun &run) {
  const int whole = n / 8 * 8;
  const __m512d limitX = _mm512_set1_pd(w + 1.0), limitY = _mm512_set1_pd(h + 1.0), low = _mm512_set1_pd(-2.0);
  const __m256i minusOne = _mm256_set1_epi32(-1), lastX = _mm256_set1_epi32(w - 1), lastY = _mm256_set1_epi32(h - 1);
  const __m256i nowhere = _mm256_set1_epi32(SpreadRun::kNowhere), edge = _mm256_set1_epi32(SpreadRun::kEdge);
  const __m256 one = _mm256_set1_ps(1.0f);
  for (int i = 0; i < whole; i += 8) {
    const __m512d tx = _mm512_loadu_pd(mapped.xs + x0 + i + 1), ty = _mm512_loadu_pd(mapped.ys + x0 + i + 1);
    const __m512d fxf = _mm512_maskz_roundscale_pd(0xFF, tx, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fyf = _mm512_maskz_roundscale_pd(0xFF, ty, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __mmask8 inside = _mm512_cmp_pd_mask(fxf, low, _CMP_GT_OQ) & _mm512_cmp_pd_mask(fyf, low, _CMP_GT_OQ) &
                            _mm512_cmp_pd_mask(fxf, limitX, _CMP_LT_OQ) & _mm512_cmp_pd_mask(fyf, limitY, _CMP_LT_OQ);
    const __m256i ix = _mm512_maskz_cvttpd_epi32(0xFF, fxf), iy = _mm512_maskz_cvttpd_epi32(0xFF, fyf);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(run.ix + i), ix);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(run.iy + i), _mm256_mask_blend_epi32(inside, nowhere, iy));
    const __mmask8 inner = inside & _mm256_cmpgt_epi32_mask(ix, minusOne) & _mm256_cmpgt_epi32_mask(lastX, ix) &
                           _mm256_cmpgt_epi32_mask(iy, minusOne) & _mm256_cmpgt_epi32_mask(lastY, iy);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(run.inner + i), _mm256_mask_blend_epi32(inner, edge, iy));
    const __m256 fx = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(tx, fxf)),
                 fy = _mm512_maskz_cvtpd_ps(0xFF, _mm512_sub_pd(ty, fyf));
    const __m256 gx = _mm256_sub_ps(one, fx), gy = _mm256_sub_ps(one, fy);
    _mm256_store_ps(run.ws[0] + i, _mm256_mul_ps(gx, gy));
    _mm256_store_ps(run.ws[1] + i, _mm256_mul_ps(fx, gy));
    _mm256_store_ps(run.ws[2] + i, _mm256_mul_ps(gx, fy));
    _mm256_store_ps(run.ws[3] + i, _mm256_mul_ps(fx, fy));
  }
  prepareRunPositionsFrom(whole, source, mapped, y, x0, n, w, h, run);
  const RunColours colours = runColoursOutside(y, x0, n, w, h, run);
  const int first = colours.first, end = colours.end;
  const bool sourceRow = y >= 0 && y < h;
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15); // r g b a
  const __m512 scale = _mm512_set1_ps(1.0f / 255.0f), ones = _mm512_set1_ps(1.0f);
  const uint32_t *const row = source.pixels + static_cast<size_t>(sourceRow ? y : 0) * w;
  int x = first;
  for (; x + 4 <= end; x += 4) {
    const __m128i four = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), order);
    const __m512 c = _mm512_mul_ps(_mm512_maskz_cvtepi32_ps(0xFFFF, _mm512_maskz_cvtepu8_epi32(0xFFFF, four)), scale);
    _mm512_storeu_ps(run.colour[x - x0], _mm512_mask_blend_ps(0x8888, c, ones));
  }
  for (; x < end; ++x) {
    source.fetch(x, y, run.colour[x - x0]);
    run.colour[x - x0][3] = 1.0f;
  }
}

// The right-hand pair of a pixel, held back in registers for the next pixel,
// which nearly always lands on it: its sums in rows r0 and r1.
struct HeldPair {
  int at = -1; // the target pixel of the pair, -1 for none
  __m128 row0 = _mm_setzero_ps(), row1 = _mm_setzero_ps();
};

// One row of spreadFourAvx512: targets d .. d + 3 (the first held back in `in`
// when useIn), left the pixels' left-hand shares and right their right-hand
// ones; the fifth target's sum with the last right-hand share, to hold back.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) [[gnu::always_inline]] inline __m128
spreadFourRowAvx512(float *d, bool useIn, __m128 in, __m512 left, __m512 right) {
  __m512 v = _mm512_loadu_ps(d);
  if (useIn) v = _mm512_insertf32x4(v, in, 0);
  // Targets 1 .. 3 take the right-hand shares of the pixels before them.
  const __m512 before = _mm512_castsi512_ps(
      _mm512_maskz_alignr_epi32(0xFFF0, _mm512_castps_si512(right), _mm512_castps_si512(right), 12));
  v = _mm512_mask_add_ps(v, 0xFFF0, v, before);
  _mm512_storeu_ps(d, _mm512_add_ps(v, left));
  return _mm_add_ps(_mm_loadu_ps(d + 16), _mm512_maskz_extractf32x4_ps(0xF, right, 3));
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) [[gnu::always_inline]] inline __m512
shareFourAvx512(const SpreadRun &run, __m512 colour, int k, int i) {
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  return _mm512_mul_ps(
      colour, _mm512_maskz_permutexvar_ps(0xFFFF, spread, _mm512_zextps128_ps512(_mm_loadu_ps(run.ws[k] + i))));
}

// Four pixels from i on that land side by side (on targets t .. t + 4 of rows r0
// and r1, all inside and ready), spread at once. Target t + j takes pixel
// i + j - 1's right-hand share and then pixel i + j's left-hand one, as one pixel
// after the other gives them: the same products added in the same order, so the
// same sums. `held` comes in at t or elsewhere (stored already) and leaves
// holding the last pixel's right-hand pair.
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) inline void
spreadFourAvx512(const SpreadRun &run, float *r0, float *r1, int i, int t, HeldPair &held) {
  const __m512 colour = _mm512_loadu_ps(run.colour[i]);
  const bool useIn = held.at == t;
  const size_t at = 4 * static_cast<size_t>(t);
  const __m128 next0 = spreadFourRowAvx512(r0 + at, useIn, held.row0, shareFourAvx512(run, colour, 0, i),
                                           shareFourAvx512(run, colour, 1, i));
  const __m128 next1 = spreadFourRowAvx512(r1 + at, useIn, held.row1, shareFourAvx512(run, colour, 2, i),
                                           shareFourAvx512(run, colour, 3, i));
  held.at = t + 4;
  held.row0 = next0;
  held.row1 = next1;
}

// What spreadFourAvx512 and its helpers do, two pixels a register.
struct FourShares {
  __m256 low, high; // pixels 0 and 1, 2 and 3
};

__attribute__((target("avx2"))) [[gnu::always_inline]] inline FourShares
shareFourAvx2(const SpreadRun &run, FourShares colour, int k, int i) {
  const __m256 ws = _mm256_zextps128_ps256(_mm_loadu_ps(run.ws[k] + i));
  return {_mm256_mul_ps(colour.low, _mm256_permutevar8x32_ps(ws, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1))),
          _mm256_mul_ps(colour.high, _mm256_permutevar8x32_ps(ws, _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3)))};
}

__attribute__((target("avx2"))) [[gnu::always_inline]] inline __m128
spreadFourRowAvx2(float *d, bool useIn, __m128 in, FourShares left, FourShares right) {
  __m256 low = _mm256_loadu_ps(d), high = _mm256_loadu_ps(d + 8);
  if (useIn) low = _mm256_insertf128_ps(low, in, 0);
  // Targets 1 .. 3 take the right-hand shares of the pixels before them.
  low = _mm256_blend_ps(_mm256_add_ps(low, _mm256_permute2f128_ps(right.low, right.low, 0x08)), low, 0x0F);
  high = _mm256_add_ps(high, _mm256_permute2f128_ps(right.low, right.high, 0x21));
  _mm256_storeu_ps(d, _mm256_add_ps(low, left.low));
  _mm256_storeu_ps(d + 8, _mm256_add_ps(high, left.high));
  return _mm_add_ps(_mm_loadu_ps(d + 16), _mm256_extractf128_ps(right.high, 1));
}

__attribute__((target("avx2"))) inline void spreadFourAvx2(const SpreadRun &run, float *r0, float *r1, int i, int t,
                                                           HeldPair &held) {
  const FourShares colour{_mm256_loadu_ps(run.colour[i]), _mm256_loadu_ps(run.colour[i + 2])};
  const bool useIn = held.at == t;
  const size_t at = 4 * static_cast<size_t>(t);
  const __m128 next0 =
      spreadFourRowAvx2(r0 + at, useIn, held.row0, shareFourAvx2(run, colour, 0, i), shareFourAvx2(run, colour, 1, i));
  const __m128 next1 =
      spreadFourRowAvx2(r1 + at, useIn, held.row1, shareFourAvx2(run, colour, 2, i), shareFourAvx2(run, colour, 3, i));
  held.at = t + 4;
  held.row0 = next0;
  held.row1 = next1;
}

// The pixels from i on that land on rows `rowsOf` and rowsOf + 1 (r0 and r1),
// all four targets inside and in segments ready there (readyX .. readyX +
// readySpan); the pixel it stops at (n at the end of the run). The pair a
// pixel shares with the next is held back in registers: a function of its
// own, so that it has the registers to itself. The wider builds take four
// pixels that land side by side at once (spreadFour*), as most do.
template <KUtils::CpuLevel kLevel>
[[gnu::always_inline]] inline int spreadInner(const SpreadRun &run, float *r0, float *r1, int i, int n, int rowsOf,
                                              int readyX, unsigned readySpan) {
  HeldPair held;
  // Four that do not land side by side leave single steps up to the first
  // that breaks the row of targets: the fours from the pixels before it
  // would hold it too, and are not looked at.
  int singlesUntil = i;
  for (; i < n; ++i) {
    if constexpr (kLevel != KUtils::CpuLevel::kPlain) {
      while (i + 4 <= n && i >= singlesUntil) {
        const int t = run.ix[i];
        const __m128i rowsOk =
            _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(run.inner + i)), _mm_set1_epi32(rowsOf));
        const __m128i sideBySide = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(run.ix + i)),
                                                   _mm_add_epi32(_mm_set1_epi32(t), _mm_setr_epi32(0, 1, 2, 3)));
        const int fit = _mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(rowsOk, sideBySide)));
        if (fit != 0xF) {
          // Four that land nowhere (outside the corrected frame) add nothing.
          const __m128i nowhere = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(run.iy + i)),
                                                  _mm_set1_epi32(SpreadRun::kNowhere));
          if (_mm_movemask_ps(_mm_castsi128_ps(nowhere)) == 0xF) {
            i += 4;
            continue;
          }
          singlesUntil = i + std::max(__builtin_ctz(~fit), 1); // the lanes before the first that does not fit
          break;
        }
        if (static_cast<unsigned>(t - readyX) >= readySpan || static_cast<unsigned>(t + 3 - readyX) >= readySpan) break;
        // A pair held back inside the four is the single steps' to take.
        if (held.at != t && static_cast<unsigned>(held.at - t - 1) < 4u) break;
        if (held.at >= 0 && held.at != t) {
          _mm_storeu_ps(r0 + 4 * static_cast<size_t>(held.at), held.row0);
          _mm_storeu_ps(r1 + 4 * static_cast<size_t>(held.at), held.row1);
        }
        if constexpr (kLevel == KUtils::CpuLevel::kAvx512)
          spreadFourAvx512(run, r0, r1, i, t, held);
        else
          spreadFourAvx2(run, r0, r1, i, t, held);
        i += 4;
      }
      if (i >= n) break;
    }
    if (run.inner[i] != rowsOf) {
      if (run.iy[i] == SpreadRun::kNowhere) continue;
      break;
    }
    const int ix = run.ix[i];
    if (static_cast<unsigned>(ix - readyX) >= readySpan) break;
    const Float4 colour = loadFloat4(run.colour[i]);
    float *const left0 = r0 + 4 * static_cast<size_t>(ix), *const left1 = r1 + 4 * static_cast<size_t>(ix);
    Float4 a0, a1, b0, b1;
    const Float4 held0 = reinterpret_cast<Float4>(held.row0), held1 = reinterpret_cast<Float4>(held.row1);
    if (ix == held.at) [[likely]] {
      a0 = held0;
      a1 = held1;
      b0 = loadFloat4(left0 + 4);
      b1 = loadFloat4(left1 + 4);
    } else if (ix + 1 == held.at) {
      a0 = loadFloat4(left0);
      a1 = loadFloat4(left1);
      b0 = held0;
      b1 = held1;
    } else {
      if (held.at >= 0) {
        storeFloat4(r0 + 4 * static_cast<size_t>(held.at), held0);
        storeFloat4(r1 + 4 * static_cast<size_t>(held.at), held1);
      }
      a0 = loadFloat4(left0);
      a1 = loadFloat4(left1);
      b0 = loadFloat4(left0 + 4);
      b1 = loadFloat4(left1 + 4);
    }
    a0 += colour * run.ws[0][i];
    b0 += colour * run.ws[1][i];
    a1 += colour * run.ws[2][i];
    b1 += colour * run.ws[3][i];
    storeFloat4(left0, a0);
    storeFloat4(left1, a1);
    held.at = ix + 1;
    held.row0 = reinterpret_cast<__m128>(b0);
    held.row1 = reinterpret_cast<__m128>(b1);
  }
  if (held.at >= 0) {
    storeFloat4(r0 + 4 * static_cast<size_t>(held.at), reinterpret_cast<Float4>(held.row0));
    storeFloat4(r1 + 4 * static_cast<size_t>(held.at), reinterpret_cast<Float4>(held.row1));
  }
  return i;
}
[[gnu::noinline]] __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) int
spreadInnerAvx512(const SpreadRun &run, float *r0, float *r1, int i, int n, int rowsOf, int readyX,
                  unsigned readySpan) {
  return spreadInner<KUtils::CpuLevel::kAvx512>(run, r0, r1, i, n, rowsOf, readyX, readySpan);
}
[[gnu::noinline]] __attribute__((target("avx2"))) int
spreadInnerAvx2(const SpreadRun &run, float *r0, float *r1, int i, int n, int rowsOf, int readyX, unsigned readySpan) {
  return spreadInner<KUtils::CpuLevel::kAvx2>(run, r0, r1, i, n, rowsOf, readyX, readySpan);
}
[[gnu::noinline]] int spreadInnerPlain(const SpreadRun &run, float *r0, float *r1, int i, int n, int rowsOf, int readyX,
                                       unsigned readySpan) {
  return spreadInner<KUtils::CpuLevel::kPlain>(run, r0, r1, i, n, rowsOf, readyX, readySpan);
}

// The bilinear spread of rows that keep no alpha (kCarried above), in the same
// arithmetic and order. Neighbouring source pixels nearly always share a
// target: the right-hand pair of one pixel (rows iy and iy + 1) is the
// left-hand pair of the next. That pair stays in registers until a pixel
// lands elsewhere, so it is not stored and loaded back half-overlapped by the
// next pixel's load, which the processor cannot forward from the store and
// has to wait for. The pixels are made ready a run at a time (on the wider
// processors several at a time) before they are spread; the loop that
// spreads them (spreadInner) calls nothing, so that the pair is not put on
// the stack around a call: a pixel whose rows must be had, whose segments
// zeroed or that lands on the edge leaves it for the steps below.
template <KUtils::CpuLevel kLevel, class Source, class Positions>
[[gnu::always_inline]] inline bool spreadCarried(const Source &source, const Positions &mapped, int y, int w, int h,
                                                 SpreadRows &rows) {
  // The rows r0 and r1 pixels land on (destination rows `rowsOf` and the next),
  // and the segments known to be ready in both of them (readyFirst ..
  // readyLast): pixels readyX .. readyX + readySpan hold a target pair there.
  float *r0 = nullptr, *r1 = nullptr;
  int rowsOf = SpreadRun::kNowhere, readyFirst = 0, readyLast = -1, readyX = 0;
  unsigned readySpan = 0;
  SpreadRun run;
  for (int x0 = -1; x0 <= w; x0 += SpreadRun::kSize) {
    const int n = std::min(SpreadRun::kSize, w + 1 - x0);
    constexpr bool kSplit = std::is_same_v<Source, PackedSource> && std::is_same_v<Positions, SplitPositions>;
    if constexpr (kLevel == KUtils::CpuLevel::kAvx512 && kSplit)
      prepareRunAvx512(source, mapped, y, x0, n, w, h, run);
    else if constexpr (kLevel == KUtils::CpuLevel::kAvx2 && kSplit)
      prepareRunAvx2(source, mapped, y, x0, n, w, h, run);
    else
      prepareRun(source, mapped, y, x0, n, w, h, run);
    int i = 0;
    while (i < n) {
      if constexpr (kLevel == KUtils::CpuLevel::kAvx512)
        i = spreadInnerAvx512(run, r0, r1, i, n, rowsOf, readyX, readySpan);
      else if constexpr (kLevel == KUtils::CpuLevel::kAvx2)
        i = spreadInnerAvx2(run, r0, r1, i, n, rowsOf, readyX, readySpan);
      else
        i = spreadInnerPlain(run, r0, r1, i, n, rowsOf, readyX, readySpan);
      if (i == n) break;
      // Pixel i lands on other rows, on segments not yet zeroed, or on the edge.
      const int ix = run.ix[i], iy = run.iy[i];
      if (iy != rowsOf) {
        if (!rows.at(iy)) return false;
        r0 = rows.r0;
        r1 = rows.r1;
        rowsOf = iy;
        readyFirst = 0;
        readyLast = -1;
        readySpan = 0;
      }
      if (ix >= 0 && iy >= 0 && ix + 1 < w && iy + 1 < h) {
        rows.ready(r0, rows.m0, ix);
        rows.ready(r0, rows.m0, ix + 1);
        rows.ready(r1, rows.m1, ix);
        rows.ready(r1, rows.m1, ix + 1);
        // Segments ready in both rows stay so: a run of them needs no look.
        const int s0 = ix / kZeroSegment, s1 = (ix + 1) / kZeroSegment;
        if (s0 <= readyLast + 1 && s1 >= readyFirst - 1) {
          readyFirst = std::min(readyFirst, s0);
          readyLast = std::max(readyLast, s1);
        } else {
          readyFirst = s0;
          readyLast = s1;
        }
        readyX = readyFirst * kZeroSegment;
        readySpan = static_cast<unsigned>((readyLast - readyFirst + 1) * kZeroSegment - 1);
        continue; // the loop above takes it now
      }
      const Float4 colour = loadFloat4(run.colour[i]);
      for (int k = 0; k < 4; ++k) {
        const int px = ix + (k & 1), py = iy + (k >> 1);
        if (px >= 0 && py >= 0 && px < w && py < h) {
          float *const r = k >> 1 ? r1 : r0;
          rows.ready(r, k >> 1 ? rows.m1 : rows.m0, px);
          addTo(r + 4 * static_cast<size_t>(px), colour * run.ws[k][i]);
        }
      }
      ++i;
    }
  }
  return true;
}

// The builds of the two for each processor level: the wider ones round with
// one instruction, where the plain processor takes several.
// The wider builds spread a packed source's carried rows from split positions
// (spreadCarriedRow below).
__attribute__((target("avx2"))) bool spreadPackedAvx2(const PackedSource &s, const DVector2 *m, int y, int w, int h,
                                                      SpreadRows &rows) {
  return spreadBilinear<false>(s, m, y, w, h, rows);
}
__attribute__((target("avx2"))) bool spreadPackedCarriedAvx2(const PackedSource &s, const SplitPositions &m, int y,
                                                             int w, int h, SpreadRows &rows) {
  return spreadCarried<KUtils::CpuLevel::kAvx2>(s, m, y, w, h, rows);
}
template <bool kCarried>
bool spreadPackedPlain(const PackedSource &s, const DVector2 *m, int y, int w, int h, SpreadRows &rows) {
  return kCarried ? spreadCarried<KUtils::CpuLevel::kPlain>(s, m, y, w, h, rows)
                  : spreadBilinear<false>(s, m, y, w, h, rows);
}
template <bool kCarried>
__attribute__((target("avx2"))) bool spreadFloatAvx2(const FloatSource &s, const DVector2 *m, int y, int w, int h,
                                                     SpreadRows &rows) {
  return kCarried ? spreadCarried<KUtils::CpuLevel::kAvx2>(s, m, y, w, h, rows)
                  : spreadBilinear<false>(s, m, y, w, h, rows);
}
template <bool kCarried>
bool spreadFloatPlain(const FloatSource &s, const DVector2 *m, int y, int w, int h, SpreadRows &rows) {
  return kCarried ? spreadCarried<KUtils::CpuLevel::kPlain>(s, m, y, w, h, rows)
                  : spreadBilinear<false>(s, m, y, w, h, rows);
}

__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) bool
spreadPackedCarriedAvx512(const PackedSource &s, const SplitPositions &m, int y, int w, int h, SpreadRows &rows) {
  return spreadCarried<KUtils::CpuLevel::kAvx512>(s, m, y, w, h, rows);
}

bool wide() { return KUtils::cpuLevel() != KUtils::CpuLevel::kPlain; }

// A packed source's rows that carry their weights are spread from split
// positions on the wider builds: they load each lane's x and y as they are.
bool splitsPositions(int pixelFloats) { return pixelFloats == 4 && wide(); }
bool spreadCarriedRow(const PackedSource &s, const SplitPositions &m, int y, int w, int h, SpreadRows &rows) {
  return KUtils::cpuLevel() == KUtils::CpuLevel::kAvx512 ? spreadPackedCarriedAvx512(s, m, y, w, h, rows)
                                                         : spreadPackedCarriedAvx2(s, m, y, w, h, rows);
}
bool spreadRow(const PackedSource &s, const DVector2 *m, int y, int w, int h, SpreadRows &rows) {
  if (rows.pixelFloats == 4) return spreadPackedPlain<true>(s, m, y, w, h, rows); // unless splitsPositions
  return wide() ? spreadPackedAvx2(s, m, y, w, h, rows) : spreadPackedPlain<false>(s, m, y, w, h, rows);
}
bool spreadRow(const FloatSource &s, const DVector2 *m, int y, int w, int h, SpreadRows &rows) {
  if (rows.pixelFloats == 4)
    return wide() ? spreadFloatAvx2<true>(s, m, y, w, h, rows) : spreadFloatPlain<true>(s, m, y, w, h, rows);
  return wide() ? spreadFloatAvx2<false>(s, m, y, w, h, rows) : spreadFloatPlain<false>(s, m, y, w, h, rows);
}

// The pixels x0 .. x1 - 1 of row `row` whose weight (every step-th float
// from `weights`, pixel 0's first) is not above 0.1, NaN too, into out as
// positions; their count.
int findLeftPixelsPlain(const float *weights, size_t step, int x0, int x1, int row, DVector2 *out) {
  int left = 0;
  for (int x = x0; x < x1; ++x)
    if (!(weights[step * x] > 0.1f)) out[left++] = DVector2(x, row);
  return left;
}

// The same for weights carried in the fourth floats, sixteen pixels a step:
// nearly every pixel has enough, so a step is four loads and compares.
__attribute__((target("avx512f"))) int findCarriedLeftPixelsAvx512(const float *weights, int w, int row,
                                                                   DVector2 *out) {
  const __m512 limit = _mm512_set1_ps(0.1f);
  const float *const pixels = weights - 3; // the weights are the fourth floats
  int left = 0, x = 0;
  for (; x + 16 <= w; x += 16) {
    const float *const p = pixels + 4 * static_cast<size_t>(x);
    const __mmask16 low = _mm512_cmp_ps_mask(_mm512_loadu_ps(p), limit, _CMP_NGT_UQ) |
                          _mm512_cmp_ps_mask(_mm512_loadu_ps(p + 16), limit, _CMP_NGT_UQ);
    const __mmask16 high = _mm512_cmp_ps_mask(_mm512_loadu_ps(p + 32), limit, _CMP_NGT_UQ) |
                           _mm512_cmp_ps_mask(_mm512_loadu_ps(p + 48), limit, _CMP_NGT_UQ);
    if ((low | high) & 0x8888) left += findLeftPixelsPlain(weights, 4, x, x + 16, row, out + left);
  }
  return left + findLeftPixelsPlain(weights, 4, x, w, row, out + left);
}

// What findCarriedLeftPixelsAvx512 does, eight pixels a step.
__attribute__((target("avx2"))) int findCarriedLeftPixelsAvx2(const float *weights, int w, int row, DVector2 *out) {
  const __m256 limit = _mm256_set1_ps(0.1f);
  const float *const pixels = weights - 3; // the weights are the fourth floats
  int left = 0, x = 0;
  for (; x + 8 <= w; x += 8) {
    const float *const p = pixels + 4 * static_cast<size_t>(x);
    const __m256 low = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(p), limit, _CMP_NGT_UQ),
                                    _mm256_cmp_ps(_mm256_loadu_ps(p + 8), limit, _CMP_NGT_UQ));
    const __m256 high = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(p + 16), limit, _CMP_NGT_UQ),
                                     _mm256_cmp_ps(_mm256_loadu_ps(p + 24), limit, _CMP_NGT_UQ));
    if (_mm256_movemask_ps(_mm256_or_ps(low, high)) & 0x88)
      left += findLeftPixelsPlain(weights, 4, x, x + 8, row, out + left);
  }
  return left + findLeftPixelsPlain(weights, 4, x, w, row, out + left);
}

int findLeftPixels(const float *weights, size_t step, int w, int row, DVector2 *out) {
  if (step == 4 && KUtils::cpuLevel() == KUtils::CpuLevel::kAvx512)
    return findCarriedLeftPixelsAvx512(weights, w, row, out);
  if (step == 4 && KUtils::cpuLevel() == KUtils::CpuLevel::kAvx2)
    return findCarriedLeftPixelsAvx2(weights, w, row, out);
  return findLeftPixelsPlain(weights, step, 0, w, row, out);
}

} // namespace

bool StreamedCorrection::handles(const DistortionSettings &settings) {
  if (settings.distortionMap || settings.mapDownscale == 4) return false;
  return settings.quality == DistortionSettings::kNearest || settings.quality == DistortionSettings::kBilinear ||
         settings.quality == DistortionSettings::kArea;
}

ErrorChain StreamedCorrection::start(const SourceImage &source, const DistortionSettings &settings) {
  giveBackHeldRows(); // the previous photo's, while its table still holds them
  source_ = nullptr;
  error_ = ErrorChain();
  w_ = source.width;
  h_ = source.height;
  if (w_ <= 0 || h_ <= 0 || !source.hasStorage()) {
    w_ = h_ = 0;
    return makeLensError(kDoIt, kLensEmptyImage);
  }
  if (!handles(settings)) return makeLensError(kDoIt, kLensNotImplemented);
  settings_ = settings;
  model_.setEntries(settings.entries);
  model_.selectParamsForFocalLength(settings.focalLength);
  model_.setImageSize(w_, h_);
  model_.getParamArray(params_);
  progressStep_ = std::max(250000 / w_, 10);
  const bool fast = settings.direction == DistortionSettings::kUndistort && !settings.slowAlgorithm;
  const bool bilinear = settings.quality == DistortionSettings::kBilinear;
  mode_ = fast ? (bilinear ? kSpreadBilinear : kSpreadNearest) : (bilinear ? kBackwardBilinear : kBackwardNearest);
  if (settings.quality == DistortionSettings::kArea) mode_ = kBackwardArea; // no fast path
  try {
    mapped_.resize(static_cast<size_t>(w_) + 2);
    mappedSplit_.resize(2 * (static_cast<size_t>(w_) + 2));
    rowAt_.assign(static_cast<size_t>(h_), nullptr); // the previous photo's rows were given back first
    if (mode_ == kSpreadBilinear) {
      leftPixels_.resize(static_cast<size_t>(w_));
      leftSources_.resize(static_cast<size_t>(w_));
    }
    if (mode_ == kBackwardArea) {
      areaAbove_.resize(static_cast<size_t>(w_) + 1);
      areaBelow_.resize(static_cast<size_t>(w_) + 1);
    }
    if (mode_ == kSpreadBilinear || mode_ == kSpreadNearest) computeFirstReachable();
  } catch (const std::bad_alloc &) {
    w_ = h_ = 0;
    return makeLensMemoryError(mode_ == kSpreadBilinear ? kBilinearFast : kDoIt);
  }
  source_ = &source;
  keepsRows_ = false;
  restart();
  startsOver_ = 0;
  return ErrorChain();
}

namespace {

// The last rows worked out by any correction of the process: the workers of a
// batch correct photos of one camera, and the first to need them has the
// others that need them too share the work, rows in chunks, rather than each
// working them out again or waiting for one to do it alone.
struct SharedReach {
  std::mutex lock;
  std::condition_variable done;
  // The rows of the key below: complete unless `working`. Each key's rows are
  // a vector of their own, so a helper still waiting for them when rows of
  // another key are begun copies its own.
  std::shared_ptr<std::vector<int>> rows;
  int width = 0, height = 0, mode = -1;
  double key[KUtils::MeasuredCameraDistortion::kParamCount + 3] = {};
  // While the rows are worked out: chunks handed out and finished.
  bool working = false;
  int nextChunk = 0, chunksDone = 0, chunkCount = 0;
};

SharedReach &sharedReach() {
  static SharedReach shared;
  return shared;
}

// Source rows a helper takes at a time.
constexpr int kReachChunkRows = 32;

} // namespace

void StreamedCorrection::reachChunk(int chunk, int *lowestRows) {
  // Entry i is source row i - 1: the bilinear path spreads rows -1 .. h, the
  // nearest one rows 0 .. h - 1 (the others reach nothing).
  const int first = chunk * kReachChunkRows - 1, last = std::min(first + kReachChunkRows - 1, h_);
  for (int y = first; y <= last; ++y) {
    int lowest = h_;
    if (mode_ == kSpreadBilinear) {
      model_.undistortRow(y, -1, w_ + 2, mapped_.data(), params_);
      // A position reaches a pixel when its floor lies in -1 .. w (and -1 ..
      // h), that is the position in [-1, w + 1); the floor of the lowest
      // such position is the lowest floor: one floor for the row, not one
      // per position.
      const double bottom = h_ + 1.0;
      const double top = lowestReaching(KUtils::cpuLevel(), mapped_.data(), w_ + 2, w_ + 1.0, bottom);
      if (top < bottom) lowest = std::min(lowest, std::max(static_cast<int>(std::floor(top)), 0));
    } else if (y >= 0 && y < h_) {
      for (int x = 0; x < w_; ++x) {
        const DVector2 t = model_.undistortPoint(DVector2(x, y));
        const long long tx = roundToPixel(t.x), ty = roundToPixel(t.y);
        if (tx >= 0 && ty >= 0 && tx < w_ && ty < h_) lowest = std::min(lowest, static_cast<int>(ty));
      }
    }
    lowestRows[y + 1] = lowest;
  }
}

void StreamedCorrection::computeFirstReachable() {
  // The rows a source row reaches depend on the size, the lens's parameters
  // and the mapping's geometry only: photos of one camera share them.
  double key[KUtils::MeasuredCameraDistortion::kParamCount + 3];
  std::copy(params_, params_ + KUtils::MeasuredCameraDistortion::kParamCount, key);
  key[KUtils::MeasuredCameraDistortion::kParamCount] = model_.centre.x;
  key[KUtils::MeasuredCameraDistortion::kParamCount + 1] = model_.centre.y;
  key[KUtils::MeasuredCameraDistortion::kParamCount + 2] = model_.halfDiagonal;
  if (w_ == reachWidth_ && h_ == reachHeight_ && mode_ == reachMode_ && std::memcmp(key, reachKey_, sizeof key) == 0 &&
      !firstReachable_.empty())
    return;
  reachWidth_ = reachHeight_ = 0;
  SharedReach &shared = sharedReach();
  std::unique_lock<std::mutex> hold(shared.lock);
  const auto sameKey = [&] {
    return w_ == shared.width && h_ == shared.height && mode_ == shared.mode &&
           std::memcmp(key, shared.key, sizeof key) == 0;
  };
  // Rows of another key under way are finished first: their helpers use them.
  shared.done.wait(hold, [&] { return !shared.working || sameKey(); });
  if (!shared.working && !(shared.rows && sameKey())) {
    // The first to need these rows: the chunks are handed out from here on.
    shared.rows = std::make_shared<std::vector<int>>(static_cast<size_t>(h_) + 3, h_);
    shared.width = w_;
    shared.height = h_;
    shared.mode = mode_;
    std::memcpy(shared.key, key, sizeof key);
    shared.chunkCount = (h_ + 2 + kReachChunkRows - 1) / kReachChunkRows;
    shared.nextChunk = shared.chunksDone = 0;
    shared.working = true;
  }
  const std::shared_ptr<std::vector<int>> mine = shared.rows;
  if (shared.working) {
    // Each helper takes chunks until none is left; the one that finishes the
    // last turns the rows into the lowest row of each row and all below it.
    int *const lowestRows = mine->data();
    while (shared.nextChunk < shared.chunkCount) {
      const int chunk = shared.nextChunk++;
      hold.unlock();
      reachChunk(chunk, lowestRows);
      hold.lock();
      if (++shared.chunksDone == shared.chunkCount) {
        for (int i = h_; i >= 0; --i) lowestRows[i] = std::min(lowestRows[i], lowestRows[i + 1]);
        shared.working = false;
        shared.done.notify_all();
      }
    }
    shared.done.wait(hold, [&] { return !shared.working || shared.rows != mine; });
  }
  firstReachable_ = *mine;
  reachWidth_ = w_;
  reachHeight_ = h_;
  reachMode_ = mode_;
  std::memcpy(reachKey_, key, sizeof key);
}

void StreamedCorrection::giveBackHeldRows() {
  // spare_ has held every row once, so giving them back takes no memory.
  for (int i = 0; i < heldCount_; ++i) {
    float *&held = rowAt_[static_cast<size_t>(firstHeld_ + i)];
    spare_.push_back(held);
    held = nullptr;
  }
  heldCount_ = 0;
}

void StreamedCorrection::restart() {
  ++startsOver_;
  giveBackHeldRows();
  if (spareStride_ != rowStride()) { // rows of another photo's width, or laid out otherwise
    spare_.clear();
    zeroed_.clear();
    blocks_.clear();
  }
  spareStride_ = rowStride();
  // Zeroed rows of another layout have their marks elsewhere: they are spare rows like the others.
  const bool spread = mode_ == kSpreadBilinear;
  if (!spread || zeroedWidth_ != w_ || zeroedPixelFloats_ != pixelFloats()) {
    spare_.insert(spare_.end(), zeroed_.begin(), zeroed_.end()); // reserved: no allocation
    zeroed_.clear();
  }
  zeroedWidth_ = spread ? w_ : 0;
  zeroedPixelFloats_ = spread ? pixelFloats() : 0;
  areaRow_ = -1;
  firstHeld_ = 0;
  finished_ = 0;
  nextSource_ = mode_ == kSpreadBilinear ? -1 : 0; // the bilinear path spreads a frame of black around the photo
  lastSource_ = mode_ == kSpreadBilinear ? h_ : h_ - 1;
}

int StreamedCorrection::pixelFloats() const { return mode_ == kSpreadBilinear && layout_ == kColourAndWeight ? 4 : 5; }

size_t StreamedCorrection::markFloats() const { return (zeroSegments(w_) + sizeof(float) - 1) / sizeof(float); }

size_t StreamedCorrection::rowStride() const {
  return (static_cast<size_t>(w_) * pixelFloats() + markFloats() + 15) / 16 * 16;
}

float *StreamedCorrection::heldRow(int row) {
  // Four floats a pixel and a row of weights (or marks) behind them, or
  // (kColourAndWeight) the weights in the fourth floats.
  // The spread's rows are zeroed a segment at a time as they are reached
  // (SpreadRows::ready, finishRow); their segments' marks follow the weights.
  if (row < firstHeld_ || row >= h_) return nullptr; // never asked for: rows below firstHeld_ are final and given
  if (float *const held = rowAt_[static_cast<size_t>(row)]) return held;
  const bool spread = mode_ == kSpreadBilinear;
  const size_t floats = static_cast<size_t>(w_) * pixelFloats(), marks = markFloats();
  // Rows are made kRowsPerBlock at a time in one allocation of their own,
  // a multiple of 64 bytes apart: one row at a time, every row was a mapping
  // of its own, made and faulted in page by page while the other workers'
  // threads did the same.
  constexpr size_t kRowsPerBlock = 16;
  const size_t stride = rowStride();
  while (firstHeld_ + heldCount_ <= row) {
    if (spare_.empty()) {
      std::unique_ptr<float[]> block(new (std::nothrow) float[stride * kRowsPerBlock]);
      if (!block) return nullptr;
      try {
        // Room for every row in either list: giving a row back never allocates.
        const size_t rows = (blocks_.size() + 1) * kRowsPerBlock;
        spare_.reserve(rows);
        zeroed_.reserve(rows);
        blocks_.push_back(std::move(block));
        for (size_t i = 0; i < kRowsPerBlock; ++i) spare_.push_back(blocks_.back().get() + i * stride);
      } catch (const std::bad_alloc &) {
        return nullptr;
      }
    }
    float *data;
    if (spread && !zeroed_.empty()) {
      data = zeroed_.back(); // zeros, every segment marked
      zeroed_.pop_back();
    } else {
      data = spare_.back();
      spare_.pop_back();
      if (spread)
        std::memset(data + floats, 0, marks * sizeof(float));
      else
        std::memset(data, 0, floats * sizeof(float));
    }
    rowAt_[static_cast<size_t>(firstHeld_ + heldCount_)] = data;
    ++heldCount_;
    peakRows_ = std::max(peakRows_, heldCount_);
  }
  return rowAt_[static_cast<size_t>(row)];
}

void StreamedCorrection::dropRowsBefore(int row) {
  const int limit = std::min(row, finished_); // rows not yet final stay
  while (firstHeld_ < limit) {
    if (heldCount_ > 0) {
      float *&held = rowAt_[static_cast<size_t>(firstHeld_)];
      if (mode_ == kSpreadBilinear) {
        // Zeroed now, while the row is still in the cache from being given, for a row further
        // down: zeroed when the spread first reached it, its memory had long left the cache.
        const size_t floats = static_cast<size_t>(w_) * pixelFloats();
        std::memset(held, 0, floats * sizeof(float));
        std::memset(segmentMarks(held, w_, pixelFloats()), 1, static_cast<size_t>(zeroSegments(w_)));
        zeroed_.push_back(held);
      } else {
        spare_.push_back(held);
      }
      held = nullptr;
      --heldCount_;
    }
    ++firstHeld_;
  }
}

bool StreamedCorrection::reportRow(int rowsDone) {
  ImageProgressCallback *cb = settings_.progress;
  if (!cb || rowsDone % progressStep_ != 0) return false;
  cb->progress(static_cast<float>(rowsDone) / h_);
  return cb->aborted();
}

template <class Source> void StreamedCorrection::spreadSourceRow(const Source &source, int y) {
  const char *const context = mode_ == kSpreadBilinear ? kBilinearFast : kDoIt;
  if (mode_ == kSpreadNearest) {
    // Each source pixel lands on the pixel nearest its corrected position;
    // a later one landing there too takes its place.
    float c[4];
    for (int x = 0; x < w_; ++x) {
      const DVector2 t = model_.undistortPoint(DVector2(x, y));
      const long long tx = roundToPixel(t.x), ty = roundToPixel(t.y);
      if (!(tx >= 0 && ty >= 0 && tx < w_ && ty < h_)) continue;
      float *d = heldRow(static_cast<int>(ty));
      if (!d) {
        error_ = makeLensMemoryError(context);
        return;
      }
      source.fetch(x, y, c);
      std::memcpy(d + 4 * static_cast<size_t>(tx), c, sizeof c);
      rowWeights(d, w_)[tx] = 1.0f;
    }
    return;
  }
  // Every source pixel, and a one-pixel frame of transparent black around
  // them, is spread over the four destination pixels around its corrected
  // position.
  SpreadRows rows{&StreamedCorrection::heldRowOf, this, rowAt_.data(), w_, h_, pixelFloats()};
  if constexpr (std::is_same_v<Source, PackedSource>) {
    if (splitsPositions(rows.pixelFloats)) {
      double *const xs = mappedSplit_.data(), *const ys = xs + (static_cast<size_t>(w_) + 2);
      model_.undistortRow(y, -1, w_ + 2, xs, ys, params_);
      if (!spreadCarriedRow(source, SplitPositions{xs, ys}, y, w_, h_, rows)) error_ = makeLensMemoryError(context);
      return;
    }
  }
  model_.undistortRow(y, -1, w_ + 2, mapped_.data(), params_);
  if (!spreadRow(source, mapped_.data(), y, w_, h_, rows)) error_ = makeLensMemoryError(context);
}

template <class Source> void StreamedCorrection::finishRow(const Source &source, int row) {
  float *d = heldRow(row);
  if (!d) {
    error_ = makeLensMemoryError(mode_ == kSpreadBilinear ? kBilinearFast : kDoIt);
    return;
  }
  const float *weight = rowWeights(d, w_);
  if (mode_ == kSpreadBilinear) {
    // Segments no source pixel reached hold no sums yet.
    const int pixelFloats = this->pixelFloats();
    unsigned char *const marks = segmentMarks(d, w_, pixelFloats);
    for (int segment = 0; segment < zeroSegments(w_); ++segment)
      if (!marks[segment]) zeroSegment(d, marks, segment, w_, pixelFloats);
    // Pixels with too little weight take the source at the inverse mapping,
    // with a weight of 1: a pixel is divided by its weight as it is given
    // (getChannelPixels), and these are divided by 1, which leaves them as
    // they are.
    // Their positions are worked out together, several at a time.
    // The weights: a row of their own, or every fourth float.
    float *const weights = pixelFloats == 5 ? rowWeights(d, w_) : d + 3;
    const size_t step = pixelFloats == 5 ? 1 : 4;
    const int left = findLeftPixels(weights, step, w_, row, leftPixels_.data());
    if (left == 0) return;
    model_.distortPoints(leftPixels_.data(), left, leftSources_.data());
    for (int i = 0; i < left; ++i) {
      const int x = static_cast<int>(leftPixels_[static_cast<size_t>(i)].x);
      const DVector2 &s = leftSources_[static_cast<size_t>(i)];
      source.sample(s.x, s.y, d + 4 * static_cast<size_t>(x));
      weights[step * x] = 1.0f;
    }
    return;
  }
  // Holes the forward pass left get the pixel the inverse mapping points at.
  for (int x = 0; x < w_; ++x, d += 4) {
    if (weight[x] != 0.0f) continue;
    const DVector2 s = model_.distortPoint(DVector2(x, row));
    const long long sx = roundToPixel(s.x), sy = roundToPixel(s.y);
    if (source.inside(sx, sy)) source.fetch(static_cast<int>(sx), static_cast<int>(sy), d);
  }
}

template <class Source> void StreamedCorrection::backwardRow(const Source &source, int row) {
  float *d = heldRow(row);
  if (!d) {
    error_ = makeLensMemoryError(kDoIt);
    return;
  }
  const bool undistort = settings_.direction == DistortionSettings::kUndistort;
  auto sourceOf = [&](int x, int y) {
    const DVector2 p(x, y);
    return undistort ? model_.distortPoint(p) : model_.undistortPoint(p);
  };
  if (mode_ == kBackwardArea) {
    // The corners of the row's pixels: the lower ones of one row are the
    // upper ones of the next.
    if (areaRow_ != row)
      for (int x = 0; x <= w_; ++x) areaAbove_[x] = sourceOf(x, row);
    for (int x = 0; x <= w_; ++x) areaBelow_[x] = sourceOf(x, row + 1);
    for (int x = 0; x < w_; ++x, d += 4)
      area_resampling::areaPixel(areaAbove_[x], areaBelow_[x], areaBelow_[x + 1], areaAbove_[x + 1], source, d);
    std::swap(areaAbove_, areaBelow_);
    areaRow_ = row + 1;
    return;
  }
  for (int x = 0; x < w_; ++x, d += 4) {
    const DVector2 p(x, row);
    const DVector2 s = undistort ? model_.distortPoint(p) : model_.undistortPoint(p);
    if (mode_ == kBackwardBilinear) {
      source.sample(s.x, s.y, d);
    } else {
      const long long sx = roundToPixel(s.x), sy = roundToPixel(s.y);
      if (source.inside(sx, sy)) source.fetch(static_cast<int>(sx), static_cast<int>(sy), d);
    }
  }
}

bool StreamedCorrection::produceThrough(int row) {
  const PackedSource packed{source_->packed(), w_, h_, byteToFloat()};
  const FloatSource floats{source_->floats()};
  const bool isPacked = source_->isPacked();
  const bool spread = mode_ == kSpreadBilinear || mode_ == kSpreadNearest;
  while (finished_ <= row && !error_.isError()) {
    if (spread) {
      int limit = h_;
      if (nextSource_ <= lastSource_) {
        const int y = nextSource_++;
        isPacked ? spreadSourceRow(packed, y) : spreadSourceRow(floats, y);
        if (error_.isError()) break;
        if (y >= 0 && reportRow(y + 1)) {
          error_ = makeLensError(kDoIt, kLensAborted);
          break;
        }
        // Rows no source row still to come can reach are final.
        if (nextSource_ <= lastSource_) limit = firstReachable_[nextSource_ + 1];
      }
      for (; finished_ < limit && !error_.isError(); ++finished_)
        isPacked ? finishRow(packed, finished_) : finishRow(floats, finished_);
    } else {
      isPacked ? backwardRow(packed, finished_) : backwardRow(floats, finished_);
      if (error_.isError()) break;
      ++finished_;
      if (reportRow(finished_)) error_ = makeLensError(kDoIt, kLensAborted);
    }
  }
  return !error_.isError();
}

int StreamedCorrection::getChannelPixels(int channel, int, const KUtils::PixelRect *rect, int format, int bufferBytes,
                                         void *buffer, int bgrOrder, int, void **) {
  if (channel < 0 || channel > 1 || !rect || !source_) return 0;
  if (rect->height == 0) return 1;
  FloatPixelFormat layout;
  if (!floatPixelFormat(format, layout)) return 0;
  if (rect->x0 < 0 || rect->y0 < 0 || rect->width < 0 || rect->height < 0 || rect->x0 + rect->width > w_ ||
      rect->y0 + rect->height > h_)
    return 0;
  const long long needed = static_cast<long long>(rect->width) * rect->height * layout.components * layout.elementBytes;
  if (needed > bufferBytes || error_.isError()) return 0;
  // A writer that goes back keeps every row from here on (the header says why).
  if (rect->y0 < firstHeld_) keepsRows_ = true;
  if (mode_ == kSpreadBilinear) {
    // The spread's rows are laid out for the first request (and the first
    // after going back): a writer that asks only for colour, as a JPEG's
    // does, has the weights carried in the fourth floats. A request for the
    // alpha of rows laid out without it starts them over, which costs time
    // but gives the same pixels.
    const RowLayout wanted = formatNeedsAlpha(layout, channel) ? kSumsAndWeights : kColourAndWeight;
    const bool untouched = finished_ == 0 && nextSource_ == -1;
    if (rect->y0 < firstHeld_ || untouched || (wanted == kSumsAndWeights && layout_ == kColourAndWeight)) {
      layout_ = wanted;
      restart();
    }
  } else if (rect->y0 < firstHeld_) {
    restart(); // a row given before and dropped since: made again
  }
  if (!produceThrough(rect->y0 + rect->height - 1)) return 0;
  const size_t rowBytes = static_cast<size_t>(rect->width) * layout.components * layout.elementBytes;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  for (int i = 0; i < rect->height; ++i) {
    float *const row = heldRow(rect->y0 + i);                    // final, so held
    if (mode_ == kSpreadBilinear && layout_ == kColourAndWeight) // colour sums and their weights
      convertWeightCarryingPixels(row + 4 * static_cast<size_t>(rect->x0), rect->width, channel, layout, bgrOrder,
                                  out + i * rowBytes);
    else if (mode_ == kSpreadBilinear) // sums, and the weights to divide them by
      convertWeightedFloatPixels(row + 4 * static_cast<size_t>(rect->x0), rowWeights(row, w_) + rect->x0, rect->width,
                                 channel, layout, bgrOrder, out + i * rowBytes);
    else
      convertFloatPixels(row + 4 * static_cast<size_t>(rect->x0), rect->width, channel, layout, bgrOrder,
                         out + i * rowBytes);
  }
  // A writer goes down the image: the rows above the one asked for are not
  // needed again (and are made again once if they are).
  if (!keepsRows_) dropRowsBefore(rect->y0);
  return 1;
}

int StreamedCorrection::getChannelInfo(int index, KUtils::PixelChannelInfo *out) {
  return floatImageChannelInfo(index, out);
}

int StreamedCorrection::findChannel(int id) { return floatImageFindChannel(id); }
