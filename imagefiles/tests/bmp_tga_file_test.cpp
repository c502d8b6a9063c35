// BMP and TGA codecs: the writers' exact bytes, the pixel-buffer writers
// read back, and the BMP array loader's capacity.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imagefiles/bitmap/bmp/bmp_file.h"
#include "imagefiles/bitmap/tga/tga_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "imagefiles/writer/image_writer_settings.h"

namespace {

using bitmap_test::Rgba;
using bitmap_test::TempDir;
using bitmap_test::TestImage;
using bitmap_test::TestPixelBuffer;

// A file that cannot be opened gives an empty vector, which the callers notice through their
// checks on size or content.
std::vector<uint8_t> readAll(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  // An int, because EOF must stay distinct from the data byte 0xFF.
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
  std::fclose(f);
  return bytes;
}

// Sends one row of one-byte pixels through WriteTGARLERow and returns the packets it wrote. The
// file is closed before it is read back, so that buffered bytes have reached it.
std::vector<uint8_t> rleRow(const std::vector<uint8_t> &pixels) {
  TempDir dir;
  const std::string path = dir / "row";
  FILE *f = std::fopen(path.c_str(), "wb");
  EXPECT_FALSE(WriteTGARLERow(f, pixels.data(), 1, int(pixels.size())).isError());
  std::fclose(f);
  return readAll(path);
}

TEST(TgaWriter, RunLengthPackets) {
  std::vector<uint8_t> equal(130, 7);
  // In a packet's first byte the high bit marks a run and the low seven bits hold the count less
  // one. 130 equal pixels exceed the limit of 128, giving 0xFF for a run of 128; the two left over
  // go out as a raw packet, 0x01.
  EXPECT_EQ(rleRow(equal), (std::vector<uint8_t>{0xFF, 7, 0x01, 7, 7}));
  EXPECT_EQ(rleRow({'A', 'A', 'B', 'B', 'B'}), (std::vector<uint8_t>{0x01, 'A', 'A', 0x82, 'B'}));
  std::vector<uint8_t> distinct(129);
  for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = uint8_t(i);
  const std::vector<uint8_t> out = rleRow(distinct);
  // 129 different pixels split into a raw packet of 128 (first byte 127) and one of a single pixel
  // (first byte 0 at index 129), 131 bytes in all.
  ASSERT_EQ(out.size(), 1 + 128 + 1 + 1u);
  EXPECT_EQ(out[0], 127);
  EXPECT_EQ(out[129], 0);
}

TEST(TgaWriter, PixelBufferPlainAndRunLengthReadBack) {
  TempDir dir;
  TestPixelBuffer pb(19, 5);
  // Red changes every third column, so rows hold short runs for the run-length writer, and alpha
  // drops from 1 to 0 at column 10.
  pb.paint([](int x, int y) { return Rgba{(x / 3) / 8.0f, y / 4.0f, 0.5f, x < 10 ? 1.0f : 0.0f}; });
  // The settings are shared by the whole process, so the old type is kept here and put back at the
  // end.
  const int saved = KUtils::imageWriterSettings().tgaImageType;
  for (int type : {2, 10}) {
    // -1 asks for no alpha and must give 24 bits; 1 is the index of the alpha channel in
    // TestPixelBuffer and must give 32.
    for (int alpha : {-1, 1}) {
      KUtils::imageWriterSettings().tgaImageType = type;
      const std::string path = dir / ("pb" + std::to_string(type) + std::to_string(alpha) + ".tga");
      ASSERT_FALSE(SaveTGAFile_pb(path.c_str(), &pb, 0, alpha, 0).isError());
      const std::vector<uint8_t> bytes = readAll(path);
      ASSERT_GE(bytes.size(), 18u);
      EXPECT_EQ(bytes[2], type);
      EXPECT_EQ(bytes[16], alpha < 0 ? 24 : 32);
      TestImage image;
      IMGINFO info;
      ASSERT_FALSE(LoadTGAFile(path.c_str(), &image, &info).isError()) << path;
      EXPECT_EQ(info.bitsPerPixel, alpha < 0 ? 24 : 32);
      // Column 12 lies in the part painted with alpha 0. A 24-bit file stores no alpha, and the
      // loader then reports 255.
      const uint32_t a = image.argbAt(12, 3) >> 24;
      EXPECT_EQ(a, alpha < 0 ? 255u : 0u);
      EXPECT_EQ((image.argbAt(12, 3) >> 8) & 255, 191u); // y 3 of 4
    }
  }
  // With type 7 the writer still succeeds but leaves only the 18-byte header.
  KUtils::imageWriterSettings().tgaImageType = 7;
  ASSERT_FALSE(SaveTGAFile_pb((dir / "only.tga").c_str(), &pb, 0, -1, 0).isError());
  EXPECT_EQ(readAll(dir / "only.tga").size(), 18u);
  KUtils::imageWriterSettings().tgaImageType = saved;
}

TEST(BmpWriter, PixelBufferReadBackAndArrayCapacity) {
  TempDir dir;
  TestPixelBuffer pb(33, 3);
  pb.paint([](int x, int y) { return Rgba{x / 32.0f, y / 2.0f, 1.0f, 1.0f}; });
  const std::string path = dir / "pb.bmp";
  ASSERT_FALSE(SaveBMPFile_pb(path.c_str(), &pb, 0, -1, 0).isError());
  // A row of 33 pixels takes 99 bytes and is padded to 100, a multiple of four.
  EXPECT_EQ(readAll(path).size(), 54u + 100u * 3u);
  TestImage image;
  ASSERT_FALSE(LoadBMPFile(path.c_str(), &image, nullptr).isError());
  EXPECT_EQ(image.argbAt(32, 2), 0xFFFFFFFFu);
  EXPECT_EQ(image.argbAt(0, 0), 0xFF0000FFu);

  std::vector<uint32_t> pixels(33 * 3);
  IMGINFO info;
  // The capacity counts pixels, not bytes: 98 is one short of 33 x 3 and gives code 4, while
  // exactly 99 loads.
  EXPECT_EQ(LoadBMPFile(path.c_str(), pixels.data(), int64_t(pixels.size()) - 1, &info).getCode(0), 4);
  ASSERT_FALSE(LoadBMPFile(path.c_str(), pixels.data(), int64_t(pixels.size()), &info).isError());
  EXPECT_EQ(info.width, 33);
  EXPECT_EQ(pixels[2 * 33 + 32], 0xFFFFFFFFu);
  EXPECT_EQ(pixels[0], 0xFF0000FFu);

  EXPECT_EQ(LoadBMPArray(nullptr, 0, &image, nullptr).getCode(0), 4);
  const std::vector<uint8_t> bytes = readAll(path);
  TestImage fromMemory;
  ASSERT_FALSE(LoadBMPArray(bytes.data(), int(bytes.size()), &fromMemory, nullptr).isError());
  EXPECT_EQ(fromMemory.argbAt(32, 2), 0xFFFFFFFFu);
  // The last byte of the file is only row padding, yet a file without it still counts as too
  // short.
  EXPECT_EQ(LoadBMPArray(bytes.data(), int(bytes.size()) - 1, &fromMemory, nullptr).getCode(0), 2);
}

// A plain 32-bit file of 3 x 2 pixels whose fourth bytes are `fourth`, one per stored pixel.
std::vector<uint8_t> bmp32(const uint8_t fourth[6]) {
  std::vector<uint8_t> b(54, 0);
  // These 29 bytes run up to the bit count at offset 28; the rest of the 54-byte header stays
  // zero, including the compression field.
  const uint8_t head[] = {'B', 'M', 54 + 24, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40,
                          0,   0,   0,       3, 0, 0, 0, 2, 0, 0, 0,  1, 0, 32};
  std::copy(head, head + sizeof head, b.begin());
  // Bytes are stored as blue, green, red, fourth. Pixel i = 4 has blue 40, green 24 and red 200,
  // which is the 0xC81828 expected below. Rows of 12 bytes need no padding.
  for (int i = 0; i < 6; ++i) b.insert(b.end(), {uint8_t(10 * i), uint8_t(20 + i), 200, fourth[i]});
  return b;
}

TEST(BmpReader, ThirtyTwoBitFourthBytesAreAlphaUnlessAllZero) {
  // The memory loader reads as the file loader does (which is compared with ImageMagick).
  const uint8_t zero[6] = {0, 0, 0, 0, 0, 0}, one[6] = {0, 0, 0, 0, 7, 0};
  for (const uint8_t *fourth : {zero, one}) {
    const std::vector<uint8_t> bytes = bmp32(fourth);
    TestImage image;
    IMGINFO info;
    ASSERT_FALSE(LoadBMPArray(bytes.data(), int(bytes.size()), &image, &info).isError());
    EXPECT_EQ(info.channels, fourth == zero ? 3 : 4);
    // stored bottom-up: the fifth stored pixel is the second of the top row
    EXPECT_EQ(image.argbAt(1, 0), (fourth == zero ? 0xFF000000u : 0x07000000u) | 0xC81828u);
    // This is the first stored pixel, whose own fourth byte is zero in both files. One nonzero
    // byte elsewhere is enough to make that zero count as alpha.
    EXPECT_EQ(image.argbAt(0, 1) >> 24, fourth == zero ? 255u : 0u);
  }
}

TEST(BmpReader, HeadersThatReachIntoThePixelsAreFormatErrors) {
  // A 3 x 2 32-bit file with its info header size, bit fields and pixel offset set per case:
  // the header (or the masks after a 40-byte one) standing in the pixels was read from them.
  struct Case {
    const char *what;
    // The info header starts at offset 14, so its end is 14 + infoSize: 122 for V4 against an
    // offset of 66, and 26 for the core header against 20. With 4294967295 the sum would wrap to
    // 13 in 32 bits and seem to fit.
    uint32_t infoSize, compression, dataOffset;
    int code; // 0: loads
  };
  const Case cases[] = {
      {"plain", 40, 0, 54, 0},
      {"bit fields after the header", 40, 3, 66, 0},
      {"header size of 4294967295", 0xFFFFFFFFu, 3, 66, 3},
      {"header size of 2147483647", 0x7FFFFFFFu, 0, 54, 3},
      {"V4 header past the offset", 108, 3, 66, 3},
      {"bit fields in the pixels", 40, 3, 54, 3},
      {"core header past the offset", 12, 0, 20, 3},
  };
  for (const Case &c : cases) {
    const uint8_t opaque[6] = {0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> b = bmp32(opaque);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    if (c.compression == 3) {
      const uint8_t masks[12] = {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0};
      // The three masks go in at offset 54 and push the pixels to 66. The case that keeps an
      // offset of 54 thus has its masks where the pixels are said to begin.
      b.insert(b.begin() + 54, masks, masks + 12);
    }
    put32(10, c.dataOffset);
    put32(14, c.infoSize);
    put32(30, c.compression);
    TestImage image;
    const KUtils::ErrorChain result = LoadBMPArray(b.data(), int(b.size()), &image, nullptr);
    EXPECT_EQ(result.isError() ? result.getCode(0) : 0, c.code) << c.what;
  }
}

TEST(BmpReader, SixteenBitMasksWiderThanThePixelAreFormatErrors) {
  // A 2 x 1 16-bit bit-field file: masks within the pixel's 16 bits read, one that names bits
  // above them (which no 16-bit pixel has) is refused rather than scaled into near black.
  struct Case {
    const char *what;
    uint32_t masks[3];
    int code; // 0: loads
  };
  const Case cases[] = {
      {"5-6-5", {0xF800, 0x07E0, 0x001F}, 0},
      {"every mask all ones", {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, 3},
      {"red one bit past the pixel", {0x1F800, 0x07E0, 0x001F}, 3},
      {"blue in the upper half of a word", {0xF800, 0x07E0, 0x001F0000}, 3},
  };
  for (const Case &c : cases) {
    // 54 header bytes, 12 bytes of masks and one row of two 16-bit pixels, which is already a
    // multiple of four.
    std::vector<uint8_t> b(66 + 4, 0);
    auto put32 = [&](size_t at, uint32_t v) {
      for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(10, 66);
    put32(14, 40);
    put32(18, 2);
    put32(22, 1);
    b[26] = 1;
    b[28] = 16;
    put32(30, 3);
    for (int k = 0; k < 3; ++k) put32(54 + 4 * size_t(k), c.masks[k]);
    // The low byte comes first, so the pixel is 0x001F: all five blue bits set, which must scale
    // to a full 255.
    b[66] = 0x1F; // the first pixel pure blue in 5-6-5
    TestImage image;
    const KUtils::ErrorChain result = LoadBMPArray(b.data(), int(b.size()), &image, nullptr);
    EXPECT_EQ(result.isError() ? result.getCode(0) : 0, c.code) << c.what;
    // Only a file that loads has a pixel to look at; TestImage fails the test if it is asked to
    // set one before allocation.
    if (c.code == 0) {
      EXPECT_EQ(image.argbAt(0, 0), 0xFF0000FFu) << c.what;
    }
  }
}

} // namespace
