/*
 * Checks how a region's channel storage is turned into pixels of a requested format. Most tests
 * build a one-pixel region, write raw channel values, call getChannelPixels and compare the
 * decoded result with a table row. The tables cover rounding and clamping, component order, alpha
 * sources and ids shown as colours. Other tests pass filters that log their calls, and ask for
 * rectangles or buffer sizes that must be refused. Channels are set up first, then the rectangle,
 * then the buffers, and only then is pixel data written.
 */
#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/region_data.h"
#include "imagefiles/tests/region_test_support.h"
#include "utils/img_error.h"

using namespace KUtils;

namespace {

// A 1 x 1 region: channel 0 of the given type and values, channel 1 an alpha
// channel (type 2) holding `alpha`.
struct OnePixel {
  KLRegionData r;
  OnePixel(int type, std::vector<float> values, float alpha = 0.5f, int flags = 0, int alias = 126) {
    r.setChannelCount(3);
    r.setChannel(0, type, alias, "c");
    r.channel(0)->flags = flags;
    r.setChannel(1, 2, 125, "Alpha");
    // Holds the same alpha as channel 1 but in one float instead of three, so a test can pick
    // either layout through alphaChannel.
    r.setChannel(2, 1, 125, "grey alpha");
    r.setRect(0, 0, 1, 1);
    r.allocateBuffers();
    // The bytes are copied without conversion, so a type 4 channel can receive an integer id whose
    // bits arrive inside a float.
    std::memcpy(r.channel(0)->data->getElement(0), values.data(), values.size() * 4);
    for (int k = 0; k < 3; ++k) setPixelFloat(r, 1, 0, 0, k, alpha);
    setPixelFloat(r, 2, 0, 0, 0, alpha);
  }
  // The pixel's components decoded as numbers, or empty when refused.
  std::vector<double> get(int format, int bgr = 0, int mode = 1, int alphaChannel = -1) {
    // Sixteen bytes hold the largest pixel asked for here, four floats in format 303. The 0xEE
    // fill makes a component that was never written show up as a wrong number rather than a
    // plausible zero.
    unsigned char buffer[16];
    std::memset(buffer, 0xEE, sizeof buffer);
    PixelRect rect(0, 0, 1, 1);
    if (!r.getChannelPixels(0, alphaChannel, &rect, format, 16, buffer, bgr, 0, nullptr, mode)) return {};
    // The hundreds of the format give the component count: 1xx has one, 2xx three, 3xx four. The
    // remainder selects the storage of each component, so 203 decodes as three floats and 101 as
    // one 16-bit integer.
    const int n = format / 100 == 1 ? 1 : format / 100 == 2 ? 3 : 4;
    const int units = format % 100;
    std::vector<double> out;
    for (int k = 0; k < n; ++k) {
      if (units == 0) out.push_back(buffer[k]);
      if (units == 1) {
        uint16_t v;
        std::memcpy(&v, buffer + 2 * k, 2);
        out.push_back(v);
      }
      // Remainders 2 and 3 depend on the component count: 102 is a signed 32-bit integer and 103 a
      // half, while 202 is three halves and 203 three floats.
      if ((units == 2 && n == 1)) {
        int32_t v;
        std::memcpy(&v, buffer, 4);
        out.push_back(v);
      }
      if ((units == 2 && n > 1) || (units == 3 && n == 1)) {
        Imath::half h;
        uint16_t bits;
        std::memcpy(&bits, buffer + 2 * k, 2);
        h.setBits(bits);
        out.push_back(static_cast<float>(h));
      }
      if ((units == 3 && n > 1) || units == 4) {
        float v;
        std::memcpy(&v, buffer + 4 * k, 4);
        out.push_back(v);
      }
    }
    return out;
  }
};

std::string text(const std::vector<double> &v) {
  std::string s;
  for (double d : v) s += (s.empty() ? "" : " ") + std::to_string(d);
  return s.empty() ? "refused" : s;
}

TEST(RegionPixelsTest, ConversionTable) {
  struct Case {
    const char *what;
    int type;
    std::vector<float> values;
    // The bgr switch swaps red and blue in the 8-bit and 16-bit rows but leaves half and float
    // rows alone. An alphaChannel of -1 yields full alpha in RGBA output, and type 6 uses its own
    // fourth float even when an alpha channel is named.
    int format, bgr, mode, alphaChannel;
    // An empty list means the conversion must be refused, matching what get returns in that case.
    std::vector<double> expected;
  } cases[] = {
      {"1.0 to 8-bit", 1, {1.0f}, 100, 0, 1, -1, {255}},
      {"1.0 to 16-bit", 1, {1.0f}, 101, 0, 1, -1, {65535}},
      {"0.5 to 8-bit", 1, {0.5f}, 100, 0, 1, -1, {128}},
      {"0.5 to 16-bit", 1, {0.5f}, 101, 0, 1, -1, {32768}},
      {"negative to 8-bit", 1, {-0.5f}, 100, 0, 1, -1, {0}},
      {"negative to 16-bit", 1, {-3.0f}, 101, 0, 1, -1, {0}},
      {"float kept", 1, {1.7f}, 104, 0, 1, -1, {1.7f}},
      {"grey to RGBA float", 1, {1.7f}, 303, 0, 1, 1, {1.7f, 1.7f, 1.7f, 0.5f}},
      {"grey to RGB half", 1, {0.25f}, 202, 0, 1, -1, {0.25, 0.25, 0.25}},
      {"grey to half", 1, {-2.5f}, 103, 0, 1, -1, {-2.5}},
      {"grey is no 32-bit grey", 1, {1.0f}, 102, 0, 1, -1, {}},
      {"colour grey mean", 2, {0.3f, 0.6f, 0.9f}, 104, 0, 1, -1, {(0.3f + 0.6f + 0.9f) * 0.33333334f}},
      {"colour RGB 8", 2, {1, 0, 0}, 200, 0, 1, -1, {255, 0, 0}},
      {"colour BGR 8", 2, {1, 0, 0}, 200, 1, 1, -1, {0, 0, 255}},
      {"colour BGR 16", 2, {1, 0, 0.5f}, 201, 1, 1, -1, {32768, 0, 65535}},
      {"colour BGR float stays", 2, {1, 0, 0}, 203, 1, 1, -1, {1, 0, 0}},
      {"colour BGR half stays", 2, {1, 0, 0}, 202, 1, 1, -1, {1, 0, 0}},
      {"colour RGBA 8 alpha", 2, {1, 1, 1}, 300, 1, 1, 1, {255, 255, 255, 128}},
      {"colour RGBA without alpha", 2, {0, 0, 0}, 301, 0, 1, -1, {0, 0, 0, 65535}},
      {"colour RGBA float grey alpha", 2, {2, 0, 0}, 303, 0, 1, 2, {2, 0, 0, 0.5f}},
      {"colour RGBA half", 2, {0.5f, 1, 2}, 302, 0, 1, 1, {0.5, 1, 2, 0.5}},
      {"RGBA alpha from its fourth float", 6, {1, 0, 0, 0.25f}, 300, 0, 1, 1, {255, 0, 0, 64}},
      {"two floats grey 8", 3, {0.5f, 0.0f}, 100, 0, 1, -1, {192}},
      {"two floats grey float mode 1", 3, {0.5f, 0.25f}, 104, 0, 1, -1, {0.375f}},
      {"two floats grey float mode 2", 3, {0.5f, 0.25f}, 104, 0, 2, -1, {0.75f}},
      {"two floats RGB 8 mode 2", 3, {0.5f, -0.25f}, 200, 0, 2, -1, {255, 64, 0}},
      {"two floats RGB float mode 1", 3, {0.5f, -0.25f}, 203, 0, 1, -1, {1.0f, 0.25f, 0}},
      {"two floats RGB float mode 2", 3, {0.5f, -0.25f}, 203, 0, 2, -1, {0.5f, -0.25f, 0}},
      {"two floats RGBA", 3, {0, 0}, 303, 0, 1, 1, {0.5f, 0.5f, 0, 0.5f}},
      {"vector mode 1", 5, {-1, 0, 1}, 203, 0, 1, -1, {0, 0.5f, 1}},
      {"vector mode 2", 5, {-1, 0, 1}, 203, 0, 2, -1, {-1, 0, 1}},
      {"vector 8-bit mode 2 clamps", 5, {-1, 0.5f, 1}, 200, 0, 2, -1, {0, 128, 255}},
  };
  for (const Case &c : cases) {
    OnePixel p(c.type, c.values);
    std::vector<double> got = p.get(c.format, c.bgr, c.mode, c.alphaChannel);
    // Stops before the loop below could index past the shorter of the two lists.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what << ": " << text(got);
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], c.expected[k], 1e-6) << c.what << " [" << k << "]";
  }
}

