/*
 * Checks how render images become an in-memory region of channels and go back to a file. The file
 * tests write a small image with RIFile, read it with readRegionImage, and compare pixels,
 * placement and messages with numbers that can be worked out by hand; some pass the region on to
 * writeRegionImage and read the result again. The other tests need no image: they call the
 * reader's callback directly, in the order size, channel list, pixel blocks, or check the colour
 * channel's description and arithmetic.
 */
#include "tools/kdenoise/region_image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "tools/kdenoise/denoise_frame.h"
#include "tools/kdenoise/read_region_data_cb.h"
#include "tools/kdenoise/rgb_channel_callback.h"
#include "tools/kdenoise/tests/region_file_support.h"
#include "utils/buf_stream.h"
#include "utils/tests/recording_progress.h"

namespace {

// Gives each file test its own folder. TearDown also runs after a fatal assertion, which only
// leaves the test body, so a failed test's files are removed too.
class RegionImageTest : public ::testing::Test {
protected:
  void SetUp() override { dir = tempFolder(); }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string dir;
};

// A new render image of that resolution and channel list, its pixels still to come.
void startRenderImage(RIFile &file, const std::string &path, int width, int height, float aspect,
                      KUtils::KLRegionData &list) {
  // A fatal assertion in a helper returns from the helper alone, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop before they write pixels to a file that never opened.
  ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
  file.WriteHeader(32);
  file.WTResolution(width, height, aspect);
  file.WTChannelInfo(&list);
}

// The match ignores case and looks at the end of the name only: "a.exr.klimg" is no EXR, while
// ".exr" with nothing before the dot is one. An empty or null name gives false.
TEST(RegionImageNamesTest, ExrByTheLastExtension) {
  struct Case {
    const char *name;
    bool exr;
  } cases[] = {{"a.exr", true},    {"a.EXR", true}, {"dir.v2/a.Exr", true}, {"a.exr.klimg", false},
               {"a.klimg", false}, {"exr", false},  {".exr", true},         {"a.exrx", false},
               {"a.ex", false},    {"", false},     {nullptr, false}};
  for (const Case &c : cases) EXPECT_EQ(isExrName(c.name), c.exr) << (c.name ? c.name : "(null)");
}

TEST_F(RegionImageTest, ReadsEveryChannelAndTheDestinations) {
  const std::string path = dir + "/in.klimg";
  {
    // The writer lives in its own block and Close is asserted, so the file is complete before the
    // read and a failed write is reported here, not as a reading error.
    RIFile file;
    KUtils::KLRegionData list;
    list.addChannel(2, "RGB color", 126, 0, nullptr);
    list.addChannel(1, "noiseLevel", 142, 0, nullptr);
    ASSERT_NO_FATAL_FAILURE(startRenderImage(file, path, 5, 4, 2.0f, list));
    RICameraInfo camera = {};
    camera.fov = 0.5f;
    camera.projection = 2;
    file.WTCameraInfo(&camera);
    // The region starts at (1, 1) and is 3 wide and 2 high: columns 1 to 3 and rows 1 to 2 of the
    // 5 x 4 picture.
    const RIRenderRegion area = {1, 1, 1, 3, 2};
    file.WTRenderRegion(&area);
    RISceneInfo scene;
    scene.renderTime = 1234;
    scene.setSceneName("scene name");
    file.WTSceneInfo(&scene);
    // A long run of one letter is easy to find again in raw bytes, which the check of the output
    // file relies on.
    std::vector<char> stamp(70000, 's');
    file.WTStamp(stamp.data(), static_cast<int>(stamp.size()));
    file.WTOverlayTexts("overlay", 7);
    KUtils::PagedBuffer block(12, 1 << 20);
    block.resize(20, 12, 1 << 20, 5);
    // The second float of each pixel holds its index, y * 5 + x, so a value tells where it came
    // from: picture pixel (3, 2) holds 2 * 5 + 3 = 13.
    for (int i = 0; i < 20; ++i) static_cast<float *>(block.getElement(i))[1] = static_cast<float>(i);
    // Pixels are written for channel 0 alone. The noise channel stays in the list without any,
    // which is why its data is expected to be null after the read.
    file.WTChan(&block, 0, 2, 0, 0, 5, 4, 0, 0);
    ASSERT_FALSE(file.Close().isError());
  }
  RecordingProgress log;
  KUtils::KLRegionData region;
  RICameraInfo camera = {};
  RIRenderRegion area = {};
  RISceneInfo scene;
  ExrWindows windows;
  ASSERT_TRUE(readRegionImage(&log, path.c_str(), &region, &camera, &area, &scene, &windows));
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_INFO), "Reading file \"" + path + "\"|File read successfully.");
  // The render region is the frame, placed in the resolution: the windows say where.
  EXPECT_EQ(region.x0, 1);
  EXPECT_EQ(region.y0, 1);
  ASSERT_EQ(region.width, 3);
  ASSERT_EQ(region.height, 2);
  EXPECT_TRUE(windows.known);
  // The windows hold the last column and row, not a size: 5 x 4 gives {0, 0, 4, 3}, and 3 x 2
  // placed at (1, 1) ends at 1 + 3 - 1 = 3 and 1 + 2 - 1 = 2.
  EXPECT_EQ(std::vector<int>(windows.display, windows.display + 4), (std::vector<int>{0, 0, 4, 3}));
  EXPECT_EQ(std::vector<int>(windows.data, windows.data + 4), (std::vector<int>{1, 1, 3, 2}));
  ASSERT_EQ(region.getNumChannels(), 2);
  EXPECT_STREQ(region.channel(1)->name, "noiseLevel");
  EXPECT_EQ(region.channel(1)->data, nullptr); // no pixels in the file
  // Pixel (2, 1) of the region is (3, 2) of the picture.
  EXPECT_EQ(static_cast<float *>(region.channel(0)->data->getElement(5))[1], 13.0f);
  EXPECT_EQ(camera.projection, 2);
  EXPECT_EQ(camera.fov, 0.5f);
  EXPECT_EQ(area.width, 3);
  EXPECT_EQ(scene.renderTime, 1234u);
  EXPECT_STREQ(scene.sceneName, "scene name");
  // Without destinations the same file reads too.
  EXPECT_TRUE(readRegionImage(nullptr, path.c_str(), &region));

  // The output holds the colour alone, without stamp or overlay.
  const std::string out = dir + "/out.klimg";
  ASSERT_FALSE(writeRegionImage(&log, &region, out.c_str()).isError());
  KUtils::KLRegionData back;
  ASSERT_TRUE(readRegionImage(nullptr, out.c_str(), &back));
  ASSERT_EQ(back.getNumChannels(), 1);
  EXPECT_STREQ(back.channel(0)->name, "RGB color");
  EXPECT_EQ(back.channel(0)->type, 2);
  EXPECT_EQ(back.channel(0)->aliasId, 126);
  // Element 5 is pixel (2, 1) of the 3-wide region, 1 * 3 + 2, so the value 13 has survived
  // reading, writing and reading again.
  EXPECT_EQ(static_cast<float *>(back.channel(0)->data->getElement(5))[1], 13.0f);
  std::ifstream in(out, std::ios::binary);
  // The file is searched as raw bytes because readRegionImage hands back neither blob. The extra
  // parentheses keep the line from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find("overlay"), std::string::npos);
  EXPECT_EQ(bytes.find("sssssss"), std::string::npos);
}

