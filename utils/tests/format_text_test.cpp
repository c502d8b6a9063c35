/*
 * Checks, at the edges of their ranges, the texts that the formatting functions leave in a
 * caller's buffer, and how the block allocator treats slack, overflow and null. Tables of cases
 * drive the text checks, and several buffers are filled with '#' first so that a missing
 * terminator or a stray write shows. One test switches the process-wide numeric locale and sets it
 * back.
 */
#include "utils/format_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>

#include "utils/memory_block.h"

using namespace KUtils;

// A text that does not fit is cut to size - 1 characters and answered with -1; otherwise the
// result is its length. In 5 bytes "abcde" gives "abcd" and -1, while "abcd" gives 4.
TEST(FormatTextTest, FormatStringLimits) {
  struct Case {
    int size;
    const char *text;
    int result;
    const char *stored;
  } cases[] = {
      {5, "abcde", -1, "abcd"}, {5, "abcd", 4, "abcd"}, {1, "abc", -1, ""}, {2, "", 0, ""}, {4096, "x", 1, "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[4096];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(formatString(buf, c.size, "%s", c.text), c.result);
    EXPECT_STREQ(buf, c.stored);
    // The last byte must be zero even after a short text: "x" ends at index 1, yet index 4095 must
    // have lost its '#' too.
    EXPECT_EQ(buf[c.size - 1], 0);
  }
  char untouched[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(formatString(untouched, 0, "%s", "zz"), 0);
  EXPECT_EQ(formatString(untouched, -3, "%s", "zz"), 0);
  EXPECT_EQ(memcmp(untouched, "abcd", 4), 0);
}

TEST(FormatTextTest, VersionsAndDurations) {
  struct Version {
    int packed;
    int size;
    int result;
    const char *text;
  } versions[] = {
      {0x030400, 32, 7, "3.04.00"},
      {0x01020A, 32, 7, "1.02.0a"},
      {0x7FFFFFFF, 32, 8, "ff.ff.ff"},
      {0x030400, 4, -1, "3.0"},
  };
  // Each part is one byte in hexadecimal, and bits above the low 24 are dropped, so 0x7FFFFFFF
  // gives "ff.ff.ff".
  for (const Version &v : versions) {
    char buf[32];
    EXPECT_EQ(formatVersion(v.packed, buf, v.size), v.result);
    EXPECT_STREQ(buf, v.text);
  }

  struct Duration {
    int ms;
    const char *text;
  } durations[] = {
      {0, " 0h  0m  0.0s"},           {(3600 + 120) * 1000 + 3500, " 1h  2m  3.5s"},
      {59999, " 0h  0m 60.0s"}, // single precision rounds the seconds up
      {61000, " 0h  1m  1.0s"},       {100 * 3600 * 1000, "100h  0m  0.0s"},
      {2147483647, "596h 31m 23.8s"}, // as numpy.float32 computes it
  };
  // Near 2147483 seconds a float moves in steps of 0.25, so 2147483.647 becomes 2147483.75; less
  // 596 hours and 31 minutes that leaves 23.75, shown as 23.8.
  for (const Duration &d : durations) {
    SCOPED_TRACE(d.ms);
    char buf[64];
    memset(buf, '#', sizeof buf);
    formatDuration(d.ms, buf);
    EXPECT_STREQ(buf, d.text);
  }
  // A negative duration is cut to the buffer, never written past it.
  char small[kDurationTextSize + 8];
  memset(small, '#', sizeof small);
  formatDuration(-2147483647 - 1, small);
  EXPECT_LT(strlen(small), static_cast<size_t>(kDurationTextSize));
  EXPECT_EQ(small[kDurationTextSize], '#');
}

TEST(FormatTextTest, NumberTexts) {
  struct Case {
    int64_t value;
    const char *plain;
    const char *grouped;
  } cases[] = {
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1000", "1,000"},
      {-999, "-999", "-999"},
      {-1000, "-1000", "-1,000"},
      {-1234567, "-1234567", "-1,234,567"},
      {123456, "123456", "123,456"},
      {INT64_MAX, "9223372036854775807", "9,223,372,036,854,775,807"},
      {INT64_MIN, "-9223372036854775808", "-9,223,372,036,854,775,808"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plain);
    char buf[kThousandsTextSize + 4];
    EXPECT_EQ(int64ToText(c.value, buf), buf);
    EXPECT_STREQ(buf, c.plain);
    EXPECT_EQ(formatThousands(c.value, buf), buf);
    EXPECT_STREQ(buf, c.grouped);
    // INT64_MIN is the longest case: a sign, 19 digits and six commas make 26 characters before
    // the terminator.
    EXPECT_LT(strlen(buf), static_cast<size_t>(kThousandsTextSize));
  }
  char buf[kInt64TextSize];
  EXPECT_STREQ(uint64ToText(UINT64_MAX, buf), "18446744073709551615");
  EXPECT_STREQ(uint64ToText(0, buf), "0");
}

TEST(FormatTextTest, DecimalPointFollowsTheLocale) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"1.5", "1.5"}, {"1,5", "1.5"}, {"12", "12"}, {"", ""}, {".25", ".25"}, {"1.2.3", "1.2.3"}, {"1,2,3", "1.2,3"},
  };
  for (const Case &c : cases) {
    char out[32];
    // Only the first '.' or ',' is replaced, so "1,2,3" becomes "1.2,3".
    EXPECT_EQ(localizeDecimalPoint(c.in, out), static_cast<int>(strlen(c.out)));
    EXPECT_STREQ(out, c.out);
  }
  // Under a locale with a decimal comma, when the system has one.
  if (setlocale(LC_NUMERIC, "de_DE.UTF-8") || setlocale(LC_NUMERIC, "fr_FR.UTF-8")) {
    char out[32];
    EXPECT_EQ(localizeDecimalPoint("3.25", out), 4);
    EXPECT_STREQ(out, "3,25");
    // Left in place, the comma locale would break the cases above on a repeated run.
    setlocale(LC_NUMERIC, "C");
  }
}

TEST(MemoryBlockTest, BlocksAndArrays) {
  // The slack behind the block is ours to touch.
  auto *p = static_cast<unsigned char *>(allocBlock(10));
  ASSERT_NE(p, nullptr);
  // Writes 4 bytes past the 10 requested, which the allocator must have reserved.
  memset(p, 1, 14);
  freeBlock(p);
  auto *a = static_cast<uint32_t *>(allocArray(5, sizeof(uint32_t)));
  ASSERT_NE(a, nullptr);
  memset(a, 0, 24);
  freeBlock(a);
  // A product that does not fit is refused rather than wrapped.
  EXPECT_EQ(allocArray(SIZE_MAX / 2, 4), nullptr);
  // Adding just 4 bytes of slack to this size would wrap round to 2.
  EXPECT_EQ(allocBlock(SIZE_MAX - 1), nullptr);
  freeBlock(nullptr);
  EXPECT_EQ(checkHeap(), HEAP_OK);
}
