#include "imagefiles/bitmap/tiff/tiff_support.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/compression_bounds.h"
#include "imagefiles/bitmap/image_formats.h"
#include "utils/img_error.h"

void silenceTiffMessages() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

bool tiffTileSizeFits(uint32_t tileWidth, uint32_t tileHeight, int width, int height) {
  // The most any tile may hold, and what a tile may always hold (4096 x 4096).
  constexpr int64_t kMaxTilePixels = int64_t(1) << 26;
  constexpr int64_t kAnyTilePixels = int64_t(1) << 24;
  const int64_t pixels = int64_t(tileWidth) * tileHeight;
  if (pixels <= 0 || pixels > kMaxTilePixels) return false;
  return pixels <= std::max(kAnyTilePixels, int64_t(std::max(width, 0)) * std::max(height, 0));
}

namespace {

// The most bytes one stored byte can decode to under a compression; 0 where no
// useful bound is known.
uint64_t largestExpansion(uint16_t compression) {
  switch (compression) {
  case COMPRESSION_NONE: return KUtils::CompressionBound::kNone;
  case COMPRESSION_PACKBITS: return KUtils::CompressionBound::kRunLength;
  case COMPRESSION_DEFLATE:
  case COMPRESSION_ADOBE_DEFLATE: return KUtils::CompressionBound::kDeflate;
  case COMPRESSION_LZW: return KUtils::CompressionBound::kLzw;
  case COMPRESSION_JPEG: return KUtils::CompressionBound::kJpeg;
  default: return 0;
  }
}

// Decodes every strip a row at a time, or every tile, into one row's or one tile's buffer:
// false at the first that fails.
bool dataDecodes(TIFF *tif, bool tiled, uint32_t height) {
  try {
    if (tiled) {
      std::vector<uint8_t> tile(size_t(TIFFTileSize64(tif)));
      for (uint32_t k = 0; k < TIFFNumberOfTiles(tif); ++k)
        if (TIFFReadEncodedTile(tif, k, tile.data(), tmsize_t(tile.size())) < 0) return false;
      return true;
    }
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    std::vector<uint8_t> row(size_t(TIFFScanlineSize64(tif)));
    const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    for (uint16_t plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(tif, row.data(), y, plane) < 0) return false;
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

} // namespace

int checkTiffStriles(TIFF *tif) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (count == 0) return KUtils::ImgFormatError;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Nothing could decode the data.
  if (!TIFFIsCODECConfigured(compression)) return KUtils::ImgNotSupported;
  const uint64_t expansion = largestExpansion(compression);
  const TIFFSizeProc sizeProc = TIFFGetSizeProc(tif);
  const uint64_t fileSize = sizeProc ? uint64_t(sizeProc(TIFFClientdata(tif))) : UINT64_MAX;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rowsPerStrip = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (tiled) {
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight);
    if (!tiffTileSizeFits(tileWidth, tileHeight, int(std::min<uint32_t>(width, INT32_MAX)),
                          int(std::min<uint32_t>(height, INT32_MAX))))
      return KUtils::ImgFormatError;
  } else if (rowsPerStrip == 0 || height == 0) {
    return KUtils::ImgFormatError;
  }
  const uint32_t stripsPerPlane = tiled ? 1 : uint32_t((uint64_t(height) + rowsPerStrip - 1) / rowsPerStrip);
  const uint64_t tileBytes = tiled ? TIFFTileSize64(tif) : 0;
  const uint64_t fullStripBytes = tiled ? 0 : TIFFVStripSize64(tif, std::min(rowsPerStrip, height));
  uint64_t stored = 0;
  uint64_t decodedTotal = 0;
  std::vector<std::pair<uint64_t, uint64_t>> pieces; // offset and byte count of each strip or tile
  // Old-style JPEG may find its data through its own tags instead of the strip table:
  // the whole file is held to JPEG's expansion.
  if (compression == COMPRESSION_OJPEG) {
    for (uint32_t k = 0; k < count; ++k) decodedTotal += tiled ? tileBytes : fullStripBytes;
    return decodedTotal / KUtils::CompressionBound::kJpeg > fileSize ? KUtils::ImgReadError : KUtils::ImgNoError;
  }
  for (uint32_t k = 0; k < count; ++k) {
    int failed = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, k, &failed);
    if (failed) return KUtils::ImgFormatError;
    const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, k, &failed);
    if (failed || offset == 0 || bytes == 0) return KUtils::ImgFormatError;
    if (offset > fileSize || bytes > fileSize - offset) return KUtils::ImgReadError;
    uint64_t decoded = tiled ? tileBytes : fullStripBytes;
    if (!tiled) {
      // The last strip of a plane holds only the rows that are left.
      const uint64_t firstRow = uint64_t(k % stripsPerPlane) * rowsPerStrip;
      if (firstRow + rowsPerStrip > height) decoded = TIFFVStripSize64(tif, uint32_t(height - firstRow));
    }
    if (expansion && bytes * expansion < decoded) return KUtils::ImgFormatError;
    stored += bytes;
    decodedTotal += decoded;
    pieces.emplace_back(offset, bytes);
  }
  // Strips or tiles that all name one stored piece each pass the test above: the whole
  // picture is held to the bytes the file really has for it, each counted once.
  const uint64_t distinct = KUtils::distinctBytes(pieces);
  if (expansion && decodedTotal / expansion > distinct) return KUtils::ImgFormatError;
  // A codec without a known bound (fax, LZMA, Zstandard, ...) that claims more than
  // deflate could give must show that its data decodes before the picture is made; one
  // whose pieces share their bytes is held to deflate's bound (decoding one piece again
  // and again would show nothing but cost the whole claim).
  if (!expansion && decodedTotal / KUtils::CompressionBound::kDeflate > distinct &&
      (distinct < stored || !dataDecodes(tif, tiled, height)))
    return KUtils::ImgReadError;
  return KUtils::ImgNoError;
}