// A single pass reads the colour, the noise and defocus levels, the filters and the
// geometry: the render elements of a multipass render get no storage, whatever their order.
TEST_F(RegionImageTest, ASinglePassHoldsOnlyTheChannelsItReads) {
  // The held flag is the expected outcome for each channel. Unwanted channels stand first, in the
  // middle and last, so a reader that stops at or miscounts a skipped one fails.
  struct Channel {
    int type, alias;
    const char *name;
    bool held;
  } channels[] = {{2, 106, "specular", false},
                  {2, 126, "RGB color", true},
                  {1, 142, "noiseLevel", true},
                  {5, 145, "worldNormals", true},
                  {5, 143, "WPP", true},
                  {2, 124, "background", false},
                  {2, 101, "diffuseFilter", true},
                  {2, 118, "reflectionFilter", true},
                  {2, 120, "refractionFilter", true},
                  {1, 146, "defocusAmount", true},
                  {2, 107, "lighting", false},
                  {5, 150, "velocity", false}};
  const int count = static_cast<int>(sizeof channels / sizeof channels[0]);
  const std::string path = dir + "/elements.klimg";
  {
    RIFile file;
    KUtils::KLRegionData list;
    for (const Channel &c : channels) list.addChannel(c.type, c.name, c.alias, 0, nullptr);
    ASSERT_NO_FATAL_FAILURE(startRenderImage(file, path, 6, 3, 1.0f, list));
    for (int i = 0; i < count; ++i) {
      const int bytes = KUtils::KLRegionData::bytesPerChannelType(channels[i].type);
      KUtils::PagedBuffer block(bytes, 1 << 20);
      block.resize(18, bytes, 1 << 20, 6);
      // With 18 pixels a channel, i * 100 + p never repeats across channels, so pixels stored
      // under the wrong channel show up: the last pixel of channel 1 is 117.
      for (int p = 0; p < 18; ++p) static_cast<float *>(block.getElement(p))[0] = static_cast<float>(i * 100 + p);
      file.WTChan(&block, i, channels[i].type, 0, 0, 6, 3, 0, 0);
    }
    ASSERT_FALSE(file.Close().isError());
  }
  KUtils::KLRegionData region;
  // The last argument chooses which channels get storage; the null destinations before it are the
  // optional ones.
  ASSERT_TRUE(readRegionImage(nullptr, path.c_str(), &region, nullptr, nullptr, nullptr, nullptr,
                              &DenoiseFrame::singlePassReads));
  // Skipped channels stay in the list, so indices still match the file's.
  ASSERT_EQ(region.getNumChannels(), count);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(channels[i].name);
    const KUtils::KLRegionChannel *c = region.channel(i);
    EXPECT_EQ(c->aliasId, channels[i].alias);
    // Fatal, because the next check reads through the data pointer.
    ASSERT_EQ(c->data != nullptr, channels[i].held);
    if (channels[i].held) {
      EXPECT_EQ(static_cast<float *>(c->data->getElement(17))[0], i * 100 + 17.0f);
    }
  }
  // Without the choice every channel is read.
  ASSERT_TRUE(readRegionImage(nullptr, path.c_str(), &region));
  // The region is the one just read with the choice, so the channels without storage must gain it
  // on this second read.
  for (int i = 0; i < count; ++i) EXPECT_NE(region.channel(i)->data, nullptr) << channels[i].name;
}

