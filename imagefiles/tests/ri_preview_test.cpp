// Render-image previews: the stored preview (centred, cropped, byte order),
// the drawn preview (canvas with keepAspect, background, no colour channel),
// and resampleRegion's conversions, filters, stereo views and processors.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/resample_region.h"
#include "imagefiles/ri_file.h"
#include "imagefiles/ri_preview.h"
#include "imagefiles/tests/ri_test_support.h"
#include "utils/scratch_folder.h"

namespace {

using ritest::ChannelDef;
using ritest::DescribedChannel;

// Builds small render images or pixel buffers, runs them through the preview code and compares
// single output bytes. The file tests describe a FileLayout, let writeFile store it under a
// temporary name and read it back with ReadRIFilePreview; the resampling tests fill a PagedBuffer
// and call resampleRegion directly. Both draw into an Image, whose filler bytes show which pixels
// were left alone and whether a write ran past the end. A RecordingProcessor put into either path
// keeps what it was handed, so the order and the size of the calls can be checked afterwards.
const uint8_t kAll[3] = {255, 255, 255};

std::string tempName() {
  std::string path = KUtils::scratchPattern("ri_preview");
  // mkstemp fills in the pattern in place and creates the file, which reserves the name. The
  // descriptor is closed at once because users reopen the file by path, and the test that asked
  // for the name unlinks it.
  const int fd = mkstemp(path.data());
  close(fd);
  return path;
}

struct Region {
  // channel is the position in the layout's channel list, not the alias: colourFile stores its
  // colours under channel 1 because its alpha entry comes first. values must hold w x h elements
  // of the type's float count, since writeFile copies that many without checking.
  int channel, type, x, y, w, h;
  std::vector<float> values; // floats of every pixel, row by row
};

// A render image with a resolution, a channel list, regions, and optionally
// a stored preview, scene information and settings.
struct FileLayout {
  // A width of 0 makes writeFile leave out the resolution record, which is how a file without a
  // canvas is produced. An empty channel list or preview is left out in the same way.
  int width = 0, height = 0;
  std::vector<ChannelDef> channels;
  std::vector<Region> regions;
  std::vector<uint8_t> preview;
  int previewWidth = 0, previewHeight = 0;
  bool scene = false;
  bool settings = false;
};

// Leaves the enclosing function with false at the first failed write. The do-while wrapper makes
// it one statement, so it can stand between an if and its else without braces, as in the region
// loop of writeFile.
#define WRITE_OK(expr)                                                                                                 \
  do {                                                                                                                 \
    if ((expr).isError()) return false;                                                                                \
  } while (0)

bool writeFile(const std::string &path, const FileLayout &layout) {
  RIFile file;
  WRITE_OK(file.Create(path.c_str(), nullptr));
  WRITE_OK(file.WriteHeader(32));
  if (layout.width) WRITE_OK(file.WTResolution(layout.width, layout.height, 1.0f));
  // The table is handed raw pointers, so this vector keeps the ownership. Holding the channels by
  // unique_ptr keeps their addresses fixed when the vector grows, and declaring it before the
  // table makes it outlive the table.
  std::vector<std::unique_ptr<DescribedChannel>> described;
  RIChannelTable table;
  for (const ChannelDef &d : layout.channels) {
    described.emplace_back(new DescribedChannel(d));
    table.append(described.back().get());
  }
  if (!layout.channels.empty()) WRITE_OK(file.WTChannelInfo(&table));
  for (const Region &r : layout.regions) {
    const int bpp = r.type == 1 ? 4 : r.type == 6 ? 16 : 12;
    KUtils::PagedBuffer store(1, 1 << 20);
    // Sizes are given in elements, not floats: a 4 x 2 region of colours is 8 elements of 12
    // bytes. The copy below takes the same element count, so resize has to come first.
    store.resize(r.w * r.h, bpp, 1 << 20, r.w);
    store.copyFrom(r.values.data(), r.w * r.h);
    if (r.type == 1)
      WRITE_OK(file.WTFloat(&store, 0, r.x, r.y, r.w, r.h, 0, 0, r.channel));
    else
      WRITE_OK(file.WT3Float(&store, 0, r.x, r.y, r.w, r.h, 0, 0, r.channel));
  }
  if (!layout.preview.empty())
    WRITE_OK(file.WTPreview(layout.preview.data(), layout.previewWidth, layout.previewHeight));
  if (layout.scene) {
    RISceneInfo info;
    info.renderTime = 4321;
    info.setSceneName("Kitchen");
    WRITE_OK(file.WTSceneInfo(&info));
  }
  if (layout.settings) WRITE_OK(file.WTKeloSettings("<s/>", 4));
  WRITE_OK(file.Close());
  return true;
}

// A stored preview whose pixel (x, y) is (x, y, x + y) modulo 256.
std::vector<uint8_t> gradientPreview(int w, int h) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The index is widened to size_t before it is multiplied, so large sizes don't overflow an
      // int. Pixel (3, 2) holds 3, 2, 5, while (200, 100) ends in 300 modulo 256 = 44.
      uint8_t *q = &p[(static_cast<size_t>(y) * w + x) * 3];
      q[0] = static_cast<uint8_t>(x), q[1] = static_cast<uint8_t>(y), q[2] = static_cast<uint8_t>(x + y);
    }
  return p;
}

