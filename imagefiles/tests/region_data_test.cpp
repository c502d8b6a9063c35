/*
 * Exercises KLRegionData, a rectangle of pixels held as several channels, through its whole life:
 * setting up channels and rectangle, allocating, writing, cropping, drawing, combining and saving
 * to a flat buffer. Channels are either declared by hand with setChannelCount and setChannel or
 * taken from source objects with addChannel and setChannels, and the rectangle is set separately
 * from the storage. Blocks enter through putRegion out of a PagedBuffer, and getBuffer and
 * setBuffer carry rectangle, pixels and host name from one region to another. putRegion, cropTo
 * and setRect take positions in the coordinates of the region's rectangle, while pixelFloat,
 * setPixelFloat and the drawing calls count from the region's own corner.
 */
#include "imagefiles/region_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/tests/region_test_support.h"
#include "imagefiles/text_stamp.h"
#include "utils/debug_output.h"

using namespace KUtils;

namespace {

// A region at (3, 2)-(13, 9) with a colour (type 2) and a grey (type 1) channel.
void makeRegion(KLRegionData &r) {
  // The count comes first because setChannel ignores an index beyond it. Nothing here allocates:
  // the channels' data stays null until allocateBuffers, putRegion or setBuffer needs it.
  r.setChannelCount(2);
  r.setChannel(0, 2, 126, "RGB color");
  r.setChannel(1, 1, 142, "noiseLevel");
  r.setRect(3, 2, 13, 9);
}

// Each block is copied twice, once by putRegion and once by a plain per-pixel loop, and the two
// results are compared over the whole region, so stray writes outside the overlap show up as well
// as missing ones.
TEST(RegionDataTest, PutRegionAgainstNaiveReference) {
  struct Block {
    int x, y, w, h;
  } blocks[] = {
      {0, 0, 5, 4},   // over the top-left corner
      {10, 0, 6, 4},  // over the top-right corner
      {0, 6, 5, 5},   // over the bottom-left corner
      {11, 7, 5, 5},  // over the bottom-right corner
      {5, 0, 3, 12},  // through top and bottom
      {0, 4, 20, 2},  // through left and right
      {4, 3, 3, 2},   // inside
      {3, 2, 10, 7},  // exactly the region
      {20, 3, 2, 2},  // wholly right
      {-5, -5, 3, 3}, // wholly above and left
      {3, 9, 4, 1},   // just below
      {13, 2, 1, 7},  // just right
  };
  // A fresh region for each block, so that no case can pass on pixels left by the one before.
  for (const Block &b : blocks) {
    KLRegionData r;
    makeRegion(r);
    r.allocateBuffers();
    fillPattern(r);
    // Naive reference: what every pixel should hold afterwards.
    std::vector<float> expected(static_cast<size_t>(r.width * r.height * 3));
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        for (int k = 0; k < 3; ++k) expected[(x + y * r.width) * 3 + k] = pixelFloat(r, 0, x, y, k);
    // The block, in pages of 64 bytes so that copies cross source pages.
    PagedBuffer src(12, 64);
    // A 64-byte page has room for at most five 12-byte pixels, so any block of more than five
    // pixels spans several pages and a row can begin in one page and end in the next.
    src.resize(b.w * b.h, 12, 64, 1);
    // The three components of pixel i get -(3i + k) - 1, a different value for every float of the
    // block, so a copy shifted by even one component is noticed. The last -1 keeps the first float
    // from being 0.
    for (int i = 0; i < b.w * b.h; ++i)
      for (int k = 0; k < 3; ++k) static_cast<float *>(src.getElement(i))[k] = -(i * 3 + k) - 1.0f;
    for (int by = 0; by < b.h; ++by)
      for (int bx = 0; bx < b.w; ++bx) {
        // From block position to region position. For the first block (0, 0, 5, 4), its pixel (3,
        // 2) lands on region pixel (0, 0); that is source element 3 + 2 * 5 = 13, so the first
        // component expected there is -40.
        const int x = b.x + bx - r.x0, y = b.y + by - r.y0;
        if (x < 0 || y < 0 || x >= r.width || y >= r.height) continue;
        for (int k = 0; k < 3; ++k) expected[(x + y * r.width) * 3 + k] = -((bx + by * b.w) * 3 + k) - 1.0f;
      }
    // The second argument is the number of pixels the source holds, which must cover w * h; the
    // position is in the same coordinates as setRect, not relative to the region.
    r.putRegion(&src, b.w * b.h, 0, b.x, b.y, b.w, b.h);
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(pixelFloat(r, 0, x, y, k), expected[(x + y * r.width) * 3 + k])
              << b.x << "," << b.y << " " << b.w << "x" << b.h << " at " << x << "," << y;
    // The grey channel is untouched.
    EXPECT_EQ(pixelFloat(r, 1, 0, 0), 1000.0f);
  }
}

// putRegion creates missing storage by itself, and each block or channel it cannot use has to
// leave the pixels as they were.
TEST(RegionDataTest, PutRegionMakesStorageAndSkipsMismatches) {
  KLRegionData r;
  makeRegion(r);
  EXPECT_EQ(r.channel(0)->data, nullptr);
  PagedBuffer grey(4, 64);
  grey.resize(4, 4, 64, 2);
  for (int i = 0; i < 4; ++i) static_cast<float *>(grey.getElement(i))[0] = 7.0f;
  // The channel's storage is made, and reads as 0, although the pixel sizes differ and nothing is
  // copied into it.
  r.putRegion(&grey, 4, 0, 3, 2, 2, 2); // 4-byte pixels into a 12-byte channel
  ASSERT_NE(r.channel(0)->data, nullptr);
  EXPECT_EQ(pixelFloat(r, 0, 0, 0), 0.0f);
  r.putRegion(&grey, 4, 1, 3, 2, 2, 2);
  EXPECT_EQ(pixelFloat(r, 1, 1, 1), 7.0f);
  EXPECT_EQ(pixelFloat(r, 1, 2, 1), 0.0f);
  // A block the source does not hold whole, and channel indexes out of range.
  r.putRegion(&grey, 4, 1, 3, 2, 3, 3);
  // 3 x 3 needs nine pixels and the source has four. The block is refused as a whole rather than
  // copied as far as it goes: (2, 2) stays 0.
  EXPECT_EQ(pixelFloat(r, 1, 2, 2), 0.0f);
  r.putRegion(&grey, 4, 2, 3, 2, 2, 2);
  r.putRegion(&grey, 4, -1, 3, 2, 2, 2);
  r.putRegion(nullptr, 4, 1, 3, 2, 2, 2);
  // A channel of an unknown type gets no storage.
  r.setChannel(1, 9, 1, "odd");
  r.putRegion(&grey, 4, 1, 3, 2, 2, 2);
  // Channel 1 held grey pixels until its type changed, so the null also shows that storage of the
  // old type does not stay attached.
  EXPECT_EQ(r.channel(1)->data, nullptr);
}

TEST(RegionDataTest, CropKeepsThePixelsOfTheRectangleInPlace) {
  // Every channel keeps the pixels of the rectangle (clipped to the region), which becomes the
  // region's; on small pages, so that rows move across page ends.
  for (const int pageBytes : {12 * 5, 1 << 20}) {
    // With 60-byte pages a page holds five colour pixels, half a row of the 10-wide region; with
    // pages of 1 MiB the whole source fits in one.
    KLRegionData r;
    makeRegion(r); // (3, 2)-(13, 9): 10 x 7
    for (int c = 0; c < 2; ++c) {
      PagedBuffer src(c == 0 ? 12 : 4, pageBytes);
      src.resize(70, c == 0 ? 12 : 4, pageBytes, 10);
      // The value tells where a pixel came from: ten times its index in the source, plus the
      // component, plus the channel number.
      for (int i = 0; i < 70; ++i)
        for (int k = 0; k < (c == 0 ? 3 : 1); ++k) static_cast<float *>(src.getElement(i))[k] = i * 10.0f + k + c;
      r.putRegion(&src, 70, c, 3, 2, 10, 7);
    }
    r.cropTo(5, 4, 20, 8); // clipped to (5, 4)-(13, 8): 8 x 4
    EXPECT_EQ(r.x0, 5);
    EXPECT_EQ(r.y0, 4);
    ASSERT_EQ(r.width, 8);
    ASSERT_EQ(r.height, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x) {
        // The corner moves from (3, 2) to (5, 4), so new pixel (x, y) was old pixel (x + 2, y +
        // 2). New (0, 0) was index 2 + 2 * 10 = 22, value 220: the third colour component must
        // read 222 and the grey channel 221.
        const float was = ((x + 2) + (y + 2) * 10) * 10.0f;
        EXPECT_EQ(pixelFloat(r, 0, x, y, 2), was + 2) << x << "," << y;
        EXPECT_EQ(pixelFloat(r, 1, x, y), was + 1) << x << "," << y;
      }
    // A rectangle outside the region changes nothing.
    r.cropTo(40, 40, 50, 50);
    EXPECT_EQ(r.width, 8);
  }
}

TEST(RegionDataTest, StorageIsClearedThroughTheSource) {
  TestSource color(2, 126, "RGB color");
  color.clearValue = 0.25f;
  // The fourth argument sets flag 2. Such a channel gets no storage from allocateBuffers, yet it
  // still takes its four bytes in the fragment, right after the 12 of the colour channel.
  TestSource noPixels(1, 142, "noise", 2);
  KLRegionData r;
  EXPECT_EQ(r.addChannel(nullptr), -1);
  EXPECT_EQ(r.addChannel(&color), 0);
  EXPECT_EQ(r.addChannel(&noPixels), 1);
  EXPECT_EQ(r.channel(1)->fragmentOffset, 12);
  EXPECT_EQ(r.channel(1)->fragmentSize, 4);
  r.setRect(0, 0, 4, 3);
  r.allocateBuffers();
  // The initial contents come from the source's clearValue; a channel without a source, as in the
  // other tests, starts at 0.
  EXPECT_EQ(pixelFloat(r, 0, 3, 2, 2), 0.25f);
  EXPECT_EQ(r.channel(1)->data, nullptr);
  // Allocating again at the same size keeps the contents.
  setPixelFloat(r, 0, 1, 1, 0, 5.0f);
  r.allocateBuffers();
  EXPECT_EQ(pixelFloat(r, 0, 1, 1, 0), 5.0f);
  r.clearAll();
  EXPECT_EQ(pixelFloat(r, 0, 1, 1, 0), 0.25f);
  // The renderer reaches the same through the output-region interface.
  OutputRegion &output = r;
  // getRect must fill in the width and height as well as the four edges, and right and bottom lie
  // one past the last pixel.
  RegionRect rect;
  output.getRect(&rect);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  EXPECT_EQ(rect.right, 4);
  EXPECT_EQ(rect.bottom, 3);
  EXPECT_EQ(rect.width, 4);
  EXPECT_EQ(rect.height, 3);
  // Spoils a pixel first, so that the check after clearChannels cannot pass on the value clearAll
  // left there.
  setPixelFloat(r, 0, 3, 2, 1, 7.0f);
  output.clearChannels();
  EXPECT_EQ(pixelFloat(r, 0, 3, 2, 1), 0.25f);
  // A region that grew gets its storage anew.
  r.setRect(0, 0, 5, 3);
  r.allocateBuffers();
  // 5 x 3 = 15 pixels in place of 12: allocateBuffers compares the size and keeps the old storage
  // only when it still matches.
  EXPECT_EQ(r.channel(0)->data->getUsed(), 15);
  // reset drops the storage and the rectangle but keeps the channel list, so the region can be
  // given a new rectangle without declaring its channels again.
  r.reset();
  EXPECT_EQ(r.getNumChannels(), 2);
  EXPECT_EQ(r.channel(0)->data, nullptr);
  EXPECT_EQ(r.width, 0);
}

TEST(RegionDataTest, BufferSizesAndDebugLine) {
  KLRegionData r;
  makeRegion(r);
  r.allocateBuffers();
  // A 60-byte header, 4 bytes for each channel and the pixels of both: 60 + 8 + 70 * 16 = 1188. A
  // null buffer asks for this size and writes nothing.
  const int needed = 60 + 4 * 2 + 10 * 7 * (12 + 4);
  EXPECT_EQ(r.getBuffer(nullptr, 0), needed);
  std::string debug;
  // The hook gets its user pointer back with each message, here the address of a local string. It
  // has to be taken out again before the test ends, or later messages would be appended to a
  // destroyed string.
  setDebugOutputHook([](const char *text, void *user) { *static_cast<std::string *>(user) += text; }, &debug);
  std::vector<unsigned char> buffer(needed);
  // One byte short is refused with 0 and a message. The exact size is accepted with 1 and must
  // stay silent, which is why the text is cleared in between.
  EXPECT_EQ(r.getBuffer(buffer.data(), needed - 1), 0);
  EXPECT_EQ(debug, "[KLRegionData::getBuffer] buffer not large enough\n");
  debug.clear();
  EXPECT_EQ(r.getBuffer(buffer.data(), needed), 1);
  EXPECT_EQ(debug, "");
  setDebugOutputHook(nullptr, nullptr);
  // The buffer opens with a fixed tag. setBuffer compares it, so a changed byte 0 makes it refuse
  // the buffer.
  EXPECT_EQ(buffer[0], 0x02);
  EXPECT_EQ(buffer[3], 0x0F);
}

TEST(RegionDataTest, BufferRoundTrip) {
  KLRegionData a;
  makeRegion(a);
  a.allocateBuffers();
  fillPattern(a);
  std::vector<unsigned char> buffer(static_cast<size_t>(a.getBuffer(nullptr, 0)));
  ASSERT_EQ(a.getBuffer(buffer.data(), static_cast<int64_t>(buffer.size())), 1);

  // The receiver has channels of the same types but no rectangle and no storage. setBuffer takes
  // the rectangle from the buffer and allocates; the channel names differ here and do not hinder
  // the copy.
  KLRegionData b;
  b.setChannelCount(2);
  b.setChannel(0, 2, 126, "c");
  b.setChannel(1, 1, 142, "n");
  ASSERT_EQ(b.setBuffer(buffer.data(), static_cast<int64_t>(buffer.size())), 1);
  EXPECT_EQ(b.x0, 3);
  EXPECT_EQ(b.y0, 2);
  EXPECT_EQ(b.x1, 13);
  EXPECT_EQ(b.y1, 9);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) {
      for (int k = 0; k < 3; ++k) ASSERT_EQ(pixelFloat(b, 0, x, y, k), pixelFloat(a, 0, x, y, k));
      ASSERT_EQ(pixelFloat(b, 1, x, y), pixelFloat(a, 1, x, y));
    }

