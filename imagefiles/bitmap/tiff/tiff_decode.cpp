// Sample decoding for TIFF files read strip by strip or tile by tile.

#include "imagefiles/bitmap/tiff/tiff_decode.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "utils/img_error.h"

void TiffBitReader::start(const uint8_t *buffer, int bytes) {
  base = ptr = buffer;
  size = bytes;
  current = size > 0 ? *ptr : 0;
  bitsLeft = 8;
}

void TiffBitReader::advance() {
  if (size > 0 && ptr + 1 < base + size) ++ptr;
  current = size > 0 ? *ptr : 0;
  bitsLeft = 8;
}

uint32_t TiffBitReader::read(int bits) {
  if (bits % 8 == 0) {
    uint32_t value = 0;
    for (int k = 0; k < bits / 8; ++k) {
      if (bitsLeft == 0) advance();
      value |= current << (8 * k);
      advance();
    }
    return value;
  }
  uint32_t value = 0;
  while (bits > 0) {
    if (bitsLeft == 0) advance();
    const int take = bits < bitsLeft ? bits : bitsLeft;
    value = (value << take) | ((current >> (bitsLeft - take)) & ((1u << take) - 1));
    bitsLeft -= take;
    bits -= take;
  }
  return value;
}

uint64_t TiffBitReader::read64() {
  const uint64_t low = read(32);
  return low | uint64_t(read(32)) << 32;
}

void TiffBitReader::alignToByte() {
  if (bitsLeft != 0 && bitsLeft != 8) advance();
}

void TiffPixelWriter::setTile(int x, int y) {
  tileX = x;
  tileY = y;
  tileCols = tileWidth < width - x ? tileWidth : width - x;
  tileRows = tileHeight < height - y ? tileHeight : height - y;
}

void TiffPixelWriter::put(int i, const float rgba[4]) {
  int x = i;
  int y = row;
  if (tiled) {
    x = tileX + i % tileWidth;
    y = tileY + i / tileWidth;
    if (x >= width || y >= height) return;
  }
  if (x < 0 || x >= width || y < 0 || y >= height) return;
  switch (orientation) {
  case 2:
  case 6: x = width - 1 - x; break;
  case 3:
  case 7:
    x = width - 1 - x;
    y = height - 1 - y;
    break;
  case 4:
  case 8: y = height - 1 - y; break;
  default: break;
  }
  image->setPixelFloat(x, y, rgba);
}

int tiffSampleFormat(TIFF *tif) {
  uint16_t format = 1;
  if (TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format) != 1 || format == 4) return 1;
  return format;
}

int readTIFFHeader(TIFF *tif, IMGINFO *info) {
  uint32_t width = 0;
  uint32_t height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1)
    return KUtils::ImgFormatError;
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::ImgFormatError;
  // Absent tags take TIFF's own defaults (one sample of one bit): grey
  // files without SamplesPerPixel are common.
  uint16_t bits = 1;
  uint16_t samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const int format = tiffSampleFormat(tif);
  // Nothing decodes samples of 0 bits, no samples, or integers wider than a
  // 32-bit read.
  if (samples == 0 || bits == 0 || (format != 3 && bits > 32) || bits > 64) return KUtils::ImgFormatError;
  if (info) {
    info->width = int(width);
    info->height = int(height);
    info->bitsPerPixel = bits * samples;
    info->channels = samples;
    info->bytesPerPixel = info->bitsPerPixel / 8;
    info->signedSamples = format == 2 ? 1 : 0;
  }
  return KUtils::ImgNoError;
}

bool isPhotometricSupported(int photometric) {
  return photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
         photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_LOGL ||
         photometric == PHOTOMETRIC_LOGLUV;
}

// Interleaved CMYK decoded here rather than by libtiff's RGBA reader: with an alpha sample,
// which that reader drops, and without one in any depth but 8 bits, the only ink it converts.
// Planar ones still go through libtiff.
static bool isCmykDecodedDirectly(TIFF *tif, int samples, int bitsPerSample, int photometric) {
  if (photometric != PHOTOMETRIC_SEPARATED) return false;
  if (samples == 5 ? !tiffHasAlphaSample(tif, samples, photometric) : samples != 4 || bitsPerSample == 8) return false;
  uint16_t inkSet = INKSET_CMYK;
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkSet);
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  return inkSet == INKSET_CMYK && planar == PLANARCONFIG_CONTIG;
}

