#include "imagefiles/paged_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "utils/mem_stream.h"

using KUtils::PagedBuffer;

namespace {

constexpr int k32MB = 33554432;

// Page geometry after a resize, for a table of cases.
struct Geometry {
  int count, elementSize, pageBytes, rowLength;
  int wantPages, wantPageBytes, wantPerPage;
};

class PagedBufferGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(PagedBufferGeometry, ResizeChoosesPagesOfWholeRows) {
  const Geometry &g = GetParam();
  PagedBuffer buffer(1, k32MB);
  buffer.resize(g.count, g.elementSize, g.pageBytes, g.rowLength);
  EXPECT_EQ(buffer.getNumPages(), g.wantPages);
  EXPECT_EQ(buffer.getPageBytes(), g.wantPageBytes);
  EXPECT_EQ(buffer.getPerPage(), g.wantPerPage);
  EXPECT_EQ(buffer.getElementSize(), g.elementSize);
  EXPECT_EQ(buffer.getUsed(), g.count);
  EXPECT_EQ(buffer.getCapacity(), g.wantPages * g.wantPerPage);
  if (g.rowLength > 1 && g.wantPages > 1) {
    EXPECT_EQ(g.wantPerPage % g.rowLength, 0) << "a row split over pages";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PagedBufferGeometry,
                         ::testing::Values(
                             // A full-HD region of three floats fits one page of exactly its size.
                             Geometry{1920 * 1080, 12, k32MB, 1920, 1, 1920 * 1080 * 12, 1920 * 1080},
                             // 4096 x 4096 of four floats: 8 pages of 512 rows.
                             Geometry{4096 * 4096, 16, k32MB, 4096, 8, k32MB, 512 * 4096},
                             // Rows of 36000 bytes: pages of 932 rows.
                             Geometry{3000 * 1000, 12, k32MB, 3000, 2, 932 * 36000, 932 * 3000},
                             // 5 pixels of 12 bytes: one page of 60 bytes (64 cut to whole elements).
                             Geometry{5, 12, k32MB, 5, 1, 60, 5},
                             // One pixel of 16 bytes: a 64-byte page of 4 elements.
                             Geometry{1, 16, k32MB, 1, 1, 64, 4},
                             // Nothing: no pages.
                             Geometry{0, 12, k32MB, 1, 0, 60, 5}));

TEST(PagedBuffer, EmptyUntilResizedAndAfterFreeMem) {
  PagedBuffer buffer(1, k32MB);
  EXPECT_TRUE(buffer.isEmpty());
  buffer.resize(0, 4, k32MB, 1);
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.getUsed(), 0);
  buffer.resize(1, 4, k32MB, 1);
  EXPECT_FALSE(buffer.isEmpty());
  buffer.freeMem();
  EXPECT_TRUE(buffer.isEmpty());
  EXPECT_EQ(buffer.getNumPages(), 0);
  EXPECT_EQ(buffer.getElementSize(), 4); // the geometry stays
}

TEST(PagedBuffer, SimilarGeometryKeepsPagesAndGrowsInPlace) {
  PagedBuffer buffer(1, k32MB);
  buffer.resize(100, 4, 400, 1);
  ASSERT_EQ(buffer.getNumPages(), 1);
  void *first = buffer.getPage(0);
  buffer.resize(50, 4, 400, 1);
  EXPECT_EQ(buffer.getUsed(), 100); // never shrinks in place
  EXPECT_EQ(buffer.getPage(0), first);
  buffer.resize(250, 4, 400, 1);
  EXPECT_EQ(buffer.getNumPages(), 3);
  EXPECT_EQ(buffer.getPage(0), first);
  EXPECT_EQ(buffer.getUsed(), 250);
}

// A buffer of 10 elements of 16 bytes in pages of 4 elements, element i
// holding bytes i*16 .. i*16+15.
struct SmallPages : ::testing::Test {
  PagedBuffer buffer{16, 64};
  std::vector<unsigned char> bytes = std::vector<unsigned char>(160);
  void SetUp() override {
    std::iota(bytes.begin(), bytes.end(), 0);
    buffer.resize(10, 16, 64, 1);
    ASSERT_EQ(buffer.getPerPage(), 4);
    ASSERT_EQ(buffer.getNumPages(), 3);
  }
};

TEST_F(SmallPages, CopyFromAndCopyToRoundTripAcrossPages) {
  buffer.copyFrom(bytes.data(), 10);
  EXPECT_EQ(std::memcmp(buffer.getElement(5), &bytes[80], 16), 0);
  EXPECT_EQ(std::memcmp(buffer.getPage(2), &bytes[128], 32), 0);
  std::vector<unsigned char> out(160, 0xEE);
  buffer.copyTo(out.data(), 10);
  EXPECT_EQ(out, bytes);
  std::vector<unsigned char> none(1, 0xEE);
  buffer.copyFrom(nullptr, 0);
  buffer.copyTo(none.data(), 0);
  EXPECT_EQ(none[0], 0xEE);
}

TEST_F(SmallPages, StreamsStartMidPageAndStopShortWithoutError) {
  PMemStream stream(7);
  stream.open();
  int written = 0;
  stream.write(bytes.data(), 160, &written);

  // Elements 5..9 from the stream's start: the rest of page 1, then page 2.
  stream.seek(0);
  int done = -1;
  EXPECT_EQ(buffer.readFromStream(&stream, 5, 5, &done), 0);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(std::memcmp(buffer.getElement(5), &bytes[0], 48), 0);
  EXPECT_EQ(std::memcmp(buffer.getElement(8), &bytes[48], 32), 0);

  // A stream that ends early: a short count, result 0.
  stream.seek(130);
  EXPECT_EQ(buffer.readFromStream(&stream, 0, 10, &done), 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(buffer.readFromStream(&stream, 0, 0, &done), 0);
  EXPECT_EQ(done, 0);

  // Writing mirrors reading, element for element.
  buffer.copyFrom(bytes.data(), 10);
  PMemStream out(5);
  out.open();
  EXPECT_EQ(buffer.writeToStream(&out, 3, 7, &done), 0);
  EXPECT_EQ(done, 7);
  std::vector<unsigned char> back(112);
  int got = 0;
  out.seek(0);
  out.read(back.data(), 112, &got);
  ASSERT_EQ(got, 112);
  EXPECT_EQ(std::memcmp(back.data(), &bytes[48], 112), 0);
}

} // namespace
