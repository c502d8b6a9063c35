#pragma once

#include <cstdint>

#include "utils/plugin_base.h"

// The read-only view of an image that the image writers consume: its size,
// its channels and a rectangle of one channel converted into a pixel format.
// Image objects implement it as one of their interfaces; a writer asks the
// object's plug-in for version 2 and falls back to version 1.

namespace KUtils {

// A rectangle of pixels, right and bottom exclusive; width and height must
// agree with the edges.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width = 0, height = 0;
  int reserved[2] = {0, 0};

  PixelRect() = default;
  PixelRect(int left, int top, int right, int bottom)
      : x0(left), y0(top), x1(right), y1(bottom), width(right - left), height(bottom - top) {}
};

struct PixelChannelInfo {
  int type = 0;                  // 1 float, 2 RGB, 3 two floats, 4 integer, 5 vector, 6 RGBA
  const char *name = nullptr;    // owned by the buffer
  int id = 0;                    // the render-element alias id
};

// Pixel formats: the hundreds digit is the component count (1 grey, 2 RGB,
// 3 RGBA); the bytes per pixel come from getBytesPerPixel.
enum PixelFormat {
  PIXEL_GREY8 = 100,
  PIXEL_GREY16 = 101,
  PIXEL_GREY32 = 102,
  PIXEL_GREY_HALF = 103,
  PIXEL_GREY_FLOAT = 104,
  PIXEL_RGB8 = 200,
  PIXEL_RGB16 = 201,
  PIXEL_RGB_HALF = 202,
  PIXEL_RGB_FLOAT = 203,
  PIXEL_RGBA8 = 300,
  PIXEL_RGBA16 = 301,
  PIXEL_RGBA_HALF = 302,
  PIXEL_RGBA_FLOAT = 303,
};

class PixelBufferInterface : public PluginInterface {
public:
  static constexpr int64_t kInterfaceId = 2005120901;

  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  // The rectangle's pixels of a channel, rows top to bottom without gaps.
  // alphaChannel supplies the alpha of four-component formats (-1 none);
  // bgrOrder 1 swaps the first and third components of integer formats.
  // filters are the implementation's optional per-pixel colour filters.
  // Non-zero on success; 0 (nothing written) for a bad channel or rectangle
  // or a buffer too small.
  virtual int getChannelPixels(int channel, int alphaChannel, const PixelRect *rect, int format, int bufferBytes,
                               void *buffer, int bgrOrder, int filterCount, void **filters) = 0;
  virtual int getNumChannels() = 0;
  // Non-zero, with out filled, for a valid index.
  virtual int getChannelInfo(int index, PixelChannelInfo *out) = 0;
  // A channel with that id, -1 when there is none.
  virtual int findChannel(int id) = 0;
};

class PixelBufferInterface2 : public PixelBufferInterface {
public:
  static constexpr int64_t kInterfaceId = 2010111001;

  using PixelBufferInterface::getChannelPixels;
  // With a mode: 0 asks for colour corrections, 3 for none; the denoiser's
  // regions read 2 as "vectors and two-float channels unmapped".
  virtual int getChannelPixels(int channel, int alphaChannel, const PixelRect *rect, int format, int bufferBytes,
                               void *buffer, int bgrOrder, int filterCount, void **filters, int mode) = 0;
};

class PixelBufferInterface3 : public PixelBufferInterface2 {
public:
  static constexpr int64_t kInterfaceId = 2016060856;

  // Bit 0x20: the channel is not saved; 0x10: it takes no colour corrections.
  virtual int getChannelFlags(int index) = 0;
};

}  // namespace KUtils
