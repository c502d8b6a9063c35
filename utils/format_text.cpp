/*
 * Builds number and time texts in caller buffers. The printf-style functions take a size and go
 * through formatStringV, which cuts the text to fit. The integer, thousands and decimal point
 * helpers take no size and rely on the caller for enough room; formatThousands starts from the
 * plain digits of int64ToText.
 */
#include "utils/format_text.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace KUtils {

int formatStringV(char *buffer, int size, const char *format, va_list args) {
  if (size < 1 || !buffer) return 0;
  const int n = format ? vsnprintf(buffer, static_cast<size_t>(size), format, args) : 0;
  if (!format) buffer[0] = 0;
  buffer[size - 1] = 0;
  // vsnprintf returns the length the whole text would have, so n equal to size already means that
  // the terminator took the last character's place.
  if (n < 0 || n >= size) return -1;
  return n;
}

int formatString(char *buffer, int size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = formatStringV(buffer, size, format, args);
  va_end(args);
  return n;
}

int formatVersion(int version, char *buffer, int size) {
  return formatString(buffer, size, "%x.%02x.%02x", (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
}

void formatDuration(int milliseconds, char *buffer) {
  if (!buffer) return;
  const float s = static_cast<float>(milliseconds) * 0.001f;
  // 3725500 ms are 3725.5 s: 1 hour, 62 whole minutes less 60 leave 2, and 5.5 seconds remain.
  const int hours = static_cast<int>(std::floor(s / 3600.0f));
  const int minutes = static_cast<int>(std::floor(std::fmod(s / 60.0f, 60.0f)));
  const float seconds = std::fmod(s, 60.0f);
  // Every duration from 0 up fits; a negative one is cut rather than overrun the buffer.
  snprintf(buffer, kDurationTextSize, "%2ih %2im %4.1fs", hours, minutes, static_cast<double>(seconds));
}

char *uint64ToText(uint64_t value, char *buffer) {
  char digits[24];
  int n = 0;
  // The loop runs at least once, so 0 gives "0". Digits come lowest first and are copied out in
  // reverse; the largest value has 20.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  char *p = buffer;
  while (n > 0) *p++ = digits[--n];
  *p = 0;
  return buffer;
}

char *int64ToText(int64_t value, char *buffer) {
  if (value < 0) {
    buffer[0] = '-';
    // The magnitude through unsigned arithmetic, so INT64_MIN works too.
    uint64ToText(0 - static_cast<uint64_t>(value), buffer + 1);
  } else {
    uint64ToText(static_cast<uint64_t>(value), buffer);
  }
  return buffer;
}

char *formatThousands(int64_t value, char *buffer) {
  char scratch[64];
  int64ToText(value, scratch);
  const bool negative = scratch[0] == '-';
  const char *digits = scratch + (negative ? 1 : 0);
  const int count = static_cast<int>(strlen(digits));
  // The 1 taken off keeps a ',' from leading the text: 6 digits get one separator, 7 get two.
  int separators = (count - 1) / 3;
  const int total = (negative ? 1 : 0) + count + separators;
  buffer[total] = 0;
  // From the end backwards, a ',' after every third digit while separators remain.
  int out = total - 1;
  int group = 0;
  for (int i = count - 1; i >= 0; --i) {
    buffer[out--] = digits[i];
    if (++group == 3 && separators > 0) {
      buffer[out--] = ',';
      group = 0;
      --separators;
    }
  }
  if (negative) buffer[0] = '-';
  return buffer;
}

int localizeDecimalPoint(const char *text, char *out) {
  if (!text || !out) return 0;
  // Without a '.' or ',' cut is the whole length, and the first memcpy copies everything.
  const size_t cut = strcspn(text, ".,");
  memcpy(out, text, cut);
  size_t len = cut;
  if (text[cut]) {
    const lconv *lc = localeconv();
    const char *point = (lc && lc->decimal_point) ? lc->decimal_point : ".";
    // The locale's point may be longer than one byte, so the result can outgrow text.
    const size_t pl = strlen(point);
    memcpy(out + len, point, pl);
    len += pl;
    const size_t rest = strlen(text + cut + 1);
    memcpy(out + len, text + cut + 1, rest);
    len += rest;
  }
  out[len] = 0;
  return static_cast<int>(len);
}

} // namespace KUtils