TEST_F(RegionImageTest, FailedReadsLeaveTheRegionEmpty) {
  RecordingProgress log;
  KUtils::KLRegionData region;
  // The region starts with a channel and a size, so the zero width below shows that the failed
  // read cleared it.
  region.setChannelCount(1);
  region.setRect(0, 0, 3, 3);
  EXPECT_FALSE(readRegionImage(&log, (dir + "/missing.klimg").c_str(), &region));
  EXPECT_EQ(region.width, 0);
  // rfind from position 0 can only match at the very start, so this checks the beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(
      log.textsAt(KUtils::LEVEL_ERROR).rfind("Could not open raw image file name \"" + dir + "/missing.klimg\": ", 0),
      0u);

  // A file cut short in its pixels.
  const std::string path = dir + "/cut.klimg";
  ASSERT_TRUE(writeBucketImage(path, 40, 30, 8));
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeping the first two thirds leaves the header intact but loses the end of the file, where the
  // table it names should be.
  bytes.resize(bytes.size() * 2 / 3);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  RecordingProgress cut;
  EXPECT_FALSE(readRegionImage(&cut, path.c_str(), &region));
  EXPECT_EQ(cut.textsAt(KUtils::LEVEL_ERROR),
            "Error reading raw image file name \"" + path +
                "\": the file is cut short or damaged: its tags do not end with the table its header names");
  EXPECT_EQ(region.width, 0);
  for (int i = 0; i < region.getNumChannels(); ++i) EXPECT_EQ(region.channel(i)->data, nullptr);

  // The upper-case extension must lead to the OpenEXR reader; its own error text shows that the
  // choice was made.
  RecordingProgress exr;
  EXPECT_FALSE(readRegionImage(&exr, (dir + "/missing.EXR").c_str(), &region));
  EXPECT_NE(exr.textsAt(KUtils::LEVEL_ERROR).find("Error opening OpenExr file"), std::string::npos);
  EXPECT_FALSE(readRegionImage(nullptr, path.c_str(), nullptr));
}

