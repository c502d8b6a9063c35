/*
 * Tests a buffering layer placed over file and memory streams, in read-ahead and write-behind
 * mode. Each test drives the buffered stream and compares the outcome with an independent source:
 * bytes read directly from the file, or a vector that receives the same changes. A recording
 * stream in between shows which transfers and seeks reach the lower stream. Pending writes reach
 * that stream at the latest on flush or close, so the tests do one of these before they compare
 * the stored bytes.
 */
#include "utils/buffered_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "utils/file_stream.h"
#include "utils/mem_stream.h"
#include "utils/tests/stream_test_files.h"

using namespace streamtest;

namespace {

// Forwards to another stream and records what reaches it.
class RecordingStream : public PStream {
public:
  explicit RecordingStream(PStream *s) : below(s) {}
  int open() override { return below->open(); }
  int close() override { return below->close(); }
  int flush() override { return below->flush(); }
  int write(const void *d, int n, int *c) override {
    ++writes;
    return below->write(d, n, c);
  }
  int read(void *d, int n, int *c) override {
    ++reads;
    return below->read(d, n, c);
  }
  int seek(int64_t p) override {
    seeks.push_back(p);
    return below->seek(p);
  }
  int seekCurrent(int64_t o) override { return below->seekCurrent(o); }
  int seekFromEnd(int64_t o) override { return below->seekFromEnd(o); }
  int64_t size() override { return below->size(); }
  int64_t tell() override { return below->tell(); }
  int eof() override { return below->eof(); }
  int isOpen() override { return below->isOpen(); }

  // Not owned: the stream below must outlive this one. Every call is passed on with its result
  // unchanged.
  PStream *below;
  // Holds absolute seeks only; seekCurrent and seekFromEnd pass through unrecorded.
  std::vector<int64_t> seeks;
  int reads = 0;
  int writes = 0;
};

class BufferedStreamTest : public ::testing::Test {
protected:
  ScratchDir dir;
};

} // namespace

TEST_F(BufferedStreamTest, ReadAheadWalksAlignedBlocks) {
  const std::string name = dir.file("blocks.bin");
  const auto data = randomBytes(20000, 31);
  writeFile(name, data);
  PFileStream file;
  RecordingStream rec(&file);
  PBufferedStream s(PBufferedStream::READ_AHEAD, &rec, 4096);
  EXPECT_EQ(s.getStream(), &rec);
  // The file is only set up here; the open on the next line reaches it through rec.
  ASSERT_EQ(file.setFile(name.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.isOpen(), 1);

  char out[16];
  int count = 0;
  ASSERT_EQ(s.seek(5000), 0);
  EXPECT_TRUE(rec.seeks.empty()); // seeks are lazy
  ASSERT_EQ(s.read(out, 10, &count), 0);
  EXPECT_EQ(count, 10);
  // Position 5000 lies in the second block of 4096 bytes, so the fill starts at 4096. The read
  // begins at offset 5000 - 4096 = 904 and leaves the buffer position at 914.
  EXPECT_EQ(rec.seeks, std::vector<int64_t>{4096});
  EXPECT_EQ(s.getBufferStart(), 4096u);
  EXPECT_EQ(s.getBufferPos(), 914u);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 10), preadAt(name, 5000, 10));

  // Inside the block only the buffer position moves.
  ASSERT_EQ(s.seek(4100), 0);
  EXPECT_EQ(s.getBufferPos(), 4u);
  ASSERT_EQ(s.read(out, 4, &count), 0);
  // Still the single read that filled the block, so these bytes came from the buffer.
  EXPECT_EQ(rec.reads, 1);
  // The position is 4104 after the read, and 4104 - 8 is the first byte of the block. An
  // off-by-one in the range check would cause a second fill here.
  ASSERT_EQ(s.seekCurrent(-8), 0); // 4096, still inside
  EXPECT_EQ(s.tell(), 4096);
  ASSERT_EQ(s.read(out, 1, &count), 0);
  EXPECT_EQ(rec.reads, 1);

  // Outside, the next transfer fills the block that holds the position.
  ASSERT_EQ(s.seek(9000), 0);
  ASSERT_EQ(s.read(out, 10, &count), 0);
  EXPECT_EQ(rec.seeks.back(), 8192);
  EXPECT_EQ(s.getBufferStart(), 8192u);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 10), preadAt(name, 9000, 10));
  // The last read ended at 9010, so this moves to 4010, which lies in the block starting at 0.
  ASSERT_EQ(s.seekCurrent(-5000), 0);
  ASSERT_EQ(s.read(out, 10, &count), 0);
  EXPECT_EQ(rec.seeks.back(), 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 10), preadAt(name, 4010, 10));
  // A target before the start of the stream is refused.
  EXPECT_EQ(s.seekCurrent(-100000), -1);

  // A block read past the end: a short count, then eof once it is consumed.
  ASSERT_EQ(s.seek(19990), 0);
  // Ten bytes are left before 20000, so the end is not reported yet. Reading at the end afterwards
  // is no error: it returns 0 with count 0.
  EXPECT_EQ(s.eof(), 0);
  ASSERT_EQ(s.read(out, 16, &count), 0);
  EXPECT_EQ(count, 10);
  EXPECT_NE(s.eof(), 0);
  ASSERT_EQ(s.read(out, 16, &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(s.size(), 20000);
  // The offset is added to the end here, 20000 - 20 = 19980, unlike in PBufStream, where it counts
  // backwards from the last byte.
  ASSERT_EQ(s.seekFromEnd(-20), 0);
  EXPECT_EQ(s.tell(), 19980);
  ASSERT_EQ(s.read(out, 16, &count), 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 16), preadAt(name, 19980, 16));
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 0);
}

