// The grid detection and the quality checks on fuzzer-made black-and-white
// images: either a grid or one of the analysis's own error codes, never a
// crash or a hang.
//
// Bytes 0-1 give the size (8 to 263 pixels a side), byte 2 the size of the
// blocks the remaining bits paint (1 to 4 pixels), so that small inputs can
// still draw lines and cells.

#include <cstdint>
#include <cstdlib>

#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/photo_analysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const int w = 8 + data[0], h = 8 + data[1], block = 1 + data[2] % 4;
  data += 3;
  size -= 3;
  Gray8bit image;
  image.setSize(w, h);
  if (!image.allocate()) abort();
  const int bw = (w + block - 1) / block;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t bit = static_cast<size_t>(y / block) * bw + x / block;
      const bool black = bit / 8 < size && (data[bit / 8] >> (bit % 8)) & 1;
      image.data[y * w + x] = black ? 0 : 255;
    }
  CalibrationPoints points;
  KUtils::ErrorChain err = detectFeatures(image, points);
  if (err.isError()) {
    const int code = err.getCode(0);
    if (code < kLensTooDark || code > kLensMissingIntersections) abort();
    return 0;
  }
  AnalysisQuality quality;
  err = processPoints(image, quality, points);
  if (err.isError() && (err.getCode(0) < kLensMissingIntersections || err.getCode(0) > kLensNotSquare)) abort();
  return 0;
}
