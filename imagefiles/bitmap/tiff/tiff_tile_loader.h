#pragma once

// Tiles of a tiled TIFF whose mip-map levels are further directories (marked
// by tag 33302), loaded one at a time through one open handle
// per loader: decoded here when the layout allows it, else through libtiff's
// RGBA tile reader.

#include "imagefiles/bitmap/mipmap_tiles.h"

class TIFFileData;

class TIFTileLoaderParams : public MipMapTileLoaderParams {
public:
  TIFTileLoaderParams();
  ~TIFTileLoaderParams() override;

  // The first call opens the file; when that fails, this call and every
  // later one answer code 2. A tile or level outside the level table, or a
  // level that cannot be reached, is code 2 too.
  KUtils::ErrorChain &loadTile(KUtils::ErrorChain &result, int tileX, int tileY, int level, ImgBuffer *dst) override;
  void close() override;

  TIFFileData *source = nullptr;
};

// The tag that marks a TIFF whose further directories are its mip-map
// levels (an ASCII texture-format text, libtiff's TIFFTAG_PIXAR_TEXTUREFORMAT).
constexpr unsigned kTiffMipMapTag = 33302;

// Fills params (IMGINFO, tile size, levels) from the file. Code 3 for levels
// whose tiles are larger than the first level's, smaller without being the
// level's only tile, or whose samples differ from the first level's.
KUtils::ErrorChain LoadTIFHeaderEx(const char *fileName, TIFTileLoaderParams *params);
