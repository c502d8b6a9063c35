// SGI, Softimage PIC and Radiance HDR codecs: the writers' exact bytes, the
// RGBE conversion and run-length round trip, and the pixel-buffer writers
// read back.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "imagefiles/bitmap/hdr/hdr_file.h"
#include "imagefiles/bitmap/hdr/rgbe_codec.h"
#include "imagefiles/bitmap/pic/pic_file.h"
#include "imagefiles/bitmap/sgi/sgi_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/tests/files_test_support.h"

namespace {

using bitmap_test::Rgba;
using bitmap_test::TempDir;
using bitmap_test::TestImage;
using bitmap_test::TestPixelBuffer;

// Takes ints so that values above 127 can be listed without casts; each is narrowed to one char.
// The string keeps zero bytes, which a plain literal turned into a std::string would cut at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int v : list) s += char(v);
  return s;
}

// The scanline data after the PIC header (104 bytes) and its two packets.
std::string picRows(const std::vector<uint32_t> &argb, int width, int height) {
  TempDir dir;
  const std::string path = dir / "t.pic";
  IMGINFO info = bitmap_test::sizedInfo(width, height);
  // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
  // The offset 112 below is the 104-byte header plus two packets of 4 bytes, and substr throws if
  // the file is shorter than that.
  EXPECT_FALSE(SavePICFile(path.c_str(), &info, argb.data()).isError());
  return files_test::readFile(path).substr(112);
}

TEST(PicWriter, HeaderAndRunLengthExamples) {
  TempDir dir;
  const std::string path = dir / "h.pic";
  IMGINFO info = bitmap_test::sizedInfo(1, 1);
  const uint32_t one = 0x80102030;
  ASSERT_FALSE(SavePICFile(path.c_str(), &info, &one).isError());
  const std::string file = files_test::readFile(path);
  // After the 112 bytes come 4 for colour (a count byte and three components) and 2 for alpha (a
  // count byte and one component).
  ASSERT_EQ(file.size(), 112u + 4u + 2u);
  EXPECT_EQ(file.substr(0, 8), bytes({0x53, 0x80, 0xF6, 0x34, 0, 0, 0, 0}));
  EXPECT_EQ(file.substr(8, 80), std::string("File written by bitmore/Kelo 1.5") + std::string(48, '\0'));
  // Numbers are big-endian: width 1 and height 1 in two bytes each, then 0x3F800000, which is the
  // float 1.0. The last 8 bytes are the two packets, colour (0xE0) before alpha (0x10); the
  // leading 1 of the first says that another packet follows.
  EXPECT_EQ(file.substr(88, 24),
            std::string("PICT") + bytes({0, 1, 0, 1, 0x3F, 0x80, 0, 0, 0, 3, 0, 0, 1, 8, 2, 0xE0, 0, 8, 2, 0x10}));
  // one raw pixel of colour (byte 0, red green blue), then one of alpha
  EXPECT_EQ(file.substr(112), bytes({0, 0x10, 0x20, 0x30, 0, 0x80}));

  // 300 equal pixels: 128, 16-bit count, one pixel (colour, then alpha)
  EXPECT_EQ(picRows(std::vector<uint32_t>(300, 0xFF010203), 300, 1),
            bytes({128, 0x01, 0x2C, 1, 2, 3, 128, 0x01, 0x2C, 0xFF}));
  // 129 distinct: raw pieces of 128 (127) and 1 (0)
  std::vector<uint32_t> distinct(129);
  // Only blue changes, from 0 to 128, so no two neighbours are equal and colour cannot form a run.
  // Alpha stays 0xFF and becomes a single run.
  for (int i = 0; i < 129; ++i) distinct[size_t(i)] = 0xFF000000u | uint32_t(i);
  const std::string rows = picRows(distinct, 129, 1);
  // Colour takes 1 + 384 bytes for the first piece and 1 + 3 for the second; alpha takes 4, which
  // makes 393 in all.
  ASSERT_EQ(rows.size(), 1 + 128 * 3 + 1 + 3 + 4u);
  EXPECT_EQ(uint8_t(rows[0]), 127);
  EXPECT_EQ(uint8_t(rows[1 + 128 * 3]), 0);
  EXPECT_EQ(rows.substr(rows.size() - 4), bytes({128, 0, 129, 0xFF})); // alpha: one run of 129
  // A A B B B
  const uint32_t a = 0x00AAAAAA;
  const uint32_t b = 0x00BBBBBB;
  // A raw piece stores its count minus 1, a short run its count plus 127. The two A pixels stay
  // raw (1), the three B pixels are a run (130), and the five equal alpha values are a run (132).
  // A one-byte run count ends at 128 pixels (255), which is why the 129 alpha values above need
  // the 16-bit form.
  EXPECT_EQ(picRows({a, a, b, b, b}, 5, 1),
            bytes({1, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 130, 0xBB, 0xBB, 0xBB, 132, 0}));
}