// The id's low bits go to red, green and blue in turn, starting at half intensity and halving each
// round: bit 0 gives red 128, bit 3 gives red 64. Grey integer formats keep the low bits instead,
// so 0x1234 becomes 0x34 in 8 bits.
TEST(RegionPixelsTest, IdColouring) {
  struct Case {
    int32_t id;
    int format;
    std::vector<double> expected;
  } cases[] = {
      {1, 200, {128, 0, 0}},
      {2, 200, {0, 128, 0}},
      {4, 200, {0, 0, 128}},
      {8, 200, {64, 0, 0}},
      {0x7, 201, {128 * 256, 128 * 256, 128 * 256}},
      {1, 203, {0.5, 0, 0}},
      {1, 202, {0.5, 0, 0}},
      {8, 300, {64, 0, 0, 255}},
      {0x1234, 100, {0x34}},
      {0x12345, 101, {0x2345}},
      {-5, 102, {-5}},
      {300, 104, {300}},
      {300, 103, {300}},
  };
  for (const Case &c : cases) {
    float bits;
    std::memcpy(&bits, &c.id, 4);
    OnePixel p(4, {bits});
    std::vector<double> got = p.get(c.format);
    ASSERT_EQ(got.size(), c.expected.size()) << c.id << " in " << c.format;
    for (size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(got[k], c.expected[k]) << c.id << " in " << c.format << " [" << k << "]";
  }
  float bits;
  int32_t one = 1;
  std::memcpy(&bits, &one, 4);
  OnePixel p(4, {bits});
  // Id colours follow the bgr switch too: the red 128 of id 1 moves to the last byte.
  EXPECT_EQ(p.get(200, 1), (std::vector<double>{0, 0, 128}));
}

// Adds 1 to red and records the calls.
class RecordingFilter : public PixelFilter {
public:
  void apply(float *color, float *alpha, int count, int x, int y, int mode) override {
    color[0] += 1.0f;
    // The digits are count, x, y and mode, so "a1001" is one pixel at 0, 0 with mode 1.
    log += "a" + std::to_string(count) + std::to_string(x) + std::to_string(y) + std::to_string(mode) + "(" +
           std::to_string(alpha[0]) + ") ";
  }
  void begin(int v) override { log += "b" + std::to_string(v) + " "; }
  void end(int v) override { log += "e" + std::to_string(v); }
  std::string log;
};

TEST(RegionPixelsTest, FiltersOnlyForColourChannels) {
  struct Case {
    int type, flags, alias;
    bool filtered;
  } cases[] = {
      {2, 0, 126, true},  {6, 0, 126, true},  {2, 16, 126, false},
      {2, 0, 125, false}, {5, 0, 126, false}, {1, 0, 126, false},
  };
  for (const Case &c : cases) {
    OnePixel p(c.type, {0, 0, 0, 0.25f}, 0.5f, c.flags, c.alias);
    RecordingFilter f;
    // The null second entry is counted in the filter count of 2 and must be skipped.
    void *filters[2] = {&f, nullptr};
    float out[4];
    PixelRect rect(0, 0, 1, 1);
    ASSERT_EQ(p.r.getChannelPixels(0, 1, &rect, 303, 16, out, 0, 2, filters, 2), 1);
    if (c.filtered) {
      EXPECT_EQ(out[0], 1.0f) << c.type;
      // Type 6 hands the filter its own fourth float, 0.25, while type 2 hands it the 0.5 of alpha
      // channel 1.
      EXPECT_EQ(f.log, c.type == 6 ? "b1 a1001(0.250000) e1" : "b1 a1001(0.500000) e1") << c.type;
    } else {
      // An empty log shows that begin and end are skipped as well, not just apply.
      EXPECT_EQ(f.log, "") << c.type << " " << c.flags << " " << c.alias;
    }
  }
}

TEST(RegionPixelsTest, RectangleAndBufferLimits) {
  KLRegionData r;
  r.setChannelCount(2);
  r.setChannel(0, 2, 126, "RGB color");
  r.setChannel(1, 1, 125, "alpha of one float");
  r.setRect(5, 5, 9, 8); // 4 x 3
  r.allocateBuffers();
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) setPixelFloat(r, 0, x, y, 0, static_cast<float>(x + 10 * y));
  std::vector<float> buffer(64);
  const int rowBytes = 4 * 12;
  // Requested rectangles count from the region's own corner, not from 5, 5, and their right and
  // bottom edges are exclusive. This one is the last row, whose fourth pixel holds 3 + 10 * 2 =
  // 23.
  PixelRect row(0, 2, 4, 3);
  EXPECT_EQ(r.getChannelPixels(0, -1, &row, 203, rowBytes, buffer.data(), 0, 0, nullptr), 1);
  EXPECT_EQ(buffer[3 * 3], 23.0f);
  // One byte less than the four pixels need is refused.
  EXPECT_EQ(r.getChannelPixels(0, -1, &row, 203, rowBytes - 1, buffer.data(), 0, 0, nullptr), 0);
  // The generous byte count here and below leaves the rectangle as the only reason to refuse.
  PixelRect wide(0, 2, 5, 3);
  EXPECT_EQ(r.getChannelPixels(0, -1, &wide, 203, 1000, buffer.data(), 0, 0, nullptr), 0);
  PixelRect low(0, 2, 4, 4);
  EXPECT_EQ(r.getChannelPixels(0, -1, &low, 203, 1000, buffer.data(), 0, 0, nullptr), 0);
  PixelRect negative(-1, 0, 2, 1);
  EXPECT_EQ(r.getChannelPixels(0, -1, &negative, 203, 1000, buffer.data(), 0, 0, nullptr), 0);
  PixelRect lying = row;
  lying.width = 40; // disagrees with its edges
  EXPECT_EQ(r.getChannelPixels(0, -1, &lying, 203, 100000, buffer.data(), 0, 0, nullptr), 0);
  // Rows are packed without gaps: two pixels of three floats fill indices 0 to 5, so the second
  // row starts at 6 with 1 + 10 * 2 = 21.
  PixelRect inner(1, 1, 3, 3);
  ASSERT_EQ(r.getChannelPixels(0, -1, &inner, 203, 48, buffer.data(), 0, 0, nullptr), 1);
  EXPECT_EQ(buffer[0], 11.0f);
  EXPECT_EQ(buffer[3], 12.0f);
  EXPECT_EQ(buffer[6], 21.0f);
  // Unknown channel, format, channel without storage.
  EXPECT_EQ(r.getChannelPixels(2, -1, &row, 203, 1000, buffer.data(), 0, 0, nullptr), 0);
  EXPECT_EQ(r.getChannelPixels(0, -1, &row, 205, 1000, buffer.data(), 0, 0, nullptr), 0);
  EXPECT_EQ(r.getChannelPixels(0, -1, nullptr, 203, 1000, buffer.data(), 0, 0, nullptr), 0);
  // An alpha channel of one float is read as one float per pixel.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) setPixelFloat(r, 1, x, y, 0, 0.125f * x);
  ASSERT_EQ(r.getChannelPixels(0, 1, &row, 303, 64, buffer.data(), 0, 0, nullptr), 1);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(buffer[4 * x + 3], 0.125f * x);
  // Through the interface, with getBytesPerPixel sizes.
  PixelBufferInterface *pb = static_cast<PixelBufferInterface *>(r.getInterface(2005120901));
  std::vector<unsigned char> bytes(static_cast<size_t>(getBytesPerPixel(300)) * 4);
  EXPECT_EQ(pb->getChannelPixels(0, 1, &row, 300, static_cast<int>(bytes.size()), bytes.data(), 0, 0, nullptr), 1);
  EXPECT_EQ(bytes[3], 0);
  // The last pixel's alpha is 0.125 * 3 = 0.375, which gives 96 in 8 bits.
  EXPECT_EQ(bytes[15], 96);
}

} // namespace
