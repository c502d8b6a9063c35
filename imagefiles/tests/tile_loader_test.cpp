// The tile loaders of mip-mapped EXR and TIFF textures: descriptions, which
// pixels one tile fills, grey files, value ranges, files without levels, a
// file that appears after the first request, and the refusals of the TIFF
// level table.

#include <gtest/gtest.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "imagefiles/bitmap/exr/exr_tile_loader.h"
#include "imagefiles/bitmap/tiff/tiff_tile_loader.h"
#include "imagefiles/tests/bitmap_test_support.h"
#include "imagefiles/tests/tile_test_files.h"

namespace {

using bitmap_test::TempDir;
using bitmap_test::TestImage;
using namespace tile_test;

TEST(ExrTileLoader, OneTileFillsOnlyItsBox) {
  TempDir dir;
  const std::string name = dir / "t.exr";
  writeTiledExr(name, 1000, 600, 256, 256, {"R", "G", "B", "A"}, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN);
  EXRTileLoaderParams loader;
  loader.fileName = name.c_str();
  KUtils::ErrorChain result;
  ASSERT_FALSE(LoadEXRMipMapInfo(result, name.c_str(), &loader).isError());
  EXPECT_EQ(loader.isMipMapped, 1);
  EXPECT_EQ(loader.tileWidth, 256);
  EXPECT_EQ(loader.roundUp, 0);
  ASSERT_EQ(loader.numLevels, 10); // 1000 down to 1
  EXPECT_EQ(loader.levels[0].numXTiles, 4);
  EXPECT_EQ(loader.levels[0].numYTiles, 3);
  EXPECT_EQ(loader.levels[1].width, 500);
  EXPECT_EQ(loader.levels[9].height, 1);
  TestImage image;
  image.setSize(1000, 600);
  image.allocate();
  ASSERT_FALSE(loader.loadTile(result, 3, 2, 0, &image).isError());
  EXPECT_EQ(image.floatCalls, 232 * 88);
  for (int y = 0; y < 600; y += 7)
    for (int x = 0; x < 1000; x += 7) {
      const bool inside = x >= 768 && y >= 512;
      EXPECT_EQ(image.at(x, y)[0] != -1.0f, inside) << x << " " << y;
      if (inside) {
        EXPECT_EQ(image.at(x, y)[0], patternValue(x, y, 0, 0));
      }
    }
  // A level further down and the last 1 x 1 level.
  TestImage small;
  small.setSize(loader.levels[3].width, loader.levels[3].height);
  small.allocate();
  ASSERT_FALSE(loader.loadTile(result, 0, 0, 3, &small).isError());
  EXPECT_EQ(small.at(124, 74)[3], patternValue(124, 74, 3, 3));
  // Outside the level table or the level's tiles: code 2.
  EXPECT_EQ(loader.loadTile(result, 4, 0, 0, &image).getCode(0), 2);
  EXPECT_EQ(loader.loadTile(result, 0, 0, 10, &image).getCode(0), 2);
}

TEST(ExrTileLoader, GreyColourAndValueRange) {
  TempDir dir;
  struct Case {
    std::vector<std::string> channels;
    bool grey;
  } cases[] = {{{"Y"}, true},       {{"Y", "A"}, true},       {{"R"}, true},
               {{"R", "G"}, false}, {{"R", "G", "B"}, false}, {{"r", "g", "b", "A"}, false}};
  for (const Case &c : cases) {
    const std::string name = dir / "g.exr";
    writeTiledExr(name, 40, 30, 16, 16, c.channels, Imf::MIPMAP_LEVELS, Imf::ROUND_UP, true);
    EXRTileLoaderParams loader;
    loader.fileName = name.c_str();
    KUtils::ErrorChain result;
    ASSERT_FALSE(LoadEXRMipMapInfo(result, name.c_str(), &loader).isError());
    EXPECT_EQ(loader.roundUp, 1);
    EXPECT_FLOAT_EQ(loader.minValue[0], 0.1f);
    EXPECT_FLOAT_EQ(loader.minValue[2], 0.3f);
    EXPECT_FLOAT_EQ(loader.minValue[3], 0.1f);
    EXPECT_FLOAT_EQ(loader.maxValue[3], 2.0f); // the float attribute, no vector
    TestImage image;
    image.setSize(40, 30);
    image.allocate();
    ASSERT_FALSE(loader.loadTile(result, 2, 1, 0, &image).isError());
    const float *p = image.at(35, 20);
    const bool hasAlpha = c.channels.back() == "A";
    const bool hasBlue = c.channels.size() >= 3;
    if (c.grey) {
      EXPECT_EQ(p[0], patternValue(35, 20, 0, 0)) << c.channels[0];
      EXPECT_EQ(p[1], p[0]);
      EXPECT_EQ(p[2], p[0]);
    } else {
      EXPECT_EQ(p[1], patternValue(35, 20, 0, 1));
      EXPECT_EQ(p[2], hasBlue ? patternValue(35, 20, 0, 2) : 0.0f);
    }
    EXPECT_EQ(p[3], hasAlpha ? patternValue(35, 20, 0, int(c.channels.size()) - 1) : 1.0f);
  }
}

TEST(ExrTileLoader, NoLevelsAndLateFile) {
  TempDir dir;
  const std::string one = dir / "one.exr";
  writeTiledExr(one, 40, 30, 16, 16, {"R", "G", "B"}, Imf::ONE_LEVEL, Imf::ROUND_DOWN);
  EXRTileLoaderParams single;
  KUtils::ErrorChain result;
  ASSERT_FALSE(LoadEXRMipMapInfo(result, one.c_str(), &single).isError());
  EXPECT_EQ(single.isMipMapped, 0);
  EXPECT_EQ(single.tileWidth, 0);
  EXPECT_EQ(single.numLevels, 0);
  EXPECT_EQ(LoadEXRMipMapInfo(result, (dir / "none.exr").c_str(), &single).getCode(0), 2);

  // Described from one file, loaded from a name that exists only later.
  const std::string source = dir / "src.exr";
  writeTiledExr(source, 40, 30, 16, 16, {"R", "G", "B"}, Imf::MIPMAP_LEVELS, Imf::ROUND_DOWN);
  EXRTileLoaderParams loader;
  ASSERT_FALSE(LoadEXRMipMapInfo(result, source.c_str(), &loader).isError());
  const std::string late = dir / "late.exr";
  loader.fileName = late.c_str();
  TestImage image;
  image.setSize(40, 30);
  image.allocate();
  std::fflush(stderr);
  EXPECT_EQ(loader.loadTile(result, 0, 0, 0, &image).getCode(0), 2);
  ASSERT_EQ(std::rename(source.c_str(), late.c_str()), 0);
  EXPECT_FALSE(loader.loadTile(result, 0, 0, 0, &image).isError());
  EXPECT_EQ(image.at(15, 15)[0], patternValue(15, 15, 0, 0));
}

TEST(TiffTileLoader, LevelsAndRefusals) {
  TempDir dir;
  // Levels of halved size, tiles of 32 x 32; the levels from 12 x 7 on are
  // single tiles of 16 x 16.
  const std::string name = dir / "m.tif";
  ASSERT_TRUE(writeTiledTiff(name, 100, 60, 32, true, {}));
  TIFTileLoaderParams loader;
  loader.fileName = name.c_str();
  ASSERT_FALSE(LoadTIFHeaderEx(name.c_str(), &loader).isError());
  EXPECT_EQ(loader.isMipMapped, 1);
  ASSERT_EQ(loader.numLevels, 7); // 100 x 60 down to 1 x 1, as far as 100 halves
  EXPECT_EQ(loader.levels[0].numXTiles, 4);
  EXPECT_EQ(loader.levels[0].numYTiles, 2);
  EXPECT_EQ(loader.levels[1].width, 50);
  EXPECT_EQ(loader.levels[3].height, 7);
  TestImage image;
  image.setSize(100, 60);
  image.allocate();
  KUtils::ErrorChain result;
  ASSERT_FALSE(loader.loadTile(result, 3, 1, 0, &image).isError());
  EXPECT_EQ(image.floatCalls, 4 * 28); // (96, 32) - (99, 59)
  EXPECT_NEAR(image.at(99, 59)[0], tiffPattern(99, 59, 0, 0) / 255.0f, 1e-6);
  for (int level = 1; level < loader.numLevels; ++level) {
    TestImage l;
    l.setSize(loader.levels[level].width, loader.levels[level].height);
    l.allocate();
    for (int ty = 0; ty < loader.levels[level].numYTiles; ++ty)
      for (int tx = 0; tx < loader.levels[level].numXTiles; ++tx)
        ASSERT_FALSE(loader.loadTile(result, tx, ty, level, &l).isError()) << level;
    EXPECT_EQ(l.floatCalls, int64_t(l.width) * l.height) << level;
    EXPECT_NEAR(l.at(l.width - 1, l.height - 1)[2], tiffPattern(l.width - 1, l.height - 1, level, 2) / 255.0f, 1e-6);
  }
  EXPECT_EQ(loader.loadTile(result, 0, 0, 7, &image).getCode(0), 2);
  EXPECT_EQ(loader.loadTile(result, 4, 0, 0, &image).getCode(0), 2);
  EXPECT_EQ(loader.loadTile(result, 0, 0, -1, &image).getCode(0), 2);

  // A level whose tile is larger than the first level's, a smaller tile in a
  // level of several tiles, and other samples: code 3.
  for (const TiffLevelFault fault :
       {TiffLevelFault::LargerTile, TiffLevelFault::SmallerTiles, TiffLevelFault::OtherSamples}) {
    const std::string bad = dir / "bad.tif";
    ASSERT_TRUE(writeTiledTiff(bad, 64, 64, 32, true, {fault}));
    TIFTileLoaderParams refused;
    EXPECT_EQ(LoadTIFHeaderEx(bad.c_str(), &refused).getCode(0), 3) << int(fault);
  }

  // Without the marker: one level, and the tile source refuses every tile.
  const std::string plain = dir / "plain.tif";
  ASSERT_TRUE(writeTiledTiff(plain, 50, 30, 16, false, {})); // tiles of 16, one level
  TIFTileLoaderParams flat;
  flat.fileName = plain.c_str();
  ASSERT_FALSE(LoadTIFHeaderEx(plain.c_str(), &flat).isError());
  EXPECT_EQ(flat.isMipMapped, 0);
  EXPECT_EQ(flat.tileWidth, 16);
  EXPECT_EQ(flat.loadTile(result, 0, 0, 0, &image).getCode(0), 2);
  // A missing file: the open failure.
  TIFTileLoaderParams missing;
  EXPECT_EQ(LoadTIFHeaderEx((dir / "none.tif").c_str(), &missing).getCode(0), 1);
}

} // namespace
