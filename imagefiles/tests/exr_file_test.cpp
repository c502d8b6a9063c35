// The EXR render-image file: scanline (single- and multi-part) and tiled
// writing through RIFileBase, read back through OpenEXR itself and through
// our own EXR reader.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputFile.h>
#include <OpenEXR/ImfDeepScanLineOutputPart.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imagefiles/exr_file.h"
#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

namespace {

// The process id keeps test programs that run at the same time from writing each other's files.
std::string tempPath(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/exr_file_test_" + std::to_string(getpid()) + "_" + name;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Component k of pixel i in channel c. The results are multiples of 1/8 and small enough for a
// float to hold exactly, so tests may compare with ==: value(3, 5, 1) is 3005 * 0.25 + 0.125 =
// 751.375.
float value(int c, int i, int k) { return static_cast<float>(c * 1000 + i) * 0.25f + static_cast<float>(k) * 0.125f; }

// Bytes of one pixel by channel type: type 2 takes 12, three floats. An unknown type gives 0.
int elementBytes(int type) {
  static const int bytes[7] = {0, 4, 12, 8, 4, 12, 16};
  return type >= 1 && type <= 6 ? bytes[type] : 0;
}

// A region of the whole image whose channels own their stores.
struct Region {
  KUtils::KLRegionData data;
  // The region data is handed plain pointers to these buffers. Holding each through a unique_ptr
  // keeps its address fixed when the vector grows.
  std::vector<std::unique_ptr<KUtils::PagedBuffer>> stores;

  // The size must be known before add, which takes its pixel count from it.
  Region(int w, int h) { data.setRect(0, 0, w, h); }
  void add(int type, const char *name, int alias, int flags = 0) {
    const int e = elementBytes(type);
    const int n = data.width * data.height;
    // Read before addChannel, so it is the index the new channel will get. It also goes into the
    // pixel values, which lets a test tell which channel it got back.
    const int c = data.getNumChannels();
    stores.emplace_back(new KUtils::PagedBuffer(e, 1 << 12));
    KUtils::PagedBuffer &s = *stores.back();
    s.resize(n, e, 1 << 12, data.width); // small pages: rows cross page ends
    for (int i = 0; i < n; ++i) {
      char *p = static_cast<char *>(s.getElement(i));
      if (type == 4) {
        // Type 4 holds whole numbers: pixel 7 of channel 4 is 4007.
        uint32_t v = static_cast<uint32_t>(c * 1000 + i);
        std::memcpy(p, &v, 4);
      } else {
        // One float for each four bytes of the element, so type 2 gets k = 0, 1 and 2.
        for (int k = 0; k < e / 4; ++k) {
          float v = value(c, i, k);
          std::memcpy(p + 4 * k, &v, 4);
        }
      }
    }
    data.addChannel(type, name, alias, flags, &s);
  }
};

// Runs the write calls in the order the tests rely on: header, resolution and channels first, then
// metadata, then pixels. After the first error the remaining steps are skipped.
KUtils::ErrorChain writeScanline(const std::string &path, Region &r, int type, int bits, const char *extra = nullptr,
                                 int compression = -1, int autoWindow = 0) {
  ExrFile f(type);
  KUtils::ErrorChain err = f.Create(path.c_str(), nullptr);
  // The default of -1 leaves the object's own setting alone, which is how a test sees what an
  // untouched object writes. A 0 is passed on as a setting.
  if (compression >= 0) f.setCompression(compression);
  f.setAutoDataWindow(autoWindow);
  if (!err.isError()) err = f.WriteHeader(bits);
  if (!err.isError()) err = f.WTResolution(r.data.width, r.data.height, 1.5f);
  if (!err.isError()) err = f.WTChannelInfo(&r.data);
  RICameraInfo cam = {};
  cam.fov = 0.5f;
  cam.projection = 3;
  if (!err.isError()) err = f.WTCameraInfo(&cam);
  RIInfoMap pairs;
  insertInfoPair(pairs, "renderTime", "12.5");
  if (!err.isError()) err = f.WTKeloInfo(&pairs);
  if (!err.isError() && extra) err = f.WTExtraAttributes(extra);
  if (!err.isError()) err = f.WTStampText("stamp here");
  if (!err.isError()) err = f.WTRegion(&r.data, -1, 0, 0);
  // Close runs after a failure too, and comes before the return so that callers can open the file.
  // An earlier error wins over one from closing.
  KUtils::ErrorChain closed = f.Close();
  return err.isError() ? err : closed;
}

// OpenEXR keeps channels sorted by name in byte order, capitals before small letters. Expected
// lists therefore have "Z" before "id", whatever order the region had.
std::vector<std::string> channelNames(const Imf::Header &h) {
  std::vector<std::string> out;
  for (auto it = h.channels().begin(); it != h.channels().end(); ++it) out.push_back(it.name());
  return out;
}

// Records what the EXR reader delivers.
struct Recorder : RIFileCallback {
  // The calls in order, as text, so that a test can check both their content and their sequence.
  std::vector<std::string> calls;
  std::map<int, std::vector<float>> pixels;
  bool resolution(int w, int h, float a) override {
    // std::to_string writes a float with six decimals, hence "1.500000" in the expectations.
    calls.push_back("res " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(a));
    return true;
  }
  bool channelCount(int n) override {
    calls.push_back("count " + std::to_string(n));
    return true;
  }
  bool channelInfo(int i, int type, int alias, const char *name) override {
    calls.push_back("channel " + std::to_string(i) + " " + std::to_string(type) + " " + std::to_string(alias) + " " +
                    name);
    return true;
  }
  bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int, int) override {
    calls.push_back("region " + std::to_string(c) + " " + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(w) + "x" + std::to_string(h));
    std::vector<float> &v = pixels[c];
    // An element of 12 bytes makes three floats, so n pixels need 3n. A second region for the same
    // channel would replace the first, which suits the whole-image reads here.
    v.resize(static_cast<size_t>(n) * data.getElementSize() / 4);
    data.copyTo(v.data(), n);
    return true;
  }
};

TEST(ExrFile, SingleScanlinePartNamesTypesAndMetadata) {
  const std::string path = tempPath("single.exr");
  Region r(13, 9);
  // With alias 126, 125 or 117 the file's channels get the fixed names R, G, B, A and Z and the
  // given name is dropped. Alias 101 keeps it as a prefix: Diffuse.R.
  r.add(2, "whatever", 126);
  r.add(2, "alpha", 125);
  r.add(1, "depth", 117);
  r.add(2, "Diffuse", 101);
  r.add(4, "id", 116);
  // The flag 2 keeps this channel out of the file; no "hidden" appears among the names below.
  r.add(3, "hidden", 1000, 2);
  ASSERT_FALSE(writeScanline(path, r, 0, 32, "gain=2; label=abc").isError());

  Imf::InputFile in(path.c_str());
  const Imf::Header &h = in.header();
  EXPECT_EQ(channelNames(h),
            (std::vector<std::string>{"A", "B", "Diffuse.B", "Diffuse.G", "Diffuse.R", "G", "R", "Z", "id"}));
  EXPECT_EQ(h.channels().findChannel("R")->type, Imf::FLOAT);
  EXPECT_EQ(h.channels().findChannel("id")->type, Imf::UINT);
  EXPECT_EQ(h.compression(), Imf::ZIPS_COMPRESSION); // an untouched object writes ZIPS
  EXPECT_FLOAT_EQ(h.pixelAspectRatio(), 1.5f);
  EXPECT_EQ(h.typedAttribute<Imf::StringAttribute>("type").value(), "scanlineimage");
  EXPECT_EQ(h.typedAttribute<Imf::StringAttribute>("keloInfo/renderTime").value(), "12.5");
  EXPECT_EQ(h.typedAttribute<Imf::StringAttribute>("stampText").value(), "stamp here");
  EXPECT_EQ(h.typedAttribute<Imf::IntAttribute>("cameraProjection").value(), 3);
  EXPECT_FLOAT_EQ(h.typedAttribute<Imf::FloatAttribute>("cameraFov").value(), 0.5f);
  EXPECT_EQ(h.typedAttribute<Imf::IntAttribute>("gain").value(), 2);

  // Our reader groups them back and delivers the stored floats.
  ExrFile reader(1);
  ASSERT_FALSE(reader.Open(path.c_str(), nullptr).isError());
  Recorder rec;
  EXPECT_EQ(reader.readTags(&rec), 0);
  EXPECT_EQ(rec.calls[0], "res 13x9 1.500000");
  // The file has nine channels, but the reader joins R, G and B into one layer, does the same for
  // Diffuse, and does not deliver the UINT channel "id". That leaves four.
  EXPECT_EQ(rec.calls[1], "count 4");
  EXPECT_EQ(rec.calls[2], "channel 0 2 125 Alpha");
  EXPECT_EQ(rec.calls[3], "channel 1 2 126 RGB");
  // Diffuse went in with alias 101 and comes back with 1000; its name survives the trip.
  EXPECT_EQ(rec.calls[4], "channel 2 2 1000 Diffuse");
  EXPECT_EQ(rec.calls[5], "channel 3 1 117 Z");
  const std::vector<float> &diffuse = rec.pixels[2];
  ASSERT_EQ(diffuse.size(), 13u * 9 * 3);
  // Layer 2 of the reader was channel 3 of the region, so the expected values are those of channel
  // 3.
  for (int i = 0; i < 13 * 9; ++i)
    for (int k = 0; k < 3; ++k) ASSERT_EQ(diffuse[i * 3 + k], value(3, i, k));
  // The alpha is the mean of its three components, in every slot.
  const float a = (value(1, 5, 0) + value(1, 5, 1) + value(1, 5, 2)) * 0.33333334f;
  // Three floats a pixel put pixel 5 at index 15, so 15 and 16 are two slots of the same pixel.
  EXPECT_EQ(rec.pixels[0][15], a);
  EXPECT_EQ(rec.pixels[0][16], a);
  reader.Close();
  std::remove(path.c_str());
}

TEST(ExrFile, HalfAndCompressionSettings) {
  const std::string path = tempPath("half.exr");
  Region r(8, 6);
  r.add(1, "f", 1000);
  r.add(4, "id", 116);
  // Settings 1, 5 and 10 are each one above OpenEXR's own number, where PIZ is 4. Both 0 and 11
  // give ZIP.
  const struct {
    int setting;
    Imf::Compression expected;
  } cases[] = {{0, Imf::ZIP_COMPRESSION},
               {11, Imf::ZIP_COMPRESSION},
               {1, Imf::NO_COMPRESSION},
               {10, Imf::DWAB_COMPRESSION},
               {5, Imf::PIZ_COMPRESSION}};
  for (const auto &c : cases) {
    ASSERT_FALSE(writeScanline(path, r, 0, 16, nullptr, c.setting).isError());
    // The input file lives for one round of the loop, so it is closed before the next round writes
    // the same path.
    Imf::InputFile in(path.c_str());
    EXPECT_EQ(in.header().compression(), c.expected) << c.setting;
    // Writing with 16 bits turns float channels into HALF. Ids stay UINT, since a half cannot hold
    // large whole numbers exactly.
    EXPECT_EQ(in.header().channels().findChannel("f")->type, Imf::HALF);
    EXPECT_EQ(in.header().channels().findChannel("id")->type, Imf::UINT);
  }
  std::remove(path.c_str());
}

TEST(ExrFile, MultiPartWritesTheMainPartFirstAndKeepsNumbering) {
  const std::string path = tempPath("multi.exr");
  Region r(10, 7);
  r.add(2, "diffuse", 101);
  r.add(2, "Light.key", 1000);
  r.add(1, "coverage", 1000);
  r.add(2, "rgb", 126);
  r.add(2, "alpha", 125);
  r.add(1, "mask.", 1000);
  // Type 2 asks for a multi-part file, where type 0 puts all channels in one part.
  ASSERT_FALSE(writeScanline(path, r, 2, 32).isError());
  Imf::MultiPartInputFile in(path.c_str());
  ASSERT_EQ(in.parts(), 4);
  std::vector<std::string> parts;
  for (int i = 0; i < in.parts(); ++i) parts.push_back(in.header(i).name());
  // Parts are numbered by their first channel in the region. "Light.key" splits at the dot into
  // part and channel, a lone float goes to "other", and colour and alpha share the part with the
  // empty name, which is number 3 here.
  EXPECT_EQ(parts, (std::vector<std::string>{"diffuse", "Light", "other", ""}));
  EXPECT_EQ(channelNames(in.header(0)), (std::vector<std::string>{"B", "G", "R"}));
  EXPECT_EQ(channelNames(in.header(1)), (std::vector<std::string>{"key.B", "key.G", "key.R"}));
  // "mask." has nothing after its dot, so it is not split: it joins "other" under its full name.
  EXPECT_EQ(channelNames(in.header(2)), (std::vector<std::string>{"coverage", "mask."}));
  EXPECT_EQ(channelNames(in.header(3)), (std::vector<std::string>{"A", "B", "G", "R"}));
  // Metadata goes to the first header only.
  EXPECT_NE(in.header(0).findTypedAttribute<Imf::StringAttribute>("keloInfo/renderTime"), nullptr);
  EXPECT_EQ(in.header(3).findTypedAttribute<Imf::StringAttribute>("keloInfo/renderTime"), nullptr);
  std::remove(path.c_str());
}

TEST(ExrFile, AutoDataWindowFollowsTheAlpha) {
  const std::string path = tempPath("window.exr");
  Region r(12, 10);
  r.add(2, "rgb", 126);
  r.add(2, "alpha", 125);
  KUtils::PagedBuffer &alpha = *r.stores[1];
  // 12 x 10 pixels of three floats each, all cleared.
  for (int i = 0; i < 120; ++i) std::memset(alpha.getElement(i), 0, 12);
  ASSERT_FALSE(writeScanline(path, r, 0, 32, nullptr, -1, 1).isError());
  {
    Imf::InputFile in(path.c_str());
    // With no alpha anywhere there is nothing to shrink to, and the window stays whole. OpenEXR's
    // box maxima are inclusive, so 12 x 10 ends at (11, 9).
    EXPECT_EQ(in.header().dataWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(11, 9)));
  }
  // Just the middle component is set, which shows that one non-zero component is enough for the
  // pixel to count.
  const float one[3] = {0.0f, 0.5f, 0.0f};
  // Pixels run row by row, so 7 * 12 + 5 is x 5, y 7. The window then shrinks to that one pixel,
  // with minimum and maximum equal.
  std::memcpy(alpha.getElement(7 * 12 + 5), one, 12);
  ASSERT_FALSE(writeScanline(path, r, 0, 32, nullptr, -1, 1).isError());
  Imf::InputFile in(path.c_str());
  EXPECT_EQ(in.header().dataWindow(), Imath::Box2i(Imath::V2i(5, 7), Imath::V2i(5, 7)));
  // The display window still gives the full picture, so a viewer can place the small data window
  // in it.
  EXPECT_EQ(in.header().displayWindow(), Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(11, 9)));
  std::remove(path.c_str());
}

