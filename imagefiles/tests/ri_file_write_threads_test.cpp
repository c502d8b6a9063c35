// Region data compressed on several threads: a lone caller's file is the same byte for
// byte with 1, 2 or 8 compression threads, a large region goes in bands of rows, callers
// on eight threads write every bucket whole, and a write that fails on the way is
// reported as with one thread.

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "imagefiles/region_compression.h"
#include "ri_test_support.h"
#include "utils/mem_stream.h"
#include "utils/scratch_folder.h"

using namespace ritest;

namespace {

// What the single-block writer makes of the gathered block.
std::vector<unsigned char> compressWhole(const void *data, uLong size) {
  std::vector<unsigned char> out(compressBound(size) + 64);
  int64_t length = 0;
  EXPECT_TRUE(packRegionBlock(data, size, out.data(), static_cast<int64_t>(out.size()), &length));
  out.resize(static_cast<size_t>(length));
  return out;
}

// What one compress2 call at level 9 makes.
std::vector<unsigned char> level9(const void *data, uLong size) {
  uLongf length = compressBound(size);
  std::vector<unsigned char> out(length);
  EXPECT_EQ(compress2(out.data(), &length, static_cast<const Bytef *>(data), size, 9), Z_OK);
  out.resize(length);
  return out;
}

// A rendered value: smooth across the picture, noise in its low bits.
float renderedValue(int i, int k) {
  uint32_t h = static_cast<uint32_t>(i) * 2654435761u + static_cast<uint32_t>(k) * 40503u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  return 0.5f + 0.25f * std::sin(static_cast<float>(i) * 0.001f + static_cast<float>(k)) +
         static_cast<float>(h % 4096) * 1e-6f;
}

TEST(RegionCompression, PagesGiveTheSameStreamAsOneBlock) {
  // (width, height, channel type, page bytes): pages of a few rows, a page per row,
  // one page, an empty region.
  const std::vector<std::tuple<int, int, int, int>> cases = {
      {37, 23, 2, 1000}, {64, 40, 6, 256}, {300, 200, 1, 1 << 20}, {5, 1, 4, 64}, {0, 0, 1, 64}, {129, 77, 3, 4096},
  };
  for (bool rendered : {false, true})
    for (const auto &[width, height, type, pageBytes] : cases) {
      const int bpp = bytesPerPixel(type);
      KUtils::PagedBuffer store(1, pageBytes);
      const int n = width * height;
      store.resize(n, bpp, pageBytes, width > 0 ? width : 1);
      for (int i = 0; i < n; ++i) {
        // Values with a pattern that repeats, and values as rendered (noise in the low
        // bits), which are packed in two ways.
        for (int k = 0; k < bpp / 4; ++k) {
          float v = rendered ? renderedValue(i, k)
                             : 0.5f + 0.001f * static_cast<float>((i * 7 + k * 13) % 1000) +
                                   1e-6f * static_cast<float>(i % 17);
          std::memcpy(static_cast<char *>(store.getElement(i)) + 4 * k, &v, 4);
        }
      }
      std::vector<char> block(static_cast<size_t>(n) * bpp + 1);
      if (n > 0) store.copyTo(block.data(), n);
      const std::vector<unsigned char> expected = compressWhole(block.data(), static_cast<uLong>(n) * bpp);

      PackedRegionData packed;
      ASSERT_EQ(packRegion(&store, nullptr, n, static_cast<int64_t>(n) * bpp, packed), REGION_PACKED);
      EXPECT_EQ(std::vector<unsigned char>(packed.bytes.get(), packed.bytes.get() + packed.length), expected)
          << width << " x " << height << " type " << type << " pages of " << pageBytes << " rendered " << rendered;
      PackedRegionData fromArray;
      ASSERT_EQ(packRegion(nullptr, block.data(), n, static_cast<int64_t>(n) * bpp, fromArray), REGION_PACKED);
      EXPECT_EQ(std::vector<unsigned char>(fromArray.bytes.get(), fromArray.bytes.get() + fromArray.length), expected);
      // From a later element on: the stream of the rows from there, gathered.
      if (height > 2) {
        const int first = width + 3, count = n - first;
        const std::vector<unsigned char> rest =
            compressWhole(block.data() + static_cast<size_t>(first) * bpp, static_cast<uLong>(count) * bpp);
        PackedRegionData later;
        ASSERT_EQ(packRegion(&store, nullptr, count, static_cast<int64_t>(count) * bpp, later, first), REGION_PACKED);
        EXPECT_EQ(std::vector<unsigned char>(later.bytes.get(), later.bytes.get() + later.length), rest)
            << width << " x " << height << " from element " << first;
      }
      // A store of smaller elements than the tag type holds too few bytes.
      if (n > 0) {
        EXPECT_EQ(packRegion(&store, nullptr, n, static_cast<int64_t>(n) * bpp + 4, packed), REGION_PIXELS_SHORT);
      }
    }
}

// The stream inflates (zlib's own uncompress) to the data whatever the way it was
// packed; data with repeats is level 9's stream itself, rendered values come out
// no more than 1 % larger than level 9 makes them.
TEST(RegionCompression, RenderedValuesArePackedByRunsAndRepeatsAtLevel9) {
  constexpr int n = 256 * 256; // floats: a band of a quarter of a megabyte
  const auto fill = [&](float (*value)(int)) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = value(i);
    return v;
  };
  struct Case {
    const char *name;
    std::vector<float> data;
    bool repeats;
  };
  const std::vector<Case> cases = {
      {"rendered colour", fill([](int i) { return renderedValue(i / 3, i % 3); }), false},
      {"one value (alpha)", fill([](int) { return 1.0f; }), true},
      {"a ramp repeated each row", fill([](int i) { return static_cast<float>(i % 256) / 255.0f; }), true},
      {"flat areas (object ids)", fill([](int i) { return static_cast<float>(i / 5000); }), true},
      {"a pattern of three", fill([](int i) { return 0.2f + 0.25f * static_cast<float>(i % 3); }), true},
  };
  for (const Case &c : cases) {
    const uLong size = n * 4;
    const std::vector<unsigned char> packed = compressWhole(c.data.data(), size);
    std::vector<float> back(n + 1);
    uLongf length = size + 4;
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(back.data()), &length, packed.data(), packed.size()), Z_OK)
        << c.name;
    EXPECT_EQ(length, size) << c.name;
    back.resize(n);
    EXPECT_EQ(back, c.data) << c.name;
    const std::vector<unsigned char> best = level9(c.data.data(), size);
    if (c.repeats) {
      EXPECT_EQ(packed, best) << c.name;
    } else {
      EXPECT_NE(packed, best) << c.name << ": packed at level 9";
      EXPECT_LE(packed.size() * 100, best.size() * 101) << c.name;
    }
  }
}

