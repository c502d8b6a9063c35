// Whole TIFF pictures: the header, the direct decoder over strips or tiles,
// and libtiff's RGBA reader for the other layouts.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/tiff/tiff_decode.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "imagefiles/bitmap/tiff/tiff_support.h"
#include "utils/img_error.h"

namespace {

// The most a row of tiles is gathered into before the image takes it.
constexpr size_t kMaxBandBytes = size_t(1) << 26;

int readTiffRgbaImage(TIFF *tif, ImgBuffer *image, const IMGINFO &info) {
  const int width = info.width;
  const int height = info.height;
  // The image first, as on the direct path: an image its destination refuses costs no raster.
  image->setSize(width, height);
  if (!image->allocate()) return KUtils::ImgOutOfMemory;
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[size_t(width) * size_t(height)]);
  int code = KUtils::ImgNoError;
  if (!raster)
    code = KUtils::ImgOutOfMemory;
  else if (!TIFFReadRGBAImage(tif, uint32_t(width), uint32_t(height), raster.get(), 0))
    code = KUtils::ImgNotSupported;
  if (code) {
    image->deallocate();
    return code;
  }
  uint16_t photometric = 0;
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  const bool alpha = tiffHasAlphaSample(tif, info.channels, photometric);
  // libtiff multiplies the colour by an unassociated alpha; the image takes colour as the file
  // stores it (as on the direct path), so it is divided out again.
  uint16_t count = 0;
  uint16_t *types = nullptr;
  const bool unassociated = alpha && TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) == 1 && count > 0 &&
                            types && types[0] == EXTRASAMPLE_UNASSALPHA;
  for (int i = 0; i < height; ++i) {
    const uint32_t *row = raster.get() + size_t(i) * size_t(width);
    for (int x = 0; x < width; ++x) {
      const uint32_t v = row[x];
      float rgba[4] = {float(TIFFGetR(v)) / 255.0f, float(TIFFGetG(v)) / 255.0f, float(TIFFGetB(v)) / 255.0f,
                       alpha ? float(TIFFGetA(v)) / 255.0f : 1.0f};
      if (unassociated && TIFFGetA(v) != 0)
        for (int c = 0; c < 3; ++c) rgba[c] = std::min(1.0f, rgba[c] / rgba[3]);
      image->setPixelFloat(x, height - 1 - i, rgba);
    }
  }
  return KUtils::ImgNoError;
}

int64_t ceilBytes(int64_t bits) { return (bits + 7) / 8; }

struct DirectDecode {
  TIFF *tif;
  const IMGINFO &info;
  ImgBuffer *image;
  int samples = 0;
  int bps = 0;
  int sampleFormat = 1;
  uint16_t photometric = 0;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TiffColourTable table{100};
  TiffBitReader readers[kTiffMaxPlanes];
  TiffPixelWriter writer;
  std::vector<uint8_t> buffer;
  ImgSampleType rowType = ImgSampleType(0);

