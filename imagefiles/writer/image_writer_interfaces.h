#pragma once

// The interfaces of the image writer, each asked for by its id through
// PluginBase::getInterface: one saves pixel buffers, the others carry the
// settings of the formats, of output names, of colour corrections and of the
// render information that goes into files.

#include <cstdint>

#include "imagefiles/pixel_buffer.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/error_chain.h"
#include "utils/plugin_base.h"

struct ImageFormatDesc;

namespace KUtils {

enum ImageWriterInterfaceId : int64_t {
  kImageWriterInterfaceId = 2005120902,
  kExrSettingsInterfaceId = 2007020801,
  kFileNameFormatInterfaceId = 2007101701,
  kPngSettingsInterfaceId = 2007111501,
  kJpegSettingsInterfaceId = 2007111505,
  kTiffSettingsInterfaceId = 2008012306,
  kSgiSettingsInterfaceId = 2010050702,
  kRawImageSettingsInterfaceId = 2010081801,
  kTgaSettingsInterfaceId = 2010110901,
  kColorCorrectionSettingsInterfaceId = 2014100901,
  kKeloInfoInterfaceId = 2015111116,
};

class ImageWriterInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kImageWriterInterfaceId; }
  const char *getInterfaceName() override { return "EXT_IMAGE_WRITER_INTERFACE"; }
  // formatIndex: a row of the format table, or -1 to choose by extension.
  virtual ErrorChain writeImage(const char *fileName, int formatIndex, PixelBufferInterface *buffer, int flags,
                                int frame) = 0;
  // The name writeImage uses for its main output; formatIndex is not used.
  virtual void getOutputFileName(const char *fileName, int formatIndex, int flags, int frame, char *out,
                                 int outSize) = 0;
  virtual int getNumFormats() = 0;
  // False for an index out of range; else copies the row.
  virtual bool getFormat(int index, ImageFormatDesc *out) = 0;
};

class ExrSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kExrSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_EXRSETTINGS"; }
  // value - 1 is OpenEXR's compression when it lies in 0..9; ZIP otherwise.
  virtual void setCompression(int value) = 0;
  // 32: float channels; anything else half.
  virtual void setBitsPerChannel(int bits) = 0;
  virtual void setExtraAttributes(const CharString &text) = 0;
  virtual void setCameraInfo(const ExrCameraInfo &info) = 0;
  virtual int getCompression() = 0;
  virtual int getBitsPerChannel() = 0;
  virtual CharString getExtraAttributes() = 0;
  virtual ExrCameraInfo getCameraInfo() = 0;
};

class FileNameFormatInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kFileNameFormatInterfaceId; }
  const char *getInterfaceName() override { return "EXT_IMAGE_WRITER_FILENAME_FORMAT"; }
  virtual void setChannelSeparator(char separator) = 0;
  virtual void setFrameDigits(int digits) = 0;
  virtual void setChannelFolders(bool on) = 0;
  virtual void setColorChannelFolder(bool on) = 0;
};

class PngSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kPngSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_PNGSETTINGS"; }
  virtual void setCompressionLevel(int level) = 0;
  // 8: 8-bit samples; any other value is libpng's bit depth over 16-bit samples.
  virtual void setBitsPerChannel(int bits) = 0;
  virtual int getCompressionLevel() = 0;
  virtual int getBitsPerChannel() = 0;
};

class JpegSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kJpegSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_JPEGSETTINGS"; }
  virtual void setQuality(int quality) = 0;
  virtual int getQuality() = 0;
};

class TiffSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kTiffSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_TIFFSETTINGS"; }
  virtual void setBitsPerChannel(int bits) = 0;
  virtual int getBitsPerChannel() = 0;
  // Non-zero: contiguous samples; zero: separate planes.
  virtual void setInterleaved(int interleaved) = 0;
  virtual int getInterleaved() = 0;
};

class SgiSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kSgiSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_SGISETTINGS"; }
  virtual void setBitsPerChannel(int bits) = 0;
  virtual int getBitsPerChannel() = 0;
};

class RawImageSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kRawImageSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_RAW_IMAGE_SETTINGS"; }
  virtual void setBitsPerChannel(int bits) = 0;
  virtual void setWidth(int width) = 0;
  virtual void setHeight(int height) = 0;
  virtual void setPixelAspect(float aspect) = 0;
  virtual void setRenderRegion(const RIRenderRegion *region) = 0;
  virtual void setBucketWidth(int width) = 0;
  virtual void setBucketHeight(int height) = 0;
  virtual void setVariableBuckets(int variable) = 0;
  // Copies the pointers; the descriptions stay the caller's. Null empties the table.
  virtual void setChannels(const Table<RegionChannelCallback *> *channels) = 0;
  virtual void setCameraInfo(const RICameraInfo *info) = 0;
  virtual void setRegionData(KLRegionData *data) = 0;
  virtual int getBitsPerChannel() = 0;
  virtual int getWidth() = 0;
  virtual int getHeight() = 0;
  virtual float getPixelAspect() = 0;
  virtual const RIRenderRegion *getRenderRegion() = 0;
  virtual int getBucketWidth() = 0;
  virtual int getBucketHeight() = 0;
  virtual int getVariableBuckets() = 0;
  virtual const Table<RegionChannelCallback *> *getChannels() = 0;
  virtual const RICameraInfo *getCameraInfo() = 0;
  virtual KLRegionData *getRegionData() = 0;
  virtual void setSceneInfo(const RISceneInfo *info) = 0;
  virtual const RISceneInfo *getSceneInfo() = 0;
};

class TgaSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kTgaSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_TGASETTINGS"; }
  // The image-type byte of the header: 2 uncompressed, 10 run-length.
  virtual void setImageType(int type) = 0;
};

class ColorCorrectionSettingsInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kColorCorrectionSettingsInterfaceId; }
  const char *getInterfaceName() override { return "EXT_COLOR_CORRECTION_SETTINGS"; }
  virtual void setWriteColorCorrections(int on) = 0;
};

class KeloInfoInterface : public PluginInterface {
public:
  int64_t getInterfaceID() override { return kKeloInfoInterfaceId; }
  const char *getInterfaceName() override { return "EXT_KELO_INFO"; }
  virtual void setInfoPairs(const RIInfoMap &pairs) = 0;
  virtual RIInfoMap getInfoPairs() = 0;
};

} // namespace KUtils