  // A channel of another type stops the copy there.
  KLRegionData c;
  // The call still returns 1. Pixel (9, 6) is the last one of the region, so reading it shows that
  // the first channel was copied to its end, while the second has cleared storage and no data from
  // the buffer.
  c.setChannelCount(2);
  c.setChannel(0, 2, 126, "c");
  c.setChannel(1, 4, 142, "n");
  ASSERT_EQ(c.setBuffer(buffer.data(), static_cast<int64_t>(buffer.size())), 1);
  EXPECT_EQ(pixelFloat(c, 0, 9, 6, 2), pixelFloat(a, 0, 9, 6, 2));
  EXPECT_EQ(pixelFloat(c, 1, 9, 6), 0.0f);
}

// Each refusal must come before the region is touched, so b starts with a 1 x 1 rectangle whose
// width shows any change. The one accepted call stands last because it replaces that rectangle.
TEST(RegionDataTest, SetBufferRefusesWhatDoesNotFit) {
  KLRegionData a;
  makeRegion(a);
  a.allocateBuffers();
  fillPattern(a);
  std::vector<unsigned char> buffer(static_cast<size_t>(a.getBuffer(nullptr, 0)));
  a.getBuffer(buffer.data(), static_cast<int64_t>(buffer.size()));

  KLRegionData b;
  makeRegion(b);
  b.setRect(0, 0, 1, 1);
  // Too short for the pixels of the second channel (the last 4 bytes are spare).
  EXPECT_EQ(b.setBuffer(buffer.data(), static_cast<int64_t>(buffer.size()) - 9), 0);
  EXPECT_EQ(b.width, 1); // nothing changed
  EXPECT_EQ(b.setBuffer(buffer.data(), 20), 0);
  EXPECT_EQ(b.setBuffer(nullptr, 100), 0);
  std::vector<unsigned char> wrong = buffer;
  wrong[0] = 3;
  EXPECT_EQ(b.setBuffer(wrong.data(), static_cast<int64_t>(wrong.size())), 0);
  // Edges that claim more pixels than the buffer could hold.
  std::vector<unsigned char> huge = buffer;
  // Bytes 44 to 47 hold the right edge, low byte first, here 0x3FFFFFFF = 1073741823. Width times
  // height is then 1073741820 * 7, more than 32 bits can hold, so a size computed in 32 bits could
  // wrap round to something that seems to fit.
  huge[44] = 0xFF, huge[45] = 0xFF, huge[46] = 0xFF, huge[47] = 0x3F;
  EXPECT_EQ(b.setBuffer(huge.data(), static_cast<int64_t>(huge.size())), 0);
  std::vector<unsigned char> inverted = buffer;
  inverted[44] = 0; // right 0 < left 3
  EXPECT_EQ(b.setBuffer(inverted.data(), static_cast<int64_t>(inverted.size())), 0);
  EXPECT_EQ(b.width, 1);
  // 1188 - 4 = 1184 bytes still reach the end of the second channel's pixels. The first check's
  // 1179 did not.
  EXPECT_EQ(b.setBuffer(buffer.data(), static_cast<int64_t>(buffer.size()) - 4), 1);
}

