// Arbitrary bytes as a mip-mapped texture through the tile loader of one
// kind (EXR or TIFF, by KELO_FUZZ_EXTENSION): describe the file, then load
// every tile of every level into an image of the level's size.

#include <cstdint>
#include <memory>

#include "imagefiles/bitmap/exr/exr_tile_loader.h"
#include "imagefiles/bitmap/tiff/tiff_tile_loader.h"
#include "imagefiles/fuzz/fuzz_image.h"
#include "utils/fuzz_input_file.h"

#ifndef KELO_FUZZ_EXTENSION
#define KELO_FUZZ_EXTENSION ".exr"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool exr = std::string(KELO_FUZZ_EXTENSION) == ".exr";
  const std::string name = fuzzinput::writeInput(std::string("input") + KELO_FUZZ_EXTENSION, data, size);
  if (name.empty()) return 0;
  KUtils::ErrorChain result;
  std::unique_ptr<MipMapTileLoaderParams> loader;
  if (exr) {
    auto *params = new EXRTileLoaderParams;
    loader.reset(params);
    LoadEXRMipMapInfo(result, name.c_str(), params);
  } else {
    auto *params = new TIFTileLoaderParams;
    loader.reset(params);
    result = LoadTIFHeaderEx(name.c_str(), params);
  }
  if (result.isError()) return 0;
  loader->fileName = name.c_str();
  // The tiles asked for are bounded, not the file's claims.
  int budget = 4096;
  for (int level = 0; level < loader->numLevels && budget > 0; ++level) {
    const MipMapLevel &m = loader->levels[level];
    FuzzImage image;
    image.setSize(m.width, m.height);
    if (!image.allocate()) continue;
    for (int ty = 0; ty < m.numYTiles && budget > 0; ++ty)
      for (int tx = 0; tx < m.numXTiles && budget > 0; ++tx, --budget) loader->loadTile(result, tx, ty, level, &image);
  }
  return 0;
}
