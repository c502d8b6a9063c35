// TIFF codec: the bit reader, hand-made files for the sample rules and the
// tags that are refused, and the raw writer read back.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <tiffio.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/tiff/tiff_decode.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "imagefiles/bitmap/tiff/tiff_tile_loader.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/tests/files_test_support.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

// A one-strip file of the given tags and strip bytes, written by libtiff.
std::string writeTiff(const std::string &path, int width, int height, int bits, int samples, int photometric,
                      const std::vector<uint8_t> &strip, const std::function<void(TIFF *)> &more = nullptr) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  if (more) more(t);
  TIFFWriteRawStrip(t, 0, const_cast<uint8_t *>(strip.data()), tmsize_t(strip.size()));
  TIFFClose(t);
  return path;
}

int loadCode(const std::string &path, TestImage &image) {
  return LoadTIFFile(path.c_str(), &image, nullptr).getCode(0);
}

TEST(TiffBitReader, BytesLittleEndianBitsMostSignificantFirst) {
  const uint8_t data[] = {0xA5, 0x3C, 0x01};
  TiffBitReader r;
  r.start(data, 3);
  EXPECT_EQ(r.read(16), 0x3CA5u);
  EXPECT_EQ(r.read(8), 0x01u);
  EXPECT_EQ(r.read(8), 0x01u); // past the end: the last byte again
  r.start(data, 3);
  EXPECT_EQ(r.read(4), 0xAu);
  EXPECT_EQ(r.read(3), 0x2u);
  EXPECT_EQ(r.read(3), 0x4u); // the last bit of 0xA5, then two of 0x3C
  r.alignToByte();
  EXPECT_EQ(r.read(2), 0x0u); // 0x01 from its top
  r.start(data, 3);
  EXPECT_EQ(r.read(1), 1u);
  r.alignToByte();
  EXPECT_EQ(r.read(12), 0x3C0u);
}

TEST(TiffReader, SampleRulesOnHandMadeFiles) {
  TempDir dir;
  TestImage image;
  // 1-bit MinIsWhite: a 0 bit is white
  ASSERT_EQ(loadCode(writeTiff(dir / "w.tif", 9, 1, 1, 1, PHOTOMETRIC_MINISWHITE, {0x0F, 0x80}), image), 0);
  EXPECT_EQ(image.at(0, 0)[0], 1.0f);
  EXPECT_EQ(image.at(4, 0)[0], 0.0f);
  EXPECT_EQ(image.at(8, 0)[0], 0.0f);
  // signed 16-bit grey: -32768 and -32767 give -1, 32767 gives 1
  auto signedFormat = [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_INT); };
  ASSERT_EQ(loadCode(writeTiff(dir / "s.tif", 4, 1, 16, 1, PHOTOMETRIC_MINISBLACK,
                               {0x00, 0x80, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00}, signedFormat),
                     image),
            0);
  EXPECT_EQ(image.at(0, 0)[0], -1.0f);
  EXPECT_EQ(image.at(1, 0)[0], -1.0f);
  EXPECT_EQ(image.at(2, 0)[0], 1.0f);
  EXPECT_EQ(image.at(3, 0)[0], 0.0f);
  // a 4-bit palette
  auto palette = [](TIFF *t) {
    std::vector<uint16_t> r(16, 0), g(16, 0), b(16, 0);
    r[3] = 65535;
    b[15] = 65535;
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  };
  ASSERT_EQ(loadCode(writeTiff(dir / "p.tif", 2, 1, 4, 1, PHOTOMETRIC_PALETTE, {0x3F}, palette), image), 0);
  EXPECT_EQ(image.at(0, 0)[0], 1.0f);
  EXPECT_EQ(image.at(1, 0)[2], 1.0f);
  // 24-bit floats are neither decoded here nor by libtiff's RGBA reader
  auto floats = [](TIFF *t) { TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP); };
  EXPECT_EQ(loadCode(writeTiff(dir / "f24.tif", 1, 1, 24, 1, PHOTOMETRIC_MINISBLACK, {0, 0, 0}, floats), image), 5);
  // grey + alpha goes through libtiff's RGBA reader
  ASSERT_EQ(loadCode(writeTiff(dir / "ga.tif", 1, 1, 8, 2, PHOTOMETRIC_MINISBLACK, {200, 100},
                               [](TIFF *t) {
                                 const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
                                 TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
                               }),
                     image),
            0);
  EXPECT_NEAR(image.at(0, 0)[0], 200 / 255.0f, 1e-6);
}

// Sets the value of a tag in the first directory of a little-endian file
// (tags libtiff will not write).
void patchTag(const std::string &path, int tag, uint32_t value) {
  std::string bytes = files_test::readFile(path);
  uint32_t ifd = 0;
  std::memcpy(&ifd, bytes.data() + 4, 4);
  uint16_t count = 0;
  std::memcpy(&count, bytes.data() + ifd, 2);
  for (int i = 0; i < count; ++i) {
    char *entry = &bytes[ifd + 2 + 12 * size_t(i)];
    uint16_t t = 0;
    std::memcpy(&t, entry, 2);
    if (t == tag) std::memcpy(entry + 8, &value, 4);
  }
  files_test::writeFile(path, bytes);
}