TEST(PicWriter, PixelBufferReadBack) {
  TempDir dir;
  TestPixelBuffer pb(140, 3);
  // Red is constant for 70 columns and then repeats every 7, while alpha drops at column 135.
  // Colour and alpha runs therefore end at different columns, and a decoder that mixed up the two
  // packets would show it.
  pb.paint([](int x, int y) { return Rgba{x < 70 ? 1.0f : (x % 7) / 6.0f, y / 2.0f, 0.0f, x < 135 ? 1.0f : 0.0f}; });
  const std::string path = dir / "pb.pic";
  ASSERT_FALSE(SavePICFile_pb(path.c_str(), &pb, 0, 1, 0).isError());
  TestImage image;
  IMGINFO info;
  ASSERT_FALSE(LoadPICFile(path.c_str(), &image, &info).isError());
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.bitsPerPixel, 32);
  EXPECT_EQ(image.argbAt(0, 0), 0xFFFF0000u);
  // 139 % 7 is 6, so red is 6 * 255 / 6 = 255; green is 2 / 2.0 = 1.0. The expected value is
  // 0x00FFFF00: colour must survive where alpha is 0.
  EXPECT_EQ(image.argbAt(139, 2), 0x00000000u | uint32_t((139 % 7) * 255 / 6) << 16 | 0xFF00u);
  EXPECT_EQ(image.argbAt(134, 1) >> 24, 255u);
  EXPECT_EQ(image.argbAt(135, 1) >> 24, 0u);
}

