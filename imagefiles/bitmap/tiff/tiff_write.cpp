// TIFF writers: raw ARGB buffers and pixel-buffer channels.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "imagefiles/bitmap/tiff/tiff_support.h"
#include "imagefiles/pixel_buffer.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/img_error.h"

namespace {

// The last data reaches the file in TIFFFlush: its failure (a full disk) is
// a write error too. reason is the system's reason of a write that failed
// before (libtiff writes the file itself, by name), or 0.
KUtils::ErrorChain finish(TiffHandle &tiff, KUtils::FileReplacement &output, int code, int reason,
                          const char *context) {
  // Skipped after an earlier failure, so the first error keeps its own code and reason; only a
  // failure of the flush itself reads errno here.
  if (!code && TIFFFlush(tiff.handle) != 1) {
    code = KUtils::ImgWriteError;
    reason = errno;
  }
  // The order matters: the flush result is already in code when finishBitmapOutput settles the
  // temporary file, and the TIFF handle is given up before that.
  tiff.release();
  return KUtils::bitmapWriteResult(output, KUtils::finishBitmapOutput(output, code), context, reason);
}

// libtiff opens the file by name: it is given the temporary file of output, so
// that a failed save keeps the file that was there. libtiff writes the header
// when it opens, so a full disk can fail the open.
bool openOutput(TiffHandle &tiff, KUtils::FileReplacement &output, const char *fileName, KUtils::ErrorChain &result,
                const char *context) {
  if (!KUtils::prepareBitmapOutput(output, fileName, result, context)) return false;
  // Cleared so that a value left behind by some earlier call can't pass for the reason of a failed
  // open.
  errno = 0;
  tiff.handle = TIFFOpen(output.temporary().c_str(), "w");
  if (tiff.handle) return true;
  KUtils::reportOpenFailure(result, context);
  output.discard();
  return false;
}

} // namespace

// Tests the single bit 0x200 and ignores the rest: 0x200 and 0x300 both apply corrections, 0x100
// does not.
int correctionModeForFlags(int flags) {
  return (flags & 0x200) ? KUtils::kPixelApplyCorrections : KUtils::kPixelNoCorrections;
}

// Expects width * height packed pixels, alpha in the top byte, rows without padding, row 0 written
// first. Each row is reordered into one reused buffer and handed to libtiff, and finish() turns
// the outcome into the result.
KUtils::ErrorChain SaveTIFFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  KUtils::ErrorChain result;
  const int width = info->width;
  const int height = info->height;
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  silenceTiffMessages();
  TiffHandle tiff;
  KUtils::FileReplacement output;
  if (!openOutput(tiff, output, fileName, result, "SaveTIFFile")) return result;
  TIFF *t = tiff.handle;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  // PHOTOMETRIC_RGB accounts for three samples, so the fourth has to be declared. Unassociated
  // means that the colours are not multiplied by alpha, which fits the plain copy below.
  const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
  std::vector<uint8_t> row(size_t(width) * 4);
  int code = KUtils::ImgNoError, reason = 0;
  for (int y = 0; y < height && !code; ++y) {
    // Widened before the multiplication: at 50000 x 50000 the offset nears 2.5 billion, beyond a
    // 32-bit int.
    const uint32_t *in = pixels + int64_t(y) * width;
    for (int x = 0; x < width; ++x) {
      uint8_t *p = row.data() + size_t(x) * 4;
      // Shifts give R, G, B, A bytes whatever the machine's byte order: 0x80FF4020 is stored as FF
      // 40 20 80.
      p[0] = uint8_t(in[x] >> 16);
      p[1] = uint8_t(in[x] >> 8);
      p[2] = uint8_t(in[x]);
      p[3] = uint8_t(in[x] >> 24);
    }
    // errno is saved at once, before later calls can change it; the nonzero code then ends the
    // loop.
    if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) < 0) {
      code = KUtils::ImgWriteError;
      reason = errno;
    }
  }
  return finish(tiff, output, code, reason, "SaveTIFFile");
}

