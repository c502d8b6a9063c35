/*
 * Reads the header of a tiled TIFF and then serves its mip-map levels one tile at a time, treating
 * directory 0 as the full picture and directory n as level n. LoadTIFHeaderEx must succeed first:
 * it checks each level, fills in the caller's params and leaves the per-level tile sizes in the
 * shared TIFFileData, then closes its own handle. The first loadTile opens the file again through
 * init, and that handle stays open for later calls. Each load then selects the level's directory
 * and either decodes the samples directly or falls back to libtiff's RGBA conversion.
 */
#include "imagefiles/bitmap/tiff/tiff_tile_loader.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/tiff/tiff_decode.h"
#include "imagefiles/bitmap/tiff/tiff_support.h"
#include "utils/img_error.h"
#include "utils/locks.h"

namespace {

KUtils::ErrorChain codeResult(int code) { return KUtils::imgResultFromCode(code); }

// Rounds up so that a partly filled last tile counts: 300 pixels in tiles of 128 give (300 + 127)
// / 128 = 3. b must not be 0, which tileSize ensures for tile sizes read from the file.
int ceilDiv(int a, int b) { return (a + b - 1) / b; }

// libtiff knows the marker as an ASCII tag (the texture format text of
// texture tools): present with a non-empty text marks the levels.
bool hasMipMapMarker(TIFF *tif) {
  const char *text = nullptr;
  return TIFFGetField(tif, kTiffMipMapTag, &text) == 1 && text && text[0] != 0;
}

// Also false when either side is 0, so callers may divide by the results.
bool tileSize(TIFF *tif, uint32_t *w, uint32_t *h) {
  return TIFFGetField(tif, TIFFTAG_TILEWIDTH, w) == 1 && TIFFGetField(tif, TIFFTAG_TILELENGTH, h) == 1 && *w && *h;
}

} // namespace

// The state behind one TIFTileLoaderParams, which owns it. The handle, buffers and writer are
// reused from tile to tile, so init and load run only while loadTile holds the lock.
class TIFFileData {
public:
  KUtils::SpinLock lock;
  TiffHandle handle;
  int inUse = 0;
  int opened = 0;
  int failed = 0;
  // The level whose directory the handle is on; -1 forces the next load to select one.
  int currentDirectory = -1;
  int direct = 0;
  std::vector<uint32_t> rgbaTile;
  uint16_t sampleFormat = 1, photometric = 0, planarConfig = PLANARCONFIG_CONTIG;
  int orientation = 1;
  tmsize_t tileBytes = 0;
  std::vector<uint8_t> tileBuffer;
  // Pointers into tileBuffer, valid only until that vector is reallocated.
  uint8_t *planes[kTiffMaxPlanes] = {};
  TiffColourTable table{100};
  TiffBitReader readers[kTiffMaxPlanes];
  TiffPixelWriter writer;
  std::vector<int> levelTiles; // per level: tile width, tile height

  int init(TIFTileLoaderParams *params);
  int load(TIFTileLoaderParams *params, int tileX, int tileY, int level, ImgBuffer *image);
};

TIFTileLoaderParams::TIFTileLoaderParams() : source(new TIFFileData) {}

TIFTileLoaderParams::~TIFTileLoaderParams() { close(); }

// Deleting the state also closes its TIFF handle. The null pointer makes a second close harmless
// and a later loadTile fail cleanly. No lock is taken, so no loadTile may still be running.
void TIFTileLoaderParams::close() {
  delete source;
  source = nullptr;
}

