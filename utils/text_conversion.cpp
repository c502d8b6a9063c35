#include "utils/text_conversion.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace KUtils {

namespace {

// Invalid bytes travel as U+100000 + byte; a valid sequence that decodes into
// that range is escaped too, so the way back is never ambiguous.
constexpr uint32_t kEscapeBase = 0x100000;
constexpr char16_t kEscapeHigh = 0xDBC0;

bool isEscapeCodePoint(uint64_t cp) { return cp >= kEscapeBase && cp <= kEscapeBase + 0xFF; }

int leadingOnes(unsigned byte) {
  int n = 0;
  while (n < 8 && (byte & (0x80u >> n))) ++n;
  return n;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// A three-byte sequence that encodes a low surrogate (U+DC00..U+DFFF).
bool startsEncodedLowSurrogate(const unsigned char *s) {
  return s[0] == 0xED && s[1] >= 0xB0 && s[1] <= 0xBF && isContinuation(s[2]);
}

} // namespace

int utf8ToUtf16(const char *src, char16_t *dst, int dstSize) {
  // The largest value of the next shorter form, by sequence length.
  static const uint64_t kOverlongLimit[8] = {0, 0, 0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0x3FFFFFF, 0x7FFFFFFF};

  int count = 0;
  if (!src) {
    if (dst && dstSize > 0) dst[0] = 0;
    return 0;
  }
  const unsigned char *s = reinterpret_cast<const unsigned char *>(src);

  // A pair keeps one unit free for the terminator; a single unit may take
  // the last slot (callers size the buffer count + 2).
  auto putPair = [&](char16_t high, char16_t low) {
    if (dst) {
      if (count + 2 >= dstSize) {
        if (count < dstSize) dst[count] = 0;
        return false;
      }
      dst[count] = high;
      dst[count + 1] = low;
    }
    count += 2;
    return true;
  };

  size_t i = 0;
  while (s[i]) {
    if (dst && count >= dstSize) return count;
    const unsigned lead = s[i];
    if (lead < 0x80) {
      if (dst) dst[count] = char16_t(lead);
      ++count;
      ++i;
      continue;
    }

    const int n = leadingOnes(lead);
    size_t end = i + 1; // one past the last byte taken
    bool valid = false;
    uint64_t cp = 0;
    if (n >= 2) {
      cp = n < 7 ? (lead & ((1u << (7 - n)) - 1)) : 0;
      int got = 0;
      while (got < n - 1 && isContinuation(s[end])) {
        cp = (cp << 6) | (s[end] & 0x3F);
        ++end;
        ++got;
      }
      // A byte that is not a continuation ends the sequence early; it is
      // read again as the start of the next one.
      valid = got == n - 1 && n < 8 && cp > kOverlongLimit[n] && !isEscapeCodePoint(cp) && cp <= 0x10FFFF;
      // A high surrogate written in UTF-8 right before a low one would
      // come back from UTF-16 as one supplementary character, changing
      // the bytes; such a high surrogate is kept as escaped bytes.
      if (valid && cp >= 0xD800 && cp <= 0xDBFF && startsEncodedLowSurrogate(s + end)) valid = false;
    }

    if (!valid) {
      for (size_t k = i; k < end; ++k)
        if (!putPair(kEscapeHigh, char16_t(0xDC00 + s[k]))) return count;
    } else if (cp <= 0xFFFF) {
      if (dst) dst[count] = char16_t(cp);
      ++count;
    } else {
      const uint32_t v = uint32_t(cp) - 0x10000;
      if (!putPair(char16_t(0xD800 + (v >> 10)), char16_t(0xDC00 + (v & 0x3FF)))) return count;
    }
    i = end;
  }
  if (dst && count < dstSize) dst[count] = 0;
  return count;
}

int utf16ToUtf8(const char16_t *src, char *dst, int dstSize) {
  int count = 0;
  if (!src) {
    if (dst && dstSize > 0) dst[0] = 0;
    return 0;
  }
  size_t i = 0;
  while (src[i]) {
    if (dst && count >= dstSize) return count;
    uint32_t cp = src[i++];
    if (cp >= 0xD800 && cp <= 0xDBFF && src[i] >= 0xDC00 && src[i] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i] - 0xDC00u);
      ++i;
    }
    if (isEscapeCodePoint(cp)) {
      if (dst) dst[count] = char(cp - kEscapeBase);
      ++count;
      continue;
    }
    if (cp <= 0x7F) {
      if (dst) dst[count] = char(cp);
      ++count;
      continue;
    }
    const int j = cp <= 0x7FF ? 1 : cp <= 0xFFFF ? 2 : 3;
    if (dst) {
      if (count + j >= dstSize) {
        if (count < dstSize) dst[count] = 0;
        return count;
      }
      static const unsigned char kMarker[4] = {0, 0xC0, 0xE0, 0xF0};
      dst[count] = char(kMarker[j] | (cp >> (6 * j)));
      for (int k = 1; k <= j; ++k) dst[count + k] = char(0x80 | ((cp >> (6 * (j - k))) & 0x3F));
    }
    count += j + 1;
  }
  if (dst && count < dstSize) dst[count] = 0;
  return count;
}

