/*
 * Checks PMemStream, which keeps its content in a chain of fixed-size blocks, where block borders,
 * position and size meet. A small stream is walked through by hand, then random seeks, writes and
 * reads are compared with a plain vector that gets the same changes. Finally writeTo copies the
 * content into other streams, some of which cannot take it. Transfers return 0 on success, and the
 * number of bytes moved comes back separately through count.
 */
#include "utils/mem_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utils/buf_stream.h"
#include "utils/file_stream.h"
#include "utils/tests/stream_steps.h"
#include "utils/tests/stream_test_files.h"

using namespace streamtest;

TEST(MemStreamTest, BlockWalkWithBlocksOfFour) {
  PMemStream s(4);
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.open(), -1); // already open
  EXPECT_EQ(s.isOpen(), 1);
  int count = -1;
  ASSERT_EQ(s.write("abcdefgh", 8, &count), 0);
  EXPECT_EQ(count, 8);
  EXPECT_EQ(s.size(), 8);
  // A block that fills is always followed by a next one, so the chain holds three.
  EXPECT_EQ(s.blockCount(), 3);

  char out[8] = {};
  // Each row gives a label, the operation (0 seek, 1 seekFromEnd, 2 seekCurrent, 3 read), its
  // argument, the expected result, the position afterwards and the bytes read. Rows build on each
  // other: from 8, a move of -5 gives 3, and reading 4 bytes there takes "d" from the first block
  // and "efg" from the second, ending at 7.
  runStreamSteps(s, {
                        {"seek (8) to the end", 0, 8, 0, 8, nullptr},
                        {"read at the end gives nothing", 3, 4, 0, 8, ""},
                        {"seek (9) past the end", 0, 9, -1, 8, nullptr},
                        {"seek (6)", 0, 6, 0, 6, nullptr},
                        {"read 4 at 6 gives 2", 3, 4, 0, 8, "gh"},
                        {"seek (0)", 0, 0, 0, 0, nullptr},
                        {"seekFromEnd (3) goes to the end", 1, 3, 0, 8, nullptr},
                        {"seekCurrent back over a block", 2, -5, 0, 3, nullptr},
                        {"read across the block border", 3, 4, 0, 7, "defg"},
                        {"seekCurrent before the start", 2, -8, -1, 7, nullptr},
                        {"seek (-1)", 0, -1, -1, 7, nullptr},
                        {"seek (4) lands on the second block", 0, 4, 0, 4, nullptr},
                        {"read the second block", 3, 4, 0, 8, "efgh"},
                    });
  EXPECT_NE(s.eof(), 0);

  // Content survives close; open rewinds.
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 0);
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.tell(), 0);
  ASSERT_EQ(s.read(out, 3, &count), 0);
  EXPECT_EQ(std::string(out, count), "abc");

  // reset without release keeps the blocks for reuse; with release drops them.
  ASSERT_EQ(s.reset(false), 0);
  EXPECT_EQ(s.size(), 0);
  EXPECT_EQ(s.blockCount(), 3);
  // Five bytes need only two of the three kept blocks, so no block is added. The read below asks
  // for 8 bytes but must stop at the new size of 5.
  ASSERT_EQ(s.write("12345", 5, &count), 0);
  EXPECT_EQ(s.blockCount(), 3);
  ASSERT_EQ(s.seek(0), 0);
  ASSERT_EQ(s.read(out, 8, &count), 0);
  EXPECT_EQ(std::string(out, count), "12345");
  ASSERT_EQ(s.reset(true), 0);
  EXPECT_EQ(s.blockCount(), 0);
  // Without blocks, position 0 is still a valid target, and a read there succeeds with a count of
  // 0.
  EXPECT_EQ(s.seek(0), 0);
  ASSERT_EQ(s.read(out, 8, &count), 0);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(s.write("z", 1, &count), 0);
  EXPECT_EQ(s.size(), 1);
}

