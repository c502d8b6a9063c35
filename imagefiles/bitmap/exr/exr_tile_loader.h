#pragma once

// Tiles of a tiled, mip-mapped OpenEXR file, loaded one at a time through
// one open file per loader.

#include "imagefiles/bitmap/mipmap_tiles.h"

class EXRTileData;

class EXRTileLoaderParams : public MipMapTileLoaderParams {
public:
  EXRTileLoaderParams();
  ~EXRTileLoaderParams() override;

  // Code 2 (empty message) on any failure; the exception's text goes to the
  // standard error stream. A file that could not be opened is tried again
  // by the next call.
  KUtils::ErrorChain &loadTile(KUtils::ErrorChain &result, int tileX, int tileY, int level, ImgBuffer *dst) override;
  void close() override;

  EXRTileData *source = nullptr;
};

// Fills params from the file: IMGINFO, grey channel name, tile size, level
// mode, value range ("minValue"/"maxValue" floats, "minValueVec"/
// "maxValueVec" vectors) and the level table. Files that are not tiled with
// mip-map levels get isMipMapped 0 and no table. Code 2 on any failure.
KUtils::ErrorChain &LoadEXRMipMapInfo(KUtils::ErrorChain &result, const char *fileName, EXRTileLoaderParams *params);