// A source whose label layout comes from its layout interface.
class LayoutSource : public TestSource, public RegionLayoutInterface {
public:
  // The object registers itself as the interface that supplies its layout mode, so a region
  // holding only the source pointer can find the mode by asking the source for its interfaces.
  LayoutSource(int mode) : TestSource(2, 134, "host"), mode(mode) { addInterface(this, 0); }
  // The destructor body runs before the base classes go, so the entry is removed while the
  // interface it points to still exists.
  ~LayoutSource() override { removeInterface(this); }
  PluginBase *getPlugin() override { return this; }
  int getLayoutMode() override { return mode; }
  int mode;
};

// The label channel after a round trip of a buffer carrying `host`.
void stampLabel(const char *host, RegionChannelCallback *source, KLRegionData &out) {
  // The name travels in the header of the buffer. It is drawn when `out` takes the buffer in,
  // since the layout comes from the source of `out`, and `a` has none. `host` must fit a.hostName
  // with its terminator, because strcpy does not check.
  KLRegionData a;
  a.setChannelCount(1);
  a.setChannel(0, 2, 134, "host");
  a.setRect(0, 0, 24, 12);
  a.allocateBuffers();
  std::memset(a.hostName, 0, sizeof a.hostName);
  std::strcpy(a.hostName, host);
  std::vector<unsigned char> buffer(static_cast<size_t>(a.getBuffer(nullptr, 0)));
  a.getBuffer(buffer.data(), static_cast<int64_t>(buffer.size()));
  if (source) {
    out.addChannel(source);
  } else {
    out.setChannelCount(1);
    out.setChannel(0, 2, 134, "host");
  }
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on with whatever
  // `out` holds then.
  ASSERT_EQ(out.setBuffer(buffer.data(), static_cast<int64_t>(buffer.size())), 1);
}

