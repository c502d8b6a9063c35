#pragma once

// Writes the bands that the band reader collects into one OpenEXR file: a
// single-part file with all channels or with one channel, or a multi-part
// file with one part per channel (colour and alpha together in the first).
// The frame-buffer slices point straight into the band buffers and move from
// band to band by base-pointer arithmetic; no pixel is copied on the way out.

#include <OpenEXR/ImfForward.h>
#include <OpenEXR/ImfPixelType.h>
#include <Imath/ImathBox.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/klimg2exr/klimg_callback.h"

namespace Imf {
class StdOFStream_PStream;
}
namespace KUtils {
class FileReplacement;
}

namespace Klimg2Exr {

class ExrConverterOutput {
public:
  enum { kOk = 0, kExrFailed = 1, kBadLayout = 2 };

  // channelIndex -1 writes every channel; x1 and y1 are inclusive.
  ExrConverterOutput(bool multiPart, int channelIndex, const char *fileName, int x0, int y0, int x1, int y1,
                     KLImgCallback *callback);
  ~ExrConverterOutput();
  ExrConverterOutput(const ExrConverterOutput &) = delete;
  ExrConverterOutput &operator=(const ExrConverterOutput &) = delete;

  void startPart();
  void writeBand(int bandStart);
  // Completes the file and puts it in place of the output; a failure sets error. An
  // output destroyed without finish leaves the old file as it was.
  void finish();
  // finish in two steps: the file completed beside the output, then put in its place.
  // Several outputs that belong together are all completed before any is put in place.
  void complete();
  void commit();
  // The errno value of a failed commit (0 when none failed).
  int commitCode() const;
  // The replacement that puts the file in place (null before the file is made).
  const KUtils::FileReplacement *fileReplacement() const;

  int partCount = 1;
  int nextPart = 0;
  Imath::Box2i dataWindow;
  Imf::Header *headers = nullptr;
  Imf::FrameBuffer *frameBuffer = nullptr;
  Imf::OutputPart *part = nullptr;
  Imf::MultiPartOutputFile *file = nullptr;
  int error = kOk;
  // What went wrong, for the report that names the file.
  std::string reason;
  KLImgCallback *callback = nullptr;
  int sliceOrigin = 0;

private:
  std::unique_ptr<Imf::StdOFStream_PStream> stream;
  int failedCommit = 0;
  void addAttributes(Imf::Header &header);
  void fail(int code, const char *why);
  // Inside a catch block: fails with the exception's reason.
  void failFromException();
};

// Adds one record (or every record, in table order) as channels of a header
// and as slices of a frame buffer (either may be null).
void addToExr(const ChannelRecord &record, bool isMain, Imf::Header *header, Imf::FrameBuffer *frameBuffer, int width,
              Imf::PixelType pixelType);
void addAllChannelsToExr(KLImgCallback &callback, Imf::Header *header, Imf::FrameBuffer *frameBuffer, int width,
                         Imf::PixelType pixelType);
// The records of `order`, in that order, into one header: a record whose bare names an earlier
// one has taken goes by its own name, made unique where that is taken too.
void addChannelsWithoutClash(KLImgCallback &callback, const std::vector<int> &order, Imf::Header *header,
                             Imf::FrameBuffer *frameBuffer, int width, Imf::PixelType pixelType);

// The colour transforms of -sRGB and -gamma over the rectangle (x, y, w, h)
// of the band buffers, rows counted from the first buffer row.
void applySRGBCurve(KLImgCallback &callback, int x, int y, int w, int h, int imageWidth);
void applyGamma(KLImgCallback &callback, int x, int y, int w, int h, int imageWidth);

} // namespace Klimg2Exr
