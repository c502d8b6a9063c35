// Reading a 4K render image of 20 float channels (written in 256-pixel
// buckets, as a renderer writes them) into a region with the multi-threaded
// reader, against the same reader handing the blocks to a callback that only
// touches them (the render-image benchmark's). Both in one run; prints the
// best of three times of each and their ratio, so the region's own cost
// (locks, storage, copies) shows.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "imagefiles/ri_file_mt.h"
#include "tools/kdenoise/read_region_data_cb.h"
#include "utils/scratch_folder.h"

namespace {

// Writes one synthetic image to a scratch folder, then times two ways of reading it back through
// the same kind of reader. These constants tie writer and readers together: the writer cuts the
// image by them and the region read checks its channel count against them. The image must be
// complete before the first read, as both readers open the same path. A failed read comes back as
// -1 instead of a time, and main then stops with exit code 1.
constexpr int kWidth = 3840, kHeight = 2160, kChannels = 20, kBucket = 256;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

bool writeImage(const std::string &path) {
  RIFile file;
  if (file.Create(path.c_str(), nullptr).isError() || file.WriteHeader(32).isError() ||
      file.WTResolution(kWidth, kHeight, 1.0f).isError())
    return false;
  KUtils::KLRegionData list;
  for (int c = 0; c < kChannels; ++c)
    list.addChannel(RIFormat::CHANNEL_FLOAT, ("channel " + std::to_string(c)).c_str(), 1000 + c, 0, nullptr);
  if (file.WTChannelInfo(&list).isError()) return false;
  unsigned seed = 12345;
  KUtils::PagedBuffer block(4, RIFormat::kPageBytes);
  for (int by = 0; by < kHeight; by += kBucket)
    for (int bx = 0; bx < kWidth; bx += kBucket) {
      // Buckets at the right and bottom edges are clipped. 3840 is 15 * 256, so the width stays
      // 256, but 2160 is 8 * 256 + 112, so the ninth row is 112 high.
      const int w = std::min(kBucket, kWidth - bx), h = std::min(kBucket, kHeight - by);
      // The one buffer serves each bucket in turn, so it takes the clipped size, with w as the row
      // stride that the x + y * w indexing below relies on.
      block.resize(w * h, 4, RIFormat::kPageBytes, w);
      for (int c = 0; c < kChannels; ++c) {
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            // Unsigned arithmetic wraps by definition, and the fixed start value gives the same
            // noise in each run.
            seed = seed * 1664525u + 1013904223u;
            // The top 8 bits give 0 to 255, so the noise runs from 0 to 255 / 4096, about 0.062.
            const float noise = static_cast<float>(seed >> 24) * (1.0f / 4096.0f);
            *static_cast<float *>(block.getElement(x + y * w)) =
                0.5f + 0.5f * std::sin(0.002f * (bx + x) + 0.003f * (by + y) + static_cast<float>(c)) + noise;
          }
        if (file.WTChan(&block, c, RIFormat::CHANNEL_FLOAT, bx, by, w, h, 0, 0).isError()) return false;
      }
    }
  return !file.Close().isError();
}

struct TouchCallback : RIFileCallback {
  bool resolution(int, int, float) override { return true; }
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &data, int, int, int, int, int, int, int, int) override {
    // The volatile read makes the compiler load the byte, though nobody uses the sum afterwards.
    sink = sink + *static_cast<volatile unsigned char *>(data.getPage(0));
    return true;
  }
  unsigned sink = 0;
};

double readBare(const std::string &path) {
  auto start = std::chrono::steady_clock::now();
  RIFileMT file(nullptr, 0);
  TouchCallback callback;
  if (file.Open(path.c_str(), nullptr).isError() || file.readTags(&callback) != 0) return -1;
  file.Close();
  return seconds(start);
}

double readRegion(const std::string &path) {
  KUtils::KLRegionData region;
  auto start = std::chrono::steady_clock::now();
  RIFileMT file(nullptr, 0);
  ReadRegionDataCb callback(&region, nullptr, nullptr, nullptr);
  // The cast comes before the shift, because shifting a 32-bit int by 40 bits is undefined.
  callback.setFileBytes(int64_t(1) << 40);
  if (file.Open(path.c_str(), nullptr).isError() || file.readTags(&callback) != 0) return -1;
  file.Close();
  // Taken while the region is still alive, so freeing its storage stays out of the time.
  const double t = seconds(start);
  return region.getNumChannels() == kChannels ? t : -1;
}

} // namespace

int main() {
  const KUtils::ScratchFolder scratch("kelo-region-read-bench");
  const std::string path = scratch.file("bench.klimg");
  if (!writeImage(path)) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return 1;
  }
  // Starts far above a real time, so the first run replaces it.
  double bare = 1e30, region = 1e30;
  for (int run = 0; run < 3; ++run) {
    const double b = readBare(path), r = readRegion(path);
    if (b < 0 || r < 0) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    bare = std::min(bare, b);
    region = std::min(region, r);
  }
  std::printf("4K render image, %d float channels in %d-pixel buckets, multi-threaded reader:\n", kChannels, kBucket);
  std::printf("  into bare paged buffers: %.3f s\n", bare);
  std::printf("  into a region:           %.3f s\n", region);
  std::printf("  ratio region / bare:     %.2f\n", region / bare);
  return 0;
}
