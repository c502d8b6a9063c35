// decodeBuffer over any text: hexadecimal, "ZIPB" and "ZIPC" forms with any header.

#include <cstdint>
#include <cstring>

#include "scenelang/list_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > (1u << 24)) return 0;
  KUtils::ByteArray buffer;
  buffer.allocate(int(size));
  if (size) memcpy(buffer.data, data, size);
  (void)KUtils::getDecodedSize(buffer);
  KUtils::ErrorChain error = KUtils::decodeBuffer(buffer);
  (void)error;
  return 0;
}
