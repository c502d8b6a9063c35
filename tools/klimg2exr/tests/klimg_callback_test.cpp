// The band reader fed by hand, tag by tag: the band plan, unique channel
// names, the output order, the conversions into three floats and the
// clipping of regions to the band and the image.

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/ri_format.h"
#include "tools/klimg2exr/converter_settings.h"
#include "tools/klimg2exr/klimg_callback.h"

using namespace Klimg2Exr;

namespace {

class KLImgCallbackTest : public ::testing::Test {
protected:
  void SetUp() override { resetSettings(); }
  void TearDown() override { resetSettings(); }

  // width x height pixels of e bytes, each filled by the function.
  template <class F> static void fill(KUtils::PagedBuffer &b, int w, int h, int e, F f) {
    b.resize(w * h, e, RIFormat::kPageBytes, w);
    for (int i = 0; i < w * h; ++i) f(i % w, i / w, static_cast<char *>(b.getElement(i)));
  }
};

TEST_F(KLImgCallbackTest, BandPlanRoundsToCompressionBlocks) {
  settings().bufferSizeMB = 1;
  KLImgCallback cb;
  ASSERT_TRUE(cb.resolution(1000, 100, 0.0f));
  EXPECT_EQ(cb.pixelAspect, 1.0f);
  ASSERT_TRUE(cb.channelCount(3));
  EXPECT_TRUE(cb.channelInfo(0, 2, 126, "RGB"));
  EXPECT_TRUE(cb.channelInfo(1, 1, 117, "Z"));
  EXPECT_EQ(cb.state, 0);
  EXPECT_TRUE(cb.channelInfo(2, 2, 101, "Diffuse"));
  // 1 MiB / 12 / (1000 x 3) = 29 rows, rounded to zip's 16-line blocks.
  EXPECT_EQ(cb.bandHeight, 32);
  EXPECT_EQ(cb.bandLines, 32);
  EXPECT_EQ(cb.state, 1);
  EXPECT_EQ(cb.bufferedChannels, 3);
  EXPECT_FALSE(cb.channelInfo(2, 2, 101, "again")); // defined twice
  EXPECT_FALSE(cb.channelCount(3));                 // announced twice

  resetSettings();
  settings().bufferSizeMB = 0;
  KLImgCallback all;
  ASSERT_TRUE(all.channelCount(2));
  all.channelInfo(0, 5, 123, "N");
  all.channelInfo(1, 3, 1000, "uv");
  ASSERT_TRUE(all.resolution(50, 700, 1.0f)); // a resolution after the channels still plans
  EXPECT_EQ(all.bandHeight, 700);
  EXPECT_NE(all.channel(0).buffer, nullptr);
  EXPECT_EQ(all.channel(1).bufferBytes, 50 * 700 * 8);
}

TEST_F(KLImgCallbackTest, ChannelNamesAreMadeUnique) {
  KLImgCallback cb;
  cb.channelCount(7);
  cb.channelInfo(0, 2, 101, "Diffuse");
  cb.channelInfo(1, 2, 101, "Diffuse");
  cb.channelInfo(2, 1, 1000, "");
  cb.channelInfo(3, 1, 1000, nullptr);
  cb.channelInfo(4, 1, 1000, "");
  cb.channelInfo(5, 1, 1000, "abcdefghijklmnopqrstuvwxyz123_first");
  cb.channelInfo(6, 1, 1000, "abcdefghijklmnopqrstuvwxyz123_second");
  EXPECT_STREQ(cb.channel(0).name, "Diffuse");
  EXPECT_STREQ(cb.channel(1).name, "Diffuse_01");
  EXPECT_STREQ(cb.channel(2).name, "_02");
  EXPECT_STREQ(cb.channel(3).name, "_03");
  EXPECT_STREQ(cb.channel(4).name, "_04");
  // Cut to 31 characters; the first 29 decide, so the second is renamed.
  EXPECT_STREQ(cb.channel(5).name, "abcdefghijklmnopqrstuvwxyz123_f");
  EXPECT_STREQ(cb.channel(6).name, "abcdefghijklmnopqrstuvwxyz_05");
}

TEST_F(KLImgCallbackTest, OutputOrderOfFilesAndParts) {
  KLImgCallback cb;
  cb.channelCount(4);
  cb.channelInfo(0, 1, 117, "Z");
  cb.channelInfo(1, 2, 125, "Alpha");
  cb.channelInfo(2, 2, 126, "RGB");
  cb.channelInfo(3, 5, 123, "N");
  EXPECT_EQ(cb.fileChannel(0), 1);
  EXPECT_EQ(cb.fileChannel(1), 0);
  EXPECT_EQ(cb.fileChannel(2), 2);
  EXPECT_EQ(cb.fileChannel(3), 3);
  EXPECT_EQ(cb.fileChannel(4), -1);
  EXPECT_EQ(cb.partChannel(0), 2);
  EXPECT_EQ(cb.partChannel(1), 0);
  EXPECT_EQ(cb.partChannel(2), 3);
  EXPECT_EQ(cb.partChannel(3), -1);
}

TEST_F(KLImgCallbackTest, ExpandedChannelsBecomeThreeFloats) {
  settings().outputMode = 1;
  settings().bufferSizeMB = 0;
  KLImgCallback cb;
  cb.resolution(3, 1, 1.0f);
  cb.channelCount(3);
  cb.channelInfo(0, 4, 116, "ids");
  cb.channelInfo(1, 3, 1000, "uv");
  cb.channelInfo(2, 5, 123, "N");
  TAGHEADER tag = {RIFormat::TAG_REGION_INT, 52, 4, 0, 0, 3, 1, 0, 0, 0};
  EXPECT_EQ(cb.filterTag(&tag), 1);
  KUtils::PagedBuffer ids(4, RIFormat::kPageBytes);
  const uint32_t values[3] = {1, 2, 8};
  fill(ids, 3, 1, 4, [&](int x, int, char *p) { std::memcpy(p, &values[x], 4); });
  EXPECT_TRUE(cb.region(ids, 3, 0, 0, 0, 3, 1, 0, 0));
  const float *out = reinterpret_cast<const float *>(cb.channel(0).buffer);
  const float expected[9] = {0.5f, 0, 0, 0, 0.5f, 0, 0.25f, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], expected[i]) << i;

