#pragma once

// Tiled texture fixtures of the tile-loader tests: tiled EXR files (mip-map
// or one level) of a known pattern written with OpenEXR, and tiled TIFF
// files whose further directories are the mip levels, written with libtiff.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tile_test {

// The value of channel c at (x, y) of a level.
inline float patternValue(int x, int y, int level, int c) {
  return float(x) * 0.5f + float(y) * 1000.0f + float(level) * 100000.0f + float(c) * 0.125f;
}

// A tiled float EXR with the channels named; withRange adds the float
// attribute "maxValue" 2 and the vector "minValueVec" (0.1, 0.2, 0.3).
inline void writeTiledExr(const std::string &name, int width, int height, int tileW, int tileH,
                          const std::vector<std::string> &channels, Imf::LevelMode mode,
                          Imf::LevelRoundingMode rounding, bool withRange = false) {
  Imf::Header header(width, height);
  header.setTileDescription(Imf::TileDescription(unsigned(tileW), unsigned(tileH), mode, rounding));
  for (const std::string &c : channels) header.channels().insert(c, Imf::Channel(Imf::FLOAT));
  if (withRange) {
    header.insert("maxValue", Imf::FloatAttribute(2.0f));
    header.insert("minValueVec", Imf::V3fAttribute(Imath::V3f(0.1f, 0.2f, 0.3f)));
  }
  Imf::TiledOutputFile out(name.c_str(), header);
  for (int level = 0; level < out.numLevels(); ++level) {
    const int w = out.levelWidth(level), h = out.levelHeight(level);
    std::vector<std::vector<float>> planes(channels.size(), std::vector<float>(size_t(w) * size_t(h)));
    Imf::FrameBuffer fb;
    for (size_t c = 0; c < channels.size(); ++c) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) planes[c][size_t(y) * size_t(w) + size_t(x)] = patternValue(x, y, level, int(c));
      fb.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(planes[c].data()), sizeof(float),
                                        sizeof(float) * size_t(w)));
    }
    out.setFrameBuffer(fb);
    out.writeTiles(0, out.numXTiles(level) - 1, 0, out.numYTiles(level) - 1, level);
  }
}

inline int tiffPattern(int x, int y, int level, int c) { return (x * 7 + y * 13 + level * 31 + c * 50) % 256; }

enum class TiffLevelFault { LargerTile, SmallerTiles, OtherSamples };

// 8-bit RGB, tile size `tile` on the first levels; levels of both sides
// below tile / 2 are single tiles of half the size (tile: a multiple of 32).
// Levels halve (rounding down) down to 1 x 1; without the marker only the
// first level is written. The faults break level 1.
inline bool writeTiledTiff(const std::string &name, int width, int height, int tile, bool marker,
                           const std::vector<TiffLevelFault> &faults) {
  TIFF *tif = TIFFOpen(name.c_str(), "w");
  if (!tif) return false;
  auto has = [&](TiffLevelFault f) { return std::find(faults.begin(), faults.end(), f) != faults.end(); };
  int w = width, h = height;
  for (int level = 0;; ++level) {
    int samples = 3;
    int t = (w <= tile / 2 && h <= tile / 2) ? tile / 2 : tile;
    if (level == 1 && has(TiffLevelFault::LargerTile)) t = tile + 16;
    if (level == 1 && has(TiffLevelFault::SmallerTiles)) t = tile / 2;
    if (level == 1 && has(TiffLevelFault::OtherSamples)) samples = 1;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(t));
    TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(t));
    if (level == 0 && marker) TIFFSetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, "Plain Texture");
    std::vector<uint8_t> buffer(size_t(t) * size_t(t) * size_t(samples), 0);
    for (int ty = 0; ty < h; ty += t)
      for (int tx = 0; tx < w; tx += t) {
        for (int y = 0; y < t; ++y)
          for (int x = 0; x < t; ++x)
            for (int c = 0; c < samples; ++c)
              buffer[(size_t(y) * size_t(t) + size_t(x)) * size_t(samples) + size_t(c)] =
                  uint8_t(tiffPattern(tx + x, ty + y, level, c));
        if (TIFFWriteTile(tif, buffer.data(), uint32_t(tx), uint32_t(ty), 0, 0) < 0) {
          TIFFClose(tif);
          return false;
        }
      }
    if (!TIFFWriteDirectory(tif)) {
      TIFFClose(tif);
      return false;
    }
    if (!marker || (w == 1 && h == 1)) break;
    w = std::max(1, w / 2);
    h = std::max(1, h / 2);
  }
  TIFFClose(tif);
  return true;
}

} // namespace tile_test