TEST(ExrFile, FailuresComeBackAsErrors) {
  // A region that is not the whole image writes nothing, and says so.
  const std::string path = tempPath("partial.exr");
  Region r(12, 10);
  r.add(2, "rgb", 126);
  ExrFile f(0);
  f.Create(path.c_str(), nullptr);
  f.WriteHeader(32);
  // The image is declared 24 wide and the region covers 12, so it is half the picture. The channel
  // info is still accepted; the refusal comes with the pixels.
  f.WTResolution(24, 10, 1.0f);
  EXPECT_FALSE(f.WTChannelInfo(&r.data).isError());
  KUtils::ErrorChain err = f.WTRegion(&r.data, -1, 0, 0);
  EXPECT_TRUE(err.isError());
  f.Close();
  EXPECT_FALSE(exists(path));

  // A file that cannot be created, then a second write: errors, no crash.
  ExrFile g(0);
  g.Create("/nonexistent-folder/x.exr", nullptr);
  g.WriteHeader(32);
  g.WTResolution(12, 10, 1.0f);
  g.WTChannelInfo(&r.data);
  // The failed open is reported by the region call, and the record's code is the errno value.
  err = g.WTRegion(&r.data, -1, 0, 0);
  ASSERT_TRUE(err.isError());
  EXPECT_STREQ(err.first()->context, "ExrFileData::createFile");
  EXPECT_STREQ(err.first()->message,
               "Cannot open for writing \"/nonexistent-folder/x.exr\": No such file or directory");
  EXPECT_EQ(err.getCode(0), ENOENT);
  // The failed object must answer a further write with an error again.
  EXPECT_TRUE(g.WTRegion(&r.data, -1, 0, 0).isError());

  // The cast gives the null pointer a definite type for the call.
  EXPECT_STREQ(ExrFile(0).WTChannelInfo(static_cast<const KUtils::KLRegionData *>(nullptr)).first()->message,
               "No region data specified");
  ExrFile h(0);
  EXPECT_EQ(h.WTChannelInfo(&r.data).getCode(0), -2); // no resolution yet
  ExrFile reader(1);
  Recorder rec;
  // Reading before Open fails and makes no callback.
  EXPECT_EQ(reader.readTags(&rec), -1);
  EXPECT_TRUE(rec.calls.empty());
}

