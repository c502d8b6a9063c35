/*
 * Stores a photo as rows of four floats (red, green, blue, alpha) and turns such rows into the
 * integer, half or float pixels a caller asks for. The rows point into larger zeroed memory bands,
 * so the row table, the bands and the recorded row size are set up and dropped together. A request
 * for pixels is checked, its format code is split into a layout, and each row then goes through
 * one converter. A second family of converters takes weighted sums and divides them by their
 * weights on the way. The CPU level picks plain, AVX2 or AVX-512 loops, each finishing its
 * leftover pixels with the plain one.
 */
#include "tools/lenscal/float_image.h"

#include "tools/lenscal/photo_input.h"

#include <Imath/half.h>

#include <algorithm>
#include <cstring>
#include <new>

#include <immintrin.h>

#include "imagefiles/bitmap/image_formats.h"
#include "utils/cpu_level.h"

FPImage::FPImage(const FPImage &other) : ImgBuffer(), PluginBase(), KUtils::PixelBufferInterface() { *this = other; }

// A source without rows passes on its size alone. If memory runs out, this image ends up with the
// source's size and null rows, so test rows before using pixels after a copy.
FPImage &FPImage::operator=(const FPImage &other) {
  if (this == &other) return *this;
  // Has to come before the sizes are copied, because freeMem sets both to -1.
  freeMem();
  width = other.width;
  height = other.height;
  if (other.rows && allocate())
    for (int y = 0; y < height; ++y)
      std::memcpy(rows[y], other.rows[y], sizeof(float) * 4 * static_cast<size_t>(width));
  return *this;
}

// Takes the wanted size from width and height and gives zeroed rows, returning 1, or 0 for an
// empty size or lack of memory. After a failure width and height still hold the requested size,
// but rows is null.
int FPImage::allocate() {
  const int w = width, h = height;
  // An image that already has rows of this size keeps them and only clears
  // them: fresh memory costs a page fault and a clear by the kernel per page
  // on first touch, which for a photo takes about as long as correcting it.
  if (rows && w == rowsWidth_ && h == rowsHeight_) {
    // Kept rows still hold the old picture. Clearing them gives callers the same all-zero start as
    // new bands do.
    for (int y = 0; y < h; ++y) std::memset(rows[y], 0, sizeof(float) * 4 * static_cast<size_t>(w));
    return 1;
  }
  // freeMem resets width and height to -1, which is why they were saved in w and h and are put
  // back here.
  freeMem();
  width = w;
  height = h;
  if (w <= 0 || h <= 0) return 0;
  rows = new (std::nothrow) float *[h]();
  if (!rows) return 0;
  const size_t rowFloats = static_cast<size_t>(w) * 4, rowBytes = rowFloats * sizeof(float);
  // A row wider than kBandBytes still gets a band to itself. A row of 6000 pixels, for instance,
  // takes 96,000 bytes.
  const size_t rowsPerBand = std::max<size_t>(1, kBandBytes / rowBytes);
  try {
    // Rounds up: 10 rows at 4 per band reserve (10 + 3) / 4 = 3 bands, the last holding 2 rows.
    // With the room reserved, push_back below does not have to grow the vector.
    bands_.reserve((static_cast<size_t>(h) + rowsPerBand - 1) / rowsPerBand);
    for (size_t y = 0; y < static_cast<size_t>(h); y += rowsPerBand) {
      const size_t n = std::min(rowsPerBand, static_cast<size_t>(h) - y);
      KUtils::PageBlock band; // comes zeroed
      // Thrown so that a failed band and a failed reserve end in the same clean-up below.
      if (!band.allocate(n * rowBytes)) throw std::bad_alloc();
      // The addresses are taken before the band is moved into the vector, so they rely on a moved
      // PageBlock keeping its memory where it is.
      for (size_t i = 0; i < n; ++i) rows[y + i] = band.as<float>() + i * rowFloats;
      bands_.push_back(std::move(band));
    }
  } catch (const std::bad_alloc &) {
    freeMem();
    width = w;
    height = h;
    return 0;
  }
  // Recorded only once every row has its memory, so the shortcut at the top cannot match a
  // half-built image.
  rowsWidth_ = w;
  rowsHeight_ = h;
  return 1;
}

