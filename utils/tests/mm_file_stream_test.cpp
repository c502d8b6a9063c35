/*
 * Checks access to parts of a file through memory-mapped views. A PFileMapping opens the file, and
 * createView hands out a PMMFileStream over a byte range, with positions counted from the start of
 * that range. What a view reads or writes is compared with the file's bytes as fetched separately
 * by preadAt. A view can outlive its mapping and is ended by releaseView or delete. Unlike
 * PMemStream, a view has a fixed length, and a transfer that does not fit fails instead of being
 * cut short.
 */
#include "utils/mm_file_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

#include "utils/file_mapping.h"
#include "utils/tests/stream_steps.h"
#include "utils/tests/stream_test_files.h"

using namespace streamtest;

namespace {

// gtest builds a new fixture object for each test, so every test works with a ScratchDir of its
// own.
class MappedViewTest : public ::testing::Test {
protected:
  ScratchDir dir;
};

} // namespace

TEST_F(MappedViewTest, ViewsAtRandomOffsetsMatchPread) {
  const std::string name = dir.file("mapped data.bin");
  // The extra 77 bytes make the file end inside a page, so views near the end cover a partly
  // filled one.
  const auto data = randomBytes(3 * 1024 * 1024 + 77, 21);
  writeFile(name, data);
  PFileMapping mapping;
  ASSERT_TRUE(mapping.open(name.c_str(), GENERIC_READ, true));
  EXPECT_TRUE(mapping.isOpen());

  std::mt19937 rng(5);
  std::vector<unsigned char> buf;
  for (int i = 0; i < 200; ++i) {
    const int64_t offset = rng() % data.size();
    // The size runs from 0 to all that is left, so offset + size never passes the end of the file:
    // 10 bytes before the end it is 0 to 10.
    const int64_t size = rng() % (data.size() - offset + 1);
    PMMFileStream *view = mapping.createView(offset, size);
    ASSERT_NE(view, nullptr) << offset << "+" << size;
    EXPECT_EQ(view->isOpen(), 1);
    EXPECT_EQ(view->size(), size);
    EXPECT_EQ(view->tell(), 0);
    // Read the view in a few random pieces from a random start.
    const int64_t start = size > 0 ? rng() % size : 0;
    // An empty view is left where it is: seek refuses the end position, and in an empty view 0 is
    // already the end.
    if (size > 0) {
      ASSERT_EQ(view->seek(start), 0);
    }
    int64_t at = start;
    while (at < size) {
      // Pieces are 1 to 100000 bytes, cut to what remains, because a read past the end of a view
      // fails and moves nothing.
      const int piece = static_cast<int>(std::min<int64_t>(1 + rng() % 100000, size - at));
      buf.resize(piece);
      int got = -1;
      ASSERT_EQ(view->read(buf.data(), piece, &got), 0);
      ASSERT_EQ(got, piece);
      // Position at in the view is byte offset + at of the file.
      ASSERT_EQ(buf, preadAt(name, offset + at, piece)) << "view " << offset << " at " << at;
      at += piece;
    }
    EXPECT_NE(view->eof(), 0);
    mapping.releaseView(view);
  }
  mapping.releaseView(nullptr);
}

