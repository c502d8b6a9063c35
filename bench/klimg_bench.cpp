// Writing and reading a 4K render image of 20 float channels, with the time
// that zlib alone takes on the same bytes with the same settings reported
// beside each result, so the file code's own cost shows. The image is written
// by one thread with one compression thread (the peer), by one thread whose
// channels are compressed on the pool, and as 64 x 64 buckets by eight threads
// at once, as a renderer writes them.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <map>
#include <vector>

#include "bench/peer_ratios.h"

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_compression.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file.h"
#include "imagefiles/ri_file_mt.h"
#include "utils/scratch_folder.h"
#include "utils/thread_manager.h"

namespace {

constexpr int kWidth = 3840, kHeight = 2160, kChannels = 20;

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A rendered-looking image: smooth shading with a little noise, per channel.
struct Image {
  std::vector<std::unique_ptr<KUtils::PagedBuffer>> stores;
  KUtils::KLRegionData region;
  std::vector<std::vector<float>> raw; // the same pixels in one block per channel
  KUtils::ScratchFolder scratch{"kelo-klimg-bench"};
  std::string path = scratch.file("bench.klimg");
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
    measureZlib();
  }

  // zlib alone: one deflate call per channel at level 9 with the strategy the writer
  // takes for such data (chosen outside the timing), and one uncompress.
  void measureZlib() {
    const uLong size = static_cast<uLong>(kWidth) * kHeight * 4;
    std::vector<Bytef> packed(compressBound(size));
    std::vector<Bytef> back(size);
    for (const auto &pixels : raw) {
      const int strategy = regionDataStrategy(pixels.data(), std::min<int64_t>(size, kRegionSampleBytes));
      z_stream z{};
      auto start = std::chrono::steady_clock::now();
      deflateInit2(&z, 9, Z_DEFLATED, MAX_WBITS, 8, strategy);
      z.next_in = reinterpret_cast<Bytef *>(const_cast<float *>(pixels.data()));
      z.avail_in = static_cast<uInt>(size);
      z.next_out = packed.data();
      z.avail_out = static_cast<uInt>(packed.size());
      deflate(&z, Z_FINISH);
      const uLong length = z.total_out;
      deflateEnd(&z);
      zlibCompress += seconds(start);
      uLongf out = size;
      start = std::chrono::steady_clock::now();
      uncompress(back.data(), &out, packed.data(), length);
      zlibUncompress += seconds(start);
    }
  }

  // threads: compression threads (0: the default count).
  bool write(int threads = 0) {
    RIFile file;
    file.setCompressionThreads(nullptr, threads);
    if (file.Create(path.c_str(), nullptr).isError() || file.WriteHeader(32).isError() ||
        file.WTResolution(kWidth, kHeight, 1.0f).isError() || file.WTChannelInfo(&region).isError() ||
        file.WTRegion(&region, -1, 0, 0).isError())
      return false;
    return !file.Close().isError();
  }
};

constexpr int kBucket = 64;

// The image as buckets, taken in turn by `writers` threads; each thread copies its
// bucket's pixels out of the image (a renderer has them at hand) and writes them.
bool writeBuckets(Image &img, int writers) {
  RIFile file;
  if (file.Create(img.path.c_str(), nullptr).isError() || file.WriteHeader(32).isError() ||
      file.WTResolution(kWidth, kHeight, 1.0f).isError() || file.WTChannelInfo(&img.region).isError())
    return false;
  const int across = (kWidth + kBucket - 1) / kBucket, down = (kHeight + kBucket - 1) / kBucket;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t)
    threads.emplace_back([&] {
      std::vector<float> pixels(kBucket * kBucket);
      for (int b = next.fetch_add(1); b < across * down; b = next.fetch_add(1)) {
        const int x0 = (b % across) * kBucket, y0 = (b / across) * kBucket;
        const int w = std::min(kBucket, kWidth - x0), h = std::min(kBucket, kHeight - y0);
        KUtils::KLRegionData bucket;
        bucket.setRect(x0, y0, x0 + w, y0 + h);
        std::vector<std::unique_ptr<KUtils::PagedBuffer>> stores;
        for (int c = 0; c < kChannels; ++c) {
          for (int y = 0; y < h; ++y)
            std::memcpy(&pixels[static_cast<size_t>(y) * w], img.stores[c]->getElement((y0 + y) * kWidth + x0),
                        static_cast<size_t>(w) * 4);
          stores.emplace_back(new KUtils::PagedBuffer(1, RIFormat::kPageBytes));
          stores.back()->resize(w * h, 4, RIFormat::kPageBytes, w);
          stores.back()->copyFrom(pixels.data(), w * h);
          bucket.addChannel(RIFormat::CHANNEL_FLOAT, ("channel " + std::to_string(c)).c_str(), 1000 + c, 0,
                            stores.back().get());
        }
        if (file.WTRegion(&bucket, -1, b, 0).isError()) failures.fetch_add(1);
      }
    });
  for (auto &t : threads) t.join();
  return failures.load() == 0 && !file.Close().isError();
}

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

// One thread, and as many compression threads as the argument says (0: the default).
void BM_KlimgWrite(benchmark::State &state) {
  Image &img = image();
  for (auto _ : state)
    if (!img.write(static_cast<int>(state.range(0)))) state.SkipWithError("write failed");
  state.counters["zlib_compress_s"] = img.zlibCompress;
  state.counters["threads"] = state.range(0) > 0 ? state.range(0) : KUtils::getDefaultNumThreads();
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4 * kChannels);
}

// Buckets written by as many threads as the argument says.
void BM_KlimgWriteBuckets(benchmark::State &state) {
  Image &img = image();
  for (auto _ : state)
    if (!writeBuckets(img, static_cast<int>(state.range(0)))) state.SkipWithError("write failed");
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

BENCHMARK(BM_KlimgWrite)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KlimgWriteBuckets)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KlimgRead)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// zlib alone on the same channels, one thread: the peer of the one-thread runs.
std::map<std::string, double> zlibTimes() {
  return {{"zlib deflate/1", image().zlibCompress}, {"zlib uncompress/1", image().zlibUncompress}};
}

} // namespace

int main(int argc, char **argv) {
  return kelobench::runWithPeerRatios(
      argc, argv,
      {{"BM_KlimgWrite", "zlib deflate",
        "zlib deflate of every channel at level 9 with the writer's strategy, one thread"},
       {"BM_KlimgRead", "zlib uncompress", "zlib uncompress of every channel, one thread"}},
      zlibTimes);
}