TEST(RegionDataTest, HostLabelTintForEmptyName) {
  KLRegionData r;
  stampLabel("", nullptr, r);
  // Hue 0xFC17 x 360 / 65536 = 354.5 degrees, sector 5, value 0.18.
  const float f = 0xFC17 * 0.0054931640625f / 60.0f - 5.0f;
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      ASSERT_FLOAT_EQ(pixelFloat(r, 0, x, y, 0), 0.18f);
      ASSERT_FLOAT_EQ(pixelFloat(r, 0, x, y, 1), 0.0f);
      ASSERT_NEAR(pixelFloat(r, 0, x, y, 2), (1 - f) * 0.18f, 1e-6);
    }
  EXPECT_NEAR(pixelFloat(r, 0, 0, 0, 2), 0.0165f, 1e-4);
}

// Whether the label holds the text's mask at the given origin: white ink on
// the tint of pixel `background`.
void expectLabel(const KLRegionData &r, const char *text, int originX, int maxWidth) {
  // Renders the same text again and expects ink exactly where the mask is set, with the text
  // starting on row 2. renderText hands over an array the caller frees, hence the array form of
  // unique_ptr.
  int tw = 0, th = 0;
  std::unique_ptr<unsigned char[]> mask(renderText(text, &tw, &th, maxWidth));
  int inked = 0;
  float tint[3] = {-1, -1, -1};
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const int tx = x - originX, ty = y - 2;
      const bool ink = tx >= 0 && tx < tw && ty >= 0 && ty < th && mask[ty * tw + tx];
      if (ink) {
        ++inked;
        for (int k = 0; k < 3; ++k) ASSERT_EQ(pixelFloat(r, 0, x, y, k), 1.0f) << x << "," << y;
      } else {
        // The first pixel without ink sets the tint and all later ones must equal it. -1 marks it
        // as not yet taken, which no colour component here can be.
        if (tint[0] < 0)
          for (int k = 0; k < 3; ++k) tint[k] = pixelFloat(r, 0, x, y, k);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(pixelFloat(r, 0, x, y, k), tint[k]) << x << "," << y;
      }
    }
  // Guards against an empty mask, with which a label of plain background would pass the loop.
  EXPECT_GT(inked, 10);
  // A fully saturated colour of value 0.18 has components adding up to at most 2 * 0.18 = 0.36,
  // against 3 for white ink.
  EXPECT_LT(tint[0] + tint[1] + tint[2], 0.37f);
}

