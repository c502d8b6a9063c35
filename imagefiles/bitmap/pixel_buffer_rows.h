#pragma once

// One row of a pixel buffer in the pixel format asked for, as the
// pixel-buffer writers fetch it: through the version-2 interface (with the
// colour-correction mode) when the buffer has one, else through the first.

#include "imagefiles/pixel_buffer.h"

namespace KUtils {

class PixelBufferRows {
public:
  // flags bit 0x200 asks for colour corrections.
  PixelBufferRows(PixelBufferInterface *pb, int flags)
      : pb_(pb), pb2_(findPixelBufferInterface2(pb)),
        mode_((flags & 0x200) ? kPixelApplyCorrections : kPixelNoCorrections) {}

  // Row y in format, blue first unless bgrOrder is 0; false when the buffer
  // returns nothing.
  bool read(int channel, int alphaChannel, int y, int format, int rowBytes, void *buffer, int bgrOrder = 1) const {
    const PixelRect rect(0, y, pb_->getWidth(), y + 1);
    const int ok =
        pb2_ ? pb2_->getChannelPixels(channel, alphaChannel, &rect, format, rowBytes, buffer, bgrOrder, 0, nullptr,
                                      mode_)
             : pb_->getChannelPixels(channel, alphaChannel, &rect, format, rowBytes, buffer, bgrOrder, 0, nullptr);
    return ok != 0;
  }

private:
  PixelBufferInterface *pb_;
  PixelBufferInterface2 *pb2_;
  int mode_;
};

} // namespace KUtils
