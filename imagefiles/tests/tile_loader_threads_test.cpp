// Several threads load the tiles of one loader at once (EXR and TIFF): every
// tile arrives whole, as a single thread loads it.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "imagefiles/bitmap/exr/exr_tile_loader.h"
#include "imagefiles/bitmap/tiff/tiff_tile_loader.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "imagefiles/tests/tile_test_files.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;

// Each thread loads every tile of every level into its own images; thread t
// starts at a different tile so that requests interleave.
void loadEverywhere(MipMapTileLoaderParams &loader) {
  const int threads = 4;
  std::vector<std::vector<TestImage>> images(threads);
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    images[t].resize(size_t(loader.numLevels));
    for (int level = 0; level < loader.numLevels; ++level) {
      images[t][level].setSize(loader.levels[level].width, loader.levels[level].height);
      images[t][level].allocate();
    }
  }
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      KUtils::ErrorChain result;
      for (int level = 0; level < loader.numLevels; ++level) {
        const MipMapLevel &m = loader.levels[level];
        const int n = m.numXTiles * m.numYTiles;
        for (int i = 0; i < n; ++i) {
          const int k = (i + t * 3) % n;
          if (loader.loadTile(result, k % m.numXTiles, k / m.numXTiles, level, &images[t][level]).isError())
            ++failures[t];
        }
      }
    });
  for (std::thread &w : workers) w.join();
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(failures[t], 0);
    for (int level = 0; level < loader.numLevels; ++level) EXPECT_EQ(images[t][level].rgba, images[0][level].rgba);
  }
}

TEST(TileLoaderThreads, ExrTilesOfOneLoader) {
  TempDir dir;
  const std::string name = dir / "t.exr";
  tile_test::writeTiledExr(name, 300, 200, 32, 32, {"R", "G", "B", "A"}, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN);
  EXRTileLoaderParams loader;
  loader.fileName = name.c_str();
  KUtils::ErrorChain result;
  ASSERT_FALSE(LoadEXRMipMapInfo(result, name.c_str(), &loader).isError());
  loadEverywhere(loader);
}

TEST(TileLoaderThreads, TiffTilesOfOneLoader) {
  TempDir dir;
  const std::string name = dir / "t.tif";
  ASSERT_TRUE(tile_test::writeTiledTiff(name, 300, 200, 32, true, {}));
  TIFTileLoaderParams loader;
  loader.fileName = name.c_str();
  ASSERT_FALSE(LoadTIFHeaderEx(name.c_str(), &loader).isError());
  loadEverywhere(loader);
}

} // namespace