KUtils::ErrorChain LoadTIFHeaderEx(const char *fileName, TIFTileLoaderParams *params) {
  silenceTiffMessages();
  TiffHandle tiff;
  if (!tiff.open(fileName, "r")) return tiffOpenFailure(fileName, "LoadTIFHeaderEx");
  TIFF *tif = tiff.handle;
  IMGINFO &info = *params;
  const int code = readTIFFHeader(tif, &info);
  if (code) return codeResult(code);
  info.dataWindow[0] = info.dataWindow[1] = 0;
  info.dataWindow[2] = info.width;
  info.dataWindow[3] = info.height;
  std::copy(info.dataWindow, info.dataWindow + 4, info.displayWindow);
  uint32_t tw = 0, th = 0;
  const bool tiled = tileSize(tif, &tw, &th) && TIFFIsTiled(tif);
  if (tiled) {
    if (!tiffTileSizeFits(tw, th, info.width, info.height)) return codeResult(KUtils::ImgFormatError);
    // The casts cannot overflow: neither side is 0 and tiffTileSizeFits caps their product at
    // 2^26.
    params->tileWidth = int(tw);
    params->tileHeight = int(th);
  }
  int levels = 1;
  if (tiled && hasMipMapMarker(tif)) {
    // Halving the larger side bounds the number of levels: 256 x 64 gives i = 128, 64, ... 1,
    // eight steps, so at most nine levels with the first.
    for (int i = std::max(info.width, info.height) / 2; i != 0; i /= 2) {
      // The levels end where the directories do; a directory the file names but does not
      // hold whole (a file cut inside it) is damage, not the end of the levels.
      if (TIFFLastDirectory(tif)) break;
      // levels is both the count found so far and the zero-based index of the next directory; the
      // message below adds 1 to number directories from one.
      if (!TIFFSetDirectory(tif, tdir_t(levels))) {
        KUtils::ErrorChain err;
        KUtils::makeImgError(err, "LoadTIFHeaderEx", KUtils::ImgReadError,
                             "directory %d (mip-map level %d) cannot be read: the file is cut short or damaged",
                             levels + 1, levels);
        return err;
      }
      ++levels;
    }
  }
  // A directory whose values the file cuts off (the first, or a level's) is damage too.
  if (tiff.tagDataCut) return cutTagDataFailure("LoadTIFHeaderEx");
  // A picture without further levels is still a success, but isMipMapped is not set here, and init
  // refuses to load tiles without it.
  if (levels < 2) return KUtils::ErrorChain();
  // Every level's tiles must be in the file before the loader sizes anything for them.
  if (!TIFFSetDirectory(tif, 0)) return codeResult(KUtils::ImgFormatError);
  if (const int missing = checkTiffStriles(tif)) return codeResult(missing);
  TIFFileData *data = params->source;
  params->isMipMapped = 1;
  params->resizeLevels(levels);
  std::vector<int> levelTiles(size_t(levels) * 2);
  levelTiles[0] = params->tileWidth;
  levelTiles[1] = params->tileHeight;
  // For example, 1000 x 600 in tiles of 256 gives 4 x 3 tiles.
  params->levels[0] = MipMapLevel{ceilDiv(info.width, params->tileWidth), ceilDiv(info.height, params->tileHeight),
                                  info.width, info.height};
  const int samples = info.channels;
  const int bps = info.bitsPerPixel / info.channels;
  for (int e = 1; e < levels; ++e) {
    uint32_t w = 0, h = 0;
    if (!TIFFSetDirectory(tif, tdir_t(e)) || TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) != 1 ||
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) != 1 || !w || !h || !tileSize(tif, &tw, &th))
      return codeResult(KUtils::ImgFormatError);
    // Unsigned: a tile size of 2^31 or more is no negative int that passes.
    if (tw > uint32_t(params->tileWidth) || th > uint32_t(params->tileHeight) || w > uint32_t(info.width) ||
        h > uint32_t(info.height))
      return codeResult(KUtils::ImgFormatError);
    if (const int missing = checkTiffStriles(tif)) return codeResult(missing);
    const MipMapLevel level{ceilDiv(int(w), int(tw)), ceilDiv(int(h), int(th)), int(w), int(h)};
    const bool smaller = int(tw) < params->tileWidth || int(th) < params->tileHeight;
    // Tiles smaller than the first level's are accepted only where one tile covers the whole
    // level, since load places tiles on the first level's grid. Samples must fill whole bytes
    // because load widens such rows by a byte count per pixel or sample.
    if (smaller && (level.numXTiles != 1 || level.numYTiles != 1 || info.bitsPerPixel % 8 != 0 || bps % 8 != 0))
      return codeResult(KUtils::ImgFormatError);
    // Every level is decoded with the first level's sample layout.
    uint16_t levelSamples = 1, levelBits = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &levelSamples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &levelBits);
    if (levelSamples != samples || levelBits != bps) return codeResult(KUtils::ImgFormatError);
    // Tested again because selecting the level's directory in this pass can set the flag too.
    if (tiff.tagDataCut) return cutTagDataFailure("LoadTIFHeaderEx");
    levelTiles[size_t(e) * 2] = int(tw);
    levelTiles[size_t(e) * 2 + 1] = int(th);
    params->levels[e] = level;
  }
  // Stored only after every level has passed, so a failed header read leaves no partial list. data
  // is null if params was closed.
  if (data) data->levelTiles = levelTiles;
  return KUtils::ErrorChain();
}