struct Image {
  int width, height;
  std::vector<uint8_t> rgb;
  // The buffer is six bytes longer than the pixels need and is filled with 0xAB throughout. A
  // pixel that nobody drew therefore reads 171,171,171, which the band test relies on to recognise
  // untouched bars.
  Image(int w, int h) : width(w), height(h), rgb(static_cast<size_t>(w) * h * 3 + 6, 0xAB) {}
  // No range check is made, so x and y must lie inside the image. In an image 4 pixels wide, (1,
  // 1) starts at byte (4 + 1) x 3 = 15.
  const uint8_t *at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  std::string px(int x, int y) const {
    char t[32];
    std::snprintf(t, sizeof t, "%d,%d,%d", at(x, y)[0], at(x, y)[1], at(x, y)[2]);
    return t;
  }
  // The six bytes behind the image are never written.
  bool guardIntact() const {
    for (size_t i = rgb.size() - 6; i < rgb.size(); ++i)
      if (rgb[i] != 0xAB) return false;
    return true;
  }
};

// Records the calls it gets; optionally doubles the colours.
class RecordingProcessor : public PreviewColorProcessor {
public:
  // The colours are copied before the optional doubling, so seen holds the input of this processor
  // and not its result. Pixels are packed as three floats, which makes a call of count 3 add 9
  // values. For alpha, only its presence is noted.
  void process(float *rgb, float *alpha, int count, int x, int y, int pass) override {
    calls.push_back({count, x, y, pass, alpha != nullptr});
    seen.insert(seen.end(), rgb, rgb + 3 * count);
    if (doubling)
      for (int i = 0; i < 3 * count; ++i) rgb[i] *= 2;
  }
  // Both markers go into one string together with the pass number, so a single comparison such as
  // "b7e7" proves the order, the pass and that neither call was repeated.
  void begin(int pass) override { log += "b" + std::to_string(pass); }
  void end(int pass) override { log += "e" + std::to_string(pass); }

  struct Call {
    int count, x, y, pass;
    bool alpha;
  };
  std::vector<Call> calls;
  std::vector<float> seen;
  std::string log;
  bool doubling = false;
};

// A paged buffer of count elements of the given floats each.
std::unique_ptr<KUtils::PagedBuffer> floats(const std::vector<float> &values, int perElement, int rowLength) {
  // The division drops a remainder, so the number of values should be a multiple of perElement: 48
  // values in threes make 16 elements. The element size passed below is in bytes, four for each
  // float.
  const int count = static_cast<int>(values.size()) / perElement;
  std::unique_ptr<KUtils::PagedBuffer> b(new KUtils::PagedBuffer(1, 256));
  b->resize(count, perElement * 4, 256, rowLength);
  b->copyFrom(values.data(), count);
  return b;
}

TEST(StoredPreview, SmallerIsCentredLargerIsCroppedToItsCorner) {
  const std::string path = tempName();
  FileLayout layout;
  layout.width = 640, layout.height = 320;
  layout.preview = gradientPreview(100, 50);
  layout.previewWidth = 100, layout.previewHeight = 50;
  layout.scene = layout.settings = true;
  ASSERT_TRUE(writeFile(path, layout));
  Image out(200, 100);
  RIFileNoteInfo info;
  const uint8_t bg[3] = {9, 9, 9};
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 200, 100, out.rgb.data(), &info, false, bg, nullptr));
  // The reported size is the image's 640 x 320 resolution, not the 100 x 50 of the stored preview
  // nor the 200 x 100 of the output.
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 320);
  EXPECT_EQ(info.renderTime, 4321);
  EXPECT_EQ(info.hasSettings, 1);
  ASSERT_TRUE(info.sceneName);
  EXPECT_STREQ(info.sceneName, "Kitchen");
  // The scene name is an array that passes to the caller, who releases it with delete[].
  delete[] info.sceneName;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      // The margins are half the spare room: (200 - 100) / 2 = 50 and (100 - 50) / 2 = 25. Output
      // (60, 30) therefore shows stored pixel (10, 5), which is 10,5,15. The surroundings are
      // expected black although a background of 9,9,9 is passed: that colour is not used around a
      // stored preview.
      const bool inside = x >= 50 && x < 150 && y >= 25 && y < 75;
      const std::string want = inside ? gradientPreview(1, 1).empty()
                                            ? ""
                                            : std::to_string(x - 50) + "," + std::to_string(y - 25) + "," +
                                                  std::to_string((x - 50 + y - 25) & 255)
                                      : "0,0,0";
      ASSERT_EQ(out.px(x, y), want) << x << "," << y;
    }
  EXPECT_TRUE(out.guardIntact());

  layout.preview = gradientPreview(300, 300);
  layout.previewWidth = layout.previewHeight = 300;
  layout.scene = layout.settings = false;
  ASSERT_TRUE(writeFile(path, layout));
  Image crop(200, 100);
  RIFileNoteInfo plain;
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 200, 100, crop.rgb.data(), &plain, false, bg, nullptr));
  EXPECT_EQ(plain.sceneName, nullptr);
  EXPECT_EQ(plain.hasSettings, 0);
  // The crop starts at the stored (0, 0), so the coordinates need no offset here. Sampling every
  // third column and seventh row still reaches (198, 98), whose last byte has wrapped from 296 to
  // 40.
  for (int y = 0; y < 100; y += 7)
    for (int x = 0; x < 200; x += 3)
      ASSERT_EQ(crop.px(x, y), std::to_string(x) + "," + std::to_string(y) + "," + std::to_string((x + y) & 255));
  unlink(path.c_str());
}