TEST_F(MappedViewTest, BoundsOfAView) {
  const std::string name = dir.file("bounds.bin");
  const auto data = randomBytes(10000, 22);
  writeFile(name, data);
  PFileMapping mapping;
  ASSERT_TRUE(mapping.open(name.c_str(), GENERIC_READ, false));
  PMMFileStream *view = mapping.createView(5000, 100);
  ASSERT_NE(view, nullptr);
  // The mapping may go; the view stays valid until it is deleted.
  mapping.close();
  EXPECT_FALSE(mapping.isOpen());
  EXPECT_EQ(mapping.createView(0, 10), nullptr);

  char buf[32] = {};
  int count = -1;
  // The columns are label, operation (0 seek, 1 seekFromEnd, 2 seekCurrent, 3 read), argument,
  // expected result and position afterwards. seekFromEnd takes the distance back from the end, so
  // in this view of 100 bytes 100 lands on 0 and 101 is refused. The end itself is reached by
  // seekFromEnd (0) but not by seek (100). The bytes of the last read are returned for the check
  // below.
  const std::string lastRead = runStreamSteps(*view, {
                                                         {"seek inside", 0, 90, 0, 90},
                                                         {"read past the view moves nothing", 3, 20, -1, 90},
                                                         {"seek to the end is refused", 0, 100, -1, 90},
                                                         {"seekFromEnd (0) reaches the end", 1, 0, 0, 100},
                                                         {"seekFromEnd (100) is the start", 1, 100, 0, 0},
                                                         {"seekFromEnd beyond the start", 1, 101, -1, 0},
                                                         {"negative seek", 0, -1, -1, 0},
                                                         {"negative end offset", 1, -1, -1, 0},
                                                         {"relative move", 2, 30, 0, 30},
                                                         {"relative move before the start", 2, -31, -1, 30},
                                                         {"read inside", 3, 20, 0, 50},
                                                     });
  // The last read began at position 30 of a view that starts at 5000, hence file offset 5030.
  EXPECT_EQ(std::vector<unsigned char>(lastRead.begin(), lastRead.end()), preadAt(name, 5030, 20));
  // A view of a read-only mapping takes no bytes rather than faulting.
  EXPECT_EQ(view->write(buf, 1, &count), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(view->read(buf, -1, &count), -1);

  // createView has already opened the view, so open () simply answers 0. After the close below it
  // answers -1: a closed view does not come back.
  EXPECT_EQ(view->open(), 0);
  EXPECT_EQ(view->setEndOfFile(), -1);
  EXPECT_EQ(view->create("x", 0), -1);
  EXPECT_EQ(view->fileSize(name.c_str()), -1);
  // The inherited open stores a name and answers like open ().
  EXPECT_EQ(view->open(name.c_str(), GENERIC_READ, FILE_SHARE_READ, 0), 0);
  EXPECT_EQ(view->close(), 0);
  EXPECT_EQ(view->isOpen(), 0);
  EXPECT_EQ(view->open(), -1);
  // On a closed view the queries answer -1 and eof () is nonzero, so a loop that reads until eof
  // still ends.
  EXPECT_EQ(view->size(), -1);
  EXPECT_EQ(view->tell(), -1);
  EXPECT_NE(view->eof(), 0);
  EXPECT_EQ(view->read(buf, 1, &count), -1);
  EXPECT_EQ(view->seekFromEnd(0), -1);
  EXPECT_EQ(view->flush(), -1);
  EXPECT_EQ(view->close(), 0);
  // The mapping was closed long before, so the holder of the view deletes it directly instead of
  // calling releaseView.
  delete view;
}

TEST_F(MappedViewTest, WritableViewReachesTheFile) {
  const std::string name = dir.file("writable.bin");
  auto model = randomBytes(50000, 23);
  writeFile(name, model);
  PFileMapping mapping;
  ASSERT_TRUE(mapping.open(name.c_str(), GENERIC_READ | GENERIC_WRITE, true));
  EXPECT_FALSE(mapping.isReadOnly());
  // The view below covers g + 123 to g + 1122, so the file needs at least g + 1123 bytes or
  // createView gives null: 5219 bytes for a granularity of 4096.
  const int64_t g = PMMFileStream::granularity();
  EXPECT_GE(g, 4096);
  // An offset that is no multiple of the granularity is moved down inside the view.
  PMMFileStream *view = mapping.createView(g + 123, 1000);
  ASSERT_NE(view, nullptr);
  const auto patch = randomBytes(1000, 24);
  int count = 0;
  ASSERT_EQ(view->write(patch.data(), 1000, &count), 0);
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(view->write(patch.data(), 1, &count), -1); // the view is full
  EXPECT_EQ(view->flush(), 0);
  std::copy(patch.begin(), patch.end(), model.begin() + g + 123);
  // Comparing the whole file also shows that the bytes around the view, including those mapped in
  // front of it by the rounding, kept their values.
  EXPECT_EQ(preadAt(name, 0, model.size()), model);
  delete view;

  // Copy-on-write pages of a read mapping never reach the file.
  PFileMapping readMapping;
  ASSERT_TRUE(readMapping.open(name.c_str(), GENERIC_READ, true));
  EXPECT_TRUE(readMapping.isReadOnly());
  EXPECT_EQ(statSize(name), static_cast<int64_t>(model.size()));
}

TEST_F(MappedViewTest, BadFilesGiveNoMappingOrView) {
  const std::string name = dir.file("small.bin");
  writeFile(name, randomBytes(100, 25));
  const std::string empty = dir.file("empty.bin");
  writeFile(empty, {});
  PFileMapping mapping;
  EXPECT_FALSE(mapping.open(dir.file("missing.bin").c_str(), GENERIC_READ, true));
  EXPECT_FALSE(mapping.open(dir.path().c_str(), GENERIC_READ, true));
  EXPECT_FALSE(mapping.open(empty.c_str(), GENERIC_READ, true));
  EXPECT_FALSE(mapping.open(nullptr, GENERIC_READ, true));
  // A pipe with no writer is refused at once instead of holding the open; a device has no
  // size to map.
  const std::string fifo = dir.file("pipe.bin");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(mapping.open(fifo.c_str(), GENERIC_READ, true));
  EXPECT_FALSE(mapping.open("/dev/zero", GENERIC_READ, true));
  // Failed opens leave the mapping closed but usable: the same object opens a good file next.
  EXPECT_FALSE(mapping.isOpen());
  EXPECT_EQ(mapping.createView(0, 10), nullptr);

  ASSERT_TRUE(mapping.open(name.c_str(), GENERIC_READ, true));
  // A view that reaches past the end of a (truncated) file would fault when read.
  EXPECT_EQ(mapping.createView(0, 101), nullptr);
  // The rule is offset + size <= 100, so 90 + 11 is one byte too many. An offset of 101 is refused
  // even with size 0, while 100 with size 0 is accepted further down.
  EXPECT_EQ(mapping.createView(90, 11), nullptr);
  EXPECT_EQ(mapping.createView(101, 0), nullptr);
  EXPECT_EQ(mapping.createView(-1, 10), nullptr);
  EXPECT_EQ(mapping.createView(0, -1), nullptr);
  PMMFileStream *whole = mapping.createView(0, 100);
  ASSERT_NE(whole, nullptr);
  mapping.releaseView(whole);

  // An empty view is open and empty: every transfer fails, its end is its start.
  PMMFileStream *emptyView = mapping.createView(100, 0);
  ASSERT_NE(emptyView, nullptr);
  char c;
  int count = -1;
  EXPECT_EQ(emptyView->isOpen(), 1);
  EXPECT_EQ(emptyView->read(&c, 1, &count), -1);
  // Reading zero bytes succeeds even at the end, since nothing has to fit.
  EXPECT_EQ(emptyView->read(&c, 0, &count), 0);
  EXPECT_EQ(emptyView->seekFromEnd(0), 0);
  EXPECT_NE(emptyView->eof(), 0);
  EXPECT_EQ(emptyView->close(), 0);
  mapping.releaseView(emptyView);
}