TEST(MemStreamTest, RandomWritesAndReadsMatchAModel) {
  for (int blockSize : {1, 7, 1000, 65536}) {
    SCOPED_TRACE(blockSize);
    PMemStream s(blockSize);
    ASSERT_EQ(s.open(), 0);
    std::vector<unsigned char> model;
    std::mt19937 rng(blockSize);
    for (int i = 0; i < 300; ++i) {
      // The + 1 allows the end itself as a position, where a write appends, and avoids a modulo by
      // zero while the model is empty.
      const int64_t at = rng() % (model.size() + 1);
      ASSERT_EQ(s.seek(at), 0);
      if (rng() % 2) {
        const auto chunk = randomBytes(rng() % 5000, i);
        int count = -1;
        ASSERT_EQ(s.write(chunk.data(), static_cast<int>(chunk.size()), &count), 0);
        ASSERT_EQ(count, static_cast<int>(chunk.size()));
        // Only the part of a write that passes the end makes the content grow: with 100 bytes, 30
        // written at 90 give 120, while 5 written at 90 leave 100.
        if (at + chunk.size() > model.size()) model.resize(at + chunk.size());
        std::copy(chunk.begin(), chunk.end(), model.begin() + at);
      } else {
        std::vector<unsigned char> out(rng() % 5000);
        int count = -1;
        ASSERT_EQ(s.read(out.data(), static_cast<int>(out.size()), &count), 0);
        const size_t expect = std::min(out.size(), model.size() - at);
        ASSERT_EQ(count, static_cast<int>(expect));
        ASSERT_TRUE(std::equal(out.begin(), out.begin() + count, model.begin() + at));
      }
      ASSERT_EQ(s.size(), static_cast<int64_t>(model.size()));
    }
    // writeTo hands out the whole content in order, whatever the position.
    PBufStream target;
    ASSERT_EQ(target.allocBuffer(static_cast<int>(model.size())), 0);
    ASSERT_EQ(s.writeTo(target), 0);
    EXPECT_EQ(target.tell(), static_cast<int64_t>(model.size()));
    EXPECT_TRUE(std::equal(model.begin(), model.end(), static_cast<unsigned char *>(target.getBuffer())));
  }
}

TEST(MemStreamTest, WriteToReportsEveryLostByte) {
  PMemStream s(1000);
  const auto data = randomBytes(4000, 9);
  int count = 0;
  // This stream is never opened: write, seek and writeTo work without open ().
  ASSERT_EQ(s.write(data.data(), 4000, &count), 0);
  ASSERT_EQ(s.seek(1234), 0);

  ScratchDir dir;
  const std::string name = dir.file("mem copy.bin");
  {
    PFileStream file;
    ASSERT_EQ(file.create(name.c_str(), 0), 0);
    ASSERT_EQ(s.writeTo(file), 0);
  }
  EXPECT_EQ(readFile(name), data);
  EXPECT_EQ(s.tell(), 1234); // writeTo leaves the position alone

  // A target that takes fewer bytes than given, and a full disk.
  PBufStream tooSmall;
  ASSERT_EQ(tooSmall.allocBuffer(2500), 0);
  EXPECT_EQ(s.writeTo(tooSmall), -1);
  PFileStream full;
  ASSERT_EQ(full.open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ, 0), 0);
  // The target's own error code is passed on here, while the short target above gives a plain -1.
  EXPECT_EQ(s.writeTo(full), ENOSPC);

  PMemStream empty(10);
  // With no content there is nothing to write, so even a full target is no failure.
  EXPECT_EQ(empty.writeTo(full), 0);
  // A block size below 1 still makes a working stream.
  PMemStream tiny(0);
  EXPECT_EQ(tiny.getBlockSize(), 1);
  ASSERT_EQ(tiny.write("ab", 2, &count), 0);
  EXPECT_EQ(tiny.size(), 2);
  EXPECT_EQ(tiny.write("ab", -1, &count), -1);
}