TEST(StoredPreview, ByteOrderWithAndWithoutAProcessor) {
  const std::string path = tempName();
  FileLayout layout;
  layout.width = 2, layout.height = 1;
  layout.preview = {10, 20, 30, 200, 100, 50};
  layout.previewWidth = 2, layout.previewHeight = 1;
  ASSERT_TRUE(writeFile(path, layout));
  Image plain(2, 1);
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 2, 1, plain.rgb.data(), nullptr, false, kAll, nullptr));
  EXPECT_EQ(plain.px(0, 0), "10,20,30"); // stored order, whatever it is
  EXPECT_EQ(plain.px(1, 0), "200,100,50");
  // The processor sees the last stored byte as its first component; what it
  // returns goes back in the stored order.
  RecordingProcessor p;
  Image same(2, 1);
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 2, 1, same.rgb.data(), nullptr, false, kAll, &p));
  ASSERT_EQ(p.seen.size(), 6u);
  // Stored bytes are divided by 256, not 255. A float holds such a quotient exactly, so a
  // processor that changes nothing gives back the same bytes, as the check of same shows.
  EXPECT_FLOAT_EQ(p.seen[0], 30 / 256.0f);
  EXPECT_FLOAT_EQ(p.seen[2], 10 / 256.0f);
  EXPECT_EQ(same.px(0, 0), "10,20,30");
  // Six floats for two pixels, with the second call at x = 1, mean that the stored preview is
  // handed over one pixel at a time and not by rows.
  EXPECT_EQ(p.calls[1].x, 1);
  RecordingProcessor twice;
  twice.doubling = true;
  Image doubled(2, 1);
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 2, 1, doubled.rgb.data(), nullptr, false, kAll, &twice));
  EXPECT_EQ(doubled.px(0, 0), "20,40,60");
  // Doubling 200 gives 400, which is limited to 255 instead of wrapping to 144.
  EXPECT_EQ(doubled.px(1, 0), "255,200,100");
  unlink(path.c_str());
}

// A colour image whose pixel (x, y) is (x / W, y / H, 0.5), in horizontal bands.
FileLayout colourFile(int w, int h, int band, int colourAlias = 126) {
  FileLayout layout;
  layout.width = w, layout.height = h;
  layout.channels = {{1, 125, 0, "Alpha", true}, {2, colourAlias, 0, "RGB color", true}};
  for (int y0 = 0; y0 < h; y0 += band) {
    // The last band takes what is left: 500 rows in bands of 128 make three full bands and one of
    // 116. Without the min, the last region would reach below the image.
    Region r{1, 2, 0, y0, w, std::min(band, h - y0), {}};
    for (int y = y0; y < y0 + r.h; ++y)
      for (int x = 0; x < w; ++x) {
        // Dividing by the width, not by width - 1, keeps the value below 1, so the right edge
        // doesn't reach full intensity.
        r.values.push_back(static_cast<float>(x) / w);
        r.values.push_back(static_cast<float>(y) / h);
        r.values.push_back(0.5f);
      }
    layout.regions.push_back(r);
  }
  return layout;
}

TEST(DrawnPreview, KeepAspectPutsTheImageOnASquareCanvas) {
  // The output pointer can be null because nothing is drawn here: resolution is called by hand
  // just to see the canvas it computes. The side is the longer edge, and the image is centred with
  // (1000 - 500) / 2 = 250 rows above it.
  MakePreviewCallback canvas(100, 100, nullptr, true, kAll, nullptr);
  canvas.resolution(1000, 500, 1.0f);
  EXPECT_EQ(canvas.canvasWidth, 1000);
  EXPECT_EQ(canvas.canvasHeight, 1000);
  EXPECT_EQ(canvas.offsetY, 250);
  canvas.resolution(500, 1000, 1.0f);
  EXPECT_EQ(canvas.canvasWidth, 1000);
  EXPECT_EQ(canvas.offsetX, 250);

  const std::string path = tempName();
  ASSERT_TRUE(writeFile(path, colourFile(1000, 500, 128)));
  const uint8_t bg[3] = {1, 2, 3};
  Image out(100, 100);
  RIFileNoteInfo info;
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 100, 100, out.rgb.data(), &info, true, bg, nullptr));
  EXPECT_EQ(info.width, 1000);
  EXPECT_EQ(info.height, 500);
  for (int y = 0; y < 100; ++y) {
    // One output pixel covers 1000 / 100 = 10 canvas pixels, so the image rows 250 to 749 land on
    // output rows 25 to 74.
    const bool image = y >= 25 && y < 75;
    for (int x = 0; x < 100; x += 9) {
      if (!image) {
        ASSERT_EQ(out.px(x, y), "1,2,3") << y;
        continue;
      }
      // Nearest source pixel (x * 10, y * 10 - 250), clamped to bytes.
      const int sx = x * 10, sy = y * 10 - 250;
      // Repeats the conversion of the drawing code, multiplying by 256 and cutting off the
      // fraction. For x = 9 the source column is 90, and 0.09 x 256 = 23.04 gives 23.
      const int r = std::min(255, static_cast<int>(static_cast<float>(sx) / 1000 * 256.0f));
      const int g = std::min(255, static_cast<int>(static_cast<float>(sy) / 500 * 256.0f));
      ASSERT_EQ(out.px(x, y), std::to_string(r) + "," + std::to_string(g) + ",128") << x << "," << y;
    }
  }
  // Without keepAspect the image fills the output.
  Image full(100, 100);
  ASSERT_TRUE(ReadRIFilePreview(path.c_str(), 100, 100, full.rgb.data(), nullptr, false, bg, nullptr));
  EXPECT_EQ(full.px(0, 0), "0,0,128");
  // The two axes are scaled on their own here, by 10 across and by 5 down. Pixel (99, 99) shows
  // source (990, 495), and 0.99 x 256 = 253.44 gives 253 for both components.
  EXPECT_EQ(full.px(99, 99), "253,253,128");
  EXPECT_TRUE(full.guardIntact());
  unlink(path.c_str());
}