TEST_F(BufferedStreamTest, RandomReadsMatchPread) {
  const std::string name = dir.file("random.bin");
  // The 5 extra bytes leave a partial last block for the sizes 4096 and 0x100000.
  const auto data = randomBytes(2 * 1024 * 1024 + 5, 32);
  writeFile(name, data);
  // The sizes run from a single byte to more than the longest request, with 100000 as one that is
  // not a power of two.
  for (int bufferSize : {1, 4096, 100000, 0x100000}) {
    SCOPED_TRACE(bufferSize);
    PFileStream file;
    ASSERT_EQ(file.open(name.c_str(), GENERIC_READ, FILE_SHARE_READ, 4), 0);
    PBufferedStream s(PBufferedStream::READ_AHEAD, &file, bufferSize);
    // Seeding with the buffer size makes each run repeatable, so a failure can be reproduced from
    // the traced size.
    std::mt19937 rng(bufferSize);
    std::vector<unsigned char> out;
    for (int i = 0; i < (bufferSize == 1 ? 20 : 300); ++i) {
      // Up to 99 bytes past the end are possible; such a seek must succeed and the read then
      // returns count 0.
      const int64_t at = rng() % (data.size() + 100);
      out.resize(rng() % (bufferSize == 1 ? 300 : 200000));
      if (rng() % 3 == 0) {
        // A relative move by the difference must land on the same target as the absolute seek
        // below.
        ASSERT_EQ(s.seekCurrent(at - s.tell()), 0);
      } else {
        ASSERT_EQ(s.seek(at), 0);
      }
      int count = -1;
      ASSERT_EQ(s.read(out.data(), static_cast<int>(out.size()), &count), 0);
      const auto expect = preadAt(name, at, out.size());
      // Near the end the direct read returns fewer bytes than requested, and its size is the count
      // the stream has to report.
      ASSERT_EQ(count, static_cast<int>(expect.size())) << at;
      ASSERT_TRUE(std::equal(expect.begin(), expect.end(), out.begin())) << at;
      ASSERT_EQ(s.tell(), at + count);
    }
    EXPECT_EQ(s.close(), 0);
  }
}