// rows owns just the table of pointers; the pixels belong to bands_. Row pointers and scratch
// memory handed out earlier are invalid after this call.
void FPImage::freeMem() {
  delete[] rows;
  rows = nullptr;
  bands_.clear();
  scratch_.release();
  rowsWidth_ = rowsHeight_ = 0;
  width = height = -1;
}

// allocate reads the size from the image itself, so the size must be set first.
bool FPImage::create(int w, int h) {
  setSize(w, h);
  return allocate() != 0;
}

// The block stays the image's property and is handed out again by the next call, so only one user
// at a time can rely on its contents. A larger request or freeMem ends its life. Returns null when
// memory runs out.
void *FPImage::zeroedScratch(size_t bytes) {
  if (scratch_.data() && scratch_.size() >= bytes) {
    // Clears only the bytes asked for; a larger block keeps old data behind them.
    std::memset(scratch_.data(), 0, bytes);
    return scratch_.data();
  }
  return scratch_.allocate(bytes) ? scratch_.data() : nullptr;
}

// Takes alpha from the top byte, then red, green and blue down to the lowest. 0xFF800000 becomes
// red 128/255, about 0.502, green and blue 0, and alpha 1. The coordinates are not checked here.
void FPImage::setPixel(int x, int y, uint32_t v) {
  const float scale = 1.0f / 255.0f;
  float *p = pixel(x, y);
  p[0] = ((v >> 16) & 0xFF) * scale;
  p[1] = ((v >> 8) & 0xFF) * scale;
  p[2] = (v & 0xFF) * scale;
  p[3] = (v >> 24) * scale;
}

void FPImage::setPixelFloat(int x, int y, const float rgba[4]) { std::memcpy(pixel(x, y), rgba, sizeof(float) * 4); }

// Index 0 is colour and 1 is alpha, the numbering floatImageFindChannel returns and the converters
// test for; the three must stay in step. Any other index returns 0 and leaves out untouched.
int floatImageChannelInfo(int index, KUtils::PixelChannelInfo *out) {
  if (!out || index < 0 || index > 1) return 0;
  out->type = index == 0 ? KUtils::kPixelChannelColor : KUtils::kPixelChannelFloat;
  out->name = index == 0 ? "color" : "alpha";
  out->id = index == 0 ? KUtils::kPixelChannelIdSimpleColor : KUtils::kPixelChannelIdSimpleAlpha;
  return 1;
}

int floatImageFindChannel(int id) {
  return id == KUtils::kPixelChannelIdSimpleColor ? 0 : (id == KUtils::kPixelChannelIdSimpleAlpha ? 1 : -1);
}

int FPImage::getChannelInfo(int index, KUtils::PixelChannelInfo *out) { return floatImageChannelInfo(index, out); }

int FPImage::findChannel(int id) { return floatImageFindChannel(id); }

namespace {

// A NaN fails both comparisons and comes back unchanged.
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// With these compiler vector types, arithmetic, comparisons and the ?: choice work on each of the
// four lanes separately.
typedef float Float4 __attribute__((vector_size(16)));
typedef int Int4 __attribute__((vector_size(16)));

// 8-bit colour, what JPEG and most PNG files take: each component limited to
// 0..1 as clamp01 does, times 255, cut to an integer, a pixel's four
// components at once.
[[gnu::always_inline]] inline void toBytes(const float *rgba, int count, int components, bool bgr,
                                           uint8_t *__restrict out) {
  const Float4 zero = {}, one = zero + 1.0f;
  for (int j = 0; j < count; ++j, rgba += 4, out += components) {
    Float4 v;
    std::memcpy(&v, rgba, sizeof v);
    v = v < zero ? zero : (v > one ? one : v);
    // The conversion drops the fraction and does not round: 0.5 gives 127.5, stored as 127.
    const Int4 b = __builtin_convertvector(v * 255.0f, Int4);
    out[0] = static_cast<uint8_t>(b[bgr ? 2 : 0]);
    out[1] = static_cast<uint8_t>(b[1]);
    out[2] = static_cast<uint8_t>(b[bgr ? 0 : 2]);
    if (components == 4) out[3] = static_cast<uint8_t>(b[3]);
  }
}

// toBytes four pixels at a time: the same limits, product and cut, then the
// bytes packed and put in order with one shuffle instead of a store per byte.
// The cut of a NaN (the integer 0x80000000) packs as 0, the low byte toBytes
// keeps of it.
__attribute__((target("avx2"))) inline __m128i pixelBytes(const float *p) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  __m128 v = _mm_loadu_ps(p);
  // Ordered comparisons are false for a NaN, so it passes both blends unchanged and reaches the
  // integer cut.
  v = _mm_blendv_ps(_mm_blendv_ps(v, one, _mm_cmpgt_ps(v, one)), zero, _mm_cmplt_ps(v, zero));
  return _mm_cvttps_epi32(_mm_mul_ps(v, _mm_set1_ps(255.0f)));
}

