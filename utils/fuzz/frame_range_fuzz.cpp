// Arbitrary frame-list texts: parsing ends with frames in the list or an
// error, never a crash, and no frame is listed twice.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "utils/frame_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  KUtils::FrameList list;
  KUtils::ErrorChain error = KUtils::parseFrameList(text.c_str(), list);
  std::set<int> seen;
  for (int i = 0; i < list.frames.count(); ++i) {
    if (!seen.insert(list.frames[i]).second) abort();
    if (list.frames[i] > list.maxFrame) abort();
  }
  if (error.isError() && error.getCode(0) != -1) abort();
  return 0;
}