TEST_F(BufferedStreamTest, WriteBehindPutsEveryByteInItsPlace) {
  for (int bufferSize : {1, 16, 4096}) {
    SCOPED_TRACE(bufferSize);
    const std::string name = dir.file("behind " + std::to_string(bufferSize) + ".bin");
    PFileStream file;
    ASSERT_EQ(file.create(name.c_str(), 0), 0);
    PBufferedStream s(PBufferedStream::WRITE_BEHIND, &file, bufferSize);
    std::vector<unsigned char> model;
    std::mt19937 rng(bufferSize + 1);
    for (int i = 0; i < 400; ++i) {
      const int what = rng() % 10;
      if (what < 6) {
        // Lengths run from 0 to 3 * bufferSize + 9, for size 16 up to 57, so a chunk may be empty,
        // fit in the buffer or span several fills.
        const auto chunk = randomBytes(rng() % (3 * bufferSize + 10), i);
        // Must be taken before the write, which moves the position.
        const int64_t at = s.tell();
        int count = -1;
        ASSERT_EQ(s.write(chunk.data(), static_cast<int>(chunk.size()), &count), 0);
        ASSERT_EQ(count, static_cast<int>(chunk.size()));
        // The model grows only when the chunk passes its end; otherwise the bytes are overwritten
        // in place, as in the file.
        if (at + chunk.size() > model.size()) model.resize(at + chunk.size());
        std::copy(chunk.begin(), chunk.end(), model.begin() + at);
      } else if (what == 6) {
        // The target may be the end itself but not beyond it, so the file never gets a gap that
        // the model would have to imitate.
        ASSERT_EQ(s.seek(rng() % (model.size() + 1)), 0);
      } else if (what == 7) {
        const int64_t to = rng() % (model.size() + 1);
        ASSERT_EQ(s.seekCurrent(to - s.tell()), 0);
        ASSERT_EQ(s.tell(), to);
      } else if (what == 8) {
        ASSERT_EQ(s.flush(), 0);
      } else {
        // The value is hardly checked. What matters is that asking for it between writes neither
        // loses nor moves pending bytes, which the final comparison would show.
        EXPECT_GE(s.size(), 0);
      }
    }
    // The end has to include bytes still waiting in the buffer, or the tail would overwrite them.
    ASSERT_EQ(s.seekFromEnd(0), 0);
    const int64_t end = s.tell();
    EXPECT_EQ(end, static_cast<int64_t>(model.size()));
    const auto tail = randomBytes(100, 99);
    int count = 0;
    ASSERT_EQ(s.write(tail.data(), 100, &count), 0);
    // With the 4096 buffer the tail may still be pending, so the file is read back only after
    // close.
    ASSERT_EQ(s.close(), 0);
    if (end + 100 > static_cast<int64_t>(model.size())) model.resize(end + 100);
    std::copy(tail.begin(), tail.end(), model.begin() + end);
    EXPECT_EQ(readFile(name), model);
  }
}

TEST_F(BufferedStreamTest, CrossModeTransfersStayInPlace) {
  // Writing to a read-ahead stream goes through at its position; reading from a
  // write-behind stream first sends out what is pending.
  PMemStream mem(64);
  const auto data = randomBytes(1000, 33);
  int count = 0;
  ASSERT_EQ(mem.write(data.data(), 1000, &count), 0);
  auto model = data;

  PBufferedStream ahead(PBufferedStream::READ_AHEAD, &mem, 128);
  char out[8];
  ASSERT_EQ(ahead.seek(300), 0);
  ASSERT_EQ(ahead.read(out, 8, &count), 0);
  // The previous read ended at 308, while filling the block moved the lower stream further on. The
  // write has to go to 308, not to where the lower stream stands.
  ASSERT_EQ(ahead.write("WXYZ", 4, &count), 0);
  EXPECT_EQ(count, 4);
  std::copy_n("WXYZ", 4, model.begin() + 308);
  // Starting two bytes earlier covers old bytes on both sides of the new ones, so a stale block
  // would show up here.
  ASSERT_EQ(ahead.seek(306), 0);
  ASSERT_EQ(ahead.read(out, 8, &count), 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 8),
            std::vector<unsigned char>(model.begin() + 306, model.begin() + 314));

  PBufferedStream behind(PBufferedStream::WRITE_BEHIND, &mem, 128);
  ASSERT_EQ(behind.seek(500), 0);
  ASSERT_EQ(behind.write("abcd", 4, &count), 0);
  std::copy_n("abcd", 4, model.begin() + 500);
  ASSERT_EQ(behind.seek(498), 0);
  // Bytes 500 to 503 are still pending when this read starts at 498.
  ASSERT_EQ(behind.read(out, 8, &count), 0);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 8),
            std::vector<unsigned char>(model.begin() + 498, model.begin() + 506));
  // The read ended at 498 + 8 = 506, and the write continues from there.
  ASSERT_EQ(behind.write("!", 1, &count), 0);
  std::copy_n("!", 1, model.begin() + 506);
  ASSERT_EQ(behind.flush(), 0);

  std::vector<unsigned char> all(1000);
  // Both buffered streams moved the position of mem, so it is set back before the full comparison.
  ASSERT_EQ(mem.seek(0), 0);
  ASSERT_EQ(mem.read(all.data(), 1000, &count), 0);
  EXPECT_EQ(all, model);
}