// The shuffle from r g b a of four pixels to three or four bytes a pixel, red
// or blue first.
__attribute__((target("avx2"))) inline __m128i byteOrder(int components, bool bgr) {
  if (components == 4)
    return bgr ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
               : _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  // An index of -1 writes a zero byte. The four at the end are filler that storePixelBytes leaves
  // out.
  return bgr ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
             : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
}

// Four pixels' bytes out, twelve or sixteen of them.
__attribute__((target("avx2"))) inline void storePixelBytes(__m128i packed, int components, uint8_t *out) {
  if (components == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), packed);
  } else {
    // Writing all 16 bytes straight to out would overrun a three-component row by 4 bytes at its
    // last pixels, so the register goes through run and only 12 are copied.
    alignas(16) uint8_t run[16];
    _mm_store_si128(reinterpret_cast<__m128i *>(run), packed);
    std::memcpy(out, run, 12);
  }
}

__attribute__((target("avx2"))) void toBytesAvx2(const float *rgba, int count, int components, bool bgr, uint8_t *out) {
  const __m128i order = byteOrder(components, bgr);
  int j = 0;
  for (; j + 4 <= count; j += 4, rgba += 16, out += 4 * components) {
    // Both packing steps keep the pixels in order. The values are already within 0..255, so their
    // saturation changes nothing except for a NaN's cut.
    const __m128i low = _mm_packus_epi32(pixelBytes(rgba), pixelBytes(rgba + 4));
    const __m128i high = _mm_packus_epi32(pixelBytes(rgba + 8), pixelBytes(rgba + 12));
    const __m128i packed = _mm_shuffle_epi8(_mm_packus_epi16(low, high), order);
    storePixelBytes(packed, components, out);
  }
  // Up to three pixels are left. rgba and out have already moved past the finished ones, so only
  // the count needs adjusting.
  toBytes(rgba, count - j, components, bgr, out);
}

// toBytes is always inlined, so this function holds its copy for the basic instruction set, while
// toBytesAvx2 holds one built for AVX2.
void toBytesPlain(const float *rgba, int count, int components, bool bgr, uint8_t *out) {
  toBytes(rgba, count, components, bgr, out);
}

// Where a pixel's weight is: in a row of weights beside the sums, or in the
// pixel's own fourth float (a pixel that carries no alpha).
enum class WeightAt { kRow, kFourth };

// Each pixel's four sums divided by its weight, into out.
template <WeightAt At> void divideByWeightsPlain(const float *sums, const float *weights, int count, float *out) {
  for (int j = 0; j < count; ++j, sums += 4, out += 4) {
    Float4 v;
    std::memcpy(&v, sums, sizeof v);
    // With kFourth the sums 1, 2, 3, 4 become 0.25, 0.5, 0.75, 1, so the alpha comes out as 1 for
    // any ordinary nonzero weight. A zero weight under zero sums gives NaN.
    v /= At == WeightAt::kRow ? weights[j] : v[3];
    std::memcpy(out, &v, sizeof v);
  }
}

