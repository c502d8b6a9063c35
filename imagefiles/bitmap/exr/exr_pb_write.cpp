// One channel of a pixel buffer as a scanline EXR file: R, G, B (and A) in
// float or half by the EXR settings, or one UINT channel for an integer
// channel. The image is never held whole: one row buffer is reused for every
// scan line by moving the frame buffer back after each line.

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_extra_attributes.h"
#include "imagefiles/exr_streams.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/file_replacement.h"
#include "utils/img_error.h"

namespace {

Imf::Compression compressionFromSetting(int setting) {
  const int c = setting - 1;
  return c >= 0 && c <= 9 ? static_cast<Imf::Compression>(c) : Imf::ZIP_COMPRESSION;
}

RICameraInfo cameraRecord(const KUtils::ExrCameraInfo &in) {
  RICameraInfo out{};
  std::memcpy(out.transform, in.transform, sizeof out.transform);
  out.projection = uint32_t(in.projection);
  out.aperture = in.aperture;
  out.fov = in.fov;
  out.targetDistance = in.targetDistance;
  out.nearRange = in.nearRange;
  out.farRange = in.farRange;
  out.nearClip = in.nearClip;
  out.farClip = in.farClip;
  out.focalLength = in.focalLength;
  out.fNumber = in.fNumber;
  return out;
}

// A syntax error in the user's attribute text is reported but does not stop
// the file: the attributes before the error stay.
void applyExtraAttributeSetting(Imf::Header &header, const KUtils::CharString &text) {
  if (text.isEmpty()) return;
  std::vector<char> copy(text.ptr(), text.ptr() + text.length() + 1);
  KUtils::ErrorChain error = applyExtraAttributes(header, copy.data());
  if (!error.isError()) return;
  char message[511];
  error.getText(message, sizeof message);
  std::fprintf(stderr, "%s\n", message);
}

} // namespace

KUtils::ErrorChain SaveEXRFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags, float pixelAspect) {
  KUtils::ErrorChain result;
  const KUtils::ImageWriterSettings &settings = KUtils::imageWriterSettings();
  try {
    initExrThreads();
    const int width = pb->getWidth();
    const int height = pb->getHeight();
    if (width <= 0 || height <= 0) throw Iex::ArgExc("The pixel buffer is empty.");
    std::vector<float> floats(size_t(width) * 4);
    std::vector<uint32_t> integers(static_cast<size_t>(width));
    const bool hasAlpha = alphaChannel >= 0;

    Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1)),
                       Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1)), pixelAspect, Imath::V2f(0, 0),
                       1.0f, Imf::INCREASING_Y, compressionFromSetting(settings.exrCompression));
    applyExtraAttributeSetting(header, settings.exrExtraAttributes);
    if (settings.exrCameraInfo.valid) insertCameraAttributes(header, cameraRecord(settings.exrCameraInfo));
    insertKeloInfoAttributes(header, settings.infoPairs);

    KUtils::PixelChannelInfo info;
    const bool integerChannel =
        (flags & 0x40) && pb->getChannelInfo(channel, &info) && info.type == KUtils::kPixelChannelInt;
    Imf::FrameBuffer frame;
    int format;
    int rowBytes;
    bool halfChannels = false;
    if (integerChannel) {
      format = KUtils::kPixelGrey32;
      rowBytes = width * 4;
      const char *name = info.name && *info.name ? info.name : "Integer";
      header.channels().insert(name, Imf::Channel(Imf::UINT));
      frame.insert(name, Imf::Slice(Imf::UINT, reinterpret_cast<char *>(integers.data()), 4, size_t(width) * 4));
    } else {
      halfChannels = settings.exrBitsPerChannel != 32;
      const Imf::PixelType type = halfChannels ? Imf::HALF : Imf::FLOAT;
      format = KUtils::kPixelRGBAFloat;
      rowBytes = width * 16;
      const char *names[4] = {"R", "G", "B", "A"};
      char *base = reinterpret_cast<char *>(floats.data());
      for (int c = 0; c < (hasAlpha ? 4 : 3); ++c) {
        header.channels().insert(names[c], Imf::Channel(type));
        frame.insert(names[c], Imf::Slice(type, base + 4 * c, 16, size_t(width) * 16));
      }
    }

    Imf::StdOFStream_PStream file(fileName);
    Imf::FailureRecordingOStream stream(file);
    {
      Imf::OutputFile out(stream, header, Imf::globalThreadCount());
      // The rows always land at the start of the row buffer: the slices of
      // row y are placed y strides before it.
      const KUtils::PixelBufferRows rows(pb, flags & ~0x200); // the EXR path never asks for corrections
      for (int y = 0; y < height; ++y) {
        void *row = integerChannel ? static_cast<void *>(integers.data()) : static_cast<void *>(floats.data());
        if (!rows.read(channel, alphaChannel, y, format, rowBytes, row, 0)) {
          result.add(nullptr, KUtils::ImgWriteError, "%s", "");
          break;
        }
        if (halfChannels) {
          // In place: each half goes into the first two bytes of its float's slot.
          for (size_t i = 0; i < floats.size(); ++i) {
            const half h(floats[i]);
            std::memcpy(reinterpret_cast<char *>(&floats[i]), &h, sizeof h);
          }
        }
        Imf::FrameBuffer moved;
        const ptrdiff_t back = ptrdiff_t(y) * rowBytes;
        for (auto it = frame.begin(); it != frame.end(); ++it) {
          Imf::Slice s = it.slice();
          s.base -= back;
          moved.insert(it.name(), s);
        }
        out.setFrameBuffer(moved);
        out.writePixels(1);
      }
    }
    // A row that could not be read leaves the file unfinished: the old one stays.
    if (stream.failed || (!result.isError() && file.commit() != 0)) {
      const int code = file.failureCode() ? file.failureCode() : EIO;
      throw Imf::OutputFileExc(std::string("Cannot write \"") + fileName + "\": " + KUtils::fileWriteErrorText(code),
                               code);
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    // A file that cannot be opened or written says so itself, with its name and the reason.
    if (Imf::outputFailureCode(e))
      KUtils::makeImgError(result, nullptr, KUtils::ImgWriteError, "%s", e.what());
    else
      KUtils::makeImgErrorFromCode(result, KUtils::ImgWriteError);
  } catch (...) {
    KUtils::makeImgErrorFromCode(result, KUtils::ImgWriteError);
  }
  return result;
}