constexpr int kImageWidth = 96, kImageHeight = 64;

// Everything written to the memory stream.
std::vector<unsigned char> streamBytes(PMemStream &stream) {
  std::vector<unsigned char> bytes(static_cast<size_t>(stream.size()));
  stream.seek(0);
  int got = 0;
  stream.read(bytes.data(), static_cast<int>(bytes.size()), &got);
  return bytes;
}

// A band whose stores keep a few rows per page, so compression crosses pages.
struct SmallPageBand {
  KUtils::KLRegionData region;
  std::vector<std::unique_ptr<KUtils::PagedBuffer>> stores;

  SmallPageBand(int x0, int y0, int x1, int y1) {
    const auto &defs = allChannels();
    region.setRect(x0, y0, x1, y1);
    const int width = x1 - x0, height = y1 - y0;
    for (size_t c = 0; c < defs.size(); ++c) {
      KUtils::PagedBuffer *store = nullptr;
      if (defs[c].hasPixels) {
        const int bpp = bytesPerPixel(defs[c].type);
        stores.emplace_back(new KUtils::PagedBuffer(1, width * bpp * 3));
        store = stores.back().get();
        store->resize(width * height, bpp, width * bpp * 3, width);
        KUtils::PagedBuffer filled(1, RIFormat::kPageBytes);
        fillStore(filled, static_cast<int>(c), defs[c].type, width, height);
        for (int i = 0; i < width * height; ++i) std::memcpy(store->getElement(i), filled.getElement(i), bpp);
      }
      region.addChannel(defs[c].type, defs[c].name, defs[c].alias, defs[c].flags, store);
    }
  }
};

// Header, channel list, three bands, a note, the per-type writers, close.
std::vector<unsigned char> writeLoneCaller(int threads) {
  PMemStream stream(1 << 16);
  stream.open();
  {
    RIFile file;
    file.setCompressionThreads(nullptr, threads);
    EXPECT_FALSE(file.Create(nullptr, &stream).isError());
    EXPECT_FALSE(file.WriteHeader(32).isError());
    EXPECT_FALSE(file.WTResolution(kImageWidth, kImageHeight, 1.0f).isError());
    SmallPageBand top(0, 0, kImageWidth, 20);
    EXPECT_FALSE(file.WTChannelInfo(&top.region).isError());
    EXPECT_FALSE(file.WTRegion(&top.region, -1, 1, 2).isError());
    EXPECT_FALSE(file.WTNote("between the bands").isError());
    SmallPageBand middle(0, 20, kImageWidth, 21);
    EXPECT_FALSE(file.WTRegion(&middle.region, -1, 0, 0).isError());
    SmallPageBand bottom(0, 21, kImageWidth, kImageHeight);
    EXPECT_FALSE(file.WTRegion(&bottom.region, -1, 0, 0).isError());
    KUtils::PagedBuffer f3(1, 64);
    fillStore(f3, 4, 5, 5, 4);
    EXPECT_FALSE(file.WT3Float(&f3, 5, 30, 17, 5, 4, 0, 0, 4).isError());
    std::vector<float> plain(5 * 4 * 3, 0.25f);
    EXPECT_FALSE(file._WT3Float(plain.data(), 2, 0, 0, 5, 4, 0, 0, 0).isError());
    EXPECT_FALSE(file.Close().isError());
  }
  return streamBytes(stream);
}