// Two pixels a division.
template <WeightAt At>
__attribute__((target("avx2"))) void divideByWeightsAvx2(const float *sums, const float *weights, int count,
                                                         float *out) {
  int j = 0;
  for (; j + 2 <= count; j += 2, sums += 8, out += 8) {
    const __m256 v = _mm256_loadu_ps(sums);
    const __m256 w = At == WeightAt::kRow ? _mm256_setr_m128(_mm_set1_ps(weights[j]), _mm_set1_ps(weights[j + 1]))
                                          : _mm256_permute_ps(v, 0xFF);
    _mm256_storeu_ps(out, _mm256_div_ps(v, w));
  }
  // sums has advanced with the loop but weights has not, hence the offset j. With kFourth weights
  // may be null and is neither offset nor read.
  divideByWeightsPlain<At>(sums, weights + (At == WeightAt::kRow ? j : 0), count - j, out);
}

// The weights of four pixels, each in its pixel's four lanes.
template <WeightAt At> __attribute__((target("avx512f"))) inline __m512 fourWeights(const float *weights, __m512 v) {
  if (At == WeightAt::kFourth) return _mm512_maskz_permute_ps(0xFFFF, v, 0xFF);
  const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
  // Reads four weights at once, so a caller must have at least four pixels left.
  return _mm512_maskz_permutexvar_ps(0xFFFF, spread, _mm512_zextps128_ps512(_mm_loadu_ps(weights)));
}

// Four pixels a division.
template <WeightAt At>
__attribute__((target("avx512f"))) void divideByWeightsAvx512(const float *sums, const float *weights, int count,
                                                              float *out) {
  int j = 0;
  for (; j + 4 <= count; j += 4, sums += 16, out += 16) {
    const __m512 v = _mm512_loadu_ps(sums);
    _mm512_storeu_ps(out, _mm512_div_ps(v, fourWeights<At>(weights + (At == WeightAt::kRow ? j : 0), v)));
  }
  divideByWeightsPlain<At>(sums, weights + (At == WeightAt::kRow ? j : 0), count - j, out);
}

// 8-bit colour from weighted sums, four pixels a step: each divided by its
// weight as divideByWeightsAvx512 divides, then limited, scaled and cut as
// toBytes does (a NaN's cut, 0x80000000, truncates to the byte 0 as there).
template <WeightAt At>
__attribute__((target("avx512f,avx512dq,avx512vl,avx512bw"))) void
weightedToBytesAvx512(const float *sums, const float *weights, int count, int components, bool bgr, uint8_t *out) {
  const __m512 zero = _mm512_setzero_ps(), one = _mm512_set1_ps(1.0f), scale = _mm512_set1_ps(255.0f);
  const __m128i order = byteOrder(components, bgr);
  int j = 0;
  for (; j + 4 <= count; j += 4, sums += 16, out += 4 * components) {
    const __m512 s = _mm512_loadu_ps(sums);
    const __m512 v = _mm512_div_ps(s, fourWeights<At>(weights + (At == WeightAt::kRow ? j : 0), s));
    // The inner blend limits values above 1 and the outer one those below 0; a NaN is neither and
    // passes through.
    const __m512 limited =
        _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, zero, _CMP_LT_OQ),
                             _mm512_mask_blend_ps(_mm512_cmp_ps_mask(v, one, _CMP_GT_OQ), v, one), zero);
    const __m128i bytes =
        _mm512_maskz_cvtepi32_epi8(0xFFFF, _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_mul_ps(limited, scale)));
    const __m128i packed = _mm_shuffle_epi8(bytes, order);
    storePixelBytes(packed, components, out);
  }
  // At most three pixels remain, so room for four is enough. They take the plain route of dividing
  // first and converting after, which gives the same bytes.
  float quotients[4 * 4];
  divideByWeightsPlain<At>(sums, weights + (At == WeightAt::kRow ? j : 0), count - j, quotients);
  toBytesPlain(quotients, count - j, components, bgr, out);
}