// Opens the file for loading and settles, once for all levels, how tiles are decoded. The tags are
// read from the first directory, which is current right after opening; the header pass has already
// required every level to share its sample count and bit depth.
int TIFFileData::init(TIFTileLoaderParams *params) {
  currentDirectory = -1;
  if (!params->isMipMapped) return KUtils::ImgNotSupported;
  silenceTiffMessages();
  if (!handle.open(params->fileName, "r")) return KUtils::ImgCannotOpenFile;
  TIFF *tif = handle.handle;
  const IMGINFO &info = *params;
  sampleFormat = uint16_t(tiffSampleFormat(tif));
  uint16_t value = 1;
  orientation = TIFFGetField(tif, TIFFTAG_ORIENTATION, &value) == 1 ? value : 1;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  const int bps = info.bitsPerPixel / info.channels;
  // load indexes levelTiles by level without a further check, so the list must match numLevels.
  if (int(levelTiles.size()) != params->numLevels * 2) return KUtils::ImgInternalError;
  try {
    // Anything the direct path cannot take, including palettes of more than 16 bits, goes through
    // libtiff's RGBA tiles instead.
    if (canDecodeDirectly(tif, info) && !(photometric == PHOTOMETRIC_PALETTE && bps > 16)) {
      direct = 1;
      writer.tiled = true;
      writer.orientation = orientation;
      writer.alpha = tiffHasAlphaSample(tif, info.channels, photometric);
      writer.tileWidth = params->tileWidth;
      writer.tileHeight = params->tileHeight;
      if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV)
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
      if (!buildTiffColourTable(tif, photometric, bps, table)) return KUtils::ImgReadError;
      tileBytes = TIFFTileSize(tif);
      if (tileBytes <= 0) return KUtils::ImgFormatError;
      // Room for one tile per channel. Separate planes take tileBytes each, while interleaved data
      // may use the whole buffer.
      tileBuffer.assign(size_t(info.channels) * size_t(tileBytes), 0);
      for (int k = 0; k < kTiffMaxPlanes; ++k)
        planes[k] = tileBuffer.data() + size_t(std::min(k, info.channels - 1)) * size_t(tileBytes);
    } else {
      direct = 0; // the RGBA tile is sized by each load, for its level
    }
  } catch (const std::bad_alloc &) {
    return KUtils::ImgOutOfMemory;
  }
  return KUtils::ImgNoError;
}

