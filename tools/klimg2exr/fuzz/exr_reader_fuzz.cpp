// EXR files of any content through the EXR render-image reader.

#include <cstdint>

#include "imagefiles/exr_file.h"
#include "imagefiles/paged_buffer.h"
#include "utils/fuzz_input_file.h"

namespace {

struct Sink : RIFileCallback {
  bool resolution(int, int, float) override { return true; }
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &data, int n, int, int, int, int, int, int, int) override {
    // Touch the last element the reader claims to deliver.
    if (n > 0) *static_cast<volatile char *>(data.getElement(n - 1));
    return true;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = fuzzinput::writeInput("input.exr", data, size);
  if (name.empty()) return 0;
  ExrFile file(1);
  if (!file.Open(name.c_str(), nullptr).isError()) {
    Sink sink;
    file.readTags(&sink);
  }
  file.Close();
  return 0;
}