// What weightedToBytesAvx512 does, two pixels a division: the quotients go
// straight to bytes instead of through a buffer and a second pass.
template <WeightAt At>
__attribute__((target("avx2"))) inline __m256i weightedPixelPair(const float *sums, const float *weights) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 s = _mm256_loadu_ps(sums);
  const __m256 w = At == WeightAt::kRow ? _mm256_setr_m128(_mm_set1_ps(weights[0]), _mm_set1_ps(weights[1]))
                                        : _mm256_permute_ps(s, 0xFF);
  __m256 v = _mm256_div_ps(s, w);
  v = _mm256_blendv_ps(_mm256_blendv_ps(v, one, _mm256_cmp_ps(v, one, _CMP_GT_OQ)), zero,
                       _mm256_cmp_ps(v, zero, _CMP_LT_OQ));
  return _mm256_cvttps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(255.0f)));
}
template <WeightAt At>
__attribute__((target("avx2"))) void weightedToBytesAvx2(const float *sums, const float *weights, int count,
                                                         int components, bool bgr, uint8_t *out) {
  const __m128i order = byteOrder(components, bgr);
  int j = 0;
  for (; j + 4 <= count; j += 4, sums += 16, out += 4 * components) {
    const float *const w = weights + (At == WeightAt::kRow ? j : 0);
    const __m256i a = weightedPixelPair<At>(sums, w), b = weightedPixelPair<At>(sums + 8, w + 2);
    // Splitting each pair into its 128-bit halves keeps the pixels in order. A 256-bit pack would
    // work within each half and interleave them.
    const __m128i low = _mm_packus_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    const __m128i high = _mm_packus_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    storePixelBytes(_mm_shuffle_epi8(_mm_packus_epi16(low, high), order), components, out);
  }
  float quotients[4 * 4];
  divideByWeightsPlain<At>(sums, weights + (At == WeightAt::kRow ? j : 0), count - j, quotients);
  toBytesPlain(quotients, count - j, components, bgr, out);
}

// Full 8-bit colour goes straight from sums to bytes on AVX2 and AVX-512. Every other layout, the
// alpha channel and plain processors are divided run by run and then handed to convertFloatPixels.
template <WeightAt At>
void convertWeighted(const float *sums, const float *weights, int count, int channel, const FloatPixelFormat &layout,
                     int bgrOrder, uint8_t *out) {
  // A run at a time, its quotients in the cache until they are converted.
  constexpr int kRun = 64;
  alignas(64) float quotients[4 * kRun];
  const KUtils::CpuLevel level = KUtils::cpuLevel();
  // Channel 1 is excluded because it spreads the alpha over all components, which these direct
  // loops do not do.
  if (level == KUtils::CpuLevel::kAvx512 && layout.components >= 3 && layout.elementBytes == 1 && channel != 1) {
    weightedToBytesAvx512<At>(sums, weights, count, layout.components, bgrOrder != 0, out);
    return;
  }
  if (level == KUtils::CpuLevel::kAvx2 && layout.components >= 3 && layout.elementBytes == 1 && channel != 1) {
    weightedToBytesAvx2<At>(sums, weights, count, layout.components, bgrOrder != 0, out);
    return;
  }
  const size_t pixelBytes = static_cast<size_t>(layout.components) * layout.elementBytes;
  for (int j = 0; j < count; j += kRun) {
    const int n = std::min(kRun, count - j);
    const float *const run = sums + 4 * static_cast<size_t>(j);
    // Keeps a null weights pointer free of arithmetic when the weight travels in the pixel.
    const float *const runWeights = At == WeightAt::kRow ? weights + j : nullptr;
    if (level == KUtils::CpuLevel::kAvx512)
      divideByWeightsAvx512<At>(run, runWeights, n, quotients);
    else if (level == KUtils::CpuLevel::kAvx2)
      divideByWeightsAvx2<At>(run, runWeights, n, quotients);
    else
      divideByWeightsPlain<At>(run, runWeights, n, quotients);
    convertFloatPixels(quotients, n, channel, layout, bgrOrder, out + pixelBytes * j);
  }
}

} // namespace

