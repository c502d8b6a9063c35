/*
 * Formats a packed version number; the longest result, 65535.255.255, fits the 32-byte buffer.
 */
#include "sdk/version_string.h"

#include <cstdio>

namespace Kelo {

std::string versionToString(uint32_t version) {
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%02u.%02u", version >> 16, (version >> 8) & 0xFFu, version & 0xFFu);
  return text;
}

} // namespace Kelo
