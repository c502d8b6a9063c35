// DDS entry points on layouts the reader does not decode: the header is
// still reported, the load answers "format is not supported".

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "imagefiles/bitmap/dds/dds_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/tests/files_test_support.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

// Builds small DDS files in memory, a 128-byte header followed by raw pixel bytes, writes them to
// a temporary directory and passes them to LoadDDSHeader and LoadDDSFile. The tests compare the
// returned error code, the reported image properties and the decoded floats with values computed
// from the same formulas that filled the file.
std::string header(uint32_t width, uint32_t height, uint32_t flags, const char *fourCC, uint32_t bits) {
  std::string h(128, '\0');
  // Copies in the host's byte order, and DDS fields are little-endian, so the fixtures assume a
  // little-endian machine.
  auto put = [&h](size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
  std::memcpy(&h[0], "DDS ", 4);
  // The 4 bytes of magic and the 124 stored here add up to the 128 bytes of h.
  put(4, 124);
  put(12, height);
  put(16, width);
  put(76, 32);
  put(80, flags);
  if (fourCC) std::memcpy(&h[84], fourCC, 4);
  put(88, bits);
  return h;
}

TEST(DdsReader, UnsupportedLayoutsKeepTheHeader) {
  TempDir dir;
  const std::string dx10 = dir / "dx10.dds";
  files_test::writeFile(dx10, header(8, 4, 0x4, "DX10", 0) + std::string(20 + 64, '\0'));
  IMGINFO info;
  ASSERT_FALSE(LoadDDSHeader(dx10.c_str(), &info).isError());
  EXPECT_EQ(info.width, 8);
  TestImage image;
  IMGINFO loaded;
  EXPECT_EQ(LoadDDSFile(dx10.c_str(), &image, &loaded).getCode(0), 5);
  EXPECT_EQ(loaded.width, 8);
  EXPECT_EQ(loaded.height, 4);

  const std::string b12 = dir / "b12.dds";
  // 2 x 2 pixels of 12 bits are 48 bits, or 6 bytes, so the file is complete and only its layout
  // can cause the refusal.
  files_test::writeFile(b12, header(2, 2, 0x40, nullptr, 12) + std::string(6, '\0'));
  EXPECT_EQ(LoadDDSFile(b12.c_str(), &image, &loaded).getCode(0), 5);
  EXPECT_EQ(loaded.bitsPerPixel, 12);
  EXPECT_EQ(loaded.channels, 3);
  EXPECT_EQ(loaded.bytesPerPixel, 4);
  EXPECT_EQ(LoadDDSFile((dir / "none.dds").c_str(), &image, nullptr).getCode(0), 1);
}

// Rows longer than the reader's 64 KiB buffer: 8192 float pixels are 128 KiB
// a row, 2048 half pixels 16 KiB (several rows to a refill).
TEST(DdsReader, RowsWiderThanTheReadBuffer) {
  TempDir dir;
  struct Case {
    // 12289 pixels of 16 bytes end one pixel past three 64 KiB buffers, while 8192 pixels of 8
    // bytes fill one exactly.
    uint32_t width, height, fourCC, pixelBytes;
  } cases[] = {{8192, 2, 116, 16}, {12289, 1, 116, 16}, {8192, 3, 36, 8}, {2048, 5, 36, 8}};
  for (const Case &c : cases) {
    std::string data;
    for (uint32_t i = 0; i < c.width * c.height * 4; ++i) {
      if (c.pixelBytes == 16) {
        const float f = float(i % 1000) / 1000.0f;
        data.append(reinterpret_cast<const char *>(&f), 4);
      } else {
        // Wraps at 65536: i = 9363 gives 65541, stored as 5.
        const uint16_t v = uint16_t(i * 7);
        data.append(reinterpret_cast<const char *>(&v), 2);
      }
    }
    std::string h = header(c.width, c.height, 0x4, nullptr, 0);
    std::memcpy(&h[84], &c.fourCC, 4);
    const std::string name = dir / "wide.dds";
    files_test::writeFile(name, h + data);
    TestImage image;
    ASSERT_FALSE(LoadDDSFile(name.c_str(), &image, nullptr).isError()) << c.width;
    // The step leaves remainder 3 when divided by 4, so the samples rotate through all four
    // channels.
    for (uint32_t i = 0; i < c.width * c.height * 4; i += 4099) {
      const float expected =
          c.pixelBytes == 16 ? float(i % 1000) / 1000.0f : float(uint16_t(i * 7)) * (1.0f / 65535.0f);
      ASSERT_EQ(image.rgba[i], expected) << c.width << " value " << i;
    }
    // The stride can miss the last value, so it is checked separately.
    ASSERT_EQ(image.rgba.back(), c.pixelBytes == 16 ? float((c.width * c.height * 4 - 1) % 1000) / 1000.0f
                                                    : float(uint16_t((c.width * c.height * 4 - 1) * 7)) / 65535.0f);
    // One byte short is a damaged file, not a partial picture reported as loaded.
    files_test::writeFile(name, h + data.substr(0, data.size() - 1));
    EXPECT_EQ(LoadDDSFile(name.c_str(), &image, nullptr).getCode(0), 3) << c.width;
  }
}

} // namespace
