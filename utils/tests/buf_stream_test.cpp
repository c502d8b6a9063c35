/*
 * Checks a stream over a fixed block of memory, first with memory lent by the caller and then with
 * changing buffers. The tests pin down how transfers are cut at the end of the block and which
 * positions a seek accepts. The stream position carries over from step to step, even across a
 * change of buffer, so the order of the calls matters.
 */
#include "utils/buf_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "utils/tests/stream_steps.h"

using streamtest::runStreamSteps;

TEST(BufStreamTest, EightByteWindow) {
  unsigned char memory[8] = {};
  PBufStream s;
  EXPECT_EQ(s.getBuffer(), nullptr);
  EXPECT_EQ(s.size(), 0);
  ASSERT_EQ(s.setBuffer(memory, 8), 0);
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.isOpen(), 1);

  // A full buffer cuts the data silently: the count tells.
  int count = -1;
  EXPECT_EQ(s.write("abcdefghijkl", 12, &count), 0);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(memory), 8), "abcdefgh");
  EXPECT_EQ(s.write("x", 1, &count), 0);
  EXPECT_EQ(count, 0);

  // Operation 0 is seek, 1 seekFromEnd, 2 seekCurrent and 3 read; then come the argument, result,
  // resulting position and text read. seekFromEnd counts back from the last byte: 0 gives 8 - 1 -
  // 0 = 7.
  runStreamSteps(s, {
                        {"read at the end fails", 3, 4, -1, 8, ""},
                        {"seek (8) is allowed", 0, 8, 0, 8, nullptr},
                        {"seek (9) is not", 0, 9, -1, 8, nullptr},
                        {"seekFromEnd (0) moves to 7", 1, 0, 0, 7, nullptr},
                        {"read is cut at the end", 3, 4, 0, 8, "h"},
                        {"seekFromEnd (7) moves to 0", 1, 7, 0, 0, nullptr},
                        {"seekFromEnd (8) fails", 1, 8, -1, 0, nullptr},
                        {"seekFromEnd (-1) fails", 1, -1, -1, 0, nullptr},
                        {"seekCurrent forward", 2, 3, 0, 3, nullptr},
                        {"read in the middle", 3, 4, 0, 7, "defg"},
                        {"seekCurrent before the start", 2, -8, -1, 7, nullptr},
                        {"seek (-1)", 0, -1, -1, 7, nullptr},
                    });
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 0);
  EXPECT_EQ(s.flush(), 0);
  EXPECT_EQ(s.setEndOfFile(), -1);
}

TEST(BufStreamTest, OwnedAndCallerBuffers) {
  PBufStream s;
  ASSERT_EQ(s.allocBuffer(100), 0);
  EXPECT_EQ(s.size(), 100);
  EXPECT_EQ(s.tell(), 0);
  int count = 0;
  ASSERT_EQ(s.writeCountedString("hello", 5, &count), 0);
  EXPECT_EQ(count, 7);
  // A two-byte length, low byte first, precedes the text, hence 2 + 5 = 7.
  EXPECT_EQ(memcmp(s.getBuffer(), "\x05\x00hello", 7), 0);
  // Switching to caller memory frees the owned block and keeps the position.
  char mine[10] = "123456789";
  ASSERT_EQ(s.setBuffer(mine, 9), 0);
  EXPECT_EQ(s.tell(), 7);
  char out[4] = {};
  // From position 7 only 9 - 7 = 2 bytes remain.
  ASSERT_EQ(s.read(out, 4, &count), 0);
  EXPECT_EQ(std::string(out, count), "89");
  // A smaller buffer than the position: nothing to read or write, no overrun.
  ASSERT_EQ(s.allocBuffer(50), 0);
  ASSERT_EQ(s.seek(50), 0);
  ASSERT_EQ(s.setBuffer(mine, 3), 0);
  EXPECT_EQ(s.write("zz", 2, &count), 0);
  EXPECT_EQ(count, 0);
  // Past the end a write succeeds with count 0, but a read fails.
  EXPECT_EQ(s.read(out, 2, &count), -1);
  EXPECT_STREQ(mine, "123456789");
  EXPECT_EQ(s.allocBuffer(-1), -1);
  EXPECT_EQ(s.size(), 0);
}
