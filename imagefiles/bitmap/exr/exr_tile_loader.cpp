/*
 * Loads a mip-mapped, tiled EXR image one tile at a time. LoadEXRMipMapInfo goes first: it reads
 * the header into the loader's params and, for a mip-mapped file, records the tile size and the
 * tile counts and pixel size of each level. loadTile relies on those values; its first call
 * allocates a float table for one tile and opens the file, and later calls reuse both until
 * close(). Pixels travel from the file into that table and from there into the caller's ImgBuffer.
 * Failures in either step end as a read error in the result.
 */
#include "imagefiles/bitmap/exr/exr_tile_loader.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledInputFile.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/exr_streams.h"
#include "utils/char_string.h"
#include "utils/img_error.h"
#include "utils/locks.h"

namespace {

// A tile table larger than this is refused rather than allocated.
constexpr int64_t kMaxTilePixels = int64_t(1) << 26;

void setReadError(KUtils::ErrorChain &result) {
  result.clear();
  result.add(nullptr, KUtils::ImgReadError, "%s", "");
}

} // namespace

// The loader's one open file (its file pool); the stream outlives the file.
struct CachedTiledInputFile {
  explicit CachedTiledInputFile(const char *fileName)
      : stream(new Imf::StdIFStream_PStream(fileName)),
        file(new Imf::TiledInputFile(*stream, Imf::globalThreadCount())) {}
  // Must stay declared before file: members are built in this order, and the file's initialiser
  // dereferences the stream.
  std::unique_ptr<Imf::StdIFStream_PStream> stream;
  std::unique_ptr<Imf::TiledInputFile> file;
  int inUse = 0;
};

// State kept between loadTile calls. The lock covers the tables and the open file, but
// LoadEXRMipMapInfo sets lumaName without taking it, so that call must finish before tiles are
// loaded.
class EXRTileData {
public:
  KUtils::SpinLock lock;
  std::vector<float> colorTile; // four floats per pixel
  std::vector<float> greyTile;  // value and alpha
  std::unique_ptr<CachedTiledInputFile> file;
  int opened = 0;
  KUtils::CharString lumaName;
};

EXRTileLoaderParams::EXRTileLoaderParams() : source(new EXRTileData) {}

EXRTileLoaderParams::~EXRTileLoaderParams() { close(); }

// After this, loadTile reports a read error because source is null. A second call is harmless, so
// the destructor can follow an explicit close.
void EXRTileLoaderParams::close() {
  delete source;
  source = nullptr;
}

KUtils::ErrorChain &LoadEXRMipMapInfo(KUtils::ErrorChain &result, const char *fileName, EXRTileLoaderParams *params) {
  result.clear();
  try {
    initExrThreads();
    checkExrAttributeSizes(fileName);
    checkExrChunks(fileName);
    Imf::StdIFStream_PStream stream(fileName);
    Imf::InputFile in(stream, Imf::globalThreadCount());
    const Imf::Header &header = in.header();
    KUtils::CharString luma;
    readExrImageInfo(header, params, &luma);
    if (params->source) params->source->lumaName = luma;
    // A file without mip levels is no error: the result stays empty and this flag stays 0.
    params->isMipMapped = 0;
    if (header.hasTileDescription()) {
      const Imf::TileDescription &tiles = header.tileDescription();
      if (tiles.mode == Imf::MIPMAP_LEVELS) {
        // 8192 x 8192 is exactly the limit and passes; 8192 x 8193 is refused.
        if (tiles.xSize == 0 || tiles.ySize == 0 || int64_t(tiles.xSize) * tiles.ySize > kMaxTilePixels)
          throw Iex::ArgExc("Tile size out of range.");
        params->tileWidth = int(tiles.xSize);
        params->tileHeight = int(tiles.ySize);
        params->roundUp = tiles.roundingMode == Imf::ROUND_UP ? 1 : 0;
        params->isMipMapped = 1;
      }
    }
    if (const auto *a = header.findTypedAttribute<Imf::FloatAttribute>("minValue"))
      std::fill(params->minValue, params->minValue + 4, a->value());
    if (const auto *a = header.findTypedAttribute<Imf::FloatAttribute>("maxValue"))
      std::fill(params->maxValue, params->maxValue + 4, a->value());
    // Read after the single-value attributes, so the vector wins when both exist. The fourth entry
    // takes the smallest component: (0.1, 0.5, 0.3) gives 0.1.
    if (const auto *a = header.findTypedAttribute<Imf::V3fAttribute>("minValueVec")) {
      const Imath::V3f v = a->value();
      params->minValue[0] = v.x, params->minValue[1] = v.y, params->minValue[2] = v.z;
      params->minValue[3] = std::min({v.x, v.y, v.z});
    }
    if (const auto *a = header.findTypedAttribute<Imf::V3fAttribute>("maxValueVec")) {
      const Imath::V3f v = a->value();
      params->maxValue[0] = v.x, params->maxValue[1] = v.y, params->maxValue[2] = v.z;
      params->maxValue[3] = std::max({v.x, v.y, v.z});
    }
  } catch (...) {
    setReadError(result);
    return result;
  }
  // The level table needs the tiled interface, which rejects scan-line files, hence the early
  // return and the second opening.
  if (!params->isMipMapped) return result;
  try {
    Imf::StdIFStream_PStream stream(fileName);
    Imf::TiledInputFile in(stream, Imf::globalThreadCount());
    const int n = in.numLevels();
    params->resizeLevels(n);
    for (int i = 0; i < n; ++i)
      params->levels[i] = MipMapLevel{in.numXTiles(i), in.numYTiles(i), in.levelWidth(i), in.levelHeight(i)};
  } catch (...) {
    // isMipMapped is still 1 here, so callers have to check the result too.
    setReadError(result);
  }
  return result;
}

