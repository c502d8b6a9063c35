/*
 * Converts text between UTF-8 and UTF-16 by hand, one code point at a time. One strict decoder
 * serves both directions into UTF-16: the strict function passes its verdict on, the lenient one
 * drops a failed result and widens the bytes instead. The way back joins surrogate pairs before
 * encoding.
 */
#include "sdk/wide_text.h"

#include <cstdint>

namespace {

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are
// errors, as they are for the system converter this mirrors.
bool decodeUtf8(const std::string &text, std::u16string &out) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const size_t n = text.size();
  out.clear();
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      // C0 and C1 are left out because they could only begin overlong forms.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1Fu;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0Fu;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    // The lead byte counts among the n - i bytes left: E2 82 at the end has 2 left and needs 2
    // more, so it is refused before any read past the end.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char t = p[i + k];
      if ((t & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    // Two-byte forms need no length check, since a lead of C2 already gives at least 0x80; E0 80
    // 80 decodes to 0 and fails here.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction and becomes D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

void appendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

} // namespace

bool utf8ToWideStrict(const std::string &text, std::u16string &out) { return decodeUtf8(text, out); }

std::u16string utf8ToWide(const std::string &text) {
  std::u16string out;
  // Valid but empty text also falls through, and the loop below then returns it empty.
  if (decodeUtf8(text, out) && !out.empty()) return out;
  out.clear();
  out.reserve(text.size());
  // The unsigned type matters: byte E9 becomes U+00E9 rather than a sign-extended FFE9.
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string wideToUtf8(const std::u16string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
  }
  return out;
}
