// Arbitrary bytes through the UTF-8 / UTF-16 conversions: every byte string
// must come back unchanged, the counting pass must agree with the converting
// one, and small buffers must never be overrun.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/text_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The conversions work on terminated texts: cut at the first zero byte.
  std::string bytes(reinterpret_cast<const char *>(data), size);
  bytes.resize(bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));

  const int units = KUtils::utf8ToUtf16(bytes.c_str(), nullptr, 0);
  std::vector<char16_t> wide(size_t(units) + 2);
  if (KUtils::utf8ToUtf16(bytes.c_str(), wide.data(), units + 2) != units) abort();
  const int length = KUtils::utf16ToUtf8(wide.data(), nullptr, 0);
  std::string back(size_t(length) + 1, '\0');
  if (KUtils::utf16ToUtf8(wide.data(), back.data(), length + 1) != length) abort();
  back.resize(size_t(length));
  if (back != bytes) abort();

  // Every smaller buffer: the conversion stops inside it.
  for (int room = 0; room < units + 2 && room < 64; ++room) {
    std::vector<char16_t> small(size_t(room) + 1, 0x5A5A);
    KUtils::utf8ToUtf16(bytes.c_str(), small.data(), room);
    if (small[size_t(room)] != 0x5A5A) abort();
  }
  for (int room = 0; room < length + 1 && room < 64; ++room) {
    std::string small(size_t(room) + 1, '#');
    KUtils::utf16ToUtf8(wide.data(), small.data(), room);
    if (small[size_t(room)] != '#') abort();
  }

  KUtils::parseDecimal(bytes.c_str());
  KUtils::parseDecimal64(bytes.c_str());
  return 0;
}