// The hundreds of the code give the components (1 grey, 2 three, 3 four) and the last two digits
// the element kind, whose meaning differs between grey and colour. 201 is three 16-bit integers, 6
// bytes a pixel; 303 is four floats, 16 bytes; 204 is refused. On false, layout is left as it was.
bool floatPixelFormat(int format, FloatPixelFormat &layout) {
  const int components = format / 100 == 1 ? 1 : format / 100 == 2 ? 3 : format / 100 == 3 ? 4 : 0;
  int elementBytes;
  switch (format % 100) {
  case 0: elementBytes = 1; break;
  case 1: elementBytes = 2; break;
  case 2: elementBytes = components == 1 ? 4 : 2; break; // grey: 32-bit integer; colour: half
  case 3: elementBytes = components == 1 ? 2 : 4; break; // grey: half; colour: float
  case 4: elementBytes = components == 1 ? 4 : 0; break; // grey float
  default: elementBytes = 0;
  }
  if (components == 0 || elementBytes == 0) return false;
  // Float formats (and half ones, which only round them) are passed through;
  // integer formats are limited to 0..1 first.
  const int kind = format % 100;
  layout.components = components;
  layout.elementBytes = elementBytes;
  // The element size alone cannot tell the kinds apart: 201 and 202 both take 2 bytes, but only
  // 202 holds halves.
  layout.isFloat = (components == 1 && (kind == 3 || kind == 4)) || (components > 1 && (kind == 2 || kind == 3));
  return true;
}

// Writes count pixels without gaps, so out needs count times components times elementBytes bytes.
// Channel 1 puts the alpha into the colour components. 8-bit colour leaves through the fast loops
// at the top, and the general loop at the end handles the remaining layouts, 8-bit grey among
// them.
void convertFloatPixels(const float *rgba, int count, int channel, const FloatPixelFormat &layout, int bgrOrder,
                        uint8_t *out) {
  const int components = layout.components, elementBytes = layout.elementBytes;
  const bool isFloat = layout.isFloat;
  if (components >= 3 && elementBytes == 1 && channel != 1) {
    // An AVX-512 processor takes the AVX2 loop here too.
    if (KUtils::cpuLevel() != KUtils::CpuLevel::kPlain)
      toBytesAvx2(rgba, count, components, bgrOrder != 0, out);
    else
      toBytesPlain(rgba, count, components, bgrOrder != 0, out);
    return;
  }
  if (components >= 3 && elementBytes == 1) {
    // 8-bit alpha as colour: the steps below without their tests per component.
    const int first = bgrOrder ? 2 : 0, last = 2 - first;
    for (int j = 0; j < count; ++j, rgba += 4, out += components) {
      const float a = clamp01(rgba[3]);
      if (channel == 1) {
        for (int c = 0; c < components; ++c) out[c] = static_cast<uint8_t>(a * 255.0f);
        continue;
      }
      out[0] = static_cast<uint8_t>(clamp01(rgba[first]) * 255.0f);
      out[1] = static_cast<uint8_t>(clamp01(rgba[1]) * 255.0f);
      out[2] = static_cast<uint8_t>(clamp01(rgba[last]) * 255.0f);
      if (components == 4) out[3] = static_cast<uint8_t>(a * 255.0f);
    }
    return;
  }
  for (int j = 0; j < count; ++j) {
    const float *p = rgba + 4 * static_cast<size_t>(j);
    float v[4] = {p[0], p[1], p[2], p[3]};
    // The mean is taken before any limiting, so (2.0, 0.5, 0.5) gives grey 1.0; limiting first
    // would give about 0.67.
    if (components == 1) v[0] = v[1] = v[2] = (p[0] + p[1] + p[2]) / 3.0f;
    if (!isFloat)
      for (float &c : v) c = clamp01(c);
    // Follows the grey step so that the alpha replaces the mean, and the limiting so that integer
    // formats get a limited alpha.
    if (channel == 1) v[0] = v[1] = v[2] = v[3];
    if (bgrOrder && components > 1) {
      const float t = v[0];
      v[0] = v[2];
      v[2] = t;
    }
    const size_t pos = static_cast<size_t>(j) * components;
    for (int c = 0; c < components; ++c) {
      const float f = v[c];
      const size_t k = pos + c;
      if (elementBytes == 1) {
        out[k] = static_cast<uint8_t>(f * 255.0f);
      } else if (elementBytes == 2 && !isFloat) {
        const uint16_t s = static_cast<uint16_t>(f * 65535.0f);
        // Copied as bytes because out need not be aligned for 16-bit values; the other wide
        // elements are stored the same way.
        std::memcpy(out + k * 2, &s, 2);
      } else if (elementBytes == 2) {
        // Not limited to 0..1, so bright values survive; those beyond the range of a half become
        // infinity.
        const uint16_t s = Imath::half(f).bits();
        std::memcpy(out + k * 2, &s, 2);
      } else if (!isFloat) { // grey 32-bit integer
        const float scaled = f * 4294967296.0f;
        // 1.0 scales to 2^32, which does not fit 32 bits and would make the cast undefined, so it
        // is pinned to the maximum. The next float below 1.0 scales to 4294967040 and fits.
        const uint32_t s = scaled >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(scaled);
        std::memcpy(out + k * 4, &s, 4);
      } else {
        std::memcpy(out + k * 4, &f, 4);
      }
    }
  }
}

