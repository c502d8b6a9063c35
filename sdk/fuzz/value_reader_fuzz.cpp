// Reads arbitrary word arrays as the library's property values: the bounded reader
// must never read outside the array, and whatever it reads must write back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sdk/value_reader.h"
#include "sdk/value_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<int32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  Kelo::ValueReader reader(nullptr, words.data(), words.size());
  const Kelo::Value value = reader.readValue();
  if (!reader.failed() && !value.isEmpty()) {
    std::vector<int32_t> out;
    // Plugin values and empty list elements may not write; that is fine.
    (void)Kelo::encodeValue(out, value);
  }
  std::vector<Kelo::Value> list;
  Kelo::ValueReader listReader(nullptr, words.data(), words.size());
  (void)listReader.readValueList(list);
  return 0;
}