TEST(RegionDataTest, HostLabelLayouts) {
  {
    KLRegionData r; // no layout interface: right-aligned, last column at width - 2
    stampLabel("ab12", nullptr, r);
    int tw, th;
    // Only the width of the text is needed here, so the mask is freed at once. The limit of
    // 0xFFFFFF is far wider than the text and keeps it on one line.
    delete[] renderText("ab12", &tw, &th, 0xFFFFFF);
    expectLabel(r, "ab12", r.width - 1 - tw, 0xFFFFFF);
  }
  {
    LayoutSource left(2);
    KLRegionData r;
    stampLabel("ab12", &left, r);
    expectLabel(r, "ab12", 2, 0xFFFFFF);
  }
  {
    LayoutSource wrapped(3); // left, wrapped to width - 4
    KLRegionData r;
    stampLabel("abcdefgh", &wrapped, r);
    // The label is 24 wide, so the wrapping limit is 20. The expected mask has to be rendered with
    // the same limit, or its line breaks would differ.
    expectLabel(r, "abcdefgh", 2, 20);
  }
}

TEST(RegionDataTest, ChannelTables) {
  TestSource c(2, 126, "RGB color"), a(2, 125, "Alpha"), n(1, 142, "noise"), z(1, 117, "Z"), f(2, 101, "filter", 16);
  // The order of this table, RGB color, Alpha, noise, Z, is what the regions below are compared
  // with or brought to.
  Table<RegionChannelCallback *> want(100);
  for (RegionChannelCallback *s : {static_cast<RegionChannelCallback *>(&c), static_cast<RegionChannelCallback *>(&a),
                                   static_cast<RegionChannelCallback *>(&n), static_cast<RegionChannelCallback *>(&z)})
    want.append(s);

  KLRegionData r;
  r.setRect(0, 0, 2, 2);
  EXPECT_EQ(r.setChannels(want), 4);
  // The return values run opposite ways: channelsMatch gives 1 for a match, whereas matchChannels
  // and orderChannels give 0 when the region ends up like the table.
  EXPECT_EQ(r.channelsMatch(want), 1);
  EXPECT_EQ(r.getFragmentBytes(), 12 + 12 + 4 + 4);

  // The first two channels stay even when the table lacks them; unknown
  // later ones go; missing ones come; the order follows the table.
  KLRegionData m;
  m.setRect(0, 0, 2, 2);
  Table<RegionChannelCallback *> start(100);
  TestSource x0(1, 1, "first"), x1(1, 2, "second"), stray(1, 3, "stray");
  for (RegionChannelCallback *s :
       {static_cast<RegionChannelCallback *>(&x0), static_cast<RegionChannelCallback *>(&x1),
        static_cast<RegionChannelCallback *>(&z), static_cast<RegionChannelCallback *>(&stray),
        static_cast<RegionChannelCallback *>(&n)})
    start.append(s);
  m.setChannels(start);
  m.allocateBuffers();
  // Five channels become four: "stray" goes, "noise" moves ahead of "Z" as in the table, and the
  // first two stay. The result is 1 because those two still differ from the table.
  EXPECT_EQ(m.matchChannels(want), 1); // "first" and "second" cannot become "RGB color" and "Alpha"
  EXPECT_EQ(m.getNumChannels(), 4);
  EXPECT_STREQ(m.channel(0)->name, "first");
  EXPECT_STREQ(m.channel(1)->name, "second");
  EXPECT_STREQ(m.channel(2)->name, "noise");
  EXPECT_STREQ(m.channel(3)->name, "Z");
  EXPECT_NE(m.channel(2)->data, nullptr);

  KLRegionData good;
  good.setRect(0, 0, 2, 2);
  Table<RegionChannelCallback *> shuffled(100);
  for (RegionChannelCallback *s : {static_cast<RegionChannelCallback *>(&c), static_cast<RegionChannelCallback *>(&a),
                                   static_cast<RegionChannelCallback *>(&z), static_cast<RegionChannelCallback *>(&f),
                                   static_cast<RegionChannelCallback *>(&n)})
    shuffled.append(s);
  good.setChannels(shuffled);
  // Here the first two already agree, so dropping "filter" and swapping "Z" and "noise" is enough
  // for a full match.
  EXPECT_EQ(good.matchChannels(want), 0);
  EXPECT_EQ(good.getNumChannels(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(good.channel(i)->name, want[i]->getName());

  // orderChannels only reorders equal counts; channelsMatch looks at flags 16 and 2.
  KLRegionData o;
  Table<RegionChannelCallback *> reversed(100);
  for (int i = 3; i >= 0; --i) reversed.append(want[i]);
  o.setChannels(reversed);
  EXPECT_EQ(o.channelsMatch(want), 0);
  EXPECT_EQ(o.orderChannels(want), 0);
  EXPECT_EQ(o.channelsMatch(want), 1);
  o.channel(2)->flags |= 16;
  EXPECT_EQ(o.channelsMatch(want), 0);
  o.channel(2)->flags = 4; // other bits do not count
  EXPECT_EQ(o.channelsMatch(want), 1);
  // Three channels against a table of four: orderChannels reports 1.
  o.removeChannel(3);
  EXPECT_EQ(o.orderChannels(want), 1);
  EXPECT_EQ(o.channelsMatch(want), 0);

  // addMissingChannels: nothing when the region has as many; unnamed
  // sources always come; duplicated names come as often as the table has them.
  KLRegionData d;
  TestSource dup(1, 5, "noise"), unnamed(1, 6, nullptr);
  Table<RegionChannelCallback *> with(100);
  for (RegionChannelCallback *s : {static_cast<RegionChannelCallback *>(&n), static_cast<RegionChannelCallback *>(&dup),
                                   static_cast<RegionChannelCallback *>(&unnamed)})
    with.append(s);
  // The table has "noise" twice and the region once, so one more is added, the second entry with
  // alias 5. The unnamed source lands before it although the table lists it later.
  d.addChannel(&n);
  d.addMissingChannels(with);
  EXPECT_EQ(d.getNumChannels(), 3);
  EXPECT_EQ(d.channel(1)->aliasId, 6);
  EXPECT_EQ(d.channel(2)->aliasId, 5);

  KLRegionData names;
  names.addChannel(&n);
  names.addChannel(&z);
  Table<RegionChannelCallback *> renamed(100);
  renamed.append(&c);
  renamed.append(nullptr);
  // A null entry in the table still names its channel, with a fixed text, so no channel keeps an
  // outdated name.
  names.setChannelNames(renamed);
  EXPECT_STREQ(names.channel(0)->name, "RGB color");
  EXPECT_STREQ(names.channel(1)->name, "Unknown channel");
  names.detachSources();
  EXPECT_EQ(names.channel(0)->source, nullptr);
}

TEST(RegionDataTest, LookupsAndInterfaces) {
  KLRegionData r;
  r.setChannelCount(4);
  r.setChannel(0, 2, 126, "RGB color");
  r.setChannel(1, 2, 126, "RGB color");
  r.setChannel(2, 1, 142, "noise");
  r.setChannel(3, 5, 145, "worldNormals");
  r.setChannel(9, 1, 1, "ignored");
  // Channels 0 and 1 share alias and name. The plain lookups return the last match, 1;
  // findChannelByNameFrom searches upwards from the given index and returns the first, 0.
  EXPECT_EQ(r.findChannelByAlias(126), 1);
  EXPECT_EQ(r.findChannelByAlias(7), -1);
  EXPECT_EQ(r.findChannelByName("RGB color"), 1);
  EXPECT_EQ(r.findChannelByNameFrom("RGB color", 0), 0);
  EXPECT_EQ(r.findChannelByName(nullptr), -1);

  // Two older interface numbers lead to the same object, which reports a newer number of its own.
  // Asking for that newer number finds nothing, so callers have to use one of the older two.
  PluginInterface *v1 = r.getInterface(2005120901);
  PluginInterface *v2 = r.getInterface(2010111001);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(v1->getInterfaceID(), 2016060856);
  EXPECT_STREQ(v1->getInterfaceName(), "EXT_PIXEL_BUFFER_INTERFACE3");
  EXPECT_EQ(v1->getPlugin(), static_cast<PluginBase *>(&r));
  EXPECT_EQ(r.getInterface(2016060856), nullptr);
  auto *pb = static_cast<PixelBufferInterface3 *>(v1);
  EXPECT_EQ(pb->getNumChannels(), 4);
  EXPECT_EQ(pb->findChannel(126), 1);
  PixelChannelInfo info;
  EXPECT_EQ(pb->getChannelInfo(3, &info), 1);
  EXPECT_EQ(info.type, 5);
  EXPECT_STREQ(info.name, "worldNormals");
  EXPECT_EQ(info.id, 145);
  // Four channels make 3 the last valid index; an index outside gives 0 here and from
  // getChannelFlags.
  EXPECT_EQ(pb->getChannelInfo(4, &info), 0);
  r.channel(2)->flags = 0x30;
  EXPECT_EQ(pb->getChannelFlags(2), 0x30);
  EXPECT_EQ(pb->getChannelFlags(-1), 0);
  // A region has to start on a 64-byte boundary. Objects on the stack and on the heap get their
  // addresses in different ways, so both are checked.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&r) % 64, 0u);
  auto heap = std::make_unique<KLRegionData>();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap.get()) % 64, 0u);
}