TEST(TiffReader, RefusedTags) {
  TempDir dir;
  TestImage image;
  // A palette deeper than 16 bits (with its 2^17 map entries), integer
  // samples wider than 32 bits, and rows per strip or samples of 0 are
  // format errors.
  auto bigMap = [](TIFF *t) {
    std::vector<uint16_t> map(size_t(1) << 17, 0);
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  };
  EXPECT_EQ(loadCode(writeTiff(dir / "p17.tif", 1, 1, 17, 1, PHOTOMETRIC_PALETTE, {0, 0, 0}, bigMap), image), 3);
  EXPECT_EQ(loadCode(writeTiff(dir / "b40.tif", 1, 1, 40, 1, PHOTOMETRIC_MINISBLACK, {0, 0, 0, 0, 0}), image), 3);
  const std::string rps = writeTiff(dir / "rps0.tif", 2, 2, 8, 1, PHOTOMETRIC_MINISBLACK, {1, 2, 3, 4});
  patchTag(rps, TIFFTAG_ROWSPERSTRIP, 0);
  const int rpsCode = loadCode(rps, image);
  EXPECT_TRUE(rpsCode == 3 || rpsCode == 2) << rpsCode;
  const std::string spp = writeTiff(dir / "spp0.tif", 2, 2, 8, 1, PHOTOMETRIC_MINISBLACK, {1, 2, 3, 4});
  patchTag(spp, TIFFTAG_SAMPLESPERPIXEL, 0);
  EXPECT_EQ(loadCode(spp, image), 3);
  EXPECT_EQ(LoadTIFFile((dir / "missing.tif").c_str(), &image, nullptr).getCode(0), 1);
}

// A 20 x 20 tiled file: tiles larger than the picture are legal (libtiff and
// OpenImageIO write 64 x 64 tiles on small pictures), but a tile millions of
// pixels wide over a picture this small is a damaged header, and must not
// cost its tile buffer (hundreds of megabytes) before the read fails.
std::string writeTiledTiff(const std::string &path, uint32_t tileWidth, uint32_t tileHeight, bool wholeTile) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 20);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 20);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, tileWidth);
  TIFFSetField(t, TIFFTAG_TILELENGTH, tileHeight);
  std::vector<uint16_t> tile(wholeTile ? size_t(tileWidth) * tileHeight * 4 : 64, 0x8080);
  for (uint32_t i = 0; i < TIFFNumberOfTiles(t); ++i)
    TIFFWriteRawTile(t, i, tile.data(), tmsize_t(tile.size() * sizeof(uint16_t)));
  TIFFClose(t);
  return path;
}

long peakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(TiffReader, TileSizesAgainstThePicture) {
  TempDir dir;
  TestImage image;
  EXPECT_EQ(loadCode(writeTiledTiff(dir / "t64.tif", 64, 64, true), image), 0);
  EXPECT_NEAR(image.at(19, 19)[0], 0x8080 / 65535.0f, 1e-6);
  const long before = peakResidentKb();
  const std::string huge = writeTiledTiff(dir / "huge.tif", 4128784, 16, false);
  EXPECT_NE(loadCode(huge, image), 0);
  TIFTileLoaderParams params;
  EXPECT_EQ(LoadTIFHeaderEx(huge.c_str(), &params).getCode(0), 3);
  EXPECT_LT(peakResidentKb() - before, 64 * 1024) << "kilobytes taken by a 20 x 20 picture's tiles";
}

// libtiff may leave EINVAL behind when it refuses a file's content: that
// must not start the retry (ten sleeps of seconds) meant for busy files.
int sleeps = 0;
TEST(TiffReader, DamagedContentIsNotRetried) {
  TempDir dir;
  const std::string path = dir / "bad.tif";
  files_test::writeFile(path, "II*\0garbage");
  KUtils::BitmapOpenHooks hooks;
  hooks.sleepMs = [](unsigned) { ++sleeps; };
  KUtils::setBitmapOpenHooks(&hooks);
  TestImage image;
  EXPECT_EQ(loadCode(path, image), 3);
  files_test::writeFile(path, "");
  EXPECT_EQ(loadCode(path, image), 3);
  KUtils::setBitmapOpenHooks(nullptr);
  EXPECT_EQ(sleeps, 0);
}

TEST(TiffWriter, RawBufferReadsBack) {
  TempDir dir;
  const std::string path = dir / "raw.tif";
  IMGINFO info = bitmap_test::sizedInfo(2, 1);
  const uint32_t pixels[2] = {0x80FF0010, 0xFF00FF00};
  ASSERT_FALSE(SaveTIFFile(path.c_str(), &info, pixels).isError());
  TestImage image;
  IMGINFO read;
  ASSERT_FALSE(LoadTIFFile(path.c_str(), &image, &read).isError());
  EXPECT_EQ(read.bitsPerPixel, 32);
  EXPECT_EQ(read.channels, 4);
  EXPECT_EQ(image.at(0, 0)[0], 1.0f);
  EXPECT_NEAR(image.at(0, 0)[2], 16 / 255.0f, 1e-6);
  EXPECT_NEAR(image.at(0, 0)[3], 128 / 255.0f, 1e-6);
  EXPECT_EQ(image.at(1, 0)[1], 1.0f);
  EXPECT_EQ(correctionModeForFlags(0x200), 0);
  EXPECT_EQ(correctionModeForFlags(0), 3);
}

} // namespace