  KUtils::PagedBuffer uv(8, RIFormat::kPageBytes);
  fill(uv, 3, 1, 8, [](int x, int, char *p) {
    const float v[2] = {float(x), -1.0f};
    std::memcpy(p, v, 8);
  });
  cb.region(uv, 3, 1, 0, 0, 3, 1, 0, 0);
  out = reinterpret_cast<const float *>(cb.channel(1).buffer);
  EXPECT_EQ(out[3], 1.5f);
  EXPECT_EQ(out[4], -0.5f);
  EXPECT_EQ(out[5], 0.0f);

  KUtils::PagedBuffer n(12, RIFormat::kPageBytes);
  fill(n, 3, 1, 12, [](int, int, char *p) {
    const float v[3] = {1.0f, -1.0f, 0.0f};
    std::memcpy(p, v, 12);
  });
  // A full band does not stop the read: a later copy of a region still comes in.
  EXPECT_TRUE(cb.region(n, 3, 2, 0, 0, 3, 1, 0, 0));
  EXPECT_EQ(cb.state, 2);
  out = reinterpret_cast<const float *>(cb.channel(2).buffer);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 0.5f);
}

TEST_F(KLImgCallbackTest, RegionsAreClippedToTheBandAndTheImage) {
  settings().bufferSizeMB = 0;
  KLImgCallback cb;
  cb.resolution(8, 6, 1.0f);
  cb.channelCount(2);
  cb.channelInfo(0, 1, 1000, "f");
  cb.channelInfo(1, 2, 125, "Alpha");
  cb.bandStart = 2;
  cb.beginPass();
  EXPECT_EQ(cb.bandLines, 4);
  // A region starting three columns left of the image and running past its
  // right edge, straddling the band's first row.
  KUtils::PagedBuffer f(4, RIFormat::kPageBytes);
  fill(f, 14, 3, 4, [](int x, int y, char *p) {
    const float v = float(y * 100 + x);
    std::memcpy(p, &v, 4);
  });
  TAGHEADER above = {RIFormat::TAG_REGION_1F, 40, 1, 0, 0, 8, 2, 0, 0, 0};
  EXPECT_EQ(cb.filterTag(&above), 2);
  EXPECT_TRUE(cb.region(f, 14 * 3, 0, -3, 1, 14, 3, 0, 0));
  const float *out = reinterpret_cast<const float *>(cb.channel(0).buffer);
  EXPECT_EQ(out[0], 103.0f); // image row 2 = region row 1, column 0 = region column 3
  EXPECT_EQ(out[7], 110.0f);
  EXPECT_EQ(out[8], 203.0f); // image row 3
  EXPECT_EQ(out[16], 0.0f);  // image row 4: not in the region
  // A tag whose pixel size is not the channel type's is left out.
  KUtils::PagedBuffer wrong(12, RIFormat::kPageBytes);
  fill(wrong, 8, 6, 12, [](int, int, char *p) { std::memset(p, 0x7f, 12); });
  EXPECT_TRUE(cb.region(wrong, 48, 0, 0, 0, 8, 6, 0, 0));
  EXPECT_EQ(out[16], 0.0f);
  // The alpha box follows the significant pixels.
  KUtils::PagedBuffer a(12, RIFormat::kPageBytes);
  fill(a, 8, 6, 12, [](int x, int y, char *p) {
    const float v = (x == 5 && y == 4) || (x == 2 && y == 3) ? 1.0f : 0.0f;
    const float rgb[3] = {v, v, v};
    std::memcpy(p, rgb, 12);
  });
  cb.region(a, 48, 1, 0, 0, 8, 6, 0, 0);
  int x0, y0, x1, y1;
  cb.dataWindowBounds(&x0, &y0, &x1, &y1);
  EXPECT_EQ(x0, 2);
  EXPECT_EQ(y0, 3);
  EXPECT_EQ(x1, 5);
  EXPECT_EQ(y1, 4);
}