TEST_F(RegionImageTest, WriteErrorsAndMissingColour) {
  KUtils::KLRegionData region;
  region.setChannelCount(1);
  region.setChannel(0, 1, 142, "noise");
  region.setRect(0, 0, 3, 2);
  region.allocateBuffers();
  RecordingProgress log;
  // The folders do not exist, so opening the output fails with ENOENT, which is 2 on Linux.
  KUtils::ErrorChain err = writeRegionImage(&log, &region, (dir + "/no/such/folder/out.klimg").c_str());
  EXPECT_TRUE(err.isError());
  // Returned with its path and the system's error number, and left to the caller to report.
  const std::string text = err.getText().ptr();
  EXPECT_NE(text.find("no/such/folder/out.klimg\" (2)"), std::string::npos) << text;
  EXPECT_EQ(err.getCode(0), ENOENT);
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_ERROR), "");
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_INFO).find("File written successfully."), std::string::npos);
  // Without a colour channel the output is black.
  const std::string out = dir + "/black.klimg";
  ASSERT_FALSE(writeRegionImage(nullptr, &region, out.c_str()).isError());
  KUtils::KLRegionData back;
  ASSERT_TRUE(readRegionImage(nullptr, out.c_str(), &back));
  EXPECT_EQ(back.width, 3);
  // Element 5 is the last pixel of 3 x 2 and [2] its third component, so the black colour reaches
  // the end of the buffer.
  EXPECT_EQ(static_cast<float *>(back.channel(0)->data->getElement(5))[2], 0.0f);
  EXPECT_TRUE(writeRegionImage(nullptr, nullptr, out.c_str()).isError());
}

