/*
 * Tests what the stream base class builds on read and write: strings with their length in front,
 * and copying from one stream to another in chunks. Strings go through memory and buffer streams;
 * copies also through files, device files and a recording stream, which shows the chunk sizes
 * asked for. The memory test is one long walk in which a read starts where the one before it
 * stopped, so its steps can't be reordered.
 */
#include "utils/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/buf_stream.h"
#include "utils/file_stream.h"
#include "utils/mem_stream.h"
#include "utils/tests/stream_test_files.h"

using namespace streamtest;

namespace {

// An endless source of zeros and a sink that swallows everything; both remember the
// lengths they were asked for.
class ZeroStream : public PStream {
public:
  int open() override { return 0; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int write(const void *, int n, int *c) override {
    asked.push_back(n);
    *c = n;
    return 0;
  }
  // Grants the full n each time, so a copy from here ends only by its own count.
  int read(void *d, int n, int *c) override {
    asked.push_back(n);
    memset(d, 0, static_cast<size_t>(n));
    *c = n;
    return 0;
  }
  int seek(int64_t) override { return 0; }
  int seekCurrent(int64_t) override { return 0; }
  int seekFromEnd(int64_t) override { return 0; }
  int64_t size() override { return -1; }
  int64_t tell() override { return 0; }
  int eof() override { return 0; }
  int isOpen() override { return 1; }
  std::vector<int> asked;
};

} // namespace

TEST(StreamTest, CountedStringsInMemory) {
  PMemStream s(5);
  int count = -1;
  ASSERT_EQ(s.writeCountedString("", 0, &count), 0);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(s.writeCountedString("0123456789", 10, &count), 0);
  EXPECT_EQ(count, 12);
  ASSERT_EQ(s.writeCountedString("abc", 3, &count), 0);
  ASSERT_EQ(s.writeCountedString("0123456789", 9, &count), 0);
  EXPECT_EQ(count, 11);
  // Each string takes two bytes for its length plus its text, with no terminator stored: 30 bytes
  // together.
  EXPECT_EQ(s.size(), 2 + 12 + 5 + 11);

  ASSERT_EQ(s.seek(0), 0);
  char text[16];
  // capacity goes in as the size of the buffer and comes out as the length of the text. A length
  // of 10 needs 11 bytes with the terminator, so 10 is refused: capacity stays, and the position
  // has moved past the length field only, from 2 to 4.
  struct Case {
    const char *what;
    uint16_t capacity;
    int result;
    uint16_t capacityAfter;
    int count;
    const char *text; // nullptr: not looked at
    int64_t positionAfter;
  } cases[] = {
      {"empty text", 10, 0, 0, 2, "", 2},
      {"length 10 in capacity 10 is refused", 10, -1, 10, 2, nullptr, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memset(text, 'x', sizeof text);
    uint16_t capacity = c.capacity;
    EXPECT_EQ(s.readCountedStringMax(text, &capacity, &count), c.result);
    EXPECT_EQ(capacity, c.capacityAfter);
    EXPECT_EQ(count, c.count);
    if (c.text) {
      EXPECT_STREQ(text, c.text);
    }
    EXPECT_EQ(s.tell(), c.positionAfter);
  }
  // Behind the refused length field come its ten bytes; skip them.
  ASSERT_EQ(s.seekCurrent(10), 0);
  // Just enough: three characters and the terminator.
  uint16_t capacity = 4;
  ASSERT_EQ(s.readCountedStringMax(text, &capacity, &count), 0);
  EXPECT_EQ(capacity, 3);
  EXPECT_EQ(count, 5);
  EXPECT_STREQ(text, "abc");
  // readCountedString is given no capacity, so the buffer must hold the longest text a 16-bit
  // length can name, 65535 bytes. The x filling shows that no terminator is written behind the
  // text.
  std::vector<char> big(65536, 'x');
  uint16_t length = 0;
  ASSERT_EQ(s.readCountedString(big.data(), &length, &count), 0);
  EXPECT_EQ(length, 9);
  EXPECT_EQ(count, 11);
  EXPECT_EQ(std::string(big.data(), 10), "012345678x"); // no terminator
  // At the end: the length field itself is short.
  EXPECT_EQ(s.readCountedString(big.data(), &length, &count), -1);
  EXPECT_EQ(length, 0);
  capacity = 100;
  EXPECT_EQ(s.readCountedStringMax(text, &capacity, &count), -1);
  EXPECT_EQ(count, 0);
}

TEST(StreamTest, TruncatedCountedStringsEndInsideTheBuffer) {
  // A stored length of 8 with only 3 bytes behind it.
  unsigned char bytes[] = {8, 0, 'a', 'b', 'c'};
  PBufStream s;
  ASSERT_EQ(s.setBuffer(bytes, sizeof bytes), 0);
  char text[16];
  memset(text, 'x', sizeof text);
  // Large enough for the stored length of 8, so the text isn't refused for its length and the read
  // itself comes up short.
  uint16_t capacity = 16;
  int count = 0;
  EXPECT_EQ(s.readCountedStringMax(text, &capacity, &count), 0);
  EXPECT_EQ(count, 5); // short: the caller compares 5 with 2 + 8
  EXPECT_STREQ(text, "abc");

  // Two length bytes that do not fit the buffer: only the first goes out.
  unsigned char one[1];
  PBufStream tiny;
  ASSERT_EQ(tiny.setBuffer(one, 1), 0);
  EXPECT_EQ(tiny.writeCountedString("abc", 3, &count), -1);
  EXPECT_EQ(count, 1);
}

TEST(StreamTest, CopyFromFileLargerThanItsChunk) {
  ScratchDir dir;
  const std::string from = dir.file("source file.bin");
  const std::string to = dir.file("copy \xC3\xA9t\xC3\xA9.bin");
  // Not a multiple of the larger chunk sizes, so the last piece is short: with 1 << 20 there are
  // five full chunks and one of 4321 bytes.
  const auto data = randomBytes(5 * 1024 * 1024 + 4321, 41);
  writeFile(from, data);
  for (int chunk : {0, 1000, 32768, 1 << 20}) {
    SCOPED_TRACE(chunk);
    PFileStream source, target;
    ASSERT_EQ(source.open(from.c_str(), GENERIC_READ, FILE_SHARE_READ, 4), 0);
    ASSERT_EQ(target.open(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, 3), 0);
    int64_t read = -1, written = -1;
    ASSERT_EQ(target.copyFrom(&source, source.size(), &read, &written, chunk), 0);
    EXPECT_EQ(read, static_cast<int64_t>(data.size()));
    EXPECT_EQ(written, static_cast<int64_t>(data.size()));
    // Closed first, as cmpFiles has another process read the file by name.
    ASSERT_EQ(target.close(), 0);
    EXPECT_TRUE(cmpFiles(from, to));
  }

  // Asking for more than there is stops at the end of the source.
  PFileStream source;
  ASSERT_EQ(source.open(from.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  ASSERT_EQ(source.seek(100), 0);
  PMemStream mem(4096);
  int64_t read = 0, written = 0;
  ASSERT_EQ(mem.copyFrom(&source, 1LL << 40, &read, &written, 65536), 0);
  EXPECT_EQ(read, static_cast<int64_t>(data.size()) - 100);
  EXPECT_EQ(written, read);

  // Tag readers copy a whole file into a buffer stream.
  PBufStream buf;
  ASSERT_EQ(buf.allocBuffer(static_cast<int>(source.size())), 0);
  ASSERT_EQ(buf.open(), 0);
  // The copy before left the source at its end.
  ASSERT_EQ(source.seek(0), 0);
  ASSERT_EQ(buf.copyFrom(&source, source.size(), &read, &written, 32768), 0);
  EXPECT_EQ(memcmp(buf.getBuffer(), data.data(), data.size()), 0);
}

TEST(StreamTest, CopyFromChunkSizesAndErrors) {
  // reads lists the lengths the source must be asked for. A chunk of 0 or less becomes 32768, so
  // 70000 splits into two of these and 4464; a chunk above 33554432 is cut to that.
  struct Case {
    int chunk;
    int64_t count;
    std::vector<int> reads;
  } cases[] = {
      {0, 70000, {32768, 32768, 4464}},
      {-5, 10, {10}},
      {2000000000, 33554432 + 7, {33554432, 7}},
      {1, 3, {1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.chunk);
    ZeroStream source, sink;
    int64_t read = -1, written = -1;
    ASSERT_EQ(sink.copyFrom(&source, c.count, &read, &written, c.chunk), 0);
    EXPECT_EQ(source.asked, c.reads);
    EXPECT_EQ(read, c.count);
    EXPECT_EQ(written, c.count);
  }
  ZeroStream source, sink;
  int64_t read = -1, written = -1;
  EXPECT_EQ(sink.copyFrom(&source, 0, &read, &written, 0), 0);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(source.asked.empty());

  // The first error of either side ends the copy; the counts hold what moved.
  PFileStream full;
  // Writes to /dev/full fail with ENOSPC, so the first chunk of 1000 is read and counted but not
  // written.
  ASSERT_EQ(full.open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(full.copyFrom(&source, 100000, &read, &written, 1000), ENOSPC);
  EXPECT_EQ(read, 1000);
  EXPECT_EQ(written, 0);
  PFileStream unreadable;
  // Reading at offset 0 fails with EIO, since nothing is mapped at that address.
  ASSERT_EQ(unreadable.open("/proc/self/mem", GENERIC_READ, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(sink.copyFrom(&unreadable, 100, &read, &written, 0), EIO);
  EXPECT_EQ(read, 0);
}