TEST(SgiWriter, RawAndPixelBufferFiles) {
  TempDir dir;
  const std::string path = dir / "raw.sgi";
  IMGINFO info = bitmap_test::sizedInfo(3, 2);
  // Every byte differs, so a swapped channel, row or column changes the result.
  const uint32_t pixels[6] = {0x01020304, 0x05060708, 0x090A0B0C, 0x11121314, 0x15161718, 0x191A1B1C};
  ASSERT_FALSE(SaveSGIFile(path.c_str(), &info, pixels).isError());
  const std::string file = files_test::readFile(path);
  ASSERT_EQ(file.size(), 512u + 24u);
  // Big-endian header fields: the byte at offset 3 is the bytes per channel (1 here, 2 for the
  // 16-bit file below), and the last three pairs are width 3, height 2 and 4 channels.
  EXPECT_EQ(file.substr(0, 12), bytes({0x01, 0xDA, 0, 1, 0, 3, 0, 3, 0, 2, 0, 4}));
  EXPECT_EQ(file.substr(16, 4), bytes({0, 0, 0, 255}));
  // The name field at offset 24 holds the path as it was passed, directory included, so the
  // expected length depends on where the temporary directory lies.
  EXPECT_EQ(file.substr(24, path.size() < 79 ? path.size() : 79), path.substr(0, 79));
  // red plane, bottom row (the second) first
  EXPECT_EQ(file.substr(512, 6), bytes({0x12, 0x16, 0x1A, 0x02, 0x06, 0x0A}));
  // Channels are stored as whole planes of 3 * 2 = 6 bytes, so alpha, the fourth, starts 18 bytes
  // after the header.
  EXPECT_EQ(file.substr(512 + 18, 6), bytes({0x11, 0x15, 0x19, 0x01, 0x05, 0x09})); // alpha
  TestImage image;
  ASSERT_FALSE(LoadSGIFile(path.c_str(), &image, &info).isError());
  // The pixels were given top row first, so equality here means that the loader undoes the
  // bottom-up row order of the file.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(image.argbAt(i % 3, i / 3), pixels[i]);
  EXPECT_EQ(info.bitsPerPixel, 32);
  EXPECT_EQ(info.bytesPerPixel, 0);

  // A long name is cut to 79 characters.
  const std::string longName = dir / (std::string(120, 'n') + ".sgi");
  ASSERT_FALSE(SaveSGIFile(longName.c_str(), &info, pixels).isError());
  const std::string named = files_test::readFile(longName);
  // The 80 bytes compared are the 79 kept characters and the zero that ends them.
  EXPECT_EQ(named.substr(24, 80), longName.substr(0, 79) + '\0');

  TestPixelBuffer pb(5, 2);
  pb.paint([](int x, int y) { return Rgba{x / 4.0f, float(y), 1.0f, 0.5f}; });
  // The sample size is a setting that outlives this test, so its value is kept here and put back
  // after the loop.
  const int saved = KUtils::imageWriterSettings().sgiBitsPerChannel;
  for (int bits : {8, 16}) {
    KUtils::imageWriterSettings().sgiBitsPerChannel = bits;
    const std::string out = dir / ("pb" + std::to_string(bits) + ".sgi");
    ASSERT_FALSE(SaveSGIFile_pb(out.c_str(), &pb, 0, 1, 0).isError());
    const std::string data = files_test::readFile(out);
    const size_t bpc = bits / 8;
    // With 4 channels the data is 40 bytes at 8 bits and 80 at 16, after the same 512-byte header.
    ASSERT_EQ(data.size(), 512 + 5 * 2 * 4 * bpc);
    EXPECT_EQ(uint8_t(data[3]), bpc);
    EXPECT_EQ(data.substr(16, 4), bits == 16 ? bytes({0, 0, 0xFF, 0xFF}) : bytes({0, 0, 0, 0xFF}));
    if (bits == 16) {
      EXPECT_EQ(data.substr(512 + 8, 2), bytes({0xFF, 0xFF})); // red of x 4, big-endian
    }
    TestImage back;
    ASSERT_FALSE(LoadSGIFile(out.c_str(), &back, &info).isError());
    // Both depths must give the same 8-bit colour: alpha 0.5 is 127.5 of 255 and comes back as
    // 0x80.
    EXPECT_EQ(back.argbAt(4, 1), 0x80FFFFFFu);
    EXPECT_EQ(back.argbAt(0, 0), 0x800000FFu);
    // With -1 in place of 1 the alpha plane is left out, so three planes remain. The same path is
    // written again, so the smaller size also shows that the longer old file was replaced, not
    // overwritten in part.
    ASSERT_FALSE(SaveSGIFile_pb(out.c_str(), &pb, 0, -1, 0).isError());
    EXPECT_EQ(files_test::readFile(out).size(), 512 + 5 * 2 * 3 * bpc);
  }
  KUtils::imageWriterSettings().sgiBitsPerChannel = saved;
}