// A callback that cannot take a layer (no memory for it, more than its file can fill) ends
// the read with a failure, and memory that runs out in the reader itself says so: a reader that
// went on would hand over an image without that layer as if it were whole.
TEST(ExrFile, ReadEndsWhenTheCallbackRefusesALayer) {
  const std::string path = tempPath("refused.exr");
  Region r(16, 8);
  r.add(2, "whatever", 126);
  r.add(1, "depth", 117);
  ASSERT_FALSE(writeScanline(path, r, 0, 32).isError());
  // Records a layer as usual and then refuses the chosen one, either by returning false or by
  // throwing.
  struct Refusing : Recorder {
    int refuseAt = -1;
    bool throwing = false;
    bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int p5, int p6) override {
      Recorder::region(data, n, c, x, y, w, h, p5, p6);
      if (c != refuseAt) return true;
      // The exception passes through the reader's own frames. The reader must turn it into its
      // out-of-memory code and not let it reach the test.
      if (throwing) throw std::bad_alloc();
      return false;
    }
  };
  for (int layer = 0; layer < 2; ++layer) {
    for (const bool throwing : {false, true}) {
      ExrFile reader(1);
      ASSERT_FALSE(reader.Open(path.c_str(), nullptr).isError());
      Refusing rec;
      rec.refuseAt = layer;
      rec.throwing = throwing;
      EXPECT_EQ(reader.readTags(&rec), throwing ? RIFormat::kCodeOutOfMemory : -1) << layer;
      reader.Close();
      // Nothing after the refused layer is delivered.
      EXPECT_EQ(rec.pixels.count(1), layer == 1 ? 1u : 0u) << layer;
    }
  }
  std::remove(path.c_str());
}