TEST(RIFileWriteThreads, ALoneCallersFileIsTheSameWithAnyNumberOfThreads) {
  const std::vector<unsigned char> one = writeLoneCaller(1);
  ASSERT_GT(one.size(), 10000u);
  EXPECT_EQ(writeLoneCaller(2), one);
  EXPECT_EQ(writeLoneCaller(8), one);
}

// Every region the reader delivers, by (channel, x, y), with its pixels' bytes.
class RegionCollector : public RecordingCallback {
public:
  bool region(KUtils::PagedBuffer &data, int n, int c, int x, int y, int w, int h, int p5, int p6) override {
    const int e = data.getElementSize();
    std::string bytes(static_cast<size_t>(w) * h * e, '\0');
    data.copyTo(bytes.data(), w * h);
    std::lock_guard<std::mutex> guard(mutex);
    regions[{c, x, y}] = bytes;
    return RecordingCallback::region(data, n, c, x, y, w, h, p5, p6);
  }
  std::mutex mutex;
  std::map<std::tuple<int, int, int>, std::string> regions;
};

constexpr int kBucket = 16;

// Buckets of kBucket pixels written by `writers` threads at once, each taking the next
// free bucket, as a renderer's threads do.
std::map<std::tuple<int, int, int>, std::string> writeBuckets(const std::string &path, int writers, int threads) {
  RIFile file;
  file.setCompressionThreads(nullptr, threads);
  EXPECT_FALSE(file.Create(path.c_str(), nullptr).isError());
  EXPECT_FALSE(file.WriteHeader(32).isError());
  EXPECT_FALSE(file.WTResolution(kImageWidth, kImageHeight, 1.0f).isError());
  Band first(allChannels(), 0, 0, kBucket, kBucket);
  EXPECT_FALSE(file.WTChannelInfo(&first.region).isError());
  const int across = kImageWidth / kBucket, buckets = across * (kImageHeight / kBucket);
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < writers; ++t)
    pool.emplace_back([&] {
      for (int b = next.fetch_add(1); b < buckets; b = next.fetch_add(1)) {
        const int x = (b % across) * kBucket, y = (b / across) * kBucket;
        Band band(allChannels(), x, y, x + kBucket, y + kBucket);
        if (file.WTRegion(&band.region, -1, b, 0).isError()) failures.fetch_add(1);
      }
    });
  for (auto &t : pool) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(file.Close().isError());

  RIFile reader;
  EXPECT_FALSE(reader.Open(path.c_str(), nullptr).isError());
  RegionCollector collected;
  EXPECT_EQ(reader.readTags(&collected), 0);
  EXPECT_EQ(reader.readInfoTags(), 0);
  // The index lists every bucket's tags, in the order they are in the file.
  int regionEntries = 0;
  uint64_t last = 0;
  for (int i = 0; i < reader.getNumInfoTags(); ++i) {
    const INFOTAG *tag = reader.getInfoTag(i);
    EXPECT_GT(tag->offset, last);
    last = tag->offset;
    regionEntries += tag->tag.type != RIFormat::TAG_RESOLUTION && tag->tag.type != RIFormat::TAG_CHANNEL_LIST &&
                     tag->tag.type != RIFormat::TAG_INFO_TABLE;
  }
  EXPECT_EQ(regionEntries, buckets * 7);
  reader.Close();
  return collected.regions;
}

TEST(RIFileWriteThreads, EightWritersWriteEveryBucketWhole) {
  std::string dir = KUtils::scratchPattern("klimg_write_threads");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string one = std::string(dir) + "/one.klimg", eight = std::string(dir) + "/eight.klimg";
  const auto expected = writeBuckets(one, 1, 1);
  ASSERT_EQ(expected.size(), static_cast<size_t>(7 * (kImageWidth / kBucket) * (kImageHeight / kBucket)));
  // Each bucket holds the rule's pixels for its own channel.
  for (const auto &[key, bytes] : expected) {
    KUtils::PagedBuffer rule(1, RIFormat::kPageBytes);
    const int c = std::get<0>(key);
    fillStore(rule, c, allChannels()[static_cast<size_t>(c)].type, kBucket, kBucket);
    std::string ruleBytes(bytes.size(), '\0');
    rule.copyTo(ruleBytes.data(), kBucket * kBucket);
    EXPECT_EQ(bytes, ruleBytes);
  }
  for (int threads : {1, 8}) EXPECT_EQ(writeBuckets(eight, 8, threads), expected) << threads << " threads";
  std::remove(one.c_str());
  std::remove(eight.c_str());
  rmdir(dir.c_str());
}

