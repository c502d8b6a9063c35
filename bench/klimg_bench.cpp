// Writing and reading a 4K render image of 20 float channels, with the time
// that zlib alone takes on the same bytes at the same level (9) reported
// beside each result, so the file code's own cost shows.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "imagefiles/ri_file_mt.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kChannels = 20;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A rendered-looking image: smooth shading with a little noise, per channel.
struct Image {
  std::vector<std::unique_ptr<KUtils::PagedBuffer>> stores;
  KUtils::KLRegionData region;
  std::vector<std::vector<float>> raw;  // the same pixels in one block per channel
  std::string path;
  double zlibCompress = 0, zlibUncompress = 0;

  Image() {
    region.setRect(0, 0, kWidth, kHeight);
    unsigned seed = 12345;
    for (int c = 0; c < kChannels; ++c) {
      raw.emplace_back(static_cast<size_t>(kWidth) * kHeight);
      std::vector<float> &pixels = raw.back();
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          seed = seed * 1664525u + 1013904223u;
          float noise = static_cast<float>(seed >> 24) * (1.0f / 4096.0f);
          pixels[static_cast<size_t>(y) * kWidth + x] =
              0.5f + 0.5f * std::sin(0.002f * x + 0.003f * y + static_cast<float>(c)) + noise;
        }
      stores.emplace_back(new KUtils::PagedBuffer(1, RIFormat::kPageBytes));
      stores.back()->resize(kWidth * kHeight, 4, RIFormat::kPageBytes, kWidth);
      stores.back()->copyFrom(pixels.data(), kWidth * kHeight);
      region.addChannel(RIFormat::CHANNEL_FLOAT, ("channel " + std::to_string(c)).c_str(), 1000 + c, 0,
                        stores.back().get());
    }
    const char *tmp = std::getenv("TMPDIR");
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/klimg_bench_" + std::to_string(getpid()) + ".klimg";
    measureZlib();
  }
  ~Image() { std::remove(path.c_str()); }

  // zlib alone: one compress2 at level 9 and one uncompress per channel.
  void measureZlib() {
    const uLong size = static_cast<uLong>(kWidth) * kHeight * 4;
    std::vector<Bytef> packed(compressBound(size));
    std::vector<Bytef> back(size);
    for (const auto &pixels : raw) {
      uLongf length = packed.size();
      auto start = std::chrono::steady_clock::now();
      compress2(packed.data(), &length, reinterpret_cast<const Bytef *>(pixels.data()), size, 9);
      zlibCompress += seconds(start);
      uLongf out = size;
      start = std::chrono::steady_clock::now();
      uncompress(back.data(), &out, packed.data(), length);
      zlibUncompress += seconds(start);
    }
  }

  bool write() {
    RIFile file;
    if (file.Create(path.c_str(), nullptr).isError() || file.WriteHeader(32).isError() ||
        file.WTResolution(kWidth, kHeight, 1.0f).isError() || file.WTChannelInfo(&region).isError() ||
        file.WTRegion(&region, -1, 0, 0).isError())
      return false;
    return !file.Close().isError();
  }
};

Image &image() {
  static Image instance;
  static bool written = instance.write();
  (void)written;
  return instance;
}

struct SumCallback : RIFileCallback {
  bool resolution(int, int, float) override { return true; }
  bool channelCount(int) override { return true; }
  bool channelInfo(int, int, int, const char *) override { return true; }
  bool region(KUtils::PagedBuffer &data, int, int, int, int, int, int, int, int) override {
    benchmark::DoNotOptimize(data.getPage(0));
    return true;
  }
};

void BM_KlimgWrite(benchmark::State &state) {
  Image &img = image();
  for (auto _ : state)
    if (!img.write()) state.SkipWithError("write failed");
  state.counters["zlib_compress_s"] = img.zlibCompress;
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4 * kChannels);
}

void BM_KlimgRead(benchmark::State &state) {
  Image &img = image();
  int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    RIFileMT file(nullptr, threads);
    if (file.Open(img.path.c_str(), nullptr).isError()) state.SkipWithError("open failed");
    SumCallback callback;
    if (file.readTags(&callback) != 0) state.SkipWithError("read failed");
    file.Close();
  }
  state.counters["zlib_uncompress_s"] = img.zlibUncompress;
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4 * kChannels);
}

BENCHMARK(BM_KlimgWrite)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KlimgRead)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