TEST_F(BufferedStreamTest, FailuresAndReuse) {
  PBufferedStream none;
  char out[4];
  int count = 7;
  EXPECT_EQ(none.size(), 0);
  // Without an attached stream the calls fail with -1, while size and isOpen just report 0.
  EXPECT_EQ(none.read(out, 4, &count), -1);
  EXPECT_EQ(none.write(out, 4, &count), -1);
  EXPECT_EQ(none.open(), -1);
  EXPECT_EQ(none.close(), -1);
  EXPECT_EQ(none.flush(), -1);
  EXPECT_EQ(none.seek(0), -1);
  EXPECT_EQ(none.seekCurrent(0), -1);
  EXPECT_EQ(none.seekFromEnd(0), -1);
  EXPECT_EQ(none.isOpen(), 0);
  EXPECT_EQ(none.setEndOfFile(), -1);

  // attach with the same size keeps the memory and resets every position.
  PMemStream mem(16);
  ASSERT_EQ(mem.write("0123456789", 10, &count), 0);
  PBufferedStream s(PBufferedStream::READ_AHEAD, &mem, 8);
  const void *memory = s.getBufferMemory();
  ASSERT_EQ(s.seek(3), 0);
  ASSERT_EQ(s.read(out, 2, &count), 0);
  ASSERT_EQ(s.attach(PBufferedStream::READ_AHEAD, &mem, 8), 0);
  EXPECT_EQ(s.getBufferMemory(), memory);
  EXPECT_EQ(s.tell(), 0);
  EXPECT_EQ(s.getBufferFill(), 0u);
  ASSERT_EQ(s.read(out, 2, &count), 0);
  EXPECT_EQ(std::string(out, 2), "01");
  // A failed attach also leaves the stream unusable: the next read fails instead of continuing
  // with the earlier setup.
  EXPECT_EQ(s.attach(PBufferedStream::READ_AHEAD, &mem, 0), -1);
  EXPECT_EQ(s.read(out, 2, &count), -1);

  // A stream below that cannot be read: the error comes back, nothing is copied.
  ScratchDir dir;
  PFileStream writeOnly;
  ASSERT_EQ(writeOnly.open(dir.file("w.bin").c_str(), GENERIC_WRITE, FILE_SHARE_READ, 3), 0);
  ASSERT_EQ(s.attach(PBufferedStream::READ_AHEAD, &writeOnly, 8), 0);
  count = 0;
  // The system's error number is passed up, not a plain -1.
  EXPECT_EQ(s.read(out, 4, &count), EBADF);
  EXPECT_EQ(count, 0);

  // Pending bytes that cannot go out make flush and close fail.
  PFileStream full;
  // On Linux this device accepts an open but fails each write with ENOSPC.
  ASSERT_EQ(full.open("/dev/full", GENERIC_WRITE, FILE_SHARE_READ, 0), 0);
  ASSERT_EQ(s.attach(PBufferedStream::WRITE_BEHIND, &full, 8), 0);
  // Three bytes fit in the buffer of 8, so the error stays hidden until the flush.
  ASSERT_EQ(s.write("abc", 3, &count), 0);
  EXPECT_EQ(s.flush(), 1);
  // Twelve bytes exceed the buffer, so the write itself has to send data and returns the error
  // number, whereas flush and close report 1.
  ASSERT_EQ(s.write("abcdefghijkl", 12, &count), ENOSPC);
  ASSERT_EQ(s.write("x", 1, &count), 0);
  EXPECT_EQ(s.close(), 1);
}
