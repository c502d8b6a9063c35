// Whole rows handed to the destination image: the conversion every reader's
// samples go through, the default that turns a row into pixels, and the
// readers that hand rows over (TIFF strips and tiles, Radiance HDR, Photoshop)
// giving a destination that keeps rows the same picture as the pixel path.

#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagefiles/bitmap/hdr/hdr_file.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "utils/tests/files_test_support.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

// Keeps every row in the type it came in (as a destination that stores the
// file's own samples would) and checks that it lies inside the image; pixels
// that still come one by one go to the float picture as before.
class RowImage : public TestImage {
public:
  void setRow(int x, int y, int count, int channels, ImgSampleType type, const void *samples) override {
    if (!allocated || y < 0 || y >= height || x < 0 || count < 0 || x + count > width) {
      ADD_FAILURE() << "row " << y << " from " << x << ", " << count << " pixels, outside " << width << " x " << height;
      return;
    }
    if (rowChannels == 0) {
      rowChannels = channels;
      rowType = type;
    }
    EXPECT_EQ(channels, rowChannels);
    EXPECT_EQ(type, rowType);
    const size_t pixelBytes = size_t(channels) * size_t(type);
    if (rows.empty()) rows.assign(size_t(width) * size_t(height) * pixelBytes, 0);
    std::memcpy(&rows[(size_t(y) * size_t(width) + size_t(x)) * pixelBytes], samples, size_t(count) * pixelBytes);
    rowPixels += count;
  }
  // The kept rows as float RGBA, for comparison with the pixel path.
  std::vector<float> rowsAsFloats() const {
    std::vector<float> out(size_t(width) * size_t(height) * 4, 0.0f);
    if (!rows.empty()) convertImgRow(rows.data(), rowChannels, rowType, width * height, out.data());
    return out;
  }

  int rowChannels = 0;
  ImgSampleType rowType = kImgSampleUInt8;
  int64_t rowPixels = 0;
  std::vector<uint8_t> rows;
};

// The value a reader gives an unsigned sample: the nearest float to v / (2^bits - 1).
float unsignedValue(uint32_t v, int bits) { return float(double(v) / double((uint64_t(1) << bits) - 1)); }

TEST(ImageRows, SampleValuesAreTheReadersOwn) {
  // Every 8- and 16-bit value as the TIFF reader computed it (a double scale) and as the
  // Photoshop reader did (a float division): one float each way.
  for (int bits : {8, 16}) {
    const uint32_t top = (1u << bits) - 1;
    std::vector<uint8_t> samples((size_t(top) + 1) * size_t(bits / 8));
    for (uint32_t v = 0; v <= top; ++v) {
      if (bits == 8) {
        samples[v] = uint8_t(v);
      } else {
        const uint16_t s = uint16_t(v);
        std::memcpy(&samples[2 * size_t(v)], &s, 2);
      }
    }
    std::vector<float> rgba((size_t(top) + 1) * 4);
    convertImgRow(samples.data(), 1, bits == 8 ? kImgSampleUInt8 : kImgSampleUInt16, int(top) + 1, rgba.data());
    const double scale = 1.0 / double(top);
    for (uint32_t v = 0; v <= top; ++v) {
      const float got = rgba[4 * size_t(v)];
      ASSERT_EQ(got, float(double(v) * scale)) << bits << " bits, " << v;
      ASSERT_EQ(got, float(v) / float(top)) << bits << " bits, " << v;
    }
  }
}

TEST(ImageRows, DefaultHandsEachPixelOver) {
  // Every type and layout, at widths around the default's piece of 256 pixels, placed
  // three pixels in: the pixels get the converted values and nothing else is touched.
  for (ImgSampleType type : {kImgSampleUInt8, kImgSampleUInt16, kImgSampleFloat})
    for (int channels : {1, 3, 4})
      for (int count : {1, 7, 255, 256, 257, 601}) {
        SCOPED_TRACE(testing::Message() << "type " << type << ", " << channels << " channels, " << count);
        TestImage image;
        image.setSize(count + 5, 2);
        ASSERT_TRUE(image.allocate());
        std::vector<uint8_t> samples(size_t(count) * size_t(channels) * size_t(type));
        std::vector<float> expected;
        uint32_t state = 12345u + uint32_t(count);
        for (int i = 0; i < count * channels; ++i) {
          state = state * 1664525u + 1013904223u;
          float value;
          if (type == kImgSampleUInt8) {
            samples[size_t(i)] = uint8_t(state >> 24);
            value = unsignedValue(state >> 24, 8);
          } else if (type == kImgSampleUInt16) {
            const uint16_t s = uint16_t(state >> 16);
            std::memcpy(&samples[2 * size_t(i)], &s, 2);
            value = unsignedValue(s, 16);
          } else {
            value = float(int32_t(state)) / 1e6f; // negative and above 1 as well
            std::memcpy(&samples[4 * size_t(i)], &value, 4);
          }
          expected.push_back(value);
        }
        image.setRow(3, 1, count, channels, type, samples.data());
        EXPECT_EQ(image.floatCalls, count);
        for (int x = 0; x < image.width; ++x) {
          const bool inside = x >= 3 && x < 3 + count;
          for (int k = 0; k < 4; ++k) ASSERT_EQ(image.at(x, 0)[k], -1.0f) << x;
          if (!inside) {
            for (int k = 0; k < 4; ++k) ASSERT_EQ(image.at(x, 1)[k], -1.0f) << x;
            continue;
          }
          const float *e = &expected[size_t(x - 3) * size_t(channels)];
          const float want[4] = {e[0], channels == 1 ? e[0] : e[1], channels == 1 ? e[0] : e[2],
                                 channels == 4 ? e[3] : 1.0f};
          for (int k = 0; k < 4; ++k) ASSERT_EQ(image.at(x, 1)[k], want[k]) << x << " component " << k;
        }
      }
}

