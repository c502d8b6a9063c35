/*
 * Checks how a growing text buffer turns its block size and grow factor into capacity, and what
 * its append, resize, clear, copy and conversion calls leave behind. Storage is made lazily, so
 * the cases keep apart a buffer with null data and one that holds an empty text. Expected
 * capacities include the terminator's byte, while length() leaves it out. Each test builds its own
 * buffers and shares no state with the others.
 */
#include "utils/text_buffer.h"

#include <gtest/gtest.h>

#include <string>

using KUtils::TextBuffer;

namespace {

// Built from length() rather than up to the terminator, so a zero byte inside the text would show
// in a comparison.
std::string contents(const TextBuffer &b) { return std::string(b.data(), static_cast<size_t>(b.length())); }

TEST(TextBuffer, SettingsAreClamped) {
  struct Case {
    int64_t block;
    float factor;
    int64_t storedBlock;
    float storedFactor;
  };
  // Blocks below 16 become 16. A factor of 1 or less could not enlarge anything and is stored as
  // 0, which leaves growth to blocks alone; 5000 is cut to 1024.
  const Case cases[] = {
      {10, 0.5f, 16, 0.0f},       {16, 1.0f, 16, 0.0f},     {17, 2.0f, 17, 2.0f},
      {-5, 5000.0f, 16, 1024.0f}, {4096, 1.5f, 4096, 1.5f},
  };
  for (const auto &c : cases) {
    TextBuffer b(c.block, c.factor);
    EXPECT_EQ(b.blockSize(), c.storedBlock);
    EXPECT_EQ(b.growFactor(), c.storedFactor);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.length(), 0);
  }
  TextBuffer b;
  b.setBlockSize(3);
  b.setGrowFactor(0.9f);
  EXPECT_EQ(b.blockSize(), 16);
  EXPECT_EQ(b.growFactor(), 0.0f);
}

TEST(TextBuffer, BlockGrowth) {
  TextBuffer one(10, 0);
  one.append('x');
  EXPECT_EQ(one.capacity(), 16);

  TextBuffer sixteen(10, 0);
  sixteen.append("0123456789abcdef");
  EXPECT_EQ(sixteen.capacity(), 32); // one byte always stays for the terminator
  EXPECT_EQ(sixteen.length(), 16);

  TextBuffer fifteen(16, 0);
  fifteen.append("0123456789abcde");
  EXPECT_EQ(fifteen.capacity(), 16);
  fifteen.append('f');
  EXPECT_EQ(fifteen.capacity(), 32);
}

TEST(TextBuffer, GrowFactorWinsWhenLarger) {
  TextBuffer b(16, 2.0f);
  b.setSize(64);
  EXPECT_EQ(b.capacity(), 64);
  // 63 characters and the terminator fill the 64 bytes exactly, so nothing grows yet.
  b.append(std::string(63, 'a').c_str());
  EXPECT_EQ(b.capacity(), 64);
  b.append("1234567"); // needs 70 bytes: 80 by blocks, 128 by the factor
  EXPECT_EQ(b.capacity(), 128);
  EXPECT_EQ(b.length(), 70);

  // The factor 0.5 is stored as 0, so 70 characters and a terminator, 71 bytes, round up to five
  // blocks of 16.
  TextBuffer plain(16, 0.5f);
  plain.setSize(64);
  plain.append(std::string(70, 'a').c_str());
  EXPECT_EQ(plain.capacity(), 80);
}

TEST(TextBuffer, AppendForms) {
  TextBuffer b(16, 0);
  // None of these adds a character, so no storage may be made either.
  b.append(static_cast<const char *>(nullptr)).append("").append('\0').append('\0', 5u).append('x', 0u);
  EXPECT_EQ(b.data(), nullptr);

  // A length beyond the text stops at its end ("ij", 10 gives "ij"); zero or a negative length
  // adds nothing.
  b.append("ab").append("cdefgh", 2).append("ij", 10).append("zz", 0).append("zz", -1);
  // A char followed by an int is a repeat count, not a number and its base: '+', 2 gives "++".
  b.append(KUtils::CharString("k")).append(KUtils::CharString()).append('-', 3u).append('+', 2);
  EXPECT_EQ(contents(b), "abcdij"
                         "k"
                         "---++");

  TextBuffer n;
  // The minus sign appears only in base 10; in base 16, -255 is written by its magnitude, "ff".
  n.append(-255, 16).append(' ').append(-255, 10).append(' ').append(255, 2);
  n.append(' ').append(int64_t{-9000000000}).append(' ').append(int64_t{255}, 16).append(' ').append(7);
  n.append(' ').append(5, 1); // a base outside 2..16 gives nothing
  EXPECT_EQ(contents(n), "ff -255 11111111 -9000000000 ff 7 ");

  n.clear();
  n += "x";
  n += 12;
  n += 'y';
  EXPECT_EQ(contents(n), "x12y");
}

