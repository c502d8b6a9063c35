// A render image denoised a band of rows at a time gives the bytes that denoising it read
// whole gives, whatever the band's height: the bands read only the rows they reach.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "tools/kdenoise/denoise_frame.h"
#include "tools/kdenoise/denoiser.h"
#include "tools/kdenoise/region_image.h"
#include "tools/kdenoise/tests/region_file_support.h"

namespace {

// Neither size is a multiple of the 8-pixel buckets, and 61 leaves a short last band for the
// heights 7, 16 and 40 tried below: 61 = 3 x 16 + 13.
constexpr int kWidth = 29, kHeight = 61;

struct Channel {
  int type, alias;
  const char *name;
};
// The position in this table is the channel number c that valueAt and WTChan take, so a reordering
// also means changing the cases in valueAt and the tests on c in writeFrame. The alias is what
// colourOf looks up.
const Channel kChannels[] = {{2, 126, "RGB color"},    {1, 142, "noiseLevel"},    {5, 143, "worldPositions"},
                             {5, 145, "worldNormals"}, {2, 101, "diffuseFilter"}, {1, 146, "defocusAmount"},
                             {2, 106, "specular"}};

// A noisy value of channel c, pixel (x, y), component k of frame `frame`.
float valueAt(int c, int x, int y, int k, int frame) {
  // Coordinates count from the render region's corner, so they are negative in the border, down to
  // x = -3 and y = -4. The cast wraps them to unsigned, where the large products are well defined;
  // in int they could overflow.
  const auto u = [](int v) { return static_cast<unsigned>(v); };
  const unsigned h =
      (u(x) * 73856093u) ^ (u(y) * 19349663u) ^ (u(k) * 83492791u) ^ (u(c) * 2654435761u) ^ (u(frame) * 40503u);
  const float noise = static_cast<float>(h % 1000) / 1000.0f;
  // Noise levels stay between 0.002 and 0.012, positions lie on the plane z = 4, and normals tilt
  // from row 31 on, which puts an edge in mid-image. The default values can fall below zero, as
  // the sine term reaches 0.2 - 0.5 = -0.3.
  switch (c) {
  case 1: return 0.002f + 0.01f * noise;
  case 2: return 0.1f * x + (k == 2 ? 4.0f : 0.0f);
  case 3: return k == 2 ? -1.0f : (y > 30 ? 0.3f : 0.0f);
  case 5: return 2.0f + noise;
  default: return (0.2f + 0.5f * std::sin(0.2f * x + 0.1f * y + k)) * (0.7f + 0.6f * noise);
  }
}

// A render image in 8 x 8 buckets, the bottom ones first, every colour bucket stored once
// with other values and again with its own, the defocus amount only in the top rows, and a
// render region that leaves a border of the resolution out.
void writeFrame(const std::string &path, int frame) {
  RIFile file;
  ASSERT_FALSE(file.Create(path.c_str(), nullptr).isError());
  file.WriteHeader(32);
  file.WTResolution(kWidth + 5, kHeight + 7, 1.0f);
  KUtils::KLRegionData list;
  for (const Channel &c : kChannels) list.addChannel(c.type, c.name, c.alias, 0, nullptr);
  file.WTChannelInfo(&list);
  // The region is 29 x 61 pixels at (3, 4) of a 34 x 68 image. That leaves 3 columns at the left,
  // 2 at the right, 4 rows above and 3 below for the readers to drop.
  const RIRenderRegion area = {1, 3, 4, kWidth, kHeight};
  file.WTRenderRegion(&area);
  const int count = static_cast<int>(sizeof kChannels / sizeof kChannels[0]);
  // by runs 60, 52, ..., 4, -4. The last step starts above the image, and the clipping below cuts
  // it to rows 0 to 3; in the same way the last bucket of each row starts at x = 32 and is 2
  // pixels wide.
  for (int by = kHeight + 7 - 8; by > -8; by -= 8)
    for (int bx = 0; bx < kWidth + 5; bx += 8)
      for (int c = 0; c < count; ++c) {
        // The lowest buckets that are kept start at by = 12 and cover image rows 12 to 19, which
        // are rows 8 to 15 of the region.
        if (c == 5 && by > 12) continue;
        const int bytes = KUtils::KLRegionData::bytesPerChannelType(kChannels[c].type);
        const int y0 = std::max(0, by), h = std::min(by + 8, kHeight + 7) - y0, w = std::min(8, kWidth + 5 - bx);
        KUtils::PagedBuffer block(bytes, 1 << 20);
        block.resize(w * h, bytes, 1 << 20, w);
        // Only channel 0 runs pass 0, which fills the bucket with 9.0. The order matters: the real
        // values have to come second, so that a later bucket replaces an earlier one at the same
        // place.
        for (int pass = c == 0 ? 0 : 1; pass < 2; ++pass) {
          for (int p = 0; p < w * h; ++p)
            for (int k = 0; k < bytes / 4; ++k)
              static_cast<float *>(block.getElement(p))[k] =
                  pass == 0 ? 9.0f : valueAt(c, bx + p % w - 3, y0 + p / w - 4, k, frame);
          file.WTChan(&block, c, kChannels[c].type, bx, y0, w, h, 0, 0);
        }
      }
  ASSERT_FALSE(file.Close().isError());
}

// Serves the rows of one file to denoiseBands. readLayout has to succeed first, since it fills the
// layout that each readRows call hands on. readRows covers top up to but not including bottom, and
// records each top so that a test can count the reads.
class RowsOfFile : public KUtils::FrameRows {
public:
  explicit RowsOfFile(std::string path) : path(std::move(path)) {}
  bool readLayout(KUtils::KLRegionData &region) {
    if (!readRegionLayout(nullptr, path.c_str(), &region, layout)) return false;
    width = region.width;
    height = region.height;
    return true;
  }
  bool readRows(int top, int bottom, KUtils::KLRegionData &band) override {
    tops.push_back(top);
    return readRegionRows(nullptr, path.c_str(), &band, layout, top, bottom, top == 0, &DenoiseFrame::singlePassReads);
  }
  std::string path;
  RenderImageLayout layout;
  std::vector<int> tops;
};

// Gives three floats per pixel in row order, or an empty vector if the colour has no data, which
// the size checks in the tests catch before they compare bytes.
std::vector<float> colourOf(const KUtils::KLRegionData &region) {
  const KUtils::KLRegionChannel *c = region.channel(region.findChannelByAlias(126));
  std::vector<float> out;
  if (!c || !c->data) return out;
  for (int i = 0; i < region.width * region.height; ++i) {
    const float *p = static_cast<const float *>(c->data->getElement(i));
    out.insert(out.end(), p, p + 3);
  }
  return out;
}

class DenoiseBandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir = tempFolder();
    for (int f = 0; f < 3; ++f) {
      paths.push_back(dir + "/frame" + std::to_string(f) + ".klimg");
      // An ASSERT inside writeFrame returns from writeFrame alone; this wrapper makes its failure
      // end SetUp too.
      ASSERT_NO_FATAL_FAILURE(writeFrame(paths.back(), f));
    }
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // Frame 0 (with the others as neighbours) read whole and denoised: its colour.
  std::vector<float> denoisedWhole(const DenoiseOptions &options, int frames) {
    std::unique_ptr<KUtils::Denoiser> denoiser(createDenoiser(0, "", nullptr, nullptr));
    // The fixed arrays limit frames to 3, the number of files that SetUp writes.
    KUtils::KLRegionData regions[3];
    KUtils::KLRegionData *pointers[3];
    int numbers[3];
    for (int f = 0; f < frames; ++f) {
      EXPECT_TRUE(readRegionImage(nullptr, paths[f].c_str(), &regions[f], nullptr, nullptr, nullptr, nullptr,
                                  &DenoiseFrame::singlePassReads));
      pointers[f] = &regions[f];
      numbers[f] = f;
    }
    KUtils::ErrorChain err;
    denoiser->denoise(err, options, frames, pointers, numbers);
    EXPECT_FALSE(err.isError());
    // With newOutput set, as the callers do, the result replaces the colour of frame 0 itself.
    return colourOf(regions[0]);
  }