namespace {

// libtiff reads on past a tag whose values the file cannot give, with only a warning.
int noteCutTagData(TIFF *, void *flag, const char *, const char *format, va_list) {
  if (flag && format && std::strstr(format, "IO error during reading of")) *static_cast<bool *>(flag) = true;
  return 1;
}

} // namespace

KUtils::ErrorChain cutTagDataFailure(const char *context) {
  return KUtils::ErrorChain(context, KUtils::ImgReadError, "the file is cut short inside the values of its directory");
}

TIFF *openTiffWithRetry(const char *utf8Name, const char *mode, bool *tagDataCut) {
  if (!utf8Name) return nullptr;
  // The retry is for a file briefly held by another program, which shows in
  // the system's open; libtiff's own failures (a damaged header, which may
  // leave EINVAL in errno) are final, or a bad file would cost ten sleeps.
  FILE *probe = KUtils::openFileWithRetry(utf8Name, mode[0] == 'r' ? "rb" : "wb");
  if (!probe) return nullptr;
  std::fclose(probe);
  errno = 0;
  if (!tagDataCut) return TIFFOpen(utf8Name, mode);
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetWarningHandlerExtR(options, noteCutTagData, tagDataCut);
  TIFF *tif = TIFFOpenExt(utf8Name, mode, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

int readTiffContentHash(const char *fileName, char *buffer, int bufferSize) {
  if (!fileName || !buffer || bufferSize < 41) return 0;
  silenceTiffMessages();
  TiffHandle tiff;
  if (!tiff.open(fileName, "r")) return 0;
  const char *description = nullptr;
  if (TIFFGetField(tiff.handle, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description)
    return extractContentHash(description, buffer);
  return 0;
}

KUtils::ErrorChain tiffOpenFailure(const char *fileName, const char *context) {
  // libtiff reads the first directory when it opens a file: a file that can
  // be read but is refused there is damaged (code 3), not one that cannot be
  // opened.
  KUtils::ErrorChain result;
  const int error = errno;
  // (An input refused for what it is - a pipe, a device, a folder - was never read.)
  if (fileName && error != KUtils::kNotRegularFile && error != EISDIR && access(fileName, R_OK) == 0)
    return KUtils::imgResultFromCode(KUtils::ImgFormatError);
  errno = error;
  KUtils::reportOpenFailure(result, context);
  return result;
}
