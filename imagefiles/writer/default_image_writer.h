#pragma once

// The default image writer: a plug-in object that hands out the image-writer
// interface and ten settings interfaces by id. Five settings belong to the
// object (output names and colour corrections); all others are the
// process-wide values of image_writer_settings.h, which every writer object
// shares and the format writers read.

#include "imagefiles/writer/image_writer_interfaces.h"

namespace KUtils {

namespace writer_detail {

// Interfaces whose operation names collide with another interface's
// (setBitsPerChannel, getCameraInfo ...) get their bodies here, one class
// each, so that every interface keeps its own meaning.
class ExrSettings : public ExrSettingsInterface {
public:
  void setCompression(int value) override;
  void setBitsPerChannel(int bits) override;
  void setExtraAttributes(const CharString &text) override;
  void setCameraInfo(const ExrCameraInfo &info) override;
  int getCompression() override;
  int getBitsPerChannel() override;
  CharString getExtraAttributes() override;
  ExrCameraInfo getCameraInfo() override;
};

class PngSettings : public PngSettingsInterface {
public:
  void setCompressionLevel(int level) override;
  void setBitsPerChannel(int bits) override;
  int getCompressionLevel() override;
  int getBitsPerChannel() override;
};

class TiffSettings : public TiffSettingsInterface {
public:
  void setBitsPerChannel(int bits) override;
  int getBitsPerChannel() override;
  void setInterleaved(int interleaved) override;
  int getInterleaved() override;
};

class SgiSettings : public SgiSettingsInterface {
public:
  void setBitsPerChannel(int bits) override;
  int getBitsPerChannel() override;
};

class RawImageSettingsImpl : public RawImageSettingsInterface {
public:
  void setBitsPerChannel(int bits) override;
  void setWidth(int width) override;
  void setHeight(int height) override;
  void setPixelAspect(float aspect) override;
  void setRenderRegion(const RIRenderRegion *region) override;
  void setBucketWidth(int width) override;
  void setBucketHeight(int height) override;
  void setVariableBuckets(int variable) override;
  void setChannels(const Table<RegionChannelCallback *> *channels) override;
  void setCameraInfo(const RICameraInfo *info) override;
  void setRegionData(KLRegionData *data) override;
  int getBitsPerChannel() override;
  int getWidth() override;
  int getHeight() override;
  float getPixelAspect() override;
  const RIRenderRegion *getRenderRegion() override;
  int getBucketWidth() override;
  int getBucketHeight() override;
  int getVariableBuckets() override;
  const Table<RegionChannelCallback *> *getChannels() override;
  const RICameraInfo *getCameraInfo() override;
  KLRegionData *getRegionData() override;
  void setSceneInfo(const RISceneInfo *info) override;
  const RISceneInfo *getSceneInfo() override;
};

} // namespace writer_detail

class DefaultImageWriter : public PluginBase,
                           public ImageWriterInterface,
                           public writer_detail::ExrSettings,
                           public FileNameFormatInterface,
                           public writer_detail::PngSettings,
                           public JpegSettingsInterface,
                           public writer_detail::TiffSettings,
                           public writer_detail::SgiSettings,
                           public writer_detail::RawImageSettingsImpl,
                           public TgaSettingsInterface,
                           public ColorCorrectionSettingsInterface,
                           public KeloInfoInterface {
public:
  DefaultImageWriter() = default;

  // One of the eleven interfaces by id; null for any other id.
  PluginInterface *getInterface(int64_t id) override;
  // Every interface answers this object.
  PluginBase *getPlugin() override { return this; }

  // ImageWriterInterface
  ErrorChain writeImage(const char *fileName, int formatIndex, PixelBufferInterface *buffer, int flags,
                        int frame) override;
  void getOutputFileName(const char *fileName, int formatIndex, int flags, int frame, char *out, int outSize) override;
  int getNumFormats() override;
  bool getFormat(int index, ImageFormatDesc *out) override;

  // FileNameFormatInterface
  void setChannelSeparator(char separator) override { channelSeparator = separator; }
  void setFrameDigits(int digits) override { frameDigits = digits; }
  void setChannelFolders(bool on) override { channelFolders = on; }
  void setColorChannelFolder(bool on) override { colorChannelFolder = on; }

  // JpegSettingsInterface
  void setQuality(int quality) override;
  int getQuality() override;

  // TgaSettingsInterface
  void setImageType(int type) override;

  // ColorCorrectionSettingsInterface
  void setWriteColorCorrections(int on) override { writeColorCorrections = on; }

  // KeloInfoInterface
  void setInfoPairs(const RIInfoMap &pairs) override;
  RIInfoMap getInfoPairs() override;

  // The per-object settings.
  char channelSeparator = '.';
  int32_t frameDigits = 4;
  bool channelFolders = false;
  bool colorChannelFolder = false;
  int32_t writeColorCorrections = 1;
};

// Null when the object cannot be allocated.
ImageWriterInterface *newDefaultImageWriter();
// Does nothing for null.
void deleteDefaultImageWriter(ImageWriterInterface *writer);

} // namespace KUtils
