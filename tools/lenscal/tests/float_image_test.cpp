// FPImage: loading through ImgBuffer and the conversions the writers ask for.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "tools/lenscal/float_image.h"

namespace {

// Checks a four-float pixel image and the row converters that turn its floats into the output
// formats named by numbers such as 100, 203 or 302. The small helpers build a one-pixel image and
// fetch a whole image in one format, so the table test can state exact numbers. The row tests call
// the converters directly and compare raw bytes between two ways of getting the same row: many
// pixels at once against one at a time, or weighted sums against quotients divided beforehand. The
// remaining tests cover which storage is kept, cleared or dropped as an image changes size, and
// which requests for pixels are turned down.
FPImage onePixel(float r, float g, float b, float a) {
  FPImage img;
  EXPECT_TRUE(img.create(1, 1));
  img.setPixel(0, 0, KUtils::AColor(r, g, b, a));
  return img;
}

// T must match the element type of the format and components its values per pixel, since the
// buffer size is passed in bytes computed from both. The buffer starts at 99 so that an element
// left unwritten shows up in the comparison.
template <class T> std::vector<T> pixels(FPImage &img, int channel, int format, bool reversed, int components) {
  std::vector<T> out(static_cast<size_t>(img.width) * img.height * components, T(99));
  KUtils::PixelRect rect(0, 0, img.width, img.height);
  EXPECT_TRUE(img.getChannelPixels(channel, -1, &rect, format, static_cast<int>(out.size() * sizeof(T)), out.data(),
                                   reversed, 0, nullptr));
  return out;
}

TEST(FPImage, LoadsPackedAndFloatPixels) {
  FPImage img;
  img.setSize(2, 1);
  ASSERT_TRUE(img.allocate());
  img.setPixel(0, 0, 0xFF808080u);
  // The byte 0x80 is 128, and a byte maps to byte / 255, so the expected value is about 0.502.
  EXPECT_FLOAT_EQ(img.pixel(0, 0)[0], 128 * (1.0f / 255.0f));
  EXPECT_FLOAT_EQ(img.pixel(0, 0)[3], 1.0f);
  // The values -1 and 2 lie outside 0..1 on purpose: float pixels are stored bit for bit, and
  // clamping happens only on conversion to integer formats.
  const float f[4] = {0.25f, -1.0f, 2.0f, 0.5f};
  img.setPixelFloat(1, 0, f);
  EXPECT_EQ(std::memcmp(img.pixel(1, 0), f, sizeof f), 0);
  FPImage copy(img);
  EXPECT_EQ(copy.width, 2);
  EXPECT_EQ(std::memcmp(copy.pixel(1, 0), f, sizeof f), 0);
  // Assigning an image to itself must not release its rows before they are copied.
  copy = copy;
  EXPECT_EQ(copy.width, 2);
  img.freeMem();
  EXPECT_EQ(img.width, -1);
  EXPECT_FALSE(img.hasStorage());
}

TEST(FPImage, ConversionTable) {
  FPImage red = onePixel(1, 0, 0, 1);
  // Grey is the plain mean of red, green and blue: (1 + 0 + 0) / 3 * 255 = 85.
  EXPECT_EQ(pixels<uint8_t>(red, 0, 100, false, 1), std::vector<uint8_t>{85});
  EXPECT_EQ(pixels<uint8_t>(red, 0, 200, true, 3), (std::vector<uint8_t>{0, 0, 255}));
  FPImage odd = onePixel(0.5f, 1.5f, -1.0f, 0.25f);
  // Integer formats clamp to 0..1, scale and then truncate: 0.5 * 255 = 127.5 gives 127, 1.5 gives
  // 255, -1 gives 0 and 0.25 * 255 = 63.75 gives 63.
  EXPECT_EQ(pixels<uint8_t>(odd, 0, 300, false, 4), (std::vector<uint8_t>{127, 255, 0, 63}));
  // Reversing swaps red and blue only; alpha stays last.
  EXPECT_EQ(pixels<uint8_t>(odd, 0, 300, true, 4), (std::vector<uint8_t>{0, 255, 127, 63}));
  EXPECT_EQ(pixels<float>(odd, 0, 303, false, 4), (std::vector<float>{0.5f, 1.5f, -1.0f, 0.25f}));
  EXPECT_EQ(pixels<float>(odd, 0, 203, false, 3), (std::vector<float>{0.5f, 1.5f, -1.0f}));
  EXPECT_EQ(pixels<uint16_t>(odd, 0, 301, false, 4), (std::vector<uint16_t>{32767, 65535, 0, 16383}));
  // The mean is taken before clamping: (0.5 + 1.5 - 1) / 3 is one third, or 21845 in 16 bits.
  // Clamping each colour first would give (0.5 + 1 + 0) / 3 = 0.5 instead.
  EXPECT_EQ(pixels<uint16_t>(odd, 0, 101, false, 1), std::vector<uint16_t>{static_cast<uint16_t>(0.33333334f * 65535)});
  EXPECT_EQ(pixels<float>(odd, 0, 104, false, 1), std::vector<float>{(0.5f + 1.5f - 1.0f) / 3.0f});
  FPImage halfAlpha = onePixel(0.2f, 0.4f, 0.6f, 0.5f);
  // Channel 1 shows alpha in place of each colour: 0.5 * 255 truncates to 127 three times, and the
  // colours play no part.
  EXPECT_EQ(pixels<uint8_t>(halfAlpha, 1, 200, false, 3), (std::vector<uint8_t>{127, 127, 127}));
  FPImage white = onePixel(1, 1, 1, 1), black = onePixel(0, 0, 0, 1);
  // White must reach the top of 32 bits exactly. A float cannot hold 4294967295 and rounds it to
  // 2^32, which no longer fits the integer, so this end of the range needs care.
  EXPECT_EQ(pixels<uint32_t>(white, 0, 102, false, 1), std::vector<uint32_t>{0xFFFFFFFFu});
  EXPECT_EQ(pixels<uint32_t>(black, 0, 102, false, 1), std::vector<uint32_t>{0u});
  // Half formats (left open): the floats rounded to half, not clamped.
  EXPECT_EQ(pixels<uint16_t>(odd, 0, 302, false, 4), (std::vector<uint16_t>{0x3800, 0x3E00, 0xBC00, 0x3400}));
}

TEST(FPImage, EightBitRowsAsEachPixelAlone) {
  // Rows of 8-bit colour are converted several pixels at a time; a row of any
  // length gives the bytes each of its pixels gives alone, and nothing past
  // its end. The values: limits, NaN, signed zero, the steps around a byte.
  const float special[] = {0.0f,
                           -0.0f,
                           1.0f,
                           -1.0f,
                           2.0f,
                           0.5f,
                           1.0f / 255.0f,
                           254.5f / 255.0f,
                           0.99999f,
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           1e-30f};
  const int kinds = sizeof special / sizeof special[0];
  std::vector<float> row;
  // Pixel x starts at special value 3x mod 13, and its next floats lie 7 further on each time.
  // Over the 13 pixels each channel therefore meets each of the 13 values once, at changing places
  // in the row.
  for (int i = 0; i < 4 * 13; ++i) row.push_back(special[(i * 7 + i / 4) % kinds]);
  for (const int format : {200, 300})
    for (const int bgr : {0, 1})
      for (int count = 0; count <= 13; ++count) {
        FloatPixelFormat layout;
        ASSERT_TRUE(floatPixelFormat(format, layout));
        const size_t components = static_cast<size_t>(layout.components);
        // The 8 spare bytes of 0xA5 are compared too, so a write past the end of the row fails the
        // test; with count 0 nothing may change.
        std::vector<uint8_t> whole(components * count + 8, 0xA5), alone(components * count + 8, 0xA5);
        convertFloatPixels(row.data(), count, 0, layout, bgr, whole.data());
        for (int x = 0; x < count; ++x)
          convertFloatPixels(row.data() + 4 * x, 1, 0, layout, bgr, alone.data() + components * x);
        EXPECT_EQ(whole, alone) << "format " << format << " bgr " << bgr << " count " << count;
      }
}

TEST(FPImage, WeightedSumsAsTheirQuotients) {
  // Sums and weights give what their quotients, divided one at a time, give
  // in every format, over runs of any length (the sums are divided a run at
  // a time).
  const int count = 150;
  std::vector<float> sums, weights, quotients;
  for (int x = 0; x < count; ++x) {
    // Weights stay clear of zero, the smallest being 0.263 at x = 1, and each seventh is exactly
    // 1, where dividing changes nothing.
    const float weight = x % 7 == 0 ? 1.0f : 0.25f + 0.013f * x;
    weights.push_back(weight);
    for (int c = 0; c < 4; ++c) {
      float sum = (x % 11 == 3 ? -0.1f : 0.0037f * x * (c + 1)) * weight;
      // These cases replace the sum outright, and the infinity case below wins where both apply,
      // as at x = 135 - 17 * 3 + 0 = 84 when it does not, so read them in order.
      if (x % 13 == 5) sum = c == 1 ? std::numeric_limits<float>::quiet_NaN() : -0.0f;
      if (x % 17 == 8) sum = c == 2 ? std::numeric_limits<float>::infinity() : 3.0f;
      sums.push_back(sum);
      // Divided in float, one value at a time, as the reference. The results are compared as
      // bytes, so in the float formats even the sign of a zero has to agree.
      quotients.push_back(sum / weight);
    }
  }
  for (const int format : {100, 101, 102, 103, 104, 200, 201, 202, 203, 300, 301, 302, 303})
    for (const int channel : {0, 1})
      for (const int bgr : {0, 1})
        for (const int n : {0, 3, 5, 64, 65, count}) {
          FloatPixelFormat layout;
          ASSERT_TRUE(floatPixelFormat(format, layout));
          const size_t bytes = static_cast<size_t>(layout.components) * layout.elementBytes * n;
          std::vector<uint8_t> weighted(bytes + 8, 0xA5), divided(bytes + 8, 0xA5);
          convertWeightedFloatPixels(sums.data(), weights.data(), n, channel, layout, bgr, weighted.data());
          convertFloatPixels(quotients.data(), n, channel, layout, bgr, divided.data());
          EXPECT_EQ(weighted, divided) << "format " << format << " channel " << channel << " bgr " << bgr << " count "
                                       << n;
        }
}

TEST(FPImage, WeightsCarriedInTheFourthFloatAsTheirQuotients) {
  // Pixels whose fourth float is their weight give the colour of their
  // quotients in every format without alpha, over runs of any length, as the
  // same sums with the weights in a row of their own do.
  const int count = 150;
  std::vector<float> carried, sums, weights;
  for (int x = 0; x < count; ++x) {
    const float weight = x % 7 == 0 ? 1.0f : 0.25f + 0.013f * x;
    weights.push_back(weight);
    for (int c = 0; c < 3; ++c) {
      float sum = (x % 11 == 3 ? -0.1f : 0.0037f * x * (c + 1)) * weight;
      if (x % 13 == 5) sum = c == 1 ? std::numeric_limits<float>::quiet_NaN() : -0.0f;
      if (x % 17 == 8) sum = c == 2 ? std::numeric_limits<float>::infinity() : 3.0f;
      carried.push_back(sum);
      sums.push_back(sum);
    }
    // The weight takes the place of alpha, so this layout suits only output that does not read
    // alpha.
    carried.push_back(weight);
    sums.push_back(0.5f * weight); // an alpha sum, which no format below shows
  }
  for (const int format : {100, 101, 102, 103, 104, 200, 201, 202, 203})
    for (const int bgr : {0, 1})
      for (const int n : {0, 1, 3, 5, 64, 65, count}) {
        FloatPixelFormat layout;
        ASSERT_TRUE(floatPixelFormat(format, layout));
        // This is the precondition for convertWeightCarryingPixels: with the weight in the fourth
        // float there is no alpha left to convert.
        ASSERT_FALSE(formatNeedsAlpha(layout, 0));
        const size_t bytes = static_cast<size_t>(layout.components) * layout.elementBytes * n;
        std::vector<uint8_t> fourth(bytes + 8, 0xA5), apart(bytes + 8, 0xA5);
        convertWeightCarryingPixels(carried.data(), n, 0, layout, bgr, fourth.data());
        convertWeightedFloatPixels(sums.data(), weights.data(), n, 0, layout, bgr, apart.data());
        EXPECT_EQ(fourth, apart) << "format " << format << " bgr " << bgr << " count " << n;
      }
  for (const int format : {300, 301, 302, 303}) {
    FloatPixelFormat layout;
    ASSERT_TRUE(floatPixelFormat(format, layout));
    EXPECT_TRUE(formatNeedsAlpha(layout, 0)) << format;
  }
  FloatPixelFormat colour;
  ASSERT_TRUE(floatPixelFormat(200, colour));
  // The channel counts as well as the format: 200 has no alpha component, yet showing channel 1
  // reads alpha.
  EXPECT_TRUE(formatNeedsAlpha(colour, 1));
}

TEST(FPImage, StorageKeptAtTheSameSizeAndCleared) {
  // Refilled at its size, an image keeps its rows (and its working memory)
  // but starts from zeros, whether made by create or by a loader.
  FPImage img;
  ASSERT_TRUE(img.create(300, 200));
  float *const first = img.rows[0];
  img.setPixel(299, 199, KUtils::AColor(1, 2, 3, 4));
  ASSERT_TRUE(img.create(300, 200));
  EXPECT_EQ(img.rows[0], first);
  EXPECT_EQ(img.pixel(299, 199)[3], 0.0f);
  img.setPixel(5, 5, KUtils::AColor(1, 2, 3, 4));
  img.setSize(300, 200);
  ASSERT_TRUE(img.allocate());
  EXPECT_EQ(img.pixel(5, 5)[0], 0.0f);
  float *scratch = static_cast<float *>(img.zeroedScratch(4000));
  ASSERT_NE(scratch, nullptr);
  // The request is in bytes, so 4000 bytes hold 1000 floats and 999 is the last index.
  scratch[999] = 7.0f;
  EXPECT_EQ(img.zeroedScratch(4000), scratch);
  EXPECT_EQ(scratch[999], 0.0f);
  // Another size: new rows of zeros; a failed size leaves no storage.
  ASSERT_TRUE(img.create(301, 200));
  EXPECT_EQ(img.width, 301);
  EXPECT_EQ(img.pixel(300, 199)[0], 0.0f);
  img.setPixel(300, 199, KUtils::AColor(1, 2, 3, 4));
  FPImage copy(img);
  EXPECT_NE(copy.rows[199], img.rows[199]);
  EXPECT_EQ(copy.pixel(300, 199)[2], 3.0f);
  // The image held 301 by 200 pixels until here; a refused size drops those rows rather than
  // keeping them.
  EXPECT_FALSE(img.create(0, 5));
  EXPECT_FALSE(img.hasStorage());

  // Rows of 16 MB: four to a band, the fifth in a band of its own; no two overlap.
  FPImage wide;
  const int w = 1 << 20;
  ASSERT_TRUE(wide.create(w, 5));
  // Both ends of each row are written before any is read back, so a row running into a neighbour
  // would have its marks overwritten by a later write.
  for (int y = 0; y < 5; ++y) {
    wide.setPixel(w - 1, y, KUtils::AColor(float(y), 0, 0, 1));
    wide.setPixel(0, y, KUtils::AColor(0, float(y), 0, 1));
  }
  for (int y = 0; y < 5; ++y) {
    EXPECT_EQ(wide.pixel(w - 1, y)[0], float(y));
    EXPECT_EQ(wide.pixel(0, y)[1], float(y));
    EXPECT_EQ(wide.pixel(1, y)[0], 0.0f);
  }
}

TEST(FPImage, RefusedRequests) {
  FPImage img = onePixel(1, 1, 1, 1);
  // Sixteen bytes are ample for one pixel of format 300, so apart from the call that passes 3 as
  // the size, the refusals do not come from lack of room.
  uint8_t buffer[16] = {};
  KUtils::PixelRect rect(0, 0, 1, 1);
  EXPECT_FALSE(img.getChannelPixels(2, -1, &rect, 300, 16, buffer, 0, 0, nullptr));
  EXPECT_FALSE(img.getChannelPixels(0, -1, &rect, 300, 3, buffer, 0, 0, nullptr)); // buffer too small
  EXPECT_FALSE(img.getChannelPixels(0, -1, &rect, 999, 16, buffer, 0, 0, nullptr));
  KUtils::PixelRect outside(0, 0, 2, 1);
  EXPECT_FALSE(img.getChannelPixels(0, -1, &outside, 300, 16, buffer, 0, 0, nullptr));
  // A rectangle without rows succeeds even with a buffer size of 0, as there is nothing to write.
  KUtils::PixelRect empty(0, 0, 1, 0);
  EXPECT_TRUE(img.getChannelPixels(0, -1, &empty, 300, 0, buffer, 0, 0, nullptr));
  KUtils::PixelChannelInfo info;
  EXPECT_TRUE(img.getChannelInfo(1, &info));
  EXPECT_STREQ(info.name, "alpha");
  // Channel ids are not indices: index 1 has id 2. The lookup below goes from id to index, giving
  // 0 for id 1, 1 for id 2 and -1 for an unknown id.
  EXPECT_EQ(info.id, 2);
  EXPECT_FALSE(img.getChannelInfo(2, &info));
  EXPECT_EQ(img.findChannel(1), 0);
  EXPECT_EQ(img.findChannel(2), 1);
  EXPECT_EQ(img.findChannel(3), -1);
  EXPECT_EQ(img.getInterfaceID(), 2005120901);
  EXPECT_STREQ(img.getInterfaceName(), "EXT_PIXEL_BUFFER_INTERFACE");
  KUtils::ErrorChain err;
  // A file that cannot be loaded gives a null image, and the reason is left in the error chain as
  // code 1.
  EXPECT_EQ(loadFPImage("/nonexistent/photo.png", err), nullptr);
  EXPECT_EQ(err.getCode(0), 1);
}

} // namespace
