/*
 * Appends a quoted JSON literal to the output in one pass, copying plain runs whole between
 * escapes.
 */
#include "utils/json_string.h"

namespace KUtils {

void appendJsonString(std::string &out, const std::string &text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plainStart = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because as negative chars UTF-8 bytes would pass for control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copy the run of plain bytes in one go, then the escape.
    out.append(text, plainStart, i - plainStart);
    plainStart = i + 1;
    switch (c) {
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // The run after the last escape, possibly empty.
  out.append(text, plainStart, text.size() - plainStart);
  out += '"';
}

} // namespace KUtils
