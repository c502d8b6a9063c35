// Arbitrary bytes read as a render image into a region, as the denoiser
// reads its inputs: every input ends in success or failure, and a region
// that was read holds storage that its serialised form can walk whole.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "imagefiles/region_data.h"
#include "tools/kdenoise/region_image.h"
#include "utils/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("input.klimg", data, size);
  if (name.empty()) return 0;
  KUtils::KLRegionData region;
  if (readRegionImage(nullptr, name.c_str(), &region)) {
    const int64_t bytes = region.getBufferSize();
    if (bytes <= (int64_t(1) << 28)) {
      std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
      if (region.getBuffer(buffer.data(), bytes) != 1) std::abort();
    }
  } else if (region.width != 0 || region.height != 0) {
    std::abort(); // a failed read leaves the region empty
  }
  return 0;
}