TEST(RegionDataTest, RemoveChannelLeavesNoStaleAliasEntry) {
  TestSource a(2, 126, "RGB color"), b(1, 142, "noise"), c(1, 142, "noise2");
  KLRegionData r;
  r.addChannel(&a);
  r.addChannel(&b);
  r.addChannel(&c);
  r.setRect(0, 0, 2, 2);
  r.allocateBuffers();
  // The list of an alias starts with its highest channel, which is why the lookup by alias returns
  // the last match.
  EXPECT_EQ(r.aliasListChannel(r.aliasListHead(142)), 2);
  r.removeChannel(0);
  r.removeChannel(7);
  ASSERT_EQ(r.getNumChannels(), 2);
  // Removing channel 0 moves the other two down, so the list for 142 must now read 1, 0 and end
  // with -1. Entries left at 2 and 1 would point past the last channel. Index 7 does not exist and
  // removes nothing.
  int node = r.aliasListHead(142);
  EXPECT_EQ(r.aliasListChannel(node), 1);
  EXPECT_EQ(r.aliasListChannel(r.aliasListNext(node)), 0);
  EXPECT_EQ(r.aliasListNext(r.aliasListNext(node)), -1);
  EXPECT_EQ(r.aliasListHead(126), -1);
}

class HalfMask : public RegionMask {
public:
  explicit HalfMask(int mode) : mode(mode) {}
  int getMode() override { return mode; }
  // Covers columns 0 and 1 only, so the overlap used below, columns 1 and 2, has one covered and
  // one uncovered column.
  float getCoverage(int x, int) override { return x < 2 ? 1.0f : 0.0f; }
  int mode;
};