// The largest component sets a shared exponent: it is written as m * 2^e with m from 0.5 up to 1,
// the fourth byte is e + 128, and each component is scaled by 256 / 2^e and cut to a byte. For {3,
// 1, 0.1}, 3 is 0.75 * 2^2, so the scale is 64, the mantissas are 192, 64 and 6 (from 6.4), and
// the exponent byte is 130.
TEST(Rgbe, FloatConversionTable) {
  struct Case {
    float r, g, b;
    uint8_t expected[4];
  } cases[] = {
      {0, 0, 0, {0, 0, 0, 0}},
      {1e-33f, 0, 0, {0, 0, 0, 0}},
      {1, 1, 1, {128, 128, 128, 129}},
      {0.5f, 0.25f, 0, {128, 64, 0, 128}},
      {3, 1, 0.1f, {192, 64, 6, 130}},
      {1000, 0, 0, {250, 0, 0, 138}},
      {-1, 0.5f, -0.25f, {0, 128, 0, 128}}, // negatives have no mantissa
      {NAN, 0.5f, 0, {0, 128, 0, 128}},
  };
  for (const Case &c : cases) {
    uint8_t out[4];
    float2rgbe(out, c.r, c.g, c.b);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.expected, c.expected + 4)) << c.r;
    float r, g, b;
    rgbe2float(&r, &g, &b, out);
    // A zero exponent byte stands for black whatever the input was, so 1e-33 has to come back as
    // exactly 0, not as something near it.
    if (c.expected[3]) {
      // The comparison c.r > 0 is false for NaN as well as for negatives, so both count as 0 here
      // and in the expected red.
      const float largest = std::max(c.r > 0 ? c.r : 0.0f, std::max(c.g, c.b));
      // One mantissa step is 2^e / 256, and the largest component is at least 2^e / 2, so largest
      // / 128 is never less than one step. For 3 the step is 0.0156 and the tolerance 0.0234.
      EXPECT_NEAR(r, c.r > 0 ? c.r : 0, largest / 128);
      EXPECT_NEAR(g, c.g, largest / 128);
    } else {
      EXPECT_EQ(r, 0.0f);
    }
  }
}

TEST(Rgbe, RunLengthRoundTripAndFlatWidths) {
  TempDir dir;
  // Scanlines narrower than 8 pixels are stored flat, so 7 and 8 lie on either side of that limit;
  // 300 is wide enough for runs to pay off.
  for (int width : {7, 8, 300}) {
    const int height = 3;
    std::vector<float> rgb(size_t(width) * height * 3);
    // runs of 20 pixels, and a few single ones
    for (size_t i = 0; i < rgb.size(); ++i)
      rgb[i] = (i / 3 % 41 == 5) ? float(i % 7) : float(i / 60 % 3) * 0.5f + 0.25f * float(i % 3);
    const std::string path = dir / ("rle" + std::to_string(width));
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_EQ(RGBE_WriteHeader(f, width, height, nullptr), 0);
    ASSERT_EQ(RGBE_WritePixels_RLE(f, rgb.data(), width, height), 0);
    std::fclose(f);
    f = std::fopen(path.c_str(), "rb");
    int w = 0, h = 0;
    RGBEHeaderInfo info;
    ASSERT_EQ(RGBE_ReadHeader(f, &w, &h, &info), 0);
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_STREQ(info.programType, "RGBE");
    // Four floats a pixel, because the last argument of the reader asks for an alpha of 1.0 after
    // each colour.
    std::vector<float> back(size_t(width) * height * 4);
    ASSERT_EQ(RGBE_ReadPixels_RLE(f, back.data(), width, height, true), 0);
    std::fclose(f);
    for (size_t p = 0; p < size_t(width) * height; ++p) {
      uint8_t e[4];
      // RGBE loses precision, so the expected value is the source pixel sent through the same
      // conversion. The run-length step itself is lossless, which allows exact comparison.
      float2rgbe(e, rgb[3 * p], rgb[3 * p + 1], rgb[3 * p + 2]);
      float r, g, b;
      rgbe2float(&r, &g, &b, e);
      ASSERT_EQ(back[4 * p], r) << width << " " << p;
      ASSERT_EQ(back[4 * p + 2], b);
      ASSERT_EQ(back[4 * p + 3], 1.0f);
    }
    // Read before the rename below, after which nothing is left at this path.
    const size_t size = files_test::readFile(path).size();
    if (width == 300) {
      EXPECT_LT(size, 300u * 3 * 4 / 2); // runs were used
    }
    // An outside reader decodes the encoded file to exactly the pixels of the
    // same image written flat: the scanlines are valid, not just our own dialect.
    const std::string flatPath = path + "-flat.hdr";
    f = std::fopen(flatPath.c_str(), "wb");
    ASSERT_EQ(RGBE_WriteHeader(f, width, height, nullptr), 0);
    ASSERT_EQ(RGBE_WritePixels(f, rgb.data(), width * height), 0);
    std::fclose(f);
    const std::string encodedPath = path + ".hdr";
    // The .hdr suffix lets the outside tool recognise the format.
    ASSERT_EQ(std::rename(path.c_str(), encodedPath.c_str()), 0);
    const std::string diff =
        "oiiotool --fail 0 --warn 0 '" + encodedPath + "' '" + flatPath + "' --diff >/dev/null 2>&1";
    // Both thresholds are 0, so any difference gives a nonzero exit status. The check also fails
    // when oiiotool is not installed, and since its output is discarded, the width is the only
    // hint in the log.
    EXPECT_EQ(std::system(diff.c_str()), 0) << width;
    if (width == 7) {
      // The header is 7 + 23 + 1 + 10 = 41 bytes: the #?RGBE line, the FORMAT line, the empty line
      // and "-Y 3 +X 7", each with its newline.
      EXPECT_EQ(size, 41u + 7 * 3 * 4); // flat
    }
  }
  // A scanline of one colour is longer than a run packet holds: it takes several runs.
  const int width = 300;
  // 0.75 has the mantissa 192 and the exponent byte 128 exactly, so it returns without loss. A run
  // packet holds at most 127 values, so 300 need at least three of them. No header is written, so
  // reading starts with the scanline itself.
  const std::vector<float> flat(size_t(width) * 3, 0.75f);
  const std::string path = dir / "flat";
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_EQ(RGBE_WritePixels_RLE(f, flat.data(), width, 1), 0);
  std::fclose(f);
  f = std::fopen(path.c_str(), "rb");
  std::vector<float> back(size_t(width) * 4);
  ASSERT_EQ(RGBE_ReadPixels_RLE(f, back.data(), width, 1, true), 0);
  std::fclose(f);
  for (int x = 0; x < width; ++x) ASSERT_EQ(back[size_t(4 * x)], 0.75f) << x;
}