// Decodes one tile into image, which has the size of the level, not of the tile. Needs a
// successful init; the range check comes before any use of level as an index.
int TIFFileData::load(TIFTileLoaderParams *params, int tileX, int tileY, int level, ImgBuffer *image) {
  TIFF *tif = handle.handle;
  if (!tif || !params->isTileInRange(tileX, tileY, level)) return KUtils::ImgReadError;
  const int lw = levelTiles[size_t(level) * 2];
  const int lh = levelTiles[size_t(level) * 2 + 1];
  if (level != currentDirectory) {
    // The directory must still give the tile size the level was described with: the
    // buffers below are sized from it.
    uint32_t tw = 0, th = 0;
    if (!TIFFSetDirectory(tif, tdir_t(level)) || !tileSize(tif, &tw, &th) || tw != uint32_t(lw) || th != uint32_t(lh)) {
      // The handle may now be on any directory, so the next call must select again, even for the
      // level that was loaded before.
      currentDirectory = -1;
      return KUtils::ImgReadError;
    }
    currentDirectory = level;
  }
  const MipMapLevel &size = params->levels[level];
  // Uses the first level's tile size for every level. That holds for smaller tiles too, as their
  // only tile is at 0, 0.
  const int x0 = tileX * params->tileWidth;
  const int y0 = tileY * params->tileHeight;
  const bool partial = lw < params->tileWidth || lh < params->tileHeight;

  if (!direct) {
    // libtiff fills a whole tile of the current level.
    try {
      rgbaTile.resize(size_t(lw) * size_t(lh));
    } catch (const std::bad_alloc &) {
      return KUtils::ImgOutOfMemory;
    }
    if (!TIFFReadRGBATile(tif, uint32_t(x0), uint32_t(y0), rgbaTile.data())) return KUtils::ImgReadError;
    const uint32_t *p = rgbaTile.data();
    for (int r = 0; r < lh; ++r)
      for (int c = 0; c < lw; ++c, ++p) {
        // libtiff's raster starts at the bottom row: with lh = 128 and y0 = 0, r = 0 lands on y =
        // 127.
        const int x = x0 + c, y = y0 + lh - 1 - r;
        // The raster covers the whole tile; only the level's pixels are placed.
        if (x >= size.width || y >= size.height) continue;
        // The factor is 1/256, so a full 255 becomes 0.99609375, not 1.
        const float rgba[4] = {float(TIFFGetR(*p)) * 0.00390625f, float(TIFFGetG(*p)) * 0.00390625f,
                               float(TIFFGetB(*p)) * 0.00390625f, float(TIFFGetA(*p)) * 0.00390625f};
        image->setPixelFloat(x, y, rgba);
      }
    return KUtils::ImgNoError;
  }

  const IMGINFO &info = *params;
  if ((partial && (tileX != 0 || tileY != 0)) || info.bytesPerPixel % info.channels != 0) return KUtils::ImgFormatError;
  // The writer clips to the level being loaded, which is the size of image.
  writer.image = image;
  writer.width = size.width;
  writer.height = size.height;
  writer.setTile(x0, y0);
  const int planar = planarConfig == PLANARCONFIG_SEPARATE ? tiffPlanesRead(photometric, info.channels) : 1;
  const int bps = info.bitsPerPixel / info.channels;
  // The step in bytes between neighbouring pixels of one buffer: for 8-bit RGB, 1 in separate
  // planes and 3 when interleaved.
  const int sampleBytes = planar > 1 ? bps / 8 : info.bitsPerPixel / 8;
  for (int k = 0; k < planar; ++k) {
    const uint32_t tile = TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, uint16_t(k));
    // Never more than the plane holds, whatever this directory claims.
    if (TIFFReadEncodedTile(tif, tile, planes[k], planar > 1 ? tileBytes : tmsize_t(tileBuffer.size())) < 0)
      return KUtils::ImgReadError;
    // The writer keeps the first level's tile width, so narrower rows must be spread to that width
    // before conversion.
    if (partial) expandTileRows(planes[k], sampleBytes, params->tileWidth, lw, lh);
    readers[k].start(planes[k], int(planar > 1 ? tileBytes : tmsize_t(tileBuffer.size())));
  }
  return convertTiffSamples(readers, sampleFormat, planarConfig, photometric, table, info, writer);
}

// Opens the file on the first call and then loads the tile, all under the lock, so concurrent
// calls on one params take turns.
KUtils::ErrorChain &TIFTileLoaderParams::loadTile(KUtils::ErrorChain &result, int tileX, int tileY, int level,
                                                  ImgBuffer *dst) {
  result.clear();
  TIFFileData *data = source;
  if (!data || !dst) {
    result = codeResult(KUtils::ImgReadError);
    return result;
  }
  std::lock_guard<KUtils::SpinLock> guard(data->lock);
  if (!data->opened) {
    // The outcome is kept: after a failed init every later call returns the read error without
    // trying the file again, and init's own code is not passed on.
    data->failed = data->init(this) != KUtils::ImgNoError;
    data->opened = 1;
  }
  if (data->failed) {
    result = codeResult(KUtils::ImgReadError);
    return result;
  }
  data->inUse = 1;
  const int code = data->load(this, tileX, tileY, level, dst);
  data->inUse = 0;
  result = codeResult(code);
  return result;
}
