#pragma once

// Textures loaded tile by tile and level by level, as a texture cache asks
// for them: a loader describes one mip-mapped file (its IMGINFO, tile size,
// levels and value range) and loads any tile of any level into an ImgBuffer
// on request, keeping the file open between requests. EXR and TIFF files
// each have their loader (exr/exr_tile_loader.h, tiff/tiff_tile_loader.h).

#include "imagefiles/bitmap/img_info.h"
#include "utils/error_chain.h"

struct MipMapLevel {
  int numXTiles = 0;
  int numYTiles = 0;
  int width = 0;
  int height = 0;
};

class MipMapTileLoaderParams : public IMGINFO {
public:
  MipMapTileLoaderParams() = default;
  MipMapTileLoaderParams(const MipMapTileLoaderParams &) = delete;
  MipMapTileLoaderParams &operator=(const MipMapTileLoaderParams &) = delete;

  // Loads tile (tileX, tileY) of level into dst at the tile's pixel position
  // in that level (dst holds the whole level; it is not resized). Safe to
  // call from several threads: tiles of one loader load one at a time.
  // Returns result, empty on success.
  virtual KUtils::ErrorChain &loadTile(KUtils::ErrorChain &result, int tileX, int tileY, int level, ImgBuffer *dst) = 0;
  // Releases the file; afterwards the loader is only destroyed.
  virtual void close() = 0;
  virtual ~MipMapTileLoaderParams() { delete[] levels; }

  // A table of n levels (an existing table of that size is kept).
  void resizeLevels(int n) {
    if (n == numLevels && levels) return;
    delete[] levels;
    levels = n > 0 ? new MipMapLevel[n] : nullptr;
    numLevels = n > 0 ? n : 0;
  }
  // True when (tileX, tileY) is a tile of an existing level.
  bool isTileInRange(int tileX, int tileY, int level) const {
    return level >= 0 && level < numLevels && tileX >= 0 && tileY >= 0 && tileX < levels[level].numXTiles &&
           tileY < levels[level].numYTiles;
  }

  const char *fileName = nullptr; // not owned
  int isMipMapped = 0;
  float minValue[4] = {0, 0, 0, 0};
  float maxValue[4] = {1, 1, 1, 1};
  int roundUp = 0; // 1: level sizes rounded up
  int tileWidth = 0;
  int tileHeight = 0;
  int numLevels = 0;
  MipMapLevel *levels = nullptr;
};