  int tiles() {
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    if (TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth) != 1 ||
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileHeight) != 1)
      return KUtils::ImgReadError;
    if (!tiffTileSizeFits(tileWidth, tileHeight, info.width, info.height)) return KUtils::ImgFormatError;
    const tmsize_t tileBytes = TIFFTileSize(tif);
    if (tileBytes <= 0) return KUtils::ImgFormatError;
    const int planes = planar == PLANARCONFIG_SEPARATE ? tiffPlanesRead(photometric, samples) : 1;
    if (!resize(size_t(planes) * size_t(tileBytes))) return KUtils::ImgOutOfMemory;
    writer.tiled = true;
    writer.tileWidth = int(tileWidth);
    writer.tileHeight = int(tileHeight);
    if (rowType) {
      const int code = tileBands(int(tileWidth), int(tileHeight));
      if (code >= 0) return code;
    }
    for (int y = 0; y < info.height; y += int(tileHeight)) {
      for (int x = 0; x < info.width; x += int(tileWidth)) {
        writer.setTile(x, y);
        if (rowType) {
          if (TIFFReadTile(tif, buffer.data(), uint32_t(x), uint32_t(y), 0, 0) < 0) return KUtils::ImgReadError;
          const size_t tileRowBytes = size_t(tileWidth) * size_t(pixelBytes());
          for (int r = 0; r < writer.tileRows; ++r)
            image->setRow(x, imageRow(y + r), writer.tileCols, samples, rowType,
                          buffer.data() + size_t(r) * tileRowBytes);
          continue;
        }
        for (int k = 0; k < planes; ++k) {
          uint8_t *plane = buffer.data() + size_t(k) * size_t(tileBytes);
          if (TIFFReadTile(tif, plane, uint32_t(x), uint32_t(y), 0, uint16_t(k)) < 0) return KUtils::ImgReadError;
          readers[k].start(plane, int(tileBytes));
        }
        const int code = convertTiffSamples(readers, sampleFormat, planar, photometric, table, info, writer);
        if (code) return code;
      }
    }
    return KUtils::ImgNoError;
  }

  int strips() {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0) return KUtils::ImgFormatError;
    const tmsize_t stripBytes = TIFFStripSize(tif);
    if (stripBytes <= 0) return KUtils::ImgFormatError;
    const int planes = planar == PLANARCONFIG_SEPARATE ? tiffPlanesRead(photometric, samples) : 1;
    if (!resize(size_t(planes) * size_t(stripBytes))) return KUtils::ImgOutOfMemory;
    const int64_t rowBytes =
        planes > 1 ? ceilBytes(int64_t(bps) * info.width) : ceilBytes(int64_t(samples) * bps * info.width);
    if (rowType) return stripRows(rowsPerStrip, stripBytes, rowBytes);
    for (int y = 0; y < info.height; ++y) {
      if (uint32_t(y) % rowsPerStrip != 0) {
        for (int k = 0; k < planes; ++k) readers[k].alignToByte();
      } else {
        tmsize_t first = 0;
        for (int k = 0; k < planes; ++k) {
          uint8_t *plane = buffer.data() + size_t(k) * size_t(stripBytes);
          const tmsize_t got =
              TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, uint32_t(y), uint16_t(k)), plane, stripBytes);
          if (got < 0) return KUtils::ImgReadError;
          if (k == 0) first = got;
          if (got != first) return KUtils::ImgReadError;
          // A strip must hold the rows it stands for (the last one may hold fewer).
          const int64_t rows = std::min<int64_t>(rowsPerStrip, info.height - y);
          if (photometric != PHOTOMETRIC_LOGL && photometric != PHOTOMETRIC_LOGLUV && got < rows * rowBytes)
            return KUtils::ImgReadError;
          readers[k].start(plane, int(stripBytes));
        }
      }
      writer.row = y;
      const int code = convertTiffSamples(readers, sampleFormat, planar, photometric, table, info, writer);
      if (code) return code;
    }
    return KUtils::ImgNoError;
  }

  // Tiles gathered a row of tiles at a time, so that the image takes its rows whole and in
  // order (one small write per tile row scattered over the image cost more than the
  // decoding). -1 when the band would be too large, for the tile-by-tile path.
  int tileBands(int tileWidth, int tileHeight) {
    const size_t pixel = size_t(pixelBytes());
    const size_t rowBytes = size_t(info.width) * pixel;
    const int bandRows = std::min(tileHeight, info.height);
    if (rowBytes * size_t(bandRows) > kMaxBandBytes) return -1;
    std::vector<uint8_t> band;
    try {
      band.resize(rowBytes * size_t(bandRows));
    } catch (const std::bad_alloc &) {
      return KUtils::ImgOutOfMemory;
    }
    const size_t tileRowBytes = size_t(tileWidth) * pixel;
    for (int y = 0; y < info.height; y += tileHeight) {
      const int rows = std::min(tileHeight, info.height - y);
      for (int x = 0; x < info.width; x += tileWidth) {
        if (TIFFReadTile(tif, buffer.data(), uint32_t(x), uint32_t(y), 0, 0) < 0) return KUtils::ImgReadError;
        const size_t bytes = size_t(std::min(tileWidth, info.width - x)) * pixel;
        for (int r = 0; r < rows; ++r)
          std::memcpy(&band[size_t(r) * rowBytes + size_t(x) * pixel], &buffer[size_t(r) * tileRowBytes], bytes);
      }
      for (int r = 0; r < rows; ++r)
        image->setRow(0, imageRow(y + r), info.width, samples, rowType, &band[size_t(r) * rowBytes]);
    }
    return KUtils::ImgNoError;
  }

  // Whole strips handed over a row at a time: the rows of a strip lie one after the other.
  int stripRows(uint32_t rowsPerStrip, tmsize_t stripBytes, int64_t rowBytes) {
    // In 64 bits: a strip may claim more rows than an int holds.
    for (int64_t y = 0; y < info.height; y += rowsPerStrip) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, uint32_t(y), 0), buffer.data(), stripBytes);
      const int64_t rows = std::min<int64_t>(rowsPerStrip, info.height - y);
      if (got < 0 || got < rows * rowBytes) return KUtils::ImgReadError;
      for (int64_t r = 0; r < rows; ++r)
        image->setRow(0, imageRow(int(y + r)), info.width, samples, rowType, buffer.data() + r * rowBytes);
    }
    return KUtils::ImgNoError;
  }

  int pixelBytes() const { return samples * int(rowType); }

  // Where row y of the file goes: orientations that mirror the picture top to bottom turn it over.
  int imageRow(int y) const { return writer.orientation == 4 || writer.orientation == 8 ? info.height - 1 - y : y; }

  // The sample type in which rows go to the image whole, or 0 when pixels must go one by one:
  // grey (black at 0) or interleaved red, green, blue (and alpha) of unsigned 8 or 16 bits or
  // 32-bit floats, in an orientation that keeps each row left to right.
  ImgSampleType wholeRowType() const {
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples == 1;
    // Four samples go whole only when the fourth is the alpha.
    const bool colour = photometric == PHOTOMETRIC_RGB && (samples == 3 || (samples == 4 && writer.alpha)) &&
                        planar == PLANARCONFIG_CONTIG;
    if (!grey && !colour) return ImgSampleType(0);
    const int o = writer.orientation;
    if (o == 2 || o == 3 || o == 6 || o == 7) return ImgSampleType(0);
    if (sampleFormat == 1 && bps == 8) return kImgSampleUInt8;
    if (sampleFormat == 1 && bps == 16) return kImgSampleUInt16;
    if (sampleFormat == 3 && bps == 32) return kImgSampleFloat;
    return ImgSampleType(0);
  }

  bool resize(size_t bytes) {
    try {
      buffer.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }

  int run() {
    samples = info.channels;
    bps = info.bitsPerPixel / info.channels;
    sampleFormat = tiffSampleFormat(tif);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    uint16_t orientation = 1;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) != 1) orientation = 1;
    writer.image = image;
    writer.width = info.width;
    writer.height = info.height;
    writer.orientation = orientation;
    writer.alpha = tiffHasAlphaSample(tif, samples, photometric);
    if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV)
      TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    // A palette deeper than 16 bits would need a table of more than 65536
    // entries; no writer makes one.
    if (photometric == PHOTOMETRIC_PALETTE && bps > 16) return KUtils::ImgFormatError;
    if (!buildTiffColourTable(tif, photometric, bps, table)) return KUtils::ImgReadError;
    rowType = wholeRowType();
    image->setSize(info.width, info.height);
    if (!image->allocate()) return KUtils::ImgOutOfMemory;
    const int code = TIFFIsTiled(tif) ? tiles() : strips();
    if (code) image->deallocate();
    return code;
  }
};

} // namespace