bool tiffHasAlphaSample(TIFF *tif, int samples, int photometric) {
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  const int colour = grey || photometric == PHOTOMETRIC_PALETTE ? 1
                     : photometric == PHOTOMETRIC_RGB           ? 3
                     : photometric == PHOTOMETRIC_SEPARATED     ? 4
                                                                : 0;
  if (colour == 0 || samples <= colour) return false;
  uint16_t count = 0;
  uint16_t *types = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) != 1 || count == 0 || !types)
    return samples == colour + 1;
  return types[0] == EXTRASAMPLE_ASSOCALPHA || types[0] == EXTRASAMPLE_UNASSALPHA;
}

bool isSampleFormatSupported(int sampleFormat, int bitsPerSample) {
  if (sampleFormat == 1 || sampleFormat == 2) return true;
  return sampleFormat == 3 && (bitsPerSample == 32 || bitsPerSample == 64);
}

bool canDecodeDirectly(TIFF *tif, const IMGINFO &info) {
  const int samples = info.channels;
  const int bps = info.bitsPerPixel / info.channels;
  uint16_t photometric = 0;
  if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return false;
  if (isCmykDecodedDirectly(tif, samples, bps, photometric)) return isSampleFormatSupported(tiffSampleFormat(tif), bps);
  if (samples < 1 || !isPhotometricSupported(photometric)) return false;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // Grey or a palette index with an extra sample (its alpha, or one passed over); colour of
  // three or four.
  const bool onePlusExtra = grey || photometric == PHOTOMETRIC_PALETTE;
  if (samples == 2 && !onePlusExtra) return false;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  // Further extra samples (a mask or a second alpha after the first) are passed over in
  // interleaved files. libtiff's RGBA reader, the other road, would give the colour
  // multiplied by an unassociated alpha.
  if (samples > 4 && (planar != PLANARCONFIG_CONTIG || !(onePlusExtra || photometric == PHOTOMETRIC_RGB))) return false;
  if (planar == PLANARCONFIG_SEPARATE && photometric != PHOTOMETRIC_RGB && samples != 1 &&
      !(onePlusExtra && samples == 2))
    return false;
  if (!isSampleFormatSupported(tiffSampleFormat(tif), bps)) return false;
  if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV) {
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
    if (compression != COMPRESSION_SGILOG && compression != COMPRESSION_SGILOG24) return false;
  }
  return true;
}

int buildTiffColourTable(TIFF *tif, int photometric, int bitsPerSample, TiffColourTable &table) {
  if (photometric != PHOTOMETRIC_PALETTE) return 1;
  if (bitsPerSample > 16) return 0;
  uint16_t *red = nullptr;
  uint16_t *green = nullptr;
  uint16_t *blue = nullptr;
  static std::mutex colourMapLock;
  std::lock_guard<std::mutex> guard(colourMapLock);
  if (TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 1 || !red || !green || !blue) return 0;
  const int n = 1 << bitsPerSample;
  table.setCount(n);
  for (int i = 0; i < n; ++i) table[i] = KUtils::Color(red[i] / 65535.0f, green[i] / 65535.0f, blue[i] / 65535.0f);
  return 2;
}

namespace {

// One sample as a float by its format; false for float sizes other than 32
// and 64 bits.
struct SampleDecoder {
  int format;
  int bits;
  double unsignedScale;
  double signedScale;

  SampleDecoder(int sampleFormat, int bps) : format(sampleFormat), bits(bps) {
    unsignedScale = bits >= 1 && bits <= 32 ? 1.0 / double((uint64_t(1) << bits) - 1) : 0.0;
    // A 1-bit signed sample has no positive range: its scale stays 1.
    const int64_t s = bits >= 2 && bits <= 32 ? (int64_t(1) << (bits - 1)) - 1 : 1;
    signedScale = 1.0 / double(s);
  }