KUtils::ErrorChain &EXRTileLoaderParams::loadTile(KUtils::ErrorChain &result, int tileX, int tileY, int level,
                                                  ImgBuffer *dst) {
  result.clear();
  EXRTileData *data = source;
  if (!data || !dst) {
    setReadError(result);
    return result;
  }
  // Held through decoding and copying, since all calls share one table and one frame buffer
  // setting.
  std::lock_guard<KUtils::SpinLock> guard(data->lock);
  const bool grey = channels < 3;
  CachedTiledInputFile *cached = nullptr;
  try {
    // The tables are sized only once, so tileWidth, tileHeight and the grey or colour choice must
    // not change after the first load.
    if (!data->opened) {
      if (tileWidth <= 0 || tileHeight <= 0 || int64_t(tileWidth) * tileHeight > kMaxTilePixels)
        throw Iex::ArgExc("The loader has no tile size.");
      const size_t pixels = size_t(tileWidth) * size_t(tileHeight);
      if (grey) {
        data->greyTile.assign(pixels * 2, 0.0f);
        // Swapping with an empty vector frees the memory, which clear() would keep.
        std::vector<float>().swap(data->colorTile);
      } else {
        data->colorTile.assign(pixels * 4, 0.0f);
        std::vector<float>().swap(data->greyTile);
      }
      initExrThreads();
      checkExrAttributeSizes(fileName);
      data->file.reset(new CachedTiledInputFile(fileName));
      // Set last: if opening throws, the next call starts again from the allocation.
      data->opened = 1;
    }
    cached = data->file.get();
    if (!cached) throw Iex::LogicExc("Could not reuse EXR file from the file pool");
    cached->inUse = 1;
    Imf::TiledInputFile &in = *cached->file;
    // Tiles at the right and bottom edges can be smaller: with 64-pixel tiles and a level 100
    // wide, tile 1 covers 36 columns.
    const Imath::Box2i box = in.dataWindowForTile(tileX, tileY, level);
    const int boxWidth = box.max.x - box.min.x + 1;
    const int boxHeight = box.max.y - box.min.y + 1;
    // The file's own tiles must fit the table made from the description.
    if (boxWidth > tileWidth || boxHeight > tileHeight) throw Iex::ArgExc("Tile larger than the loader's tile size.");
    const int floats = grey ? 2 : 4;
    float *table = grey ? data->greyTile.data() : data->colorTile.data();
    const size_t pixelBytes = sizeof(float) * size_t(floats);
    const size_t rowBytes = pixelBytes * size_t(tileWidth);
    // OpenEXR addresses slices by absolute pixel coordinates, so the base is moved back until the
    // tile's first pixel falls on the table's start. For colour and box.min at (64, 0), the base
    // lies 64 * 16 = 1024 bytes before the table.
    char *base =
        reinterpret_cast<char *>(reinterpret_cast<intptr_t>(table) - intptr_t(box.min.x) * intptr_t(pixelBytes) -
                                 intptr_t(box.min.y) * intptr_t(rowBytes));
    Imf::FrameBuffer frame;
    if (grey) {
      const char *luma = data->lumaName.isEmpty() ? "Y" : data->lumaName.ptr();
      frame.insert(luma, Imf::Slice(Imf::FLOAT, base, pixelBytes, rowBytes, 1, 1, 0.0));
      // The last argument is the fill value: a file without alpha reads as opaque.
      frame.insert("A", Imf::Slice(Imf::FLOAT, base + sizeof(float), pixelBytes, rowBytes, 1, 1, 1.0));
    } else {
      const std::string names[4] = {exrColourChannelName(in.header(), "R"), exrColourChannelName(in.header(), "G"),
                                    exrColourChannelName(in.header(), "B"), "A"};
      for (int c = 0; c < 4; ++c)
        frame.insert(names[c].c_str(), Imf::Slice(Imf::FLOAT, base + sizeof(float) * size_t(c), pixelBytes, rowBytes, 1,
                                                  1, c == 3 ? 1.0 : 0.0));
    }
    in.setFrameBuffer(frame);
    in.readTile(tileX, tileY, level);
    // The target position comes from the tile index, not the box, so a data window starting at x =
    // 10 still fills the buffer from 0.
    const int x0 = tileX * tileWidth;
    const int y0 = tileY * tileHeight;
    for (int y = 0; y < boxHeight; ++y)
      for (int x = 0; x < boxWidth; ++x) {
        // Rows are a full tileWidth apart, even for a narrower edge tile.
        const float *p = table + (size_t(y) * size_t(tileWidth) + size_t(x)) * size_t(floats);
        const float rgba[4] = {p[0], grey ? p[0] : p[1], grey ? p[0] : p[2], grey ? p[1] : p[3]};
        dst->setPixelFloat(x0 + x, y0 + y, rgba);
      }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    setReadError(result);
  } catch (...) {
    setReadError(result);
  }
  if (cached) cached->inUse = 0;
  return result;
}