// A multi-part file is read whole: the layers of every part, named by their parts where
// the channels are not, hold what the single-part file of the same region holds.
TEST(ExrFile, ReadsTheLayersOfEveryPart) {
  const std::string single = tempPath("all_single.exr"), multi = tempPath("all_multi.exr");
  Region r(10, 7);
  r.add(2, "diffuse", 101);
  r.add(2, "Light.key", 1000);
  r.add(1, "coverage", 1000);
  r.add(2, "rgb", 126);
  r.add(2, "alpha", 125);
  ASSERT_FALSE(writeScanline(single, r, 0, 32).isError());
  ASSERT_FALSE(writeScanline(multi, r, 2, 32).isError());
  // Gives the layers under "name type alias" in place of their index, since the two files may
  // number them differently.
  auto layers = [](const std::string &path) {
    ExrFile reader(1);
    EXPECT_FALSE(reader.Open(path.c_str(), nullptr).isError());
    Recorder rec;
    EXPECT_EQ(reader.readTags(&rec), 0) << reader.readFailure();
    reader.Close();
    std::map<std::string, std::vector<float>> byName;
    for (const std::string &call : rec.calls) {
      // rfind with start 0 can match at the beginning alone, so this is a prefix test.
      if (call.rfind("channel ", 0) != 0) continue;
      int index = 0, type = 0, alias = 0;
      char name[100] = {};
      // %99[^\n] takes the rest of the line, spaces included, and leaves the last byte of the
      // array for the terminator.
      std::sscanf(call.c_str(), "channel %d %d %d %99[^\n]", &index, &type, &alias, name);
      byName[std::string(name) + " " + std::to_string(type) + " " + std::to_string(alias)] = rec.pixels[index];
    }
    return byName;
  };
  const auto one = layers(single), all = layers(multi);
  // Equal counts rule out extra layers that the pairs below would not notice.
  ASSERT_EQ(all.size(), one.size());
  // Floats of the multi-part file wait in its part "other".
  const std::map<std::string, std::string> same = {{"Alpha 2 125", "Alpha 2 125"},
                                                   {"RGB 2 126", "RGB 2 126"},
                                                   {"diffuse 2 1000", "diffuse 2 1000"},
                                                   {"Light.key 2 1000", "Light.key 2 1000"},
                                                   {"coverage 1 1000", "other.coverage 1 1000"}};
  for (const auto &pair : same) {
    ASSERT_TRUE(one.count(pair.first)) << pair.first;
    ASSERT_TRUE(all.count(pair.second)) << pair.second;
    EXPECT_EQ(one.at(pair.first), all.at(pair.second)) << pair.first;
  }
  // The files agreeing is not enough, as both could be wrong alike. This ties them to the source:
  // 2005 * 0.25 = 501.25.
  EXPECT_EQ(one.at("coverage 1 1000")[5], value(2, 5, 0));
  std::remove(single.c_str());
  std::remove(multi.c_str());
}