  float operator()(TiffBitReader &reader) const {
    if (format == 3) {
      if (bits == 64) {
        const uint64_t raw = reader.read64();
        double d;
        std::memcpy(&d, &raw, 8);
        return float(d);
      }
      const uint32_t raw = reader.read(32);
      float f;
      std::memcpy(&f, &raw, 4);
      return f;
    }
    const uint32_t v = reader.read(bits);
    if (format == 2) {
      int64_t s = v;
      if (bits < 64 && (v >> (bits - 1)) & 1) s -= int64_t(1) << bits;
      const int64_t minimum = -(int64_t(1) << (bits - 1));
      if (s == minimum) s = minimum + 1;
      return float(double(s) * signedScale);
    }
    return float(double(v) * unsignedScale);
  }
};

// Unsigned integer samples of 8 or 16 bits as floats, computed once with the decoder's
// own arithmetic.
const float *unsignedSampleTable(int bits) {
  auto make = [](int b) {
    std::vector<float> table(size_t(1) << b);
    const SampleDecoder decoder(1, b);
    for (size_t v = 0; v < table.size(); ++v) table[v] = float(double(v) * decoder.unsignedScale);
    return table;
  };
  static const std::vector<float> eight = make(8);
  static const std::vector<float> sixteen = make(16);
  return bits == 8 ? eight.data() : sixteen.data();
}

// The common layouts (grey or interleaved RGB/RGBA; unsigned 8- or 16-bit or 32-bit float
// samples) read by index instead of bit by bit: the per-sample reads dominated the
// decoding of large files. The values are the bit reader's exactly, and the reader is
// left where it would have stopped. False when the layout is another one or the buffer is
// short, for the general path to handle.
bool convertWholeByteSamples(TiffBitReader &reader, int sampleFormat, int planar, int photometric, const IMGINFO &info,
                             TiffPixelWriter &writer, int n) {
  const int channels = info.channels;
  const int bps = info.bitsPerPixel / channels;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // Grey may carry extra samples after its own: only the first of each pixel is read.
  if (!grey && (photometric != PHOTOMETRIC_RGB || (channels != 3 && channels != 4))) return false;
  if (channels > 1 && planar != PLANARCONFIG_CONTIG) return false;
  const bool floats = sampleFormat == 3 && bps == 32;
  if (!floats && !(sampleFormat == 1 && (bps == 8 || bps == 16))) return false;
  if (reader.size <= 0 || reader.bitsLeft != 8) return false;
  const int64_t bytes = int64_t(n) * channels * (bps / 8);
  const uint8_t *p = reader.ptr;
  if (bytes > int64_t(reader.base + reader.size - p)) return false;
  const float *table = floats ? nullptr : unsignedSampleTable(bps);
  auto sample = [&](int64_t k) -> float {
    if (bps == 8) return table[p[k]];
    if (bps == 16) {
      uint16_t v;
      std::memcpy(&v, p + 2 * k, 2);
      return table[v];
    }
    float f;
    std::memcpy(&f, p + 4 * k, 4);
    return f;
  };
  float rgba[4] = {0, 0, 0, 1};
  if (grey) {
    const bool alpha = writer.alpha && channels >= 2;
    for (int i = 0; i < n; ++i) {
      float g = sample(int64_t(i) * channels);
      if (photometric == PHOTOMETRIC_MINISWHITE) g = 1.0f - g;
      rgba[0] = rgba[1] = rgba[2] = g;
      if (alpha) rgba[3] = sample(int64_t(i) * channels + 1);
      writer.put(i, rgba);
    }
  } else {
    const bool alpha = writer.alpha && channels == 4;
    for (int i = 0; i < n; ++i) {
      const int64_t k = int64_t(i) * channels;
      rgba[0] = sample(k);
      rgba[1] = sample(k + 1);
      rgba[2] = sample(k + 2);
      if (alpha) rgba[3] = sample(k + 3);
      writer.put(i, rgba);
    }
  }
  // Where the bit reader would stand: past the bytes read, never past the last byte.
  reader.ptr = std::min(p + bytes, reader.base + reader.size - 1);
  reader.current = *reader.ptr;
  reader.bitsLeft = 8;
  return true;
}

} // namespace

