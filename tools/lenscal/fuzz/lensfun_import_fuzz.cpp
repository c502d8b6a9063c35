// The lensfun importer on any bytes: the lens list and every entry it converts
// must come out finite, with one entry per distortion element.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/lenscal/lensfun_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  PXML document;
  document.parse(text.c_str());
  for (const LensfunLens &lens : listLensfunLenses(document)) {
    for (int node : lens.distortions) {
      CalibrationEntry e = convertDistortion(document, node);
      for (double v : {e.k0, e.k1, e.k2, e.squeeze, e.lambda_x, e.lambda_y, double(e.focalLength)})
        if (!std::isfinite(v)) std::abort();
    }
  }
  return 0;
}