// A region of more rows than fit one band of about a mebibyte: the file holds it as bands
// of whole rows, the same whatever the number of threads, and the reader puts every
// pixel back. The store's pages end inside the bands, so bands start inside pages.
TEST(RIFileWriteThreads, ALargeRegionIsWrittenInBandsOfRows) {
  constexpr int kWidth = 700, kHeight = 400, kType = 2, kPageRows = 7; // RGB float: 124 rows a band
  const int bpp = bytesPerPixel(kType);
  KUtils::PagedBuffer source(1, RIFormat::kPageBytes);
  fillStore(source, 0, kType, kWidth, kHeight);
  KUtils::PagedBuffer store(1, kWidth * bpp * kPageRows);
  store.resize(kWidth * kHeight, bpp, kWidth * bpp * kPageRows, kWidth);
  for (int i = 0; i < kWidth * kHeight; ++i) std::memcpy(store.getElement(i), source.getElement(i), bpp);
  KUtils::KLRegionData region;
  region.setRect(0, 0, kWidth, kHeight);
  region.addChannel(kType, "RGB color", 126, 0, &store);

  const auto write = [&](int threads) {
    PMemStream stream(1 << 20);
    stream.open();
    RIFile file;
    file.setCompressionThreads(nullptr, threads);
    EXPECT_FALSE(file.Create(nullptr, &stream).isError());
    EXPECT_FALSE(file.WriteHeader(32).isError());
    EXPECT_FALSE(file.WTResolution(kWidth, kHeight, 1.0f).isError());
    EXPECT_FALSE(file.WTChannelInfo(&region).isError());
    EXPECT_FALSE(file.WTRegion(&region, -1, 0, 0).isError());
    EXPECT_FALSE(file.Close().isError());
    return streamBytes(stream);
  };
  const std::vector<unsigned char> one = write(1);
  EXPECT_EQ(write(8), one);

  std::string dir = KUtils::scratchPattern("klimg_bands");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string path = std::string(dir) + "/bands.klimg";
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(one.data(), 1, one.size(), f), one.size());
  std::fclose(f);
  RIFile reader;
  ASSERT_FALSE(reader.Open(path.c_str(), nullptr).isError());
  RegionCollector collected;
  EXPECT_EQ(reader.readTags(&collected), 0);
  reader.Close();
  std::remove(path.c_str());
  rmdir(dir.c_str());
  ASSERT_EQ(collected.regions.size(), 4u);
  int y = 0;
  for (const auto &[key, bytes] : collected.regions) {
    EXPECT_EQ(std::get<0>(key), 0);
    EXPECT_EQ(std::get<2>(key), y);
    const int rows = static_cast<int>(bytes.size()) / (kWidth * bpp);
    EXPECT_EQ(rows, std::min(124, kHeight - y));
    std::string want(bytes.size(), '\0');
    for (int r = 0; r < rows; ++r)
      std::memcpy(&want[static_cast<size_t>(r) * kWidth * bpp], source.getElement((y + r) * kWidth),
                  static_cast<size_t>(kWidth) * bpp);
    EXPECT_EQ(bytes, want) << "band at row " << y;
    y += rows;
  }
  EXPECT_EQ(y, kHeight);
}

std::string failureAt(int64_t budget, int threads, bool *closed) {
  FullDiskStream stream(budget);
  stream.open();
  RIFile file;
  file.setCompressionThreads(nullptr, threads);
  if (file.Create(nullptr, &stream).isError() || file.WriteHeader(32).isError()) return "header";
  SmallPageBand band(0, 0, kImageWidth, 30);
  KUtils::ErrorChain err = file.WTRegion(&band.region, -1, 0, 0);
  *closed = file.Close().isError(); // a failed region has closed the file already
  return err.isError() ? err.getText().ptr() : "";
}

TEST(RIFileWriteThreads, AFullDiskIsReportedAsWithOneThread) {
  int failures = 0;
  for (int64_t budget : {40, 100, 5000, 20000, 40000, 1 << 20}) {
    bool closedOne = false, closedEight = false;
    const std::string one = failureAt(budget, 1, &closedOne);
    failures += !one.empty();
    EXPECT_EQ(failureAt(budget, 8, &closedEight), one) << budget;
    EXPECT_EQ(closedEight, closedOne);
  }
  EXPECT_EQ(failures, 5); // every budget but the last runs out inside the region
}

} // namespace
