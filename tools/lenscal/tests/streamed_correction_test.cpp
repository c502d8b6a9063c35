// The batch's row-by-row correction against the whole-image distorter: the
// same bytes for every path, lens and source kind, whatever order the rows
// are taken in; the band of rows it holds; cancel and refusals. And the
// 8-bit source image against FPImage.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/lenscal/image_distorter.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/source_image.h"
#include "tools/lenscal/streamed_correction.h"

namespace {

uint32_t patternArgb(int x, int y, bool opaque) {
  const uint32_t r = static_cast<uint32_t>(128 + 120 * std::sin(x * 0.09)) & 0xFF;
  const uint32_t g = static_cast<uint32_t>(128 + 120 * std::cos(y * 0.07)) & 0xFF;
  const uint32_t b = static_cast<uint32_t>(x * 7 + y * 3) & 0xFF;
  const uint32_t a = opaque ? 255 : static_cast<uint32_t>(x * y) & 0xFF;
  return a << 24 | r << 16 | g << 8 | b;
}

// The photo as the batch loads it and as FPImage holds it. With floatsFrom
// >= 0 the loader hands that row on as floats, so the source turns into
// floats part way (as a 16-bit file's would from its first pixel).
void loadPattern(int w, int h, bool opaque, int floatsFrom, SourceImage &source, FPImage &reference) {
  source.setSize(w, h);
  ASSERT_TRUE(source.allocate());
  ASSERT_TRUE(reference.create(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t v = patternArgb(x, y, opaque);
      if (floatsFrom >= 0 && y >= floatsFrom) {
        const float f[4] = {((v >> 16) & 0xFF) / 300.0f, ((v >> 8) & 0xFF) / 300.0f, (v & 0xFF) / 250.0f, 1.25f};
        source.setPixelFloat(x, y, f);
        reference.setPixelFloat(x, y, f);
      } else {
        source.setPixel(x, y, v);
        reference.setPixel(x, y, v);
      }
    }
  EXPECT_EQ(source.isPacked(), floatsFrom < 0);
}

DistortionProfile lens(double k0, double k1, double k2, double squeeze = 1, double lx = 0, double ly = 0) {
  DistortionProfile p;
  CalibrationEntry e;
  e.k0 = k0;
  e.k1 = k1;
  e.k2 = k2;
  e.squeeze = squeeze;
  e.lambda_x = lx;
  e.lambda_y = ly;
  e.focalLength = 50;
  e.flags = CalibrationEntry::kFitted;
  p.append(e);
  return p;
}

// Rows y0 .. y1 - 1 of channel 0 (or the alpha channel) in a format.
std::vector<uint8_t> rows(KUtils::PixelBufferInterface &pb, int y0, int y1, int format, int channel = 0) {
  FloatPixelFormat layout;
  EXPECT_TRUE(floatPixelFormat(format, layout));
  const int w = pb.getWidth();
  std::vector<uint8_t> out(static_cast<size_t>(w) * (y1 - y0) * layout.components * layout.elementBytes);
  const KUtils::PixelRect rect(0, y0, w, y1);
  EXPECT_EQ(pb.getChannelPixels(channel, -1, &rect, format, static_cast<int>(out.size()), out.data(), 1, 0, nullptr),
            1);
  return out;
}

// Every row in order, one at a time, as the writers take them.
std::vector<uint8_t> rowByRow(KUtils::PixelBufferInterface &pb, int format, int channel = 0) {
  std::vector<uint8_t> all;
  for (int y = 0; y < pb.getHeight(); ++y) {
    const std::vector<uint8_t> row = rows(pb, y, y + 1, format, channel);
    all.insert(all.end(), row.begin(), row.end());
  }
  return all;
}

struct Case {
  const char *name;
  DistortionProfile profile;
  int direction, quality, slow;
};

std::vector<Case> cases() {
  std::vector<Case> list;
  const struct {
    const char *name;
    DistortionProfile profile;
  } lenses[] = {{"barrel", lens(0.97, 0.06, 0.02)},
                {"pincushion, squeezed", lens(1.1, -0.15, 0.04, 1.02, 0.01, -0.02)},
                {"strong", lens(0.6, 0.5, 0.3)}};
  for (const auto &l : lenses)
    for (int direction = 0; direction <= 1; ++direction)
      for (int quality = 0; quality <= 2; ++quality)
        for (int slow = 0; slow <= (quality == 2 ? 0 : 1); ++slow) // area sampling has no fast path
          list.push_back({l.name, l.profile, direction, quality, slow});
  return list;
}

std::string describe(const Case &c, int floatsFrom) {
  return std::string(c.name) + " direction " + std::to_string(c.direction) + " quality " + std::to_string(c.quality) +
         " slow " + std::to_string(c.slow) + " floats from row " + std::to_string(floatsFrom);
}

TEST(StreamedCorrection, TheDistortersBytesOnEveryPathLensAndSource) {
  StreamedCorrection streamed; // one for every case, as a worker keeps one
  const int h = 64;
  for (const int floatsFrom : {-1, 0, 30}) {
    const int w = floatsFrom == 0 ? 61 : 97 + floatsFrom; // photos of other widths in turn
    SourceImage source;
    FPImage reference;
    loadPattern(w, h, floatsFrom != -1, floatsFrom, source, reference);
    for (const Case &c : cases()) {
      SCOPED_TRACE(describe(c, floatsFrom));
      DistortionSettings settings(c.profile, c.direction, c.quality, 50, nullptr);
      settings.slowAlgorithm = c.slow;
      FPImage expected;
      ASSERT_FALSE(runImageDistorter(reference, settings, expected).isError());
      ASSERT_TRUE(StreamedCorrection::handles(settings));
      ASSERT_FALSE(streamed.start(source, settings).isError());
      EXPECT_EQ(streamed.getWidth(), w);
      EXPECT_EQ(streamed.getHeight(), h);
      // Floats, then what an 8-bit writer takes, then grey 16-bit: each
      // pass goes back to row 0 and so makes the rows again.
      for (const int format : {int(KUtils::kPixelRGBAFloat), int(KUtils::kPixelRGB8), int(KUtils::kPixelGrey16)})
        EXPECT_EQ(rowByRow(streamed, format), rowByRow(expected, format)) << "format " << format;
      EXPECT_EQ(rowByRow(streamed, KUtils::kPixelRGB8, 1), rowByRow(expected, KUtils::kPixelRGB8, 1)) << "alpha";
      EXPECT_FALSE(streamed.error().isError());
    }
  }
}

TEST(StreamedCorrection, ColourAloneThenAlphaAsTheDistorterGivesThem) {
  // A writer that takes colour alone (a JPEG's) has the spread keep no alpha;
  // one that asks for the alpha later, of a row under way or of one further
  // on, has the rows made again with it. Photos with and without alpha of
  // their own, in 8 bits and in floats, through the bilinear fast path; one
  // of them wider than a few of the segments rows are zeroed in.
  for (const auto &[w, h] : {std::pair{83, 57}, std::pair{700, 31}})
    for (const int floatsFrom : {-1, 20})
      for (const bool opaque : {true, false}) {
        SourceImage source;
        FPImage reference;
        loadPattern(w, h, opaque, floatsFrom, source, reference);
        for (const Case &c : cases()) {
          if (c.direction != DistortionSettings::kUndistort || c.quality != DistortionSettings::kBilinear || c.slow)
            continue;
          SCOPED_TRACE(std::string(c.name) + (opaque ? ", opaque" : ", with alpha") + ", floats from row " +
                       std::to_string(floatsFrom) + ", width " + std::to_string(w));
          const DistortionSettings settings(c.profile, c.direction, c.quality, 50, nullptr);
          FPImage expected;
          ASSERT_FALSE(runImageDistorter(reference, settings, expected).isError());
          StreamedCorrection streamed;
          ASSERT_FALSE(streamed.start(source, settings).isError());
          for (const int format : {int(KUtils::kPixelRGB8), int(KUtils::kPixelGrey16), int(KUtils::kPixelRGBFloat)})
            EXPECT_EQ(rowByRow(streamed, format), rowByRow(expected, format)) << "format " << format;
          // Colour, then the alpha of the same row, row after row.
          ASSERT_FALSE(streamed.start(source, settings).isError());
          for (int y = 0; y < h; ++y) {
            EXPECT_EQ(rows(streamed, y, y + 1, KUtils::kPixelRGB8), rows(expected, y, y + 1, KUtils::kPixelRGB8)) << y;
            EXPECT_EQ(rows(streamed, y, y + 1, KUtils::kPixelRGB8, 1), rows(expected, y, y + 1, KUtils::kPixelRGB8, 1))
                << y;
          }
          // Colour of the upper half, then all four components of the lower.
          ASSERT_FALSE(streamed.start(source, settings).isError());
          EXPECT_EQ(rows(streamed, 0, h / 2, KUtils::kPixelRGB8), rows(expected, 0, h / 2, KUtils::kPixelRGB8));
          EXPECT_EQ(rows(streamed, h / 2, h, KUtils::kPixelRGBAFloat),
                    rows(expected, h / 2, h, KUtils::kPixelRGBAFloat));
          EXPECT_FALSE(streamed.error().isError());
        }
      }
}

TEST(StreamedCorrection, RowsInAnyOrderAndAtOnce) {
  const int w = 120, h = 90;
  SourceImage source;
  FPImage reference;
  loadPattern(w, h, false, -1, source, reference);
  for (const Case &c : cases()) {
    SCOPED_TRACE(describe(c, -1));
    DistortionSettings settings(c.profile, c.direction, c.quality, 50, nullptr);
    settings.slowAlgorithm = c.slow;
    FPImage expected;
    ASSERT_FALSE(runImageDistorter(reference, settings, expected).isError());
    const int format = KUtils::kPixelRGBAFloat;
    StreamedCorrection streamed;
    ASSERT_FALSE(streamed.start(source, settings).isError());
    EXPECT_EQ(rows(streamed, 50, 53, format), rows(expected, 50, 53, format));
    EXPECT_EQ(rows(streamed, 89, 90, format), rows(expected, 89, 90, format));
    EXPECT_EQ(rows(streamed, 3, 4, format), rows(expected, 3, 4, format)); // dropped before: made again
    EXPECT_EQ(rows(streamed, 0, h, format), rows(expected, 0, h, format));
    // A part of a row, and rectangles outside the image or too big for the buffer.
    const KUtils::PixelRect part(10, 20, 30, 22);
    std::vector<float> a(20 * 2 * 4), b(a.size());
    ASSERT_EQ(streamed.getChannelPixels(0, -1, &part, format, int(a.size() * 4), a.data(), 0, 0, nullptr), 1);
    ASSERT_EQ(expected.getChannelPixels(0, -1, &part, format, int(b.size() * 4), b.data(), 0, 0, nullptr), 1);
    EXPECT_EQ(a, b);
    const KUtils::PixelRect outside(0, h - 1, w, h + 1);
    EXPECT_EQ(streamed.getChannelPixels(0, -1, &outside, format, 1 << 20, a.data(), 0, 0, nullptr), 0);
    EXPECT_EQ(streamed.getChannelPixels(0, -1, &part, format, int(a.size() * 4) - 1, a.data(), 0, 0, nullptr), 0);
    EXPECT_EQ(streamed.getChannelPixels(2, -1, &part, format, int(a.size() * 4), a.data(), 0, 0, nullptr), 0);
    // A writer that goes up the image a row at a time (BMP's and SGI's do) gets the same rows, and
    // the correction starts over once, not for every row: the first row, the first step back and,
    // for the spread, the layout the first request chose.
    for (const int upward : {int(KUtils::kPixelRGBAFloat), int(KUtils::kPixelRGB8)}) {
      StreamedCorrection up;
      ASSERT_FALSE(up.start(source, settings).isError());
      for (int y = h - 1; y >= 0; --y) ASSERT_EQ(rows(up, y, y + 1, upward), rows(expected, y, y + 1, upward));
      EXPECT_LE(up.timesStartedOver(), 3) << "format " << upward;
    }
  }
}

TEST(StreamedCorrection, HoldsABandOfRowsNotTheImage) {
  // A 24 MP photo's shape at a tenth of the size, through the bench's lens:
  // a source row reaches a few destination rows around its own, so only those
  // are held, where the whole-image path holds all 400.
  const int w = 600, h = 400;
  SourceImage source;
  FPImage reference;
  loadPattern(w, h, true, -1, source, reference);
  for (const int quality : {0, 1, 2}) {
    StreamedCorrection streamed;
    ASSERT_FALSE(streamed.start(source, DistortionSettings(lens(0.97, 0.06, 0.02), 1, quality, 50, nullptr)).isError());
    rowByRow(streamed, KUtils::kPixelRGB8);
    EXPECT_GT(streamed.peakRowsHeld(), 1);
    EXPECT_LT(streamed.peakRowsHeld(), h / 4) << "quality " << quality;
  }
}

class Canceller : public ImageProgressCallback {
public:
  explicit Canceller(int after) : after_(after) {}
  void progress(float) override { ++reports; }
  bool aborted() override { return reports >= after_; }
  int reports = 0;

private:
  int after_;
};

TEST(StreamedCorrection, CancelStopsTheRowsAndRefusals) {
  const int w = 2500, h = 400; // a report every 100 rows
  SourceImage source;
  FPImage reference;
  loadPattern(w, h, true, -1, source, reference);
  const struct { int quality, slow; } paths[] = {{1, 0}, {1, 1}, {2, 0}};
  for (const auto &path : paths) {
    Canceller cancel(2);
    DistortionSettings settings(lens(0.97, 0.06, 0.02), 1, path.quality, 50, &cancel);
    settings.slowAlgorithm = path.slow;
    StreamedCorrection streamed;
    ASSERT_FALSE(streamed.start(source, settings).isError());
    int given = 0;
    std::vector<uint8_t> row(w * 3);
    const KUtils::PixelRect first(0, 0, w, 1);
    for (int y = 0; y < h; ++y) {
      const KUtils::PixelRect rect(0, y, w, y + 1);
      if (!streamed.getChannelPixels(0, -1, &rect, KUtils::kPixelRGB8, w * 3, row.data(), 0, 0, nullptr)) break;
      ++given;
    }
    EXPECT_LT(given, h);
    EXPECT_EQ(cancel.reports, 2);
    EXPECT_EQ(streamed.error().getCode(0), kLensAborted);
    // Stopped stays stopped.
    EXPECT_EQ(streamed.getChannelPixels(0, -1, &first, KUtils::kPixelRGB8, w * 3, row.data(), 0, 0, nullptr), 0);
  }
  StreamedCorrection streamed;
  SourceImage empty;
  EXPECT_EQ(streamed.start(empty, DistortionSettings(lens(1, 0, 0), 1, 1, 50, nullptr)).getCode(0), kLensEmptyImage);
  const KUtils::PixelRect none(0, 0, 1, 1);
  uint8_t byte[4];
  EXPECT_EQ(streamed.getChannelPixels(0, -1, &none, KUtils::kPixelRGB8, 4, byte, 0, 0, nullptr), 0);
  DistortionSettings unknown(lens(1, 0, 0), 1, 7, 50, nullptr);
  EXPECT_FALSE(StreamedCorrection::handles(unknown));
  EXPECT_EQ(streamed.start(source, unknown).getCode(0), kLensNotImplemented);
  DistortionSettings map(lens(1, 0, 0), 1, 1, 50, nullptr);
  map.distortionMap = 1;
  EXPECT_FALSE(StreamedCorrection::handles(map));
  map.distortionMap = 0;
  map.mapDownscale = 4;
  EXPECT_FALSE(StreamedCorrection::handles(map));
}

TEST(SourceImage, EightBitSamplesReadBackAsFPImageHoldsThem) {
  const float *table = byteToFloat();
  for (uint32_t v = 0; v < 256; ++v) {
    FPImage one;
    ASSERT_TRUE(one.create(1, 1));
    one.setPixel(0, 0, v << 24 | v << 16 | v << 8 | v);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(std::memcmp(&table[v], one.pixel(0, 0) + c, sizeof(float)), 0) << v;
  }
  // Refilled at the same size: what the last photo left is cleared.
  SourceImage source;
  FPImage reference;
  loadPattern(8, 5, false, -1, source, reference);
  source.setSize(8, 5);
  ASSERT_TRUE(source.allocate());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(source.packed()[i], 0u);
  // Turned into floats part way: the earlier 8-bit rows, the float rows and
  // the rows no pixel reached yet are FPImage's, and toFloats gives them.
  loadPattern(8, 5, false, 3, source, reference);
  FPImage *floats = nullptr;
  ASSERT_TRUE(source.toFloats(floats));
  ASSERT_EQ(floats, &source.floats());
  for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(floats->rows[y], reference.rows[y], 8 * 4 * sizeof(float)), 0) << y;
  // Converted on request from 8 bits for the whole-image paths.
  loadPattern(8, 5, false, -1, source, reference);
  ASSERT_TRUE(source.toFloats(floats));
  EXPECT_TRUE(source.isPacked());
  for (int y = 0; y < 5; ++y) EXPECT_EQ(std::memcmp(floats->rows[y], reference.rows[y], 8 * 4 * sizeof(float)), 0) << y;
  // An 8-bit photo after a float one is 8-bit again.
  loadPattern(8, 5, false, -1, source, reference);
  EXPECT_TRUE(source.isPacked());
}

} // namespace
