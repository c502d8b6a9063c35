#pragma once

// The scanline form of the EXR render-image file: it keeps the channel list
// and the metadata until the one region of the full image size arrives, then
// works out the data window, builds the part headers, creates the file and
// writes every part in bands of rows from line buffers near 32 MiB.

#include <memory>

#include "imagefiles/exr_file.h"
#include "imagefiles/ri_info_map.h"

#include <OpenEXR/ImfForward.h>

// One channel of the scanline form.
struct ExrChannelRecord {
  int regionIndex = 0; // position in the channel list = index in the region data
  int type = 0;
  int aliasId = 0;
  KUtils::CharString name;
  KUtils::CharString exrNames[4];
  int part = -1;
};

class ExrFileData : public ExrFileDataBase {
public:
  explicit ExrFileData(bool multiPart);
  ~ExrFileData() override;

  KUtils::ErrorChain create() override;
  KUtils::ErrorChain close() override;
  KUtils::ErrorChain setCameraInfo(const RICameraInfo *camera) override;
  KUtils::ErrorChain setKeloInfo(RIInfoMap *pairs) override;
  KUtils::ErrorChain setChannels(const RIChannelTable *channels) override;
  void setAutoDataWindow(int on) override;
  KUtils::ErrorChain setExtraAttributes(const char *text) override;
  KUtils::ErrorChain writeRegion(const KUtils::KLRegionData *region) override;
  // Kept like the other metadata, so the stamp reaches the file's first header.
  KUtils::ErrorChain setStampText(const char *text) override;

  KUtils::ErrorChain createFile();

  bool multiPart = false;
  int autoDataWindow = 0;
  int dataWindow[4] = {0, 0, 0, 0}; // min x, min y, end x, end y (ends exclusive)
  int bufferFirstRow = 0;
  RICameraInfo cameraInfo = {};
  bool hasCamera = false;
  KUtils::CharString extraAttributes;
  KUtils::CharString stampText;
  RIInfoMap keloInfo;
  int partCount = 0;
  Imf::MultiPartOutputFile *outputFile = nullptr;
  KUtils::Table<ExrChannelRecord> channels;
  int mainPart = -1;

private:
  KUtils::ErrorChain buildHeaders();
  // Sets up the frame buffer of part p (allocating its line buffers) and
  // frees the line buffers of every other part's records.
  bool setUpFrameBuffer(int p, const KUtils::KLRegionData *region, int bandRows, Imf::FrameBuffer &fb);
  void fillLines(int p, const KUtils::KLRegionData *region, int y, int n);
  bool recordWritten(const ExrChannelRecord &r, const KUtils::KLRegionData *region) const;
  void deleteHeaders();

  std::unique_ptr<Imf::StdOFStream_PStream> outputStream;
};
