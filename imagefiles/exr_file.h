#pragma once

// The EXR implementation of the render-image file: a caller that writes a
// render image through RIFileBase gets an OpenEXR file (scanline, single- or
// multi-part, or tiled), and a caller that reads through it gets an EXR file's
// channels grouped into render-image channels in the same callback shape as
// a .klimg file.
//
// OpenEXR's exceptions never leave these classes: every failure comes back
// as an error chain (or a negative readTags result).

#include <OpenEXR/ImfHeader.h>

#include <memory>
#include <string>

#include "imagefiles/exr_streams.h"
#include "imagefiles/exr_windows.h"
#include "imagefiles/region_channel_callback.h"
#include "imagefiles/ri_file_base.h"
#include "imagefiles/ri_file_callback.h"
#include "utils/char_string.h"
#include "utils/table.h"

#include <OpenEXR/ImfForward.h>

namespace KUtils {
class PagedBuffer;
} // namespace KUtils

// The OpenEXR work behind an ExrFile: the scanline form (ExrFileData) and the
// tiled form (ExrTiledFileData) share the settings, the header operations and
// the reading side.
class ExrFileDataBase {
public:
  ExrFileDataBase();
  virtual ~ExrFileDataBase();
  ExrFileDataBase(const ExrFileDataBase &) = delete;
  ExrFileDataBase &operator=(const ExrFileDataBase &) = delete;

  virtual KUtils::ErrorChain create() = 0;
  virtual KUtils::ErrorChain close() = 0;
  // The operations on `header` (code -3 while there is none).
  virtual KUtils::ErrorChain setCameraInfo(const RICameraInfo *camera);
  virtual KUtils::ErrorChain setKeloInfo(RIInfoMap *pairs);
  virtual KUtils::ErrorChain setChannels(const RIChannelTable *channels) = 0;
  // In place: each float becomes a half in the first two bytes of its slot,
  // when the pixel type is HALF.
  virtual void toHalf(float *values, int64_t count);
  virtual void setBits(int bitsPerChannel);
  virtual void setCompression(int value);
  virtual void setAutoDataWindow(int on);
  virtual void setFileName(const char *name);
  virtual KUtils::ErrorChain setExtraAttributes(const char *text);
  virtual KUtils::ErrorChain writeRegion(const KUtils::KLRegionData *region) = 0;
  virtual KUtils::ErrorChain setStampText(const char *text);

  // Opens fileName for reading (every part of it, through our streams).
  KUtils::ErrorChain open();
  // Reads the opened file into the callback: the smallest box that holds the first part's
  // display and data windows is the image (readWindows says where it lies), every part's
  // channels are grouped into layers and placed in it by their data windows. 0,
  // RIFormat::kCodeOutOfMemory or -1; readFailure says why.
  int readTags(RIFileCallback *callback);
  // Why the last readTags failed, where it can say (else empty).
  const std::string &readFailure() const { return failureText; }

  int exrCompression() const; // the OpenEXR compression of the setting

  int width = 0, height = 0;
  float pixelAspect = 1.0f;
  int tileWidth = 0, tileHeight = 0;
  int variableTileSize = 0;
  int multipleZ = 0;
  int pixelType = 1;   // Imf::HALF (1) or Imf::FLOAT (2) for float channels
  int compression = 3; // 1..10 are OpenEXR's compression + 1; anything else ZIP
  RIRenderRegion renderRegion = {-1, 0, 0, 0, 0};
  // Read only the first part's data window as the image, not the display window around it.
  bool frameIsDataWindow = false;
  Imf::Header *header = nullptr;
  KUtils::Table<void *> channelBuffers;
  Imf::MultiPartInputFile *inputFile = nullptr;
  // The windows of the file the last readTags read, and those a scanline file is written
  // with (unknown: the image at the origin, its data window the whole image or what
  // setAutoDataWindow finds).
  ExrWindows readWindows;
  ExrWindows writeWindows;
  KUtils::CharString fileName;
  int fileCreated = 0;

protected:
  void freeChannelBuffers();
  // Deletes the input file and its stream; exceptions are the caller's.
  void deleteInput();
  // What closing does in both forms: the input goes, then the output file
  // (deleting it completes the file on disk) and its stream, which puts the
  // file in place. A failure in any is "Error closing OpenExr file" under
  // context.
  template <class OutputFile, class OutputStream>
  KUtils::ErrorChain closeInputAndOutput(const char *context, OutputFile *&outputFile,
                                         std::unique_ptr<OutputStream> &outputStream) {
    KUtils::ErrorChain err;
    try {
      deleteInput();
    } catch (...) {
      err = KUtils::ErrorChain(context, -1, "Error closing OpenExr file");
    }
    try {
      OutputFile *file = outputFile;
      outputFile = nullptr;
      delete file;
    } catch (...) {
      err = KUtils::ErrorChain(context, -1, "Error closing OpenExr file");
    }
    // The new file takes the old one's place only when every byte of it was written.
    if (outputStream && outputStream->commit() != 0 && (!err.isError() || outputStream->failureCode() > 0)) {
      const std::string name = outputStream->fileName();
      err = KUtils::ErrorChain(context, outputStream->failureCode(), "Cannot write \"%s\": %s", name.c_str(),
                               outputStream->commitErrorText().c_str());
    }
    outputStream.reset();
    return err;
  }

