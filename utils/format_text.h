#pragma once

// Bounded formatting into caller buffers and the number texts built on it.

#include <cstdarg>
#include <cstdint>

namespace KUtils {

// printf-style into buffer; the last byte is always 0. Returns the text's length, -1
// when it did not fit (or the format failed), 0 without writing when size is below 1.
int formatString(char *buffer, int size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int formatStringV(char *buffer, int size, const char *format, va_list args);

// A packed version 0x00MMmmpp as "M.mm.pp" in hexadecimal fields (0x030400 -> 3.04.00).
int formatVersion(int version, char *buffer, int size);

// Buffer size that holds every text of formatDuration.
inline constexpr int kDurationTextSize = 16;
// "%2ih %2im %4.1fs" of a duration in milliseconds; buffer holds kDurationTextSize bytes.
void formatDuration(int milliseconds, char *buffer);

// Buffer sizes that hold every text of the number helpers (sign and terminator included).
inline constexpr int kInt64TextSize = 21;
inline constexpr int kThousandsTextSize = 27;
char *int64ToText(int64_t value, char *buffer);
char *uint64ToText(uint64_t value, char *buffer);
// Decimal text with ',' between groups of three digits: -1234567 -> -1,234,567.
char *formatThousands(int64_t value, char *buffer);

// Copies text with its first '.' or ',' replaced by the C locale's decimal point; out
// must hold the text plus the locale's point. Returns the length of the result.
int localizeDecimalPoint(const char *text, char *out);

} // namespace KUtils