namespace {

template <typename T> char *numberToText(T value, char *buf, int base, int size) {
  if (!buf || size < 1) return buf;
  if (base < 2 || base > 16) {
    buf[0] = 0;
    return buf;
  }
  if (value == 0) {
    if (size >= 2) {
      buf[0] = '0';
      buf[1] = 0;
    } else {
      buf[0] = 0;
    }
    return buf;
  }
  static const char kDigits[] = "0123456789ABCDEF";
  int n = 0;
  T v = value;
  // The magnitude of each remainder, so the smallest value needs no negation.
  while (v != 0 && n < size - 1) {
    const int r = int(v % base);
    buf[n++] = kDigits[r < 0 ? -r : r];
    v /= base;
  }
  if (value < 0 && base == 10 && n < size - 1) buf[n++] = '-';
  std::reverse(buf, buf + n);
  buf[n] = 0;
  return buf;
}

template <typename T, typename U> T parseDecimalText(const char *text) {
  if (!text) return 0;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '-') {
    negative = true;
    ++text;
  }
  if (*text == '+') {
    negative = false;
    ++text;
  }
  // Unsigned arithmetic: the value wraps in the result's width instead of
  // overflowing.
  U value = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return 0;
    value = value * 10 + U(*text - '0');
  }
  if (negative) value = U(0) - value;
  return T(value);
}

} // namespace

char *intToString(int value, char *buf, int base, int size) { return numberToText(value, buf, base, size); }

char *int64ToString(int64_t value, char *buf, int base, int size) { return numberToText(value, buf, base, size); }

int parseDecimal(const char *text) { return parseDecimalText<int, uint32_t>(text); }

int64_t parseDecimal64(const char *text) { return parseDecimalText<int64_t, uint64_t>(text); }

void replaceSubstringsInBuffer(char *text, int bufSize, const char *from, const char *to) {
  if (!text || bufSize < 1 || !from || !*from || !to) return;
  const size_t room = size_t(bufSize) - 1; // characters the buffer can hold
  size_t len = strnlen(text, size_t(bufSize));
  if (len > room) {
    text[room] = 0;
    len = room;
  }
  const size_t lf = strlen(from);
  const size_t lt = strlen(to);
  size_t pos = 0;
  while (pos < len) {
    char *hit = strstr(text + pos, from);
    if (!hit) break;
    const size_t p = size_t(hit - text);
    if (lf == lt) {
      memcpy(hit, to, lt);
      pos = p + lt;
      continue;
    }
    if (p + lt > room) {
      // Not even the replacement fits: cut it and drop the rest.
      memcpy(hit, to, room - p);
      text[room] = 0;
      len = room;
      break;
    }
    const size_t restLen = len - (p + lf);
    const size_t keep = std::min(restLen, room - (p + lt));
    memmove(text + p + lt, text + p + lf, keep);
    memcpy(hit, to, lt);
    len = p + lt + keep;
    text[len] = 0;
    pos = p + lt;
  }
}

void replaceSubstrings(CharString &text, const CharString &from, const CharString &to) {
  const char *src = text.ptr();
  const char *f = from.ptr();
  if (!src || !f || !*f) return;
  // string_view searches with the lengths known, so a long text with many
  // matches is scanned once, not once per match.
  const std::string_view source(src);
  const std::string_view find(f);
  const std::string_view replacement(to.ptr() ? to.ptr() : "");

  size_t hits = 0;
  for (size_t p = source.find(find); p != std::string_view::npos; p = source.find(find, p + find.size())) ++hits;
  if (hits == 0) return;

  const size_t total = source.size() - hits * find.size() + hits * replacement.size();
  CharString result;
  result.reserve(int(total), false);
  char *out = result.getBuffer();
  if (!out) return;
  size_t p = 0;
  for (size_t hit = source.find(find); hit != std::string_view::npos; hit = source.find(find, p)) {
    memcpy(out, source.data() + p, hit - p);
    out += hit - p;
    memcpy(out, replacement.data(), replacement.size());
    out += replacement.size();
    p = hit + find.size();
  }
  memcpy(out, source.data() + p, source.size() - p);
  out[source.size() - p] = 0;
  text = result;
}

void expandEnvironmentVariables(CharString &text) {
  // A value that refers to itself, directly or through other variables,
  // would expand without end. Legitimate texts need one pass per reference
  // plus one per level of indirection, so the passes and the length are
  // bounded well above that.
  constexpr int kExtraPasses = 64;
  constexpr int kMaxLength = 1 << 20;
  int passes = kExtraPasses;
  if (const char *t = text.ptr())
    for (const char *p = strstr(t, "${"); p; p = strstr(p + 2, "${")) ++passes;

  for (int pass = 0; pass < passes; ++pass) {
    const char *t = text.ptr();
    if (!t) return;
    const char *close = strchr(t, '}');
    if (!close) return;
    const char *open = nullptr;
    for (ptrdiff_t q = close - t - 2; q >= 0; --q) {
      if (t[q] == '$' && t[q + 1] == '{') {
        open = t + q;
        break;
      }
    }
    if (!open) return;
    const std::string name(open + 2, close);
    const CharString reference(open, int(close - open + 1));
    const char *value = getenv(name.c_str());
    replaceSubstrings(text, reference, CharString(value ? value : ""));
    if (text.length() > kMaxLength) return;
  }
}

} // namespace KUtils