TEST(RegionDataTest, Combine) {
  // Source at (1, 1)-(4, 3) over a destination at (0, 0)-(3, 3).
  auto makePair = [](KLRegionData &dst, KLRegionData &src) {
    // Both regions get the same three channels in the same order. They overlap in (1, 1)-(3, 3),
    // and source pixel (0, 0) lies over destination pixel (1, 1). The destination's noise stays at
    // the 0 it was allocated with.
    for (KLRegionData *r : {&dst, &src}) {
      r->setChannelCount(3);
      r->setChannel(0, 2, 126, "RGB color");
      r->setChannel(1, 2, 125, "Alpha");
      r->setChannel(2, 1, 142, "noise");
    }
    dst.setRect(0, 0, 3, 3);
    src.setRect(1, 1, 4, 3);
    dst.allocateBuffers();
    src.allocateBuffers();
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 3; ++x)
        for (int k = 0; k < 3; ++k) setPixelFloat(dst, 0, x, y, k, 1.0f), setPixelFloat(dst, 1, x, y, k, 0.5f);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        for (int k = 0; k < 3; ++k) setPixelFloat(src, 0, x, y, k, 0.2f), setPixelFloat(src, 1, x, y, k, 0.25f);
        setPixelFloat(src, 2, x, y, 0, 9.0f);
      }
  };
  {
    KLRegionData dst, src;
    makePair(dst, src);
    // Without a mask the source simply replaces the overlap in every channel.
    dst.combine(src);
    EXPECT_EQ(pixelFloat(dst, 0, 0, 0), 1.0f); // outside the overlap
    EXPECT_EQ(pixelFloat(dst, 0, 1, 1), 0.2f);
    EXPECT_EQ(pixelFloat(dst, 1, 2, 2, 2), 0.25f);
    EXPECT_EQ(pixelFloat(dst, 2, 2, 1), 9.0f);
    EXPECT_EQ(pixelFloat(dst, 2, 0, 1), 0.0f);
  }
  {
    HalfMask mask(2);
    KLRegionData dst, src;
    makePair(dst, src);
    dst.setMask(&mask);
    dst.combine(src);
    // Mode 2 keeps 1 - 0.25 = 0.75 of the destination and adds the source unscaled: 0.95 for
    // colour and 0.625 for alpha. The coverage plays no part, as column 2 is blended too although
    // the mask gives 0 there.
    EXPECT_FLOAT_EQ(pixelFloat(dst, 0, 1, 1), 1.0f * 0.75f + 0.2f);  // colour over
    EXPECT_FLOAT_EQ(pixelFloat(dst, 1, 2, 2), 0.5f * 0.75f + 0.25f); // alpha over
    EXPECT_EQ(pixelFloat(dst, 2, 2, 1), 9.0f);                       // other channels copied
    EXPECT_EQ(pixelFloat(dst, 0, 0, 1), 1.0f);
  }
  {
    HalfMask mask(1);
    KLRegionData dst, src;
    makePair(dst, src);
    dst.setMask(&mask);
    dst.combine(src);
    // Mode 1 copies only where the mask covers, in all channels. The mask is asked with the
    // destination's position: source column 1 lies on destination column 2 and is left out, though
    // 1 itself would be covered.
    EXPECT_EQ(pixelFloat(dst, 0, 1, 1), 0.2f); // covered
    EXPECT_EQ(pixelFloat(dst, 0, 2, 1), 1.0f); // not covered
    EXPECT_EQ(pixelFloat(dst, 2, 1, 2), 9.0f);
    EXPECT_EQ(pixelFloat(dst, 2, 2, 2), 0.0f);
  }
  {
    HalfMask mask(7);
    KLRegionData dst, src;
    makePair(dst, src);
    dst.setMask(&mask);
    dst.combine(src);
    // A mode that is not known leaves the destination alone.
    EXPECT_EQ(pixelFloat(dst, 0, 1, 1), 1.0f);
  }
  {
    // No overlap, and channels of different sizes, change nothing.
    KLRegionData dst, src;
    makePair(dst, src);
    src.setRect(5, 5, 8, 7);
    dst.combine(src);
    EXPECT_EQ(pixelFloat(dst, 0, 2, 2), 1.0f);
  }
}