// weights holds one value per pixel: weights[j] divides the four floats starting at sums[4 * j].
void convertWeightedFloatPixels(const float *sums, const float *weights, int count, int channel,
                                const FloatPixelFormat &layout, int bgrOrder, uint8_t *out) {
  convertWeighted<WeightAt::kRow>(sums, weights, count, channel, layout, bgrOrder, out);
}

// For sums whose fourth float is the weight itself, so the result has no alpha of its own.
void convertWeightCarryingPixels(const float *sums, int count, int channel, const FloatPixelFormat &layout,
                                 int bgrOrder, uint8_t *out) {
  convertWeighted<WeightAt::kFourth>(sums, nullptr, count, channel, layout, bgrOrder, out);
}

// Returns 1 when the pixels were written and 0 when the request is refused, which happens before
// anything is written to buffer. A rectangle of height 0 succeeds at once, even with an unknown
// format.
int FPImage::getChannelPixels(int channel, int, const KUtils::PixelRect *rect, int format, int bufferBytes,
                              void *buffer, int bgrOrder, int, void **) {
  if (channel < 0 || channel > 1 || !rect || !rows) return 0;
  if (rect->height == 0) return 1;
  FloatPixelFormat layout;
  if (!floatPixelFormat(format, layout)) return 0;
  // The rectangle must lie wholly inside the image; it is not clipped to fit.
  if (rect->x0 < 0 || rect->y0 < 0 || rect->width < 0 || rect->height < 0 || rect->x0 + rect->width > width ||
      rect->y0 + rect->height > height)
    return 0;
  // Counted in 64 bits because the product can exceed an int: 20000 by 20000 pixels of four floats
  // take 6.4 billion bytes.
  const long long needed = static_cast<long long>(rect->width) * rect->height * layout.components * layout.elementBytes;
  if (needed > bufferBytes) return 0;
  const size_t rowBytes = static_cast<size_t>(rect->width) * layout.components * layout.elementBytes;
  uint8_t *out = static_cast<uint8_t *>(buffer);
  // Output rows follow each other without padding, so the caller must expect a stride of exactly
  // rowBytes.
  for (int i = 0; i < rect->height; ++i)
    convertFloatPixels(pixel(rect->x0, rect->y0 + i), rect->width, channel, layout, bgrOrder, out + i * rowBytes);
  return 1;
}

// The caller owns the returned image and must delete it. Null means failure: result then holds the
// loader's error, or is unchanged if the image object itself could not be created.
FPImage *loadFPImage(const char *fileName, KUtils::ErrorChain &result) {
  FPImage *image = new (std::nothrow) FPImage;
  if (!image) return nullptr;
  result = loadFPImage(fileName, *image);
  if (result.isError()) {
    delete image;
    return nullptr;
  }
  return image;
}

// The loader also fills in an IMGINFO, which is dropped here; callers who need it have to call
// loadPhotoFile themselves.
KUtils::ErrorChain loadFPImage(const char *fileName, FPImage &image) {
  IMGINFO info;
  return loadPhotoFile(fileName, &image, &info);
}