// Luminance and chroma (Y, RY, BY, subsampled 2 x 2) come as the colour that OpenEXR's own
// RGBA interface makes of them; any other subsampled channel is refused, by its name.
TEST(ExrFile, ReadsLuminanceAndChromaAsOpenExrGivesThemAndRefusesOtherSubsampling) {
  const std::string path = tempPath("yca.exr");
  const int w = 24, h = 16;
  // The window starts at (-4, 2), not at the origin, so a reader that ignored the offset would
  // give shifted pixels or fail.
  const Imath::Box2i display(Imath::V2i(-4, 2), Imath::V2i(-4 + w - 1, 2 + h - 1));
  std::vector<Imf::Rgba> source(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      source[static_cast<size_t>(y) * w + x] = Imf::Rgba(0.05f * x, 0.5f - 0.02f * y, 0.3f + 0.01f * (x ^ y), 1.0f);
  {
    Imf::Header header(display, display);
    Imf::RgbaOutputFile out(path.c_str(), header, Imf::WRITE_YCA);
    out.setYCRounding(9, 9);
    // OpenEXR finds pixel (x, y) at base + x + y * w, with the file's own coordinates. The base is
    // moved so that the window's corner meets the first element: data + 4 - 48, and then -4 + 2 *
    // 24 leads back to data.
    out.setFrameBuffer(source.data() - display.min.x - static_cast<int64_t>(display.min.y) * w, 1, w);
    out.writePixels(h);
  }
  std::vector<Imf::Rgba> peer(static_cast<size_t>(w) * h);
  {
    Imf::RgbaInputFile in(path.c_str());
    // Makes sure that the file really holds chroma; otherwise the comparison would not exercise
    // the conversion.
    ASSERT_EQ(in.channels() & Imf::WRITE_C, Imf::WRITE_C);
    in.setFrameBuffer(peer.data() - display.min.x - static_cast<int64_t>(display.min.y) * w, 1, w);
    in.readPixels(display.min.y, display.max.y);
  }
  ExrFile reader(1);
  ASSERT_FALSE(reader.Open(path.c_str(), nullptr).isError());
  Recorder rec;
  ASSERT_EQ(reader.readTags(&rec), 0) << reader.readFailure();
  reader.Close();
  EXPECT_EQ(rec.calls[0], "res 24x16 1.000000");
  int colour = -1;
  // "channel " is eight characters long, so call[8] is the layer's index. This reads one digit,
  // enough for the few layers here.
  for (const std::string &call : rec.calls)
    if (call.find(" 2 126 RGB") != std::string::npos) colour = call[8] - '0';
  ASSERT_GE(colour, 0);
  const std::vector<float> &got = rec.pixels[colour];
  ASSERT_EQ(got.size(), source.size() * 3);
  for (size_t i = 0; i < peer.size(); ++i) {
    // A half converts to float without loss, so equality is exact: the reader must match OpenEXR's
    // result to the last bit.
    EXPECT_EQ(got[3 * i], static_cast<float>(peer[i].r)) << i;
    EXPECT_EQ(got[3 * i + 1], static_cast<float>(peer[i].g)) << i;
    EXPECT_EQ(got[3 * i + 2], static_cast<float>(peer[i].b)) << i;
  }

  {
    Imf::Header header(w, h);
    header.channels().insert("R", Imf::Channel(Imf::FLOAT));
    header.channels().insert("mask", Imf::Channel(Imf::HALF, 2, 2));
    std::vector<float> red(static_cast<size_t>(w) * h, 0.5f);
    // Sampling of 2 x 2 stores one value for four pixels: 12 x 8 of them for a 24 x 16 image.
    std::vector<half> mask(static_cast<size_t>(w / 2) * (h / 2), half(1.0f));
    Imf::FrameBuffer fb;
    fb.insert("R", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(red.data()), 4, 4 * w));
    // The strides count stored samples, 2 bytes each and 12 to a row, and the last two arguments
    // give the sampling, which must match the channel's.
    fb.insert("mask", Imf::Slice(Imf::HALF, reinterpret_cast<char *>(mask.data()), 2, 2 * (w / 2), 2, 2));
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(fb);
    out.writePixels(h);
  }
  ExrFile second(1);
  ASSERT_FALSE(second.Open(path.c_str(), nullptr).isError());
  Recorder refused;
  // Open accepts the file; the refusal comes from readTags, and readFailure holds its reason.
  EXPECT_EQ(second.readTags(&refused), -1);
  EXPECT_STREQ(second.readFailure(),
               "its channel \"mask\" is subsampled (2 x 2); only luminance and chroma channels (Y, RY, BY) may be");
  second.Close();
  std::remove(path.c_str());
}