// A repeated channel count must keep the same mutexes, so a pointer from getLock stays good. A new
// count changes the number of locks and channels together, an index equal to the count gives null,
// and a negative count is refused.
TEST(ReadRegionDataCbTest, LocksFollowTheChannelCount) {
  KUtils::KLRegionData region;
  ReadRegionDataCb cb(&region, nullptr, nullptr, nullptr);
  ASSERT_TRUE(cb.channelCount(3));
  const std::mutex *first = cb.getLock(0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(cb.channelCount(3));
  EXPECT_EQ(cb.getLock(0), first);
  ASSERT_TRUE(cb.channelCount(5));
  EXPECT_EQ(cb.getLockCount(), 5);
  EXPECT_EQ(cb.getLock(5), nullptr);
  EXPECT_EQ(region.getNumChannels(), 5);
  EXPECT_FALSE(cb.channelCount(-1));
  // Block of a channel past the list: refused with its reason, nothing stored.
  KUtils::PagedBuffer block(4, 64);
  block.resize(1, 4, 64, 1);
  // The size is set first so that the channel is what the block fails on: the list holds 0 to 4
  // and the block names 9.
  ASSERT_TRUE(cb.resolution(2, 2, 1.0f));
  EXPECT_FALSE(cb.region(block, 1, 9, 0, 0, 1, 1, 0, 0));
  ASSERT_NE(cb.getFailure(), nullptr);
  EXPECT_NE(std::string(cb.getFailure()).find("a channel that its channel list does not hold"), std::string::npos);
  // 70000 * 70000 is 4,900,000,000 pixels, more than a 32-bit count can hold.
  EXPECT_FALSE(cb.resolution(70000, 70000, 1.0f));
}

// Each blob is copied to a buffer of the callback's own and compared with its source. The byte
// pattern runs through all 256 values before repeating, since 7 is odd, so a shift of a few bytes
// shows.
TEST(ReadRegionDataCbTest, BlobsAreReadWhole) {
  KUtils::KLRegionData region;
  ReadRegionDataCb cb(&region, nullptr, nullptr, nullptr);
  PBufStream blob;
  ASSERT_EQ(blob.allocBuffer(100000), 0);
  for (int i = 0; i < 100000; ++i)
    static_cast<unsigned char *>(blob.getBuffer())[i] = static_cast<unsigned char>(i * 7);
  EXPECT_TRUE(cb.stamp(&blob));
  EXPECT_EQ(cb.getStamp().size(), 100000);
  EXPECT_EQ(std::memcmp(cb.getStamp().getBuffer(), blob.getBuffer(), 100000), 0);
  PBufStream small;
  small.allocBuffer(3);
  std::memcpy(small.getBuffer(), "abc", 3);
  EXPECT_TRUE(cb.overlayTexts(&small));
  EXPECT_EQ(std::memcmp(cb.getOverlayTexts().getBuffer(), "abc", 3), 0);
  PBufStream empty;
  empty.allocBuffer(0);
  // An empty stamp replaces the earlier one: the size falls from 100000 to 0 and no old bytes
  // remain.
  EXPECT_TRUE(cb.stamp(&empty));
  EXPECT_EQ(cb.getStamp().size(), 0);
}

// The size and channel list are accepted although the file is said to have only 100 bytes. The
// refusal comes with the first block, before storage is allocated for its channel: 16384 * 8192
// pixels of 12 bytes would be 1.5 GB.
TEST(ReadRegionDataCbTest, StorageIsBoundedByTheFileSize) {
  KUtils::KLRegionData region;
  ReadRegionDataCb cb(&region, nullptr, nullptr, nullptr);
  cb.setFileBytes(100);
  ASSERT_TRUE(cb.resolution(16384, 8192, 1.0f)); // 1.5 GB a colour channel
  ASSERT_TRUE(cb.channelCount(2));
  cb.channelInfo(0, 1, 142, "noise"); // 512 MB
  cb.channelInfo(1, 2, 126, "RGB color");
  KUtils::PagedBuffer block(12, 64);
  block.resize(1, 12, 64, 1);
  EXPECT_FALSE(cb.region(block, 1, 1, 0, 0, 1, 1, 0, 0));
  EXPECT_EQ(region.channel(1)->data, nullptr);
}

TEST(RGBChannelCallbackTest, DescribesTheColour) {
  KUtils::RGBChannelCallback rgb;
  EXPECT_EQ(rgb.getType(), 2);
  EXPECT_EQ(rgb.getAliasId(), 126);
  EXPECT_STREQ(rgb.getName(), "RGB color");
  EXPECT_EQ(rgb.getFlags(), 1);
  float pixels[6] = {1, 1, 1, 1, 1, 1};
  rgb.clearPixels(pixels, 2);
  for (float p : pixels) EXPECT_EQ(p, 0.0f);
  float part[3] = {};
  const float v[3] = {1, 2, 3};
  rgb.setFragmentValue(part, v);
  EXPECT_EQ(part[2], 3.0f);
  KUtils::KLFragment f;
  f.color[0] = 0.5f;
  f.extraColor[0] = 0.25f;
  float pixel[3] = {};
  // The fragment's two colours are added: 0.5 + 0.25 = 0.75.
  rgb.resolvePixel(0, 0, pixel, &f, &f, 1.0f, 0);
  EXPECT_EQ(pixel[0], 0.75f);
  // Starting from 9 shows that the fourth component is really written as 0, not left as it was.
  float rgba[4] = {9, 9, 9, 9};
  rgb.getFragmentColor(part, rgba);
  EXPECT_EQ(rgba[3], 0.0f);
}

} // namespace