TEST(Rgbe, RawReadersKeepStoredBytes) {
  TempDir dir;
  const std::string path = dir / "raw.hdr";
  // Two pixels are too narrow for scanline encoding, so the run-length reader must take these
  // eight bytes as they stand.
  files_test::writeFile(path, std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 2\n") +
                                  bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  FILE *f = std::fopen(path.c_str(), "rb");
  int w = 0, h = 0;
  ASSERT_EQ(RGBE_ReadHeader(f, &w, &h, nullptr), 0);
  uint32_t words[2] = {0, 0};
  ASSERT_EQ(RGBE_ReadPixelsRaw_RLE(f, words, w, h), 0);
  // The four file bytes are kept in memory order; read as a little-endian word, red is the lowest
  // byte and the exponent the highest.
  EXPECT_EQ(words[0], 0x04030201u);
  EXPECT_EQ(words[1], 0x08070605u);
  std::fclose(f);
}

// The flat readers take count pixels as stored, with no scanline encoding: the raw one the
// four bytes, the float one the colour of each (alpha 1.0 when asked), and a short file is
// a read error.
TEST(Rgbe, FlatReadersTakeCountPixels) {
  TempDir dir;
  const std::string path = dir / "flat.hdr";
  const std::vector<uint8_t> stored = {128, 64, 32, 129, 0, 0, 0, 0, 255, 1, 2, 136};
  files_test::writeFile(path, std::string("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 3\n") +
                                  std::string(stored.begin(), stored.end()));
  // Returns the file positioned at the first pixel byte, past the header; the caller closes it.
  // Each read below needs a fresh one, since reading moves the position.
  auto openPixels = [&]() {
    FILE *f = std::fopen(path.c_str(), "rb");
    int w = 0, h = 0;
    EXPECT_EQ(RGBE_ReadHeader(f, &w, &h, nullptr), 0);
    return f;
  };

  FILE *f = openPixels();
  uint32_t words[3] = {};
  ASSERT_EQ(RGBE_ReadPixelsRaw(f, words, 3), 0);
  std::fclose(f);
  EXPECT_EQ(words[0], 0x81204080u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0x880201FFu);

  for (bool alpha : {false, true}) {
    SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
    const size_t step = alpha ? 4 : 3;
    // Filled with -1 so that a float the reader leaves untouched cannot pass for the black of the
    // second pixel.
    std::vector<float> out(3 * step, -1.0f);
    f = openPixels();
    ASSERT_EQ(RGBE_ReadPixels(f, out.data(), 3, alpha), 0);
    std::fclose(f);
    // Exponent byte e scales each mantissa by 2^(e - 136); 0 is black.
    const float expected[3][3] = {{1.0f, 0.5f, 0.25f}, {0, 0, 0}, {255.0f, 1.0f, 2.0f}};
    for (size_t p = 0; p < 3; ++p) {
      for (size_t c = 0; c < 3; ++c) EXPECT_EQ(out[p * step + c], expected[p][c]) << p << " " << c;
      if (alpha) EXPECT_EQ(out[p * step + 3], 1.0f);
    }
  }

  // One pixel more than the file holds.
  f = openPixels();
  // The buffers have room for all four pixels, so it is the end of the file that makes the read
  // fail.
  uint32_t more[4] = {};
  EXPECT_EQ(RGBE_ReadPixelsRaw(f, more, 4), -1);
  std::fclose(f);
  f = openPixels();
  float moreFloats[12] = {};
  EXPECT_EQ(RGBE_ReadPixels(f, moreFloats, 4, false), -1);
  std::fclose(f);
}

TEST(HdrWriter, HeaderLinesPixelBufferAndFullDisk) {
  TempDir dir;
  TestPixelBuffer pb(3, 2);
  pb.paint([](int x, int y) { return Rgba{4.0f * float(x), 0.5f, float(y), 0.0f}; });
  const std::string path = dir / "pb.hdr";
  ASSERT_FALSE(SaveHDRFile_pb(path.c_str(), &pb, 0, 1, 0x200).isError());
  const std::string file = files_test::readFile(path);
  const std::string header = "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n";
  ASSERT_EQ(file.substr(0, header.size()), header);
  // 3 * 2 pixels of 4 bytes: a width of 3 is stored flat.
  EXPECT_EQ(file.size(), header.size() + 24);
  TestImage image;
  IMGINFO info;
  ASSERT_FALSE(LoadHDRFile(path.c_str(), &image, &info).isError());
  EXPECT_EQ(info.bytesPerPixel, 16);
  EXPECT_EQ(image.at(2, 1)[0], 8.0f);
  EXPECT_EQ(image.at(2, 1)[2], 1.0f);
  // The buffer was painted with alpha 0, but RGBE has no place for alpha, so the loader supplies
  // 1.0.
  EXPECT_EQ(image.at(2, 1)[3], 1.0f);
  // A full disk (a file-size limit in a child process): the message names the file and
  // the system's reason.
  auto full = [&](const char *name, const std::function<KUtils::ErrorChain(const char *)> &save) {
    const std::string out = dir / name;
    return files_test::runWithFileSizeLimit(8, [&] {
      const KUtils::ErrorChain r = save(out.c_str());
      const std::string text = r.getText().ptr();
      // The error code is passed on only if the message is right; otherwise the result is 1. One
      // comparison with 7 thus checks both the text and the code.
      return text.find("Cannot write \"" + out + "\": File too large") != std::string::npos ? r.getCode(0) : 1;
    });
  };
  EXPECT_EQ(full("full.hdr", [&](const char *out) { return SaveHDRFile_pb(out, &pb, 0, -1, 0); }), 7);
  // The direct savers take their size from info, which must match the arrays: 18 floats are 3 * 2
  // pixels of three components, and 6 words are one for each pixel.
  info.width = 3;
  info.height = 2;
  std::vector<float> rgb(18, 0.5f);
  const std::vector<uint32_t> argb(6);
  EXPECT_EQ(full("full.hdr", [&](const char *out) { return SaveHDRFile(out, &info, rgb.data()); }), 7);
  EXPECT_EQ(full("full.sgi", [&](const char *out) { return SaveSGIFile(out, &info, argb.data()); }), 7);
  EXPECT_EQ(full("full.pic", [&](const char *out) { return SavePICFile(out, &info, argb.data()); }), 7);
}

} // namespace
