// Stand-in for the optional material converter. Its "old material files" are XML with
// every byte XORed with 0x5A (tests make them with a line of Python); convertToXML
// undoes that. A null buffer asks for the length only; the text is not terminated.

#include <cstdint>
#include <cstring>

namespace {
constexpr uint8_t kKey = 0x5A;
}

extern "C" __attribute__((visibility("default"))) int32_t convertToXML(const uint8_t *data, uint32_t size, char *xml,
                                                                       uint32_t capacity) {
  // Empty or over-long input, and input that does not decode to "<", is no material.
  if (data == nullptr || size == 0 || size > INT32_MAX || (data[0] ^ kKey) != '<') return 0;
  if (xml != nullptr) {
    const uint32_t count = capacity < size ? capacity : size;
    for (uint32_t i = 0; i < count; ++i) xml[i] = static_cast<char>(data[i] ^ kKey);
  }
  return static_cast<int32_t>(size);
}