// A caller that holds only the callback interface asks it for the pixels it fills: the drawing
// callback answers with its output, one that copies the stored preview with none.
TEST(DrawnPreview, TheDrawingCallbackAnswersWithTheBufferItFills) {
  uint8_t rgb[4 * 4 * 3] = {};
  MakePreviewCallback drawn(4, 4, rgb, false, kAll, nullptr);
  // Both callbacks get the same buffer, so the null answer of this one comes from its kind and not
  // from a missing buffer.
  ReadPreviewCallback stored(4, 4, rgb, nullptr);
  RIFileCallback &drawing = drawn, &copying = stored;
  EXPECT_EQ(drawing.previewBuffer(), static_cast<void *>(rgb));
  EXPECT_EQ(copying.previewBuffer(), nullptr);
}

TEST(DrawnPreview, FilesWithoutColourOrCanvasGiveTheBackground) {
  const std::string path = tempName();
  const uint8_t bg[3] = {7, 8, 9};
  FileLayout noColour = colourFile(8, 4, 4, 101); // the only colour channel is no "RGB color"
  FileLayout noResolution = colourFile(8, 4, 4);
  // The regions are still written, but without a resolution there is no canvas to place them on.
  noResolution.width = 0;
  FileLayout nothing;
  nothing.width = 8, nothing.height = 4;
  for (const FileLayout *layout : {&noColour, &noResolution, &nothing}) {
    ASSERT_TRUE(writeFile(path, *layout));
    Image out(5, 3);
    // A file with nothing to draw counts as read successfully: the call returns true and the
    // background fills the whole output.
    EXPECT_TRUE(ReadRIFilePreview(path.c_str(), 5, 3, out.rgb.data(), nullptr, true, bg, nullptr));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) ASSERT_EQ(out.px(x, y), "7,8,9");
    EXPECT_TRUE(out.guardIntact());
  }
  // A colour channel stored as one float is never read as three.
  FileLayout oneFloat;
  oneFloat.width = 4, oneFloat.height = 2;
  oneFloat.channels = {{1, 126, 0, "RGB color", true}};
  oneFloat.regions = {{0, 1, 0, 0, 4, 2, std::vector<float>(8, 0.5f)}};
  ASSERT_TRUE(writeFile(path, oneFloat));
  Image one(4, 2);
  EXPECT_TRUE(ReadRIFilePreview(path.c_str(), 4, 2, one.rgb.data(), nullptr, false, bg, nullptr));
  EXPECT_EQ(one.px(3, 1), "7,8,9");
  unlink(path.c_str());
}