  std::vector<float> denoisedInBands(DenoiseOptions options, int frames, int bandRows, int *bands = nullptr) {
    std::unique_ptr<KUtils::Denoiser> denoiser(createDenoiser(0, "", nullptr, nullptr));
    EXPECT_TRUE(denoiser->takesBands(options));
    std::vector<std::unique_ptr<RowsOfFile>> sources;
    std::vector<KUtils::FrameRows *> pointers;
    std::vector<int> numbers;
    KUtils::KLRegionData layouts[3];
    for (int f = 0; f < frames; ++f) {
      // Each source sits behind its own pointer, so the raw addresses given to the denoiser stay
      // valid while the vector grows.
      sources.push_back(std::make_unique<RowsOfFile>(paths[f]));
      EXPECT_TRUE(sources.back()->readLayout(layouts[f]));
      pointers.push_back(sources.back().get());
      numbers.push_back(f);
    }
    EXPECT_EQ(sources[0]->width, kWidth);
    EXPECT_EQ(sources[0]->height, kHeight);
    // A band holds only part of the frame, so the result goes to a region of full size whose
    // colour buffer is allocated before the call.
    KUtils::KLRegionData output;
    output.setChannelCount(1);
    output.setChannel(0, 2, 126, "RGB color");
    output.setRect(0, 0, kWidth, kHeight);
    output.ensureChannelBuffer(0);
    options.bandRows = bandRows;
    KUtils::ErrorChain err;
    denoiser->denoiseBands(err, options, frames, pointers.data(), numbers.data(), &output);
    EXPECT_FALSE(err.isError());
    if (bands) *bands = static_cast<int>(sources[0]->tops.size());
    return colourOf(output);
  }

