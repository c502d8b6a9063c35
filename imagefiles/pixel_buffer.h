#pragma once

// The read-only view of an in-memory image through which every writer that
// saves "a pixel buffer" takes its pixels: the writer asks for one rectangle
// (in practice always one whole row) of one channel in a pixel-format code and
// the image converts as it likes. Image objects (a float picture, the
// denoiser's regions) implement it; the image writer and the format writers
// only call it.

#include <cstdint>

#include "utils/img_error.h"
#include "utils/plugin_base.h"

namespace KUtils {

// Interface ids of the pixel-buffer views, asked for through
// PluginBase::getInterface on the image object's plug-in.
enum PixelBufferInterfaceId : int64_t {
  kPixelBufferInterfaceId = 2005120901,
  kPixelBufferInterface2Id = 2010111001,
  kPixelBufferInterface3Id = 2016060856,
};

// Pixel-format codes: the hundreds digit gives the components (1 grey, 2
// red-green-blue, 3 with alpha), the units digit the sample type (unsigned
// 8-bit, unsigned 16-bit, then half and float; one-component formats have
// unsigned 32-bit before half). getBytesPerPixel (utils/img_error.h) gives
// their sizes.
enum PixelFormat : int {
  kPixelGrey8 = 100,
  kPixelGrey16 = 101,
  kPixelGrey32 = 102, // integer channels: the values themselves, all 32 bits
  kPixelGreyHalf = 103,
  kPixelGreyFloat = 104,
  kPixelRGB8 = 200,
  kPixelRGB16 = 201,
  kPixelRGBHalf = 202,
  kPixelRGBFloat = 203,
  kPixelRGBA8 = 300,
  kPixelRGBA16 = 301,
  kPixelRGBAHalf = 302,
  kPixelRGBAFloat = 303,
};

// Channel types, as the render-image channel types.
enum PixelChannelType : int {
  kPixelChannelFloat = 1,
  kPixelChannelColor = 2,
  kPixelChannelVector2 = 3,
  kPixelChannelInt = 4,
  kPixelChannelVector3 = 5,
  kPixelChannelColorAlpha = 6,
};

// Channel ids that the image writer recognises: render-channel alias ids, and
// the two ids simple buffers give their colour and alpha channels.
enum PixelChannelId : int {
  kPixelChannelIdSimpleColor = 1,
  kPixelChannelIdSimpleAlpha = 2,
  kPixelChannelIdAlpha = 125,
  kPixelChannelIdColor = 126,
};

// Flags of PixelBufferInterface3::getChannelFlags.
enum PixelChannelFlags : int {
  kPixelChannelNoColorCorrection = 0x10, // the buffer's own mark
  kPixelChannelDoNotSave = 0x20,         // writeImage skips the channel
};

// Colour-correction modes of PixelBufferInterface2::getChannelPixels.
enum PixelCorrectionMode : int {
  kPixelApplyCorrections = 0,
  kPixelNoCorrections = 3,
};

struct PixelRect {
  PixelRect() = default;
  PixelRect(int left, int top, int right, int bottom)
      : x0(left), y0(top), x1(right), y1(bottom), width(right - left), height(bottom - top) {}

  int32_t x0 = 0, y0 = 0;
  int32_t x1 = 0, y1 = 0; // exclusive
  int32_t width = 0, height = 0;
  int32_t reserved[2] = {0, 0};
};

struct PixelChannelInfo {
  int32_t type = 0;           // PixelChannelType
  const char *name = nullptr; // owned by the buffer
  int32_t id = 0;             // PixelChannelId or a render alias id
};

class PixelBufferInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kPixelBufferInterfaceId; }
  const char *getInterfaceName() override { return "EXT_PIXEL_BUFFER_INTERFACE"; }

  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  // Fills buffer (bufferBytes long) with the rectangle's pixels of channel in
  // format, rows top to bottom without gaps. alphaChannel supplies the alpha
  // of four-component formats (-1: none). bgrOrder 1 gives blue, green, red
  // (alpha stays last). 0 when the pixels do not fit or channel or rectangle
  // is invalid; non-zero on success.
  virtual int getChannelPixels(int channel, int alphaChannel, const PixelRect *rect, int format, int bufferBytes,
                               void *buffer, int bgrOrder, int filterCount, void **filters) = 0;
  virtual int getNumChannels() = 0;
  // Non-zero, with out filled, for a valid index.
  virtual int getChannelInfo(int index, PixelChannelInfo *out) = 0;
  // The index of the channel with that id, -1 when there is none.
  virtual int findChannel(int id) = 0;
};

class PixelBufferInterface2 : public PixelBufferInterface {
public:
  int64_t getInterfaceID() override { return kPixelBufferInterface2Id; }
  const char *getInterfaceName() override { return "EXT_PIXEL_BUFFER_INTERFACE2"; }

  using PixelBufferInterface::getChannelPixels;
  // As the nine-argument form, with a PixelCorrectionMode.
  virtual int getChannelPixels(int channel, int alphaChannel, const PixelRect *rect, int format, int bufferBytes,
                               void *buffer, int bgrOrder, int filterCount, void **filters, int correctionMode) = 0;
};

class PixelBufferInterface3 : public PixelBufferInterface2 {
public:
  int64_t getInterfaceID() override { return kPixelBufferInterface3Id; }
  const char *getInterfaceName() override { return "EXT_PIXEL_BUFFER_INTERFACE3"; }

  // PixelChannelFlags of the channel at index.
  virtual int getChannelFlags(int index) = 0;
};

// The version-2 view of a buffer when its plug-in offers one, else null. The
// writers fetch rows through it when present, with a correction mode.
inline PixelBufferInterface2 *findPixelBufferInterface2(PixelBufferInterface *pb) {
  PluginBase *plugin = pb ? pb->getPlugin() : nullptr;
  if (!plugin) return nullptr;
  return dynamic_cast<PixelBufferInterface2 *>(plugin->getInterface(kPixelBufferInterface2Id));
}

} // namespace KUtils