TEST(DrawnPreview, DamagedFilesAreReportedNeverOverrun) {
  const std::string good = tempName(), cut = tempName();
  FileLayout layout = colourFile(16, 8, 4);
  layout.preview = gradientPreview(4, 4);
  layout.previewWidth = layout.previewHeight = 4;
  ASSERT_TRUE(writeFile(good, colourFile(16, 8, 4)));
  std::vector<char> bytes;
  {
    FILE *f = std::fopen(good.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  int failures = 0;
  // Cuts the good file after 0, 7, 14 and so on bytes, so the end falls inside headers as well as
  // inside pixel data. Cuts that still read successfully are allowed; the guard bytes have to
  // survive in both cases.
  for (size_t length = 0; length < bytes.size(); length += 7) {
    FILE *f = std::fopen(cut.c_str(), "wb");
    std::fwrite(bytes.data(), 1, length, f);
    std::fclose(f);
    Image out(9, 5);
    RIFileNoteInfo info;
    // The value -5 can't come from a file, so after a failure it tells that the size was left
    // alone, while 0 tells that it was reset. A size taken from the damaged file would fail the
    // check below.
    info.width = info.height = -5;
    if (!ReadRIFilePreview(cut.c_str(), 9, 5, out.rgb.data(), &info, true, kAll, nullptr)) {
      ++failures;
      EXPECT_TRUE(info.width == 0 || info.width == -5) << length;
    }
    EXPECT_TRUE(out.guardIntact()) << length;
    // Runs after successes and failures alike, since a name may have been read before the cut.
    // Deleting a null pointer does nothing.
    delete[] info.sceneName;
  }
  // Without this check the loop would also pass if no cut were ever reported.
  EXPECT_GT(failures, 0);
  Image out(2, 2);
  EXPECT_FALSE(ReadRIFilePreview("/nonexistent.klimg", 2, 2, out.rgb.data(), nullptr, false, kAll, nullptr));
  EXPECT_FALSE(ReadRIFilePreview(good.c_str(), 0, 2, out.rgb.data(), nullptr, false, kAll, nullptr));
  unlink(good.c_str());
  unlink(cut.c_str());
}

TEST(ResampleRegion, ByteConversions) {
  // The value is multiplied by 256 and truncated. With the clamp flag the result is held to 0 to
  // 255, so 1.0 gives 255. Without it the low eight bits remain: 1.0 is 256 and wraps to 0, 1.5 is
  // 384 and becomes 128, -0.25 is -64 and becomes 192. NaN gives 0 either way.
  struct Case {
    float v;
    int flags;
    int byte;
  } cases[] = {{1.0f, kResampleClamp, 255},
               {0.999f, kResampleClamp, 255},
               {0.5f, kResampleClamp, 128},
               {-3.0f, kResampleClamp, 0},
               {7.0f, kResampleClamp, 255},
               {1.0f, 0, 0},
               {0.5f, 0, 128},
               {1.5f, 0, 128},
               {-0.25f, 0, 192},
               {std::nanf(""), 0, 0},
               {std::nanf(""), kResampleClamp, 0},
               {std::numeric_limits<float>::infinity(), 0, 0},
               {std::numeric_limits<float>::infinity(), kResampleClamp, 255}};
  for (const Case &c : cases) EXPECT_EQ(displayByte(c.v, c.flags), c.byte) << c.v << " " << c.flags;
}

// One pixel of a type through resampleRegion at the same size.
std::string onePixel(int type, const std::vector<float> &values, int flags, const uint8_t mask[3] = kAll,
                     int alias = 0) {
  // The number of values sets the element size, so the caller has to pass as many floats as the
  // type holds: one for types 1 and 4, three for 2 and 5, four for 6.
  const int per = static_cast<int>(values.size());
  auto b = floats(values, per, 1);
  Image out(1, 1);
  EXPECT_EQ(resampleRegion(0, type, alias, b.get(), nullptr, 1, 1, 0, 0, 1, 1, out.rgb.data(), 1, 1, mask, flags,
                           nullptr, 0, 0),
            0);
  return out.px(0, 0);
}

TEST(ResampleRegion, ViewsOfEachType) {
  const uint8_t red[3] = {255, 0, 0}, half[3] = {0x0F, 0xFF, 0xFF};
  // The view judges the pixel as a whole. Grey 127 means that each component lies from 0 up to but
  // not including 1, white that one reaches 1 or more, and black that one is negative. Black wins
  // when both occur, as in the third case, and the clamp flag switches the view off.
  EXPECT_EQ(onePixel(2, {0.2f, 0.5f, 0.9f}, kResampleOutOfRange), "127,127,127");
  EXPECT_EQ(onePixel(2, {0.2f, 1.0f, 0.3f}, kResampleOutOfRange), "255,255,255");
  EXPECT_EQ(onePixel(2, {-0.1f, 2.0f, 0.5f}, kResampleOutOfRange), "0,0,0");
  EXPECT_EQ(onePixel(2, {-0.1f, 2.0f, 0.5f}, kResampleOutOfRange | kResampleClamp), "0,255,128");
  EXPECT_EQ(onePixel(2, {0.25f, 0.5f, 0.75f}, kResampleClamp, red), "64,0,0");
  // The mask works on bits: 0.25 gives 64, or 0x40, which shares no bit with 0x0F, so the first
  // byte becomes 0 while the other two pass unchanged.
  EXPECT_EQ(onePixel(2, {0.25f, 0.5f, 0.75f}, kResampleClamp, half), "0,128,192");
  EXPECT_EQ(onePixel(2, {std::nanf(""), 0.5f, 0.5f}, kResampleClamp), "0,128,128");
  EXPECT_EQ(onePixel(6, {0.25f, 0.5f, 0.75f, 0.0f}, kResampleClamp), "64,128,192");
  EXPECT_EQ(onePixel(5, {-1.0f, 0.0f, 0.5f}, kResampleClamp), "0,128,192");
  // One float: grey, no mask, no out-of-range view.
  EXPECT_EQ(onePixel(1, {0.5f}, kResampleClamp, red), "128,128,128");
  // The float takes the plain conversion instead: 1.0 becomes 256 and, without clamping, wraps to
  // 0. The out-of-range view would have shown white.
  EXPECT_EQ(onePixel(1, {1.0f}, kResampleOutOfRange), "0,0,0");
  // Alpha channels are always clamped.
  EXPECT_EQ(onePixel(1, {1.0f}, 0, kAll, 125), "255,255,255");
  EXPECT_EQ(onePixel(2, {1.0f, 1.0f, 1.0f}, kResampleOutOfRange, kAll, 2), "255,255,255");
  // Mono: the mean of the components the mask keeps.
  EXPECT_EQ(onePixel(2, {0.3f, 0.6f, 0.9f}, kResampleMono | kResampleClamp), "153,153,153");
  // The sum is divided by the number of kept components, here one, so 0.25 stays 64 and is not cut
  // to a third. With no component kept the result is 0, not a division by zero.
  EXPECT_EQ(onePixel(2, {0.25f, 0.5f, 0.9f}, kResampleMono | kResampleClamp, red), "64,64,64");
  const uint8_t none[3] = {0, 0, 0};
  EXPECT_EQ(onePixel(2, {0.25f, 0.5f, 0.9f}, kResampleMono | kResampleClamp, none), "0,0,0");
  // Integer ids: bits spread over the three bytes.
  auto id = [](uint32_t v) {
    // The integer's bits are copied into a float unchanged, because the buffer helper takes
    // floats. A conversion would store another bit pattern and change the id.
    float f;
    std::memcpy(&f, &v, 4);
    return onePixel(4, {f}, kResampleClamp);
  };
  // Bits go to red, green and blue in turn, starting at the top of each byte. Bit 0 shows as red
  // 127 and bit 3 as red 63, so neighbouring ids get clearly different colours.
  EXPECT_EQ(id(1), "127,0,0");
  EXPECT_EQ(id(7), "127,127,127");
  EXPECT_EQ(id(2), "0,127,0");
  EXPECT_EQ(id(8), "63,0,0");
  EXPECT_EQ(id(0xFFFFFF), "254,254,254");
}

TEST(ResampleRegion, RefusesWhatItCannotDraw) {
  // Four elements of 8 bytes for a 2 x 2 region. That is too small for the 12 bytes of type 2, and
  // the four elements are too few for the 16 of a 4 x 4 region, so one buffer serves both
  // refusals.
  auto b = floats(std::vector<float>(8, 0.5f), 2, 2);
  Image out(2, 2);
  // The copy is compared after the last call, which proves that neither the refusals (-1) nor the
  // empty cases (0) wrote a single byte.
  const std::vector<uint8_t> before = out.rgb;
  EXPECT_EQ(resampleRegion(0, 3, 0, b.get(), nullptr, 2, 2, 0, 0, 2, 2, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            -1);
  EXPECT_EQ(resampleRegion(0, 7, 0, b.get(), nullptr, 2, 2, 0, 0, 2, 2, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            -1);
  EXPECT_EQ(resampleRegion(0, 2, 0, nullptr, nullptr, 2, 2, 0, 0, 2, 2, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            -1);
  // Fewer elements, or smaller ones, than the geometry needs.
  EXPECT_EQ(resampleRegion(0, 2, 0, b.get(), nullptr, 2, 2, 0, 0, 2, 2, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            -1);
  EXPECT_EQ(resampleRegion(0, 1, 0, b.get(), nullptr, 4, 4, 0, 0, 4, 4, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            -1);
  // Nothing to draw: type 0, empty canvas, output or region.
  EXPECT_EQ(resampleRegion(0, 0, 0, b.get(), nullptr, 2, 2, 0, 0, 2, 2, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            0);
  EXPECT_EQ(resampleRegion(1, 1, 0, b.get(), nullptr, 0, 0, 0, 0, 2, 2, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            0);
  EXPECT_EQ(resampleRegion(1, 1, 0, b.get(), nullptr, 2, 2, 0, 0, 0, 0, out.rgb.data(), 2, 2, kAll, 0, nullptr, 0, 0),
            0);
  EXPECT_EQ(resampleRegion(1, 1, 0, b.get(), nullptr, 2, 2, 0, 0, 2, 2, out.rgb.data(), 0, 2, kAll, 0, nullptr, 0, 0),
            0);
  EXPECT_EQ(out.rgb, before);
}

TEST(ResampleRegion, RegionsBeyondTheCanvasStayInTheOutput) {
  auto b = floats(std::vector<float>(4 * 4 * 3, 0.5f), 3, 4);
  // The positions put the 4 x 4 region wholly before the 6 x 6 canvas, across its first edge,
  // inside it, across its far edge, and beyond it. In each case the call has to succeed and stay
  // within the buffer.
  for (int x : {-8, -2, 0, 3, 6, 100}) {
    Image out(4, 4);
    EXPECT_EQ(resampleRegion(1, 2, 126, b.get(), nullptr, 6, 6, x, x, 4, 4, out.rgb.data(), 4, 4, kAll, kResampleClamp,
                             nullptr, 0, 0),
              0);
    EXPECT_TRUE(out.guardIntact()) << x;
  }
}

// Bands of one column drawn onto a taller or shorter output, first to last
// and last to first: each output row shows the canvas row under it, (float)r
// x sy, whatever the order, and rows above and below the image (the bars of a
// kept aspect) are left as they were.
TEST(ResampleRegion, BandsSplitTheOutputInAnyOrder) {
  struct Case {
    int canvasHeight, imageTop, imageHeight, band, outHeight;
  } cases[] = {
      {4, 0, 4, 2, 10},    // enlarging: 1 x 4 shown 1 x 10
      {10, 0, 10, 3, 4},   // shrinking
      {7, 1, 5, 2, 40},    // enlarging with bars above and below
      {100, 18, 64, 7, 37} // shrinking with bars, uneven steps
  };
  for (const Case &c : cases) {
    std::string orders[2];
    for (int order = 0; order < 2; ++order) {
      Image out(1, c.outHeight);
      std::vector<int> tops;
      for (int y = c.imageTop; y < c.imageTop + c.imageHeight; y += c.band) tops.push_back(y);
      if (order == 1) std::reverse(tops.begin(), tops.end());
      for (int y : tops) {
        // The last band can be shorter: five rows from row 1 in bands of two give heights 2, 2 and
        // 1.
        const int h = std::min(c.band, c.imageTop + c.imageHeight - y);
        std::vector<float> v;
        // Adding 1 keeps canvas row 0 apart from black, and dividing by 256 makes the displayed
        // byte the row number plus 1. The highest is 82, well below the filler 0xAB, so a drawn
        // row can't be mistaken for an untouched one.
        for (int i = 0; i < h; ++i) v.push_back(static_cast<float>(y + i + 1) / 256.0f); // canvas row + 1
        auto b = floats(v, 1, 1);
        ASSERT_EQ(resampleRegion(1, 1, 0, b.get(), nullptr, 1, c.canvasHeight, 0, y, 1, h, out.rgb.data(), 1,
                                 c.outHeight, kAll, kResampleClamp, nullptr, 0, 0),
                  0);
      }
      const float sy = static_cast<float>(c.canvasHeight) / static_cast<float>(c.outHeight);
      for (int r = 0; r < c.outHeight; ++r) {
        // In the first case sy is 4 / 10 = 0.4, so output row 7 lies at 2.8 and shows canvas row
        // 2, byte 3. The product has to be taken in float as here, since another precision could
        // truncate to a different row.
        const int row = static_cast<int>(static_cast<float>(r) * sy);
        const bool image = row >= c.imageTop && row < c.imageTop + c.imageHeight;
        EXPECT_EQ(out.at(0, r)[0], image ? row + 1 : 0xAB)
            << c.canvasHeight << " -> " << c.outHeight << ", row " << r << (order ? ", last band first" : "");
        orders[order] += out.px(0, r) + ";";
      }
      EXPECT_TRUE(out.guardIntact());
    }
    EXPECT_EQ(orders[0], orders[1]);
  }
}

TEST(ResampleRegion, BoxFilterWhenShrinking) {
  // 10 x 10 floats of value x + 10 y, shown at 4 x 4: sx = sy = 2.5.
  std::vector<float> v;
  // Dividing by 256 makes the displayed byte equal to the number itself, at most 99, so averages
  // can be read off directly.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) v.push_back(static_cast<float>(x + 10 * y) / 256.0f);
  auto b = floats(v, 1, 10);
  Image out(4, 4);
  ASSERT_EQ(resampleRegion(0, 1, 0, b.get(), nullptr, 10, 10, 0, 0, 10, 10, out.rgb.data(), 4, 4, kAll,
                           kResampleClamp | kResampleBoxFilter, nullptr, 0, 0),
            0);
  // (0, 0): the mean of 3 x 3 from (0, 0) is 11; (1, 1) from (2, 2): 33.
  EXPECT_EQ(out.at(0, 0)[0], 11);
  EXPECT_EQ(out.at(1, 1)[0], 33);
  // The last two columns and rows take the nearest element: (2, 0) is source (5, 0).
  EXPECT_EQ(out.at(2, 0)[0], 5);
  EXPECT_EQ(out.at(3, 3)[0], 7 + 70);
  // Column 0 alone could be averaged, but output row 2 is one of the last two, so the nearest
  // element is taken: row 2 x 2.5 = 5, value 50.
  EXPECT_EQ(out.at(0, 2)[0], 50);
  // Without the flag every pixel is the nearest one.
  Image nearest(4, 4);
  resampleRegion(0, 1, 0, b.get(), nullptr, 10, 10, 0, 0, 10, 10, nearest.rgb.data(), 4, 4, kAll, kResampleClamp,
                 nullptr, 0, 0);
  // Output (1, 1) lies at 2.5, 2.5 and takes element (2, 2), which is 22. The box gave 33, the
  // value at the centre of its nine elements.
  EXPECT_EQ(nearest.at(1, 1)[0], 22);
}

TEST(ResampleRegion, StereoViews) {
  // A 4 x 1 image: left half colours L0, L1, right half R0, R1.
  const std::vector<float> v = {0.1f, 0.2f, 0.3f, 0.15f, 0.25f, 0.35f, 0.6f, 0.7f, 0.8f, 0.65f, 0.75f, 0.85f};
  auto b = floats(v, 3, 4);
  auto draw = [&](int stereo, int flags) {
    Image out(4, 1);
    // The stereo mode travels in the upper bits of the flags, so it can be combined with the clamp
    // or out-of-range flag in one argument.
    resampleRegion(0, 2, 126, b.get(), nullptr, 4, 1, 0, 0, 4, 1, out.rgb.data(), 4, 1, kAll,
                   flags | (stereo << kResampleStereoShift), nullptr, 0, 0);
    return out.px(0, 0) + " " + out.px(1, 0) + " " + out.px(2, 0) + " " + out.px(3, 0);
  };
  auto b256 = [](float f) { return std::to_string(static_cast<int>(f * 256.0f)); };
  // Mode 1 takes red from the left half and green and blue from the right, so the first pixel is
  // 0.1, 0.7, 0.8. Mode 2 takes green from the left and the rest from the right. The combined
  // picture is half as wide, which leaves the last two pixels black.
  EXPECT_EQ(draw(1, kResampleClamp), b256(0.1f) + "," + b256(0.7f) + "," + b256(0.8f) + " " + b256(0.15f) + "," +
                                         b256(0.75f) + "," + b256(0.85f) + " 0,0,0 0,0,0");
  EXPECT_EQ(draw(2, kResampleClamp), b256(0.6f) + "," + b256(0.2f) + "," + b256(0.8f) + " " + b256(0.65f) + "," +
                                         b256(0.25f) + "," + b256(0.85f) + " 0,0,0 0,0,0");
  // Interlaced: even columns from the left view, odd ones from the right.
  EXPECT_EQ(draw(3, kResampleClamp), b256(0.1f) + "," + b256(0.2f) + "," + b256(0.3f) + " " + b256(0.65f) + "," +
                                         b256(0.75f) + "," + b256(0.85f) + " 0,0,0 0,0,0");
  // The right half is black, which the out-of-range view shows grey.
  EXPECT_EQ(draw(1, kResampleOutOfRange), "127,127,127 127,127,127 127,127,127 127,127,127");
}

TEST(ResampleRegion, ProcessorsSeeEachSourceRowOnce) {
  // A 3 x 2 region of a 3 x 2 canvas drawn at 6 x 4: every source row serves two output rows.
  std::vector<float> v;
  // Element i holds 0.1 i plus 0.01 for each component, so a value names both its pixel and its
  // component: element 4 is 0.40, 0.41, 0.42.
  for (int i = 0; i < 6; ++i)
    for (int k = 0; k < 3; ++k) v.push_back(0.1f * static_cast<float>(i) + 0.01f * static_cast<float>(k));
  auto b = floats(v, 3, 3);
  auto alpha = floats(std::vector<float>(18, 1.0f), 3, 3);
  RecordingProcessor first, second;
  first.doubling = true;
  // The null entry in the middle has to be skipped without ending the list, or second would see
  // nothing.
  PreviewColorProcessor *list[3] = {&first, nullptr, &second};
  Image out(6, 4);
  ASSERT_EQ(resampleRegion(1, 2, 126, b.get(), alpha.get(), 3, 2, 0, 0, 3, 2, out.rgb.data(), 6, 4, kAll,
                           kResampleClamp, list, 3, 7),
            0);
  EXPECT_EQ(first.log, "b7e7");
  EXPECT_EQ(second.log, "b7e7");
  // Two calls for four output rows show that a processed source row is reused. Processing it again
  // for the second output row would double the colours twice.
  ASSERT_EQ(first.calls.size(), 2u);
  EXPECT_EQ(first.calls[0].count, 3);
  EXPECT_EQ(first.calls[1].y, 1);
  EXPECT_EQ(first.calls[1].pass, 7);
  EXPECT_TRUE(first.calls[0].alpha);
  // The second processor sees what the first one made.
  EXPECT_FLOAT_EQ(second.seen[3], 0.2f);
  // Output (3, 2) is source (1, 1) = element 4, doubled.
  EXPECT_EQ(out.at(3, 2)[0], displayByte(0.8f, kResampleClamp));
  EXPECT_EQ(out.at(3, 2)[2], displayByte(0.84f, kResampleClamp));
  // The mono view calls them per pixel without begin and end.
  RecordingProcessor mono;
  PreviewColorProcessor *one[1] = {&mono};
  resampleRegion(1, 2, 126, b.get(), nullptr, 3, 2, 0, 0, 3, 2, out.rgb.data(), 3, 2, kAll,
                 kResampleClamp | kResampleMono, one, 1, 0);
  EXPECT_EQ(mono.log, "");
  // One call for each of the 3 x 2 output pixels, so a processor that prepares its state in begin
  // can't count on it in this view.
  EXPECT_EQ(mono.calls.size(), 6u);
  // Stereo with processors: each half processed on its own, then combined.
  RecordingProcessor stereo;
  PreviewColorProcessor *s[1] = {&stereo};
  auto wide = floats(std::vector<float>(4 * 1 * 3, 0.5f), 3, 4);
  Image st(4, 1);
  resampleRegion(0, 2, 126, wide.get(), nullptr, 4, 1, 0, 0, 4, 1, st.rgb.data(), 4, 1, kAll,
                 kResampleClamp | (1 << kResampleStereoShift), s, 1, 0);
  // The 4 x 1 row arrives as two calls of two pixels, one for each eye, so a processor doesn't get
  // pixels of both views in one call.
  ASSERT_EQ(stereo.calls.size(), 2u);
  EXPECT_EQ(stereo.calls[0].count, 2);
  EXPECT_EQ(st.px(0, 0), "128,128,128");
}

} // namespace