  // An output that could not be created: the file's name and the system's reason, under
  // its errno value, when the stream said why.
  static KUtils::ErrorChain creationFailure(const char *context, const std::exception &e) {
    if (const int code = Imf::outputFailureCode(e)) return KUtils::ErrorChain(context, code, "%s", e.what());
    return KUtils::ErrorChain(context, -1, "Error creating OpenExr file");
  }

  // Bytes of one element of a channel type; 0 for a type that is not written.
  static int elementSize(int type);
  // Copies count elements of a paged buffer, from element first on, into one block.
  static void copyElements(const KUtils::PagedBuffer &src, int64_t first, int64_t count, char *dst);
  // Readies pixels of a channel, copied into a write buffer, for the file: an alpha
  // kept as RGB gets the mean of its three values in all three, and float data
  // becomes half when the file stores halves.
  void preparePixels(float *values, int64_t pixels, int type, int aliasId);

  std::unique_ptr<Imf::StdIFStream_PStream> inputStream;
  std::string failureText;

private:
  int refuseRead(const std::string &why);
};

class ExrTiledFileData : public ExrFileDataBase {
public:
  ExrTiledFileData() = default;
  ~ExrTiledFileData() override;

  KUtils::ErrorChain create() override;
  KUtils::ErrorChain close() override;
  KUtils::ErrorChain setChannels(const RIChannelTable *channels) override;
  KUtils::ErrorChain writeRegion(const KUtils::KLRegionData *region) override;

  Imf::TiledOutputFile *outputFile = nullptr;

private:
  std::unique_ptr<Imf::StdOFStream_PStream> outputStream;
};

// Describes one channel, for the channel list made from region data.
struct ExrRegionChannelCallback : public KUtils::RegionChannelCallback {
  int type = 1;
  int aliasId = -1;
  KUtils::CharString name;
  // The region channel's flags travel along, so a channel marked as not
  // written gets no EXR channel either (rather than one filled with zeros).
  int flags = 0;

  int getType() override { return type; }
  int getAliasId() override { return aliasId; }
  const char *getName() override { return name.isEmpty() ? nullptr : name.ptr(); }
  int getFlags() override { return flags; }
};

class ExrFile : public RIFileBase {
public:
  // 1 tiled, 2 scanline multi-part, anything else scanline single-part.
  explicit ExrFile(int type);
  ~ExrFile() override;
  ExrFile(const ExrFile &) = delete;
  ExrFile &operator=(const ExrFile &) = delete;

  KUtils::ErrorChain Create(const char *fileName, PStream *stream) override;
  KUtils::ErrorChain Open(const char *fileName, PStream *stream) override;
  KUtils::ErrorChain Close() override;
  int readTags(RIFileCallback *callback) override;
  KUtils::ErrorChain WriteHeader(int bitsPerChannel) override;
  KUtils::ErrorChain WTResolution(int width, int height, float pixelAspect) override;
  KUtils::ErrorChain WTTileInfo(int tileWidth, int tileHeight, int variableTileSize) override;
  KUtils::ErrorChain WTRegion(const KUtils::KLRegionData *region, int unused, int p5, int p6) override;
  KUtils::ErrorChain WTChannelInfo(const RIChannelTable *channels) override;
  KUtils::ErrorChain WTChannelInfo(const KUtils::KLRegionData *region) override;
  KUtils::ErrorChain WTCameraInfo(const RICameraInfo *camera) override;
  KUtils::ErrorChain WTKeloInfo(RIInfoMap *pairs) override;
  KUtils::ErrorChain WTRenderRegion(const RIRenderRegion *region) override;
  KUtils::ErrorChain WTExtraAttributes(const char *text) override;
  KUtils::ErrorChain WTSceneInfo(const RISceneInfo *info) override;
  KUtils::ErrorChain WTStampText(const char *text) override;

  void setCompression(int value);
  void setAutoDataWindow(int on);
  // The windows of the file read last; those a scanline file is to be written with.
  const ExrWindows &windowsRead() const;
  void setWindows(const ExrWindows &windows);
  // The image read is the first part's data window alone (readWindows still names the
  // display window): what a program that works only on the pixels the file holds reads.
  void setFrameIsDataWindow(bool on);

  // Why the last readTags failed, where the reader can say (else empty).
  const char *readFailure() const { return data ? data->readFailure().c_str() : ""; }

private:
  ExrFileDataBase *data = nullptr;
  int type = 0;
};