// Deep parts are passed over: a file of deep data only is refused as such, and a flat part
// beside a deep one is read, or (where OpenEXR's core, which checks every header first, refuses
// the file) the refusal gives the core's reason instead of a bare "cannot be read".
TEST(ExrFile, DeepPartsArePassedOverOrTheRefusalSaysWhy) {
  const int w = 8, h = 4;
  // One sample in each pixel, the simplest deep image.
  std::vector<unsigned> counts(w * h, 1);
  std::vector<float> depth(w * h, 2.0f);
  std::vector<float *> depthAt(w * h);
  // A deep slice holds a pointer for each pixel to that pixel's samples, not the samples
  // themselves.
  for (int i = 0; i < w * h; ++i) depthAt[i] = &depth[i];
  Imf::DeepFrameBuffer deepFb;
  deepFb.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char *>(counts.data()), 4, 4 * w));
  // The first two strides step through the pointers along a row and down the rows; the third steps
  // from sample to sample within a pixel.
  deepFb.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char *>(depthAt.data()), sizeof(float *),
                                    sizeof(float *) * w, sizeof(float)));
  Imf::Header deep(w, h);
  deep.setName("deep");
  deep.setType(Imf::DEEPSCANLINE);
  // Set by hand because a new header defaults to ZIP, which OpenEXR does not accept for deep data.
  deep.compression() = Imf::ZIPS_COMPRESSION;
  deep.channels().insert("Z", Imf::Channel(Imf::FLOAT));

  const std::string deepOnly = tempPath("deep.exr");
  {
    Imf::DeepScanLineOutputFile out(deepOnly.c_str(), deep);
    out.setFrameBuffer(deepFb);
    out.writePixels(h);
  }
  ExrFile first(1);
  ASSERT_FALSE(first.Open(deepOnly.c_str(), nullptr).isError());
  Recorder none;
  EXPECT_EQ(first.readTags(&none), -1);
  EXPECT_STREQ(first.readFailure(), "it holds deep data only, which is not read");
  first.Close();

  const std::string both = tempPath("flat_deep.exr");
  std::vector<float> red(w * h, 0.25f);
  {
    Imf::Header flat(w, h);
    // In a multi-part file each part needs a name of its own and a type.
    flat.setName("flat");
    flat.setType(Imf::SCANLINEIMAGE);
    flat.channels().insert("R", Imf::Channel(Imf::FLOAT));
    const Imf::Header headers[2] = {flat, deep};
    Imf::MultiPartOutputFile out(both.c_str(), headers, 2);
    Imf::FrameBuffer fb;
    fb.insert("R", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(red.data()), 4, 4 * w));
    Imf::OutputPart flatPart(out, 0);
    flatPart.setFrameBuffer(fb);
    flatPart.writePixels(h);
    // The number is the part's place in the headers array, so 1 is the deep one.
    Imf::DeepScanLineOutputPart deepPart(out, 1);
    deepPart.setFrameBuffer(deepFb);
    deepPart.writePixels(h);
  }
  ExrFile second(1);
  const KUtils::ErrorChain opened = second.Open(both.c_str(), nullptr);
  if (opened.isError()) {
    const std::string why = opened.first()->message;
    EXPECT_NE(why.find("deep"), std::string::npos) << why;
  } else {
    Recorder rec;
    EXPECT_EQ(second.readTags(&rec), 0) << second.readFailure();
    EXPECT_EQ(rec.calls[0], "res 8x4 1.000000");
    second.Close();
  }
  std::remove(deepOnly.c_str());
  std::remove(both.c_str());
}