KUtils::ErrorChain LoadTIFHeader(const char *fileName, IMGINFO *info) {
  silenceTiffMessages();
  TiffHandle tiff;
  if (!tiff.open(fileName, "r")) return tiffOpenFailure(fileName, "LoadTIFHeader");
  if (tiff.tagDataCut) return cutTagDataFailure("LoadTIFHeader");
  return KUtils::imgResultFromCode(readTIFFHeader(tiff.handle, info));
}

KUtils::ErrorChain LoadTIFFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  silenceTiffMessages();
  TiffHandle tiff;
  // Read, not memory-mapped ("m"): every strip or tile is read once, in order, and the
  // page faults of a mapping cost more than copying the bytes out of the file.
  if (!tiff.open(fileName, "rm")) return tiffOpenFailure(fileName, "LoadTIFFile");
  // A colour map or another value cut off by the end of the file is not made up.
  if (tiff.tagDataCut) return cutTagDataFailure("LoadTIFFile");
  IMGINFO local;
  const int code = readTIFFHeader(tiff.handle, &local);
  if (code) return KUtils::imgResultFromCode(code);
  if (info) *info = local;
  // Every strip or tile must be there before the picture is allocated for them.
  if (const int missing = checkTiffStriles(tiff.handle)) return KUtils::imgResultFromCode(missing);
  if (!canDecodeDirectly(tiff.handle, local))
    return KUtils::imgResultFromCode(readTiffRgbaImage(tiff.handle, image, local));
  DirectDecode decode{tiff.handle, local, image};
  return KUtils::imgResultFromCode(decode.run());
}
