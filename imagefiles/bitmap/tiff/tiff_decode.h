#pragma once

// The TIFF sample decoder shared by the whole-image loader and the tiled
// mip-map source: bit readers over decoded strips or tiles, the placement of
// pixels by orientation, the conversion of samples to float RGBA, and the
// checks that choose between it and libtiff's RGBA reader.

#include <tiffio.h>

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/color.h"
#include "utils/table.h"

// Reads samples from one decoded buffer. Whole-byte samples come least
// significant byte first (libtiff's native order); others most significant
// bit first. It never moves past the last byte: reads beyond it repeat it.
struct TiffBitReader {
  const uint8_t *ptr = nullptr;
  const uint8_t *base = nullptr;
  uint32_t current = 0;
  int bitsLeft = 0;
  int size = 0;

  void start(const uint8_t *buffer, int bytes);
  uint32_t read(int bits);
  uint64_t read64();
  void alignToByte();

private:
  void advance();
};

struct TiffPixelWriter {
  ImgBuffer *image = nullptr;
  int row = 0;
  int width = 0, height = 0;
  int orientation = 1;
  bool tiled = false;
  int tileWidth = 0, tileHeight = 0;
  int tileX = 0, tileY = 0;
  int tileCols = 0, tileRows = 0;
  // The sample after the grey one, or after red, green and blue, is the pixel's alpha
  // (tiffHasAlphaSample); else every pixel is opaque.
  bool alpha = true;

  void setTile(int x, int y);
  // Pixel i of the current row or tile.
  void put(int i, const float rgba[4]);
};

using TiffColourTable = KUtils::Table<KUtils::Color>;

// Width, height, bits and channels from the tags (one sample of one bit
// when absent). Code 3 without a size, for sizes beyond
// the library's cap, and for values nothing can decode: no samples, integer
// samples outside 1..32 bits.
int readTIFFHeader(TIFF *tif, IMGINFO *info);

// SampleFormat with "absent" and 4 (undefined) taken as 1 (unsigned).
int tiffSampleFormat(TIFF *tif);

bool isPhotometricSupported(int photometric);

// Whether the sample that follows the colour (the second of a grey file, the fourth of an
// RGB one, the fifth of CMYK) is alpha: ExtraSamples marks it associated or unassociated alpha, or the file
// has no ExtraSamples and that many samples (libtiff takes such a sample as alpha too). A
// sample marked unspecified is no alpha, as OpenImageIO reads it.
bool tiffHasAlphaSample(TIFF *tif, int samples, int photometric);
bool isSampleFormatSupported(int sampleFormat, int bitsPerSample);

// True when the layout is one the decoder handles itself (the rest goes to
// libtiff's RGBA reader), CMYK with an interleaved alpha sample among them.
bool canDecodeDirectly(TIFF *tif, const IMGINFO &info);

// 1: no table needed; 2: a table for a palette image; 0: a palette image
// without ColorMap. Palettes deeper than 16 bits are refused before this.
int buildTiffColourTable(TIFF *tif, int photometric, int bitsPerSample, TiffColourTable &table);

// The most planes a decoded layout reads: CMYK and an alpha, each in a plane of its own.
constexpr int kTiffMaxPlanes = 5;

// The planes of a planar file that are read: the colour's and the first extra sample's (the
// alpha, when it is one); further extra planes are passed over.
int tiffPlanesRead(int photometric, int samples);

// Converts one row (strips) or one tile of samples and puts each pixel.
// Returns an ImgErrorCode (5 for float samples of another size than 32 or
// 64 bits).
int convertTiffSamples(TiffBitReader readers[kTiffMaxPlanes], int sampleFormat, int planar, int photometric,
                       const TiffColourTable &table, const IMGINFO &info, TiffPixelWriter &writer);

// Spreads lh rows packed at bytesPerPixel x lw apart to bytesPerPixel x
// tileWidth apart, last row first (rows may overlap).
void expandTileRows(uint8_t *buffer, int bytesPerPixel, int tileWidth, int lw, int lh);