TEST(ExrFile, TiledWritesWholeTilesOnly) {
  const std::string path = tempPath("tiled.exr");
  // Sets up a 128 x 64 image of two 64 x 64 tiles, up to the point where the channels are
  // announced.
  auto tiled = [&](ExrFile &f, int variable) {
    f.Create(path.c_str(), nullptr);
    f.WriteHeader(16);
    f.WTResolution(128, 64, 1.0f);
    f.WTTileInfo(64, 64, variable);
  };
  Region tile(64, 64);
  tile.add(2, "rgb", 126);
  tile.add(4, "id", 116);
  {
    ExrFile f(1);
    tiled(f, 0);
    ASSERT_FALSE(f.WTChannelInfo(&tile.data).isError());
    // The same stores are declared to lie at the right-hand tile. It goes first and the left one
    // later, so tiles need not come in order.
    tile.data.setRect(64, 0, 128, 64);
    EXPECT_FALSE(f.WTRegion(&tile.data, -1, 0, 0).isError());
    // Still 64 wide, but 60 is not a multiple of the tile width, so the region straddles both
    // tiles.
    tile.data.setRect(60, 0, 124, 64);
    KUtils::ErrorChain err = f.WTRegion(&tile.data, -1, 0, 0);
    ASSERT_TRUE(err.isError());
    EXPECT_STREQ(err.first()->message, "Region data ((60, 0)-(124, 64)) and tile size ((0, 0)-(64, 64)) do not match");
    tile.data.setRect(0, 0, 64, 64);
    // The refused region has not spoiled the object: the remaining tile is written and Close
    // succeeds.
    EXPECT_FALSE(f.WTRegion(&tile.data, -1, 0, 0).isError());
    EXPECT_FALSE(f.Close().isError());
  }
  {
    Imf::InputFile in(path.c_str());
    EXPECT_TRUE(in.header().hasTileDescription());
    EXPECT_EQ(in.header().channels().findChannel("R")->type, Imf::HALF);
    EXPECT_EQ(in.header().channels().findChannel("id")->type, Imf::UINT);
  }
  // The finished file must go first, or the check at the end for a missing file would find this
  // one.
  std::remove(path.c_str());
  ExrFile v(1);
  tiled(v, 1);
  v.WTChannelInfo(&tile.data);
  // The unsupported bucket size is reported when the first region arrives. The chain then has two
  // records, the general failure first and its cause next.
  KUtils::ErrorChain err = v.WTRegion(&tile.data, -1, 0, 0);
  ASSERT_TRUE(err.isError());
  ASSERT_NE(err.first()->next, nullptr);
  EXPECT_STREQ(err.first()->message, "Error creating OpenExr file");
  EXPECT_STREQ(err.first()->next->message, "Tiled OpenExr does not support variable bucket size");
  v.Close();
  // The refused write must leave no file behind, not even an empty one.
  EXPECT_FALSE(exists(path));
}

} // namespace