TEST(RegionDataTest, DrawingOperations) {
  KLRegionData r;
  r.setChannelCount(3);
  r.setChannel(0, 2, 126, "RGB color");
  r.setChannel(1, 5, 145, "normals");
  r.setChannel(2, 1, 142, "noise");
  r.setRect(10, 10, 16, 14); // 6 x 4
  r.allocateBuffers();
  const float red[3] = {1, 0, 0}, blue[3] = {0, 0, 1};
  // Corners count from the region's own corner, not from (10, 10), and the right and bottom ends
  // are exclusive: after clipping, pixels 0 and 1 are filled in each direction. The first colour
  // goes to channel 0 and the second to channel 1.
  r.fillRect(-3, -1, 2, 2, red, blue, 0, 1);
  EXPECT_EQ(pixelFloat(r, 0, 1, 1, 0), 1.0f);
  EXPECT_EQ(pixelFloat(r, 0, 2, 1, 0), 0.0f);
  EXPECT_EQ(pixelFloat(r, 1, 0, 0, 2), 1.0f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 2, 0), 0.0f);
  r.fillRect(0, 0, 10, 10, red, red, 2, 7); // grey and missing channels are skipped
  EXPECT_EQ(pixelFloat(r, 2, 0, 0), 0.0f);

  r.clearAll();
  // The arguments are first column, row, last column. Unlike in fillRect, the last column is
  // filled as well, so columns 0 to 2 of row 3 turn blue.
  r.drawRow(-5, 3, 2, blue, 0);
  for (int x = 0; x < 6; ++x) EXPECT_EQ(pixelFloat(r, 0, x, 3, 2), x <= 2 ? 1.0f : 0.0f) << x;
  r.drawRow(4, 2, 3, red, 0); // x1 < x0
  r.drawRow(0, 4, 5, red, 0); // row outside
  // Here the order is column, first row, last row, with the end clipped to the region: rows 1 to
  // 3.
  r.drawColumn(5, 1, 99, red, 0);
  for (int y = 0; y < 4; ++y) EXPECT_EQ(pixelFloat(r, 0, 5, y, 0), y >= 1 ? 1.0f : 0.0f) << y;
  r.drawColumn(0, 0, 3, red, 2);
  EXPECT_EQ(pixelFloat(r, 2, 0, 0), 0.0f);

  auto fillColor = [&](float v) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        for (int k = 0; k < 3; ++k) setPixelFloat(r, 0, x, y, k, v);
  };
  fillColor(0.5f);
  // Mode 1 blackens in a checker pattern: (0, 0) and (1, 1) go to 0 and (1, 0) between them stays.
  // Column 4 lies outside because the right end is exclusive.
  r.markRect(0, 0, 4, 2, 1);
  EXPECT_EQ(pixelFloat(r, 0, 0, 0), 0.0f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 0), 0.5f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 1, 2), 0.0f);
  EXPECT_EQ(pixelFloat(r, 0, 4, 0), 0.5f);
  fillColor(0.5f);
  // Mode 2 blackens alternate rows, 0 and 2 but not 1, and the oversized rectangle is clipped to
  // the region.
  r.markRect(-2, -2, 99, 99, 2);
  EXPECT_EQ(pixelFloat(r, 0, 3, 0), 0.0f);
  EXPECT_EQ(pixelFloat(r, 0, 3, 1), 0.5f);
  EXPECT_EQ(pixelFloat(r, 0, 3, 2), 0.0f);
  fillColor(0.5f);
  // Mode 3 halves the colour, 0.5 to 0.25.
  r.markRect(0, 0, 1, 1, 3);
  EXPECT_EQ(pixelFloat(r, 0, 0, 0, 2), 0.25f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 0, 2), 0.5f);
  // Mode 4 takes 0.5 grey halfway to blue: red and green fall to 0.25, blue rises to 0.75. Pixel
  // (1, 0) was outside the previous rectangle, so it still holds 0.5.
  r.markRect(1, 0, 2, 1, 4);
  EXPECT_EQ(pixelFloat(r, 0, 1, 0, 0), 0.25f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 0, 1), 0.25f);
  EXPECT_EQ(pixelFloat(r, 0, 1, 0, 2), 0.75f);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) setPixelFloat(r, 2, x, y, 0, 3.0f);
  // Mode 5 sets the pixel to 0 in the grey channel too, which is why that channel is filled with 3
  // first.
  r.markRect(2, 2, 3, 3, 5);
  EXPECT_EQ(pixelFloat(r, 0, 2, 2, 1), 0.0f);
  EXPECT_EQ(pixelFloat(r, 2, 2, 2), 0.0f);
  EXPECT_EQ(pixelFloat(r, 2, 3, 2), 3.0f);
  r.markRect(0, 0, 6, 4, 0);
  r.markRect(0, 0, 6, 4, 9);
  r.markRect(3, 3, 3, 4, 1); // empty
  // Stands for all three calls above: the unknown modes 0 and 9 covered this pixel, and the empty
  // rectangle starts at it.
  EXPECT_EQ(pixelFloat(r, 0, 3, 3, 0), 0.5f);
}

class Doubler : public VectorTransformer {
public:
  void transform(float *out, const float *in, int a, int b) override {
    // Adding a + b makes the scaling visible. Pure doubling would give the same result with or
    // without it, since dividing before and multiplying after cancel out.
    for (int k = 0; k < 3; ++k) out[k] = in[k] * 2 + static_cast<float>(a + b);
  }
};

TEST(RegionDataTest, TransformScaled) {
  Doubler d;
  const float in[3] = {4, 6, 8}, scale[3] = {2, 0, -4};
  float out[3];
  // Each component is divided by its scale, transformed and multiplied back: 4 gives (2 * 2 + 1) *
  // 2 = 10, where no scaling would give 9. A scale of 0 cannot be divided by and counts as no
  // scaling, so 6 gives 13.
  KLRegionData::transformScaled(out, in, scale, &d, 1, 0);
  EXPECT_FLOAT_EQ(out[0], (4.0f / 2 * 2 + 1) * 2);
  EXPECT_FLOAT_EQ(out[1], 6.0f * 2 + 1);
  EXPECT_FLOAT_EQ(out[2], (8.0f / -4 * 2 + 1) * -4);
}

TEST(RegionDataTest, PagedBufferFill) {
  PagedBuffer b(4, 64);
  b.resize(40, 4, 64, 1);
  // The value is a byte repeated through the storage, so each 4-byte element reads 0xABABABAB. 40
  // elements at 16 to a page need three pages, and fill has to reach them all.
  b.fill(0xAB);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(*static_cast<uint32_t *>(b.getElement(i)), 0xABABABABu);
}

} // namespace