TEST(TextBuffer, ZeroBytesSurviveBufferAppendButNotToCharString) {
  TextBuffer zero(16, 0);
  zero.append("q");
  zero.setSize(0); // cut to nothing: appending it adds nothing
  TextBuffer target(16, 0);
  target.append("xy");
  target.append(zero);
  EXPECT_EQ(target.length(), 2);

  TextBuffer appended(16, 0);
  appended.append("12");
  TextBuffer other(16, 0);
  other.append("ab");
  // Writing past the buffer's own methods leaves its length at 2, so the zero counts as text.
  const_cast<char *>(other.data())[1] = 0; // "a\0" with length 2
  appended.append(other);
  EXPECT_EQ(appended.length(), 4);
  EXPECT_EQ(std::string(appended.data(), 4), std::string("12a\0", 4));
  EXPECT_STREQ(appended.toCharString().ptr(), "12a");
}

TEST(TextBuffer, SetSizeAndClear) {
  TextBuffer b(16, 0);
  b.append("hello");
  b.setSize(3);
  EXPECT_EQ(contents(b), "hel");
  // Raising the size only reserves room; the text and its length stay.
  b.setSize(100);
  EXPECT_EQ(contents(b), "hel");
  EXPECT_GE(b.capacity(), 100);
  EXPECT_EQ(b.capacity() % 16, 0);

  TextBuffer fresh(32, 0);
  // Clearing a buffer without storage allocates one block, so data() becomes an empty string
  // instead of null.
  fresh.clear();
  EXPECT_EQ(fresh.capacity(), 32);
  EXPECT_STREQ(fresh.data(), "");
  EXPECT_STREQ(fresh.toCharString().ptr(), "");

  TextBuffer none;
  EXPECT_EQ(none.toCharString().ptr(), nullptr);
  none.freeMem();
  EXPECT_EQ(none.data(), nullptr);
}

TEST(TextBuffer, CopyAndAssignment) {
  TextBuffer a(20, 3.0f);
  a.append("copy me");
  TextBuffer b(a);
  EXPECT_EQ(contents(b), "copy me");
  EXPECT_EQ(b.capacity(), a.capacity());
  EXPECT_EQ(b.growFactor(), 3.0f);
  EXPECT_NE(b.data(), a.data());

  TextBuffer emptySource(40, 2.0f);
  // Copy construction takes the settings even from a source without storage, unlike the assignment
  // at the end of this test.
  TextBuffer c(emptySource);
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_EQ(c.blockSize(), 40);
  EXPECT_EQ(c.growFactor(), 2.0f);

  TextBuffer d(64, 0);
  d.append("old");
  d = a;
  EXPECT_EQ(contents(d), "copy me");
  EXPECT_EQ(d.blockSize(), 20);
  d = d; // NOLINT
  EXPECT_EQ(contents(d), "copy me");
  d = emptySource; // no storage there: empty, own settings kept
  EXPECT_EQ(d.data(), nullptr);
  EXPECT_EQ(d.blockSize(), 20);
}

TEST(TextBuffer, AppendingItsOwnText) {
  TextBuffer b(16, 0);
  b.append("0123456789abc");
  // The 27 bytes needed exceed the 16 held, so the source's own storage is replaced during the
  // append.
  b.append(b);
  EXPECT_EQ(contents(b), "0123456789abc0123456789abc");
  // Offset 20 is the 7 of the second copy. The 33 bytes needed exceed 32, so this pointer into the
  // old storage must also survive a growth.
  b.append(b.data() + 20);
  EXPECT_EQ(contents(b), "0123456789abc0123456789abc"
                         "789abc");
  b.append(b.data(), 2);
  EXPECT_EQ(contents(b), "0123456789abc0123456789abc789abc01");
}

} // namespace