  std::string dir;
  std::vector<std::string> paths;
};

TEST_F(DenoiseBandsTest, BandsGiveTheBytesOfTheWholeImage) {
  struct Case {
    int frames;
    float radius;
    int autoRadius;
  } cases[] = {{1, 3.0f, 0}, {1, 1.5f, 1}, {3, 2.0f, 0}, {2, 4.0f, 1}};
  for (const Case &c : cases) {
    DenoiseOptions options;
    options.newOutput = 1;
    options.radius = c.radius;
    options.autoRadius = c.autoRadius;
    const std::vector<float> whole = denoisedWhole(options, c.frames);
    ASSERT_EQ(whole.size(), static_cast<size_t>(kWidth) * kHeight * 3);
    // These heights give 61, 9, 4, 2 and 1 bands; for 7 that is (61 + 6) / 7 = 9. A band of one
    // row is thinner than the filter's reach, so its pixels depend on rows of other bands.
    for (int rows : {1, 7, 16, 40, kHeight}) {
      SCOPED_TRACE(testing::Message() << c.frames << " frame(s), radius " << c.radius << ", bands of " << rows);
      int bands = 0;
      const std::vector<float> banded = denoisedInBands(options, c.frames, rows, &bands);
      EXPECT_EQ(bands, (kHeight + rows - 1) / rows);
      ASSERT_EQ(banded.size(), whole.size());
      // The bits are compared without tolerance: even a sum taken in another order could round
      // differently and fail here.
      EXPECT_EQ(std::memcmp(banded.data(), whole.data(), whole.size() * sizeof(float)), 0);
    }
  }
}

TEST_F(DenoiseBandsTest, RowsHoldTheFrameAndEveryFilledChannel) {
  RowsOfFile rows(paths[0]);
  KUtils::KLRegionData layout;
  ASSERT_TRUE(rows.readLayout(layout));
  EXPECT_EQ(layout.x0, 3);
  EXPECT_EQ(layout.y0, 4);
  ASSERT_EQ(layout.getNumChannels(), 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(layout.channel(i)->data, nullptr);
  // The flags tell what the file holds, not what is read: the defocus amount counts with only its
  // top buckets written, and so does the specular channel, which the reads below leave out.
  EXPECT_EQ(rows.layout.channelFilled, std::vector<char>(7, 1));

  KUtils::KLRegionData whole, band;
  ASSERT_TRUE(readRegionImage(nullptr, paths[0].c_str(), &whole, nullptr, nullptr, nullptr, nullptr,
                              &DenoiseFrame::singlePassReads));
  // Rows far below the defocus amount's tags: its storage is there, and zero.
  ASSERT_TRUE(rows.readRows(40, 52, band));
  EXPECT_EQ(band.width, kWidth);
  EXPECT_EQ(band.height, 12);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(kChannels[i].name);
    const KUtils::KLRegionChannel *c = band.channel(i);
    ASSERT_EQ(c->data != nullptr, whole.channel(i)->data != nullptr);
    if (!c->data) continue;
    const int bytes = KUtils::KLRegionData::bytesPerChannelType(c->type);
    // The band starts at row 40, so its pixel p is pixel p + 40 * 29 of the whole image: p = 0 is
    // compared with element 1160.
    for (int p = 0; p < band.width * band.height; ++p)
      ASSERT_EQ(std::memcmp(c->data->getElement(p), whole.channel(i)->data->getElement(p + 40 * kWidth), bytes), 0)
          << "pixel " << p;
  }
  EXPECT_EQ(band.channel(6)->data, nullptr); // the specular element is not read
}

TEST_F(DenoiseBandsTest, ReadFailuresStopTheBands) {
  RowsOfFile rows(paths[0]);
  KUtils::KLRegionData layout;
  ASSERT_TRUE(rows.readLayout(layout));
  // The file gone after its layout: the rows cannot be read, and nothing is denoised.
  ASSERT_EQ(std::remove(paths[0].c_str()), 0);
  std::unique_ptr<KUtils::Denoiser> denoiser(createDenoiser(0, "", nullptr, nullptr));
  KUtils::KLRegionData output;
  output.setChannelCount(1);
  output.setChannel(0, 2, 126, "RGB color");
  output.setRect(0, 0, kWidth, kHeight);
  output.ensureChannelBuffer(0);
  DenoiseOptions options;
  options.newOutput = 1;
  KUtils::FrameRows *source = &rows;
  const int number = 0;
  KUtils::ErrorChain err;
  // The layout was read while the file still existed, so the failure first arises when rows are
  // asked for, and has to come back through err.
  denoiser->denoiseBands(err, options, 1, &source, &number, &output);
  EXPECT_TRUE(err.isError());
  EXPECT_EQ(err.getCode(0), 5);
  KUtils::KLRegionData missing;
  RenderImageLayout none;
  EXPECT_FALSE(readRegionLayout(nullptr, paths[0].c_str(), &missing, none));
}

} // namespace