TEST_F(KLImgCallbackTest, RegionRowsSplitOverPagesGiveTheSameBand) {
  // The rows are read from the tag's pages where a row lies in one page, else
  // from a copy: both give the same band, clipped alike.
  const auto bandOf = [](int pageBytes, int rowLength) {
    settings().bufferSizeMB = 0;
    KLImgCallback cb;
    cb.resolution(8, 6, 1.0f);
    cb.channelCount(1);
    cb.channelInfo(0, 1, 1000, "f");
    cb.bandStart = 2;
    cb.beginPass();
    KUtils::PagedBuffer f(4, pageBytes);
    f.resize(14 * 3, 4, pageBytes, rowLength);
    for (int i = 0; i < 14 * 3; ++i) {
      const float v = float(i / 14 * 100 + i % 14);
      std::memcpy(f.getElement(i), &v, 4);
    }
    TAGHEADER tag = {RIFormat::TAG_REGION_1F, 40, 1, 0, 0, 8, 2, 0, 0, 0};
    EXPECT_EQ(cb.filterTag(&tag), 2);
    EXPECT_TRUE(cb.region(f, 14 * 3, 0, -3, 1, 14, 3, 0, 0));
    const float *out = reinterpret_cast<const float *>(cb.channel(0).buffer);
    return std::make_pair(f.getPerPage(), std::vector<float>(out, out + 8 * cb.bandLines));
  };
  const auto whole = bandOf(RIFormat::kPageBytes, 14), split = bandOf(64, 1);
  ASSERT_NE(split.first % 14, 0); // some rows do straddle pages
  EXPECT_EQ(whole.second[0], 103.0f);
  EXPECT_EQ(whole.second[8], 203.0f);
  EXPECT_EQ(split.second, whole.second);
}

TEST_F(KLImgCallbackTest, BadSequencesEndThePass) {
  KLImgCallback early;
  TAGHEADER region = {RIFormat::TAG_REGION_1F, 40, 1, 0, 0, 1, 1, 0, 0, 0};
  EXPECT_EQ(early.filterTag(&region), 0);
  EXPECT_EQ(early.state, kStateReadFailed);

  KLImgCallback none;
  EXPECT_FALSE(none.channelCount(0));
  EXPECT_FALSE(none.resolution(0, 5, 1.0f));
  EXPECT_EQ(none.state, kStateReadFailed);

  settings().channelName = strdup("nothing");
  KLImgCallback missing;
  missing.resolution(4, 4, 1.0f);
  missing.channelCount(1);
  missing.channelInfo(0, 2, 126, "RGB");
  EXPECT_EQ(missing.state, kStateNoChannel);
  KLImgCallback outside;
  outside.channelCount(1);
  EXPECT_FALSE(outside.channelInfo(5, 2, 126, "RGB"));
}

} // namespace