int convertTiffSamples(TiffBitReader readers[4], int sampleFormat, int planar, int photometric,
                       const TiffColourTable &table, const IMGINFO &info, TiffPixelWriter &writer) {
  const int n = writer.tiled ? writer.tileWidth * writer.tileHeight : writer.width;
  const int bps = info.bitsPerPixel / info.channels;
  if (sampleFormat == 3 && bps != 32 && bps != 64) return KUtils::ImgNotSupported;
  if (photometric != PHOTOMETRIC_PALETTE &&
      convertWholeByteSamples(readers[0], sampleFormat, planar, photometric, info, writer, n))
    return KUtils::ImgNoError;
  const SampleDecoder sample(sampleFormat, bps);
  const bool log = photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV;
  auto logFloat = [](TiffBitReader &r) {
    const uint32_t raw = r.read(32);
    float f;
    std::memcpy(&f, &raw, 4);
    return f;
  };
  for (int i = 0; i < n; ++i) {
    float rgba[4] = {0, 0, 0, 1};
    if (photometric == PHOTOMETRIC_PALETTE) {
      const uint32_t index = readers[0].read(bps);
      // The alpha, or extra samples passed over, follow the index.
      if (planar != PLANARCONFIG_SEPARATE) {
        for (int c = 1; c < info.channels; ++c) {
          const float extra = sample(readers[0]);
          if (c == 1 && writer.alpha) rgba[3] = extra;
        }
      } else if (info.channels >= 2 && writer.alpha) {
        rgba[3] = sample(readers[1]);
      }
      if (int64_t(index) < table.count()) {
        const KUtils::Color &c = table[int(index)];
        rgba[0] = c.r;
        rgba[1] = c.g;
        rgba[2] = c.b;
      }
    } else if (log) {
      float x, y, z;
      if (photometric == PHOTOMETRIC_LOGL) {
        x = y = z = logFloat(readers[0]);
      } else {
        x = logFloat(readers[0]);
        y = logFloat(readers[0]);
        z = logFloat(readers[0]);
      }
      rgba[0] = 2.56561947f * x - 1.16698909f * y - 0.398510873f * z;
      rgba[1] = -1.02209473f * x + 1.97826064f * y + 0.0438209809f * z;
      rgba[2] = 0.0746979937f * x - 0.251850605f * y + 1.17679954f * z;
    } else if (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK) {
      float g = sample(readers[0]);
      // The alpha, or extra samples passed over, follow the grey one.
      if (planar != PLANARCONFIG_SEPARATE) {
        for (int c = 1; c < info.channels; ++c) {
          const float extra = sample(readers[0]);
          if (c == 1 && writer.alpha) rgba[3] = extra;
        }
      } else if (info.channels >= 2 && writer.alpha) {
        rgba[3] = sample(readers[1]);
      }
      if (photometric == PHOTOMETRIC_MINISWHITE) g = 1.0f - g;
      rgba[0] = rgba[1] = rgba[2] = g;
    } else if (photometric == PHOTOMETRIC_SEPARATED) {
      // Ink as libtiff's RGBA reader converts it: each colour is (1 - ink) (1 - black).
      float ink[4];
      for (float &v : ink) v = sample(readers[0]);
      for (int c = 0; c < 3; ++c) rgba[c] = (1.0f - ink[c]) * (1.0f - ink[3]);
      if (info.channels > 4) {
        const float extra = sample(readers[0]);
        if (writer.alpha) rgba[3] = extra;
      }
    } else if (planar == PLANARCONFIG_SEPARATE) {
      for (int c = 0; c < 3; ++c) rgba[c] = sample(readers[c]);
      if (info.channels == 4 && writer.alpha) rgba[3] = sample(readers[3]);
    } else {
      for (int c = 0; c < 3; ++c) rgba[c] = sample(readers[0]);
      // The alpha, or extra samples passed over, follow the colour.
      for (int c = 3; c < info.channels; ++c) {
        const float extra = sample(readers[0]);
        if (c == 3 && writer.alpha) rgba[3] = extra;
      }
    }
    writer.put(i, rgba);
  }
  return KUtils::ImgNoError;
}

void expandTileRows(uint8_t *buffer, int bytesPerPixel, int tileWidth, int lw, int lh) {
  for (int r = lh - 1; r >= 0; --r)
    std::memmove(buffer + size_t(bytesPerPixel) * tileWidth * r, buffer + size_t(bytesPerPixel) * lw * r,
                 size_t(bytesPerPixel) * lw);
}