// Fetches the buffer row by row as floats, converts each sample to the configured depth and writes
// it interleaved or plane by plane. A negative alphaChannel gives a three-sample file without
// alpha.
KUtils::ErrorChain SaveTIFFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags) {
  KUtils::ErrorChain result;
  const int width = pb->getWidth();
  const int height = pb->getHeight();
  if (!KUtils::isBitmapSizeValid(width, height)) return KUtils::imgResultFromCode(KUtils::ImgInternalError);
  silenceTiffMessages();
  TiffHandle tiff;
  KUtils::FileReplacement output;
  if (!openOutput(tiff, output, fileName, result, "SaveTIFFile_pb")) return result;
  const KUtils::ImageWriterSettings &settings = KUtils::imageWriterSettings();
  int bits = settings.tiffBitsPerChannel;
  // Depths other than these three fall back to 8, so store() and sampleBytes have just three cases
  // to handle.
  if (bits != 8 && bits != 16 && bits != 32) bits = 8;
  const bool interleaved = settings.tiffInterleaved != 0;
  const int samples = alphaChannel >= 0 ? 4 : 3;
  TIFF *t = tiff.handle;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, interleaved ? PLANARCONFIG_CONTIG : PLANARCONFIG_SEPARATE);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  if (samples == 4) {
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // The planar branch visits every plane for each row. With one row per strip each scanline is a
  // whole strip; taller strips would make it jump between half-filled ones.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
  const int format = samples == 4 ? KUtils::kPixelRGBAFloat : KUtils::kPixelRGBFloat;
  // The second interface is the one that takes a correction mode. It isn't looked up for 32-bit
  // output, so flags have no effect there, nor when pb offers no such interface.
  KUtils::PixelBufferInterface2 *pb2 = bits != 32 ? KUtils::findPixelBufferInterface2(pb) : nullptr;
  const int mode = correctionModeForFlags(flags);
  // Both buffers are sized for the largest case: four samples per pixel, and up to four bytes per
  // sample in out.
  std::vector<float> floats(size_t(width) * 4);
  std::vector<uint8_t> out(size_t(width) * 16);
  const size_t sampleBytes = size_t(bits / 8);
  auto store = [&](float v, uint8_t *p) {
    if (bits == 32) {
      std::memcpy(p, &v, 4);
      return;
    }
    const float c = v > 0 ? std::min(v, 1.0f) : 0.0f; // NaN gives 0
    if (bits == 16) {
      // The conversion cuts off rather than rounds: 0.5 becomes 32767 here and 127 in the 8-bit
      // branch. memcpy keeps the store valid at any alignment.
      const uint16_t s = uint16_t(c * 65535.0f);
      std::memcpy(p, &s, 2);
    } else {
      *p = uint8_t(c * 255.0f);
    }
  };
  int code = KUtils::ImgNoError, reason = 0;
  for (int y = 0; y < height && !code; ++y) {
    const KUtils::PixelRect rect(0, y, width, y + 1);
    const int bytes = width * 16;
    const int ok =
        pb2 ? pb2->getChannelPixels(channel, alphaChannel, &rect, format, bytes, floats.data(), 0, 0, nullptr, mode)
            : pb->getChannelPixels(channel, alphaChannel, &rect, format, bytes, floats.data(), 0, 0, nullptr);
    // No system call is known to have failed here, so reason stays 0.
    if (!ok) {
      code = KUtils::ImgWriteError;
      break;
    }
    if (interleaved) {
      // The floats already lie in file order, so the row is converted as one run of width *
      // samples values.
      for (int i = 0; i < width * samples; ++i) store(floats[size_t(i)], out.data() + size_t(i) * sampleBytes);
      if (TIFFWriteScanline(t, out.data(), uint32_t(y), 0) < 0) {
        code = KUtils::ImgWriteError;
        reason = errno;
      }
    } else {
      // Picks every samples-th float into a tight plane row: with four samples, pixel 2 of plane 1
      // comes from floats[9] and at 16 bits goes to byte 4.
      for (int s = 0; s < samples && !code; ++s) {
        for (int x = 0; x < width; ++x)
          store(floats[size_t(x) * samples + size_t(s)], out.data() + size_t(x) * sampleBytes);
        if (TIFFWriteScanline(t, out.data(), uint32_t(y), uint16_t(s)) < 0) {
          code = KUtils::ImgWriteError;
          reason = errno;
        }
      }
    }
  }
  return finish(tiff, output, code, reason, "SaveTIFFile_pb");
}