// A TIFF of width x height pixels whose samples run through every value of their type
// (floats: a ramp beyond 0..1), stored in strips of stripRows rows or in tiles of 16 x 16.
struct TiffCase {
  const char *name;
  int channels;
  int bits;
  bool floats;
  int stripRows; // 0: tiles
  int orientation;
  int compression;
};

std::vector<uint8_t> caseSamples(const TiffCase &c, int width, int height) {
  const size_t n = size_t(width) * size_t(height) * size_t(c.channels);
  std::vector<uint8_t> bytes(n * size_t(c.bits / 8));
  for (size_t i = 0; i < n; ++i) {
    if (c.floats) {
      const float f = float(i) / 97.0f - 3.0f;
      std::memcpy(&bytes[4 * i], &f, 4);
    } else if (c.bits == 16) {
      const uint16_t s = uint16_t(i * 977u);
      std::memcpy(&bytes[2 * i], &s, 2);
    } else {
      bytes[i] = uint8_t(i * 7u);
    }
  }
  return bytes;
}

std::string writeCase(const std::string &path, const TiffCase &c, int width, int height,
                      const std::vector<uint8_t> &samples) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.channels);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  TIFFSetField(t, TIFFTAG_ORIENTATION, c.orientation);
  if (c.floats) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  if (c.channels == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const size_t pixelBytes = size_t(c.channels) * size_t(c.bits / 8);
  const size_t rowBytes = pixelBytes * size_t(width);
  if (c.stripRows > 0) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.stripRows);
    for (int y = 0; y < height; ++y)
      EXPECT_EQ(TIFFWriteScanline(t, const_cast<uint8_t *>(&samples[size_t(y) * rowBytes]), uint32_t(y), 0), 1);
  } else {
    const int tile = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
    std::vector<uint8_t> buffer(size_t(tile) * size_t(tile) * pixelBytes);
    for (int ty = 0; ty < height; ty += tile)
      for (int tx = 0; tx < width; tx += tile) {
        std::fill(buffer.begin(), buffer.end(), uint8_t(0xEE)); // what lies beyond the picture
        for (int r = 0; r < tile && ty + r < height; ++r)
          for (int x = 0; x < tile && tx + x < width; ++x)
            std::memcpy(&buffer[(size_t(r) * tile + size_t(x)) * pixelBytes],
                        &samples[size_t(ty + r) * rowBytes + size_t(tx + x) * pixelBytes], pixelBytes);
        EXPECT_GE(TIFFWriteTile(t, buffer.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
      }
  }
  TIFFClose(t);
  return path;
}

TEST(ImageRows, TiffRowsAreThePixelsPicture) {
  const int width = 37, height = 21;
  const TiffCase cases[] = {
      {"grey 8 strips of 3", 1, 8, false, 3, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
      {"rgb 8 zip strips of 4", 3, 8, false, 4, ORIENTATION_TOPLEFT, COMPRESSION_ADOBE_DEFLATE},
      {"rgba 8 lzw tiles", 4, 8, false, 0, ORIENTATION_TOPLEFT, COMPRESSION_LZW},
      {"grey 16 tiles", 1, 16, false, 0, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
      {"rgb 16 lzw strips of 5", 3, 16, false, 5, ORIENTATION_TOPLEFT, COMPRESSION_LZW},
      {"rgba 16 strips of 21", 4, 16, false, 21, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
      {"grey float strips of 2", 1, 32, true, 2, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
      {"rgb float zip tiles", 3, 32, true, 0, ORIENTATION_TOPLEFT, COMPRESSION_ADOBE_DEFLATE},
      {"rgba float strips of 8", 4, 32, true, 8, ORIENTATION_TOPLEFT, COMPRESSION_NONE},
      {"rgb 8 bottom up strips", 3, 8, false, 4, ORIENTATION_BOTLEFT, COMPRESSION_NONE},
      {"rgba 16 bottom up tiles", 4, 16, false, 0, ORIENTATION_BOTLEFT, COMPRESSION_NONE},
      {"rgb 8 mirrored strips", 3, 8, false, 4, ORIENTATION_TOPRIGHT, COMPRESSION_NONE},
      {"grey 8 turned tiles", 1, 8, false, 0, ORIENTATION_BOTRIGHT, COMPRESSION_NONE},
  };
  TempDir dir;
  for (const TiffCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> samples = caseSamples(c, width, height);
    const std::string path = writeCase(dir / "case.tif", c, width, height, samples);
    TestImage pixels;
    RowImage rows;
    ASSERT_FALSE(LoadTIFFile(path.c_str(), &pixels, nullptr).isError());
    ASSERT_FALSE(LoadTIFFile(path.c_str(), &rows, nullptr).isError());
    // The picture as the samples say, placed by the orientation.
    const bool flipX = c.orientation == ORIENTATION_TOPRIGHT || c.orientation == ORIENTATION_BOTRIGHT;
    const bool flipY = c.orientation == ORIENTATION_BOTLEFT || c.orientation == ORIENTATION_BOTRIGHT;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const size_t i = (size_t(flipY ? height - 1 - y : y) * width + size_t(flipX ? width - 1 - x : x)) * c.channels;
        float v[4];
        for (int k = 0; k < c.channels; ++k) {
          if (c.floats) {
            std::memcpy(&v[k], &samples[4 * (i + size_t(k))], 4);
          } else if (c.bits == 16) {
            uint16_t s;
            std::memcpy(&s, &samples[2 * (i + size_t(k))], 2);
            v[k] = unsignedValue(s, 16);
          } else {
            v[k] = unsignedValue(samples[i + size_t(k)], 8);
          }
        }
        const float want[4] = {v[0], c.channels == 1 ? v[0] : v[1], c.channels == 1 ? v[0] : v[2],
                               c.channels == 4 ? v[3] : 1.0f};
        for (int k = 0; k < 4; ++k) ASSERT_EQ(pixels.at(x, y)[k], want[k]) << x << ", " << y << " component " << k;
      }
    if (flipX) {
      // Mirrored rows go pixel by pixel.
      EXPECT_EQ(rows.rowPixels, 0);
      EXPECT_EQ(rows.rgba, pixels.rgba);
    } else {
      EXPECT_EQ(rows.rowPixels, int64_t(width) * height);
      EXPECT_EQ(rows.floatCalls, 0);
      EXPECT_EQ(rows.rowChannels, c.channels);
      EXPECT_EQ(rows.rowsAsFloats(), pixels.rgba);
    }
  }
}

TEST(ImageRows, HdrAndPhotoshopRowsAreThePixelsPicture) {
  TempDir dir;
  // Radiance HDR: float red, green, blue rows, run-length coded (width 8 and more) or flat.
  for (int width : {5, 8, 45}) {
    SCOPED_TRACE(width);
    const int height = 7;
    std::vector<float> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(i % 23) / 5.0f + (i % 7 == 0 ? 0.0f : 0.01f);
    const std::string path = dir / "rows.hdr";
    IMGINFO info = bitmap_test::sizedInfo(width, height);
    ASSERT_FALSE(SaveHDRFile(path.c_str(), &info, rgb.data()).isError());
    TestImage pixels;
    RowImage rows;
    ASSERT_FALSE(LoadHDRFile(path.c_str(), &pixels, nullptr).isError());
    ASSERT_FALSE(LoadHDRFile(path.c_str(), &rows, nullptr).isError());
    EXPECT_EQ(rows.rowPixels, int64_t(width) * height);
    EXPECT_EQ(rows.rowType, kImgSampleFloat);
    EXPECT_EQ(rows.rowsAsFloats(), pixels.rgba);
    EXPECT_NEAR(pixels.at(1, 0)[0], rgb[3], rgb[3] / 64);
    EXPECT_EQ(pixels.at(width - 1, height - 1)[3], 1.0f);
  }
  // Photoshop merged images of 3 x 2 pixels, stored raw: RGB rows go to the image from the
  // planes (16-bit samples by their high byte), grey ones through the canvas with its alpha.
  const uint8_t eight[18] = {10, 20, 30, 40, 50, 60, 200, 210, 220, 1, 2, 3, 0, 127, 255, 4, 5, 6};
  struct PsdCase {
    const char *name;
    int mode, depth, channels, rowChannels;
  };
  for (const PsdCase &c :
       {PsdCase{"rgb 8", 3, 8, 3, 3}, PsdCase{"rgb 16", 3, 16, 3, 3}, PsdCase{"grey 8", 1, 8, 1, 4}}) {
    SCOPED_TRACE(c.name);
    auto be = [](std::string &out, uint32_t v, int bytes) {
      for (int k = bytes - 1; k >= 0; --k) out += char((v >> (8 * k)) & 0xFF);
    };
    std::string psd("8BPS\0\1\0\0\0\0\0\0", 12);
    be(psd, uint32_t(c.channels), 2);
    be(psd, 2, 4); // height
    be(psd, 3, 4); // width
    be(psd, uint32_t(c.depth), 2);
    be(psd, uint32_t(c.mode), 2);
    psd += std::string(14, '\0'); // no colour-mode data, resources or layers; raw planes follow
    for (int i = 0; i < 6 * c.channels; ++i) {
      psd += char(eight[i]);
      if (c.depth == 16) psd += char(0x5A); // the low byte, which the picture does not keep
    }
    const std::string path = dir / "rows.psd";
    files_test::writeFile(path, psd);
    TestImage pixels;
    RowImage rows;
    ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &pixels, nullptr).isError());
    ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &rows, nullptr).isError());
    EXPECT_EQ(rows.rowPixels, 6);
    EXPECT_EQ(rows.rowType, kImgSampleUInt8);
    EXPECT_EQ(rows.rowChannels, c.rowChannels);
    EXPECT_EQ(rows.rowsAsFloats(), pixels.rgba);
    EXPECT_EQ(pixels.at(2, 1)[0], 60 / 255.0f);
    EXPECT_EQ(pixels.at(0, 0)[1], c.channels == 3 ? 200 / 255.0f : 10 / 255.0f);
    EXPECT_EQ(pixels.at(1, 1)[2], c.channels == 3 ? 5 / 255.0f : 50 / 255.0f);
    EXPECT_EQ(pixels.at(1, 0)[3], 1.0f);
  }
  // Run-length rows go to the image from the file, each row decoding to its three bytes.
  auto rlePsd = [](const std::vector<std::vector<uint8_t>> &rows) {
    std::string psd("8BPS\0\1\0\0\0\0\0\0\0\3\0\0\0\2\0\0\0\3\0\x08\0\3", 26);
    psd += std::string(12, '\0');
    psd += std::string("\0\1", 2); // run-length
    for (const auto &row : rows) {
      psd += char(0);
      psd += char(row.size());
    }
    for (const auto &row : rows) psd.append(row.begin(), row.end());
    return psd;
  };
  std::vector<std::vector<uint8_t>> rows = {
      {2, 10, 20, 30},  {1, 40, 50, 0, 0}, // red: the second row a literal of two, then one
      {254, 200},       {2, 1, 2, 3},      // green: a run of three, then a literal
      {2, 0, 127, 255}, {2, 4, 5, 6}};     // blue
  const std::string psd = rlePsd(rows);
  const std::string path = dir / "rle.psd";
  files_test::writeFile(path, psd);
  TestImage pixels;
  RowImage kept;
  ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &pixels, nullptr).isError());
  ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &kept, nullptr).isError());
  EXPECT_EQ(kept.rowPixels, 6);
  EXPECT_EQ(kept.rowsAsFloats(), pixels.rgba);
  const float want[2][3][3] = {{{10, 200, 0}, {20, 200, 127}, {30, 200, 255}}, {{40, 1, 4}, {50, 2, 5}, {0, 3, 6}}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int k = 0; k < 3; ++k) EXPECT_EQ(pixels.at(x, y)[k], want[y][x][k] / 255.0f) << x << ", " << y << ", " << k;
  // A row that decodes a byte short or long would move every later row along: refused.
  for (const std::vector<uint8_t> &wrong : {std::vector<uint8_t>{1, 40, 50}, std::vector<uint8_t>{3, 1, 2, 3, 4}}) {
    std::vector<std::vector<uint8_t>> changed = rows;
    changed[wrong.size() == 3 ? 1 : 3] = wrong;
    files_test::writeFile(path, rlePsd(changed));
    TestImage sheared;
    EXPECT_EQ(LoadImageFileSimple(path.c_str(), &sheared, nullptr).getCode(0), 2) << wrong.size();
  }
  // A file that ends inside the rows is refused, before any pixel.
  files_test::writeFile(path, psd.substr(0, psd.size() - 2));
  TestImage cut;
  EXPECT_EQ(LoadImageFileSimple(path.c_str(), &cut, nullptr).getCode(0), 2);
  EXPECT_EQ(cut.floatCalls, 0);
}

} // namespace
