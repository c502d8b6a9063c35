/*
 * Implements the plug-in object through which a host sets output options and writes images. Most
 * setters and getters pass straight through to imageWriterSettings(), so options have to be set
 * before writeImage is called. writeImage then takes one of two routes: KLIMG files, and EXR files
 * when flag 0x100 is set, are written whole from the raw image settings, while the rest go channel
 * by channel through SaveChannelFiles_pb with this object's naming options. getInterface connects
 * the parts by giving callers the settings interface they ask for.
 */
#include "imagefiles/writer/default_image_writer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/writer/channel_files.h"
#include "imagefiles/writer/raw_image_saving.h"
#include "utils/file_names.h"
#include "utils/img_error.h"

namespace KUtils {

namespace writer_detail {

void ExrSettings::setCompression(int value) { imageWriterSettings().exrCompression = value; }
void ExrSettings::setBitsPerChannel(int bits) { imageWriterSettings().exrBitsPerChannel = bits; }
void ExrSettings::setExtraAttributes(const CharString &text) {
  CharString &stored = imageWriterSettings().exrExtraAttributes;
  // Assigning the stored text to itself is skipped.
  if (&stored != &text) stored = text; // shares the buffer
}
void ExrSettings::setCameraInfo(const ExrCameraInfo &info) { imageWriterSettings().exrCameraInfo = info; }
int ExrSettings::getCompression() { return imageWriterSettings().exrCompression; }
int ExrSettings::getBitsPerChannel() { return imageWriterSettings().exrBitsPerChannel; }
CharString ExrSettings::getExtraAttributes() { return imageWriterSettings().exrExtraAttributes; }
ExrCameraInfo ExrSettings::getCameraInfo() { return imageWriterSettings().exrCameraInfo; }

void PngSettings::setCompressionLevel(int level) { imageWriterSettings().pngCompressionLevel = level; }
void PngSettings::setBitsPerChannel(int bits) { imageWriterSettings().pngBitsPerChannel = bits; }
int PngSettings::getCompressionLevel() { return imageWriterSettings().pngCompressionLevel; }
int PngSettings::getBitsPerChannel() { return imageWriterSettings().pngBitsPerChannel; }

void TiffSettings::setBitsPerChannel(int bits) { imageWriterSettings().tiffBitsPerChannel = bits; }
int TiffSettings::getBitsPerChannel() { return imageWriterSettings().tiffBitsPerChannel; }
void TiffSettings::setInterleaved(int interleaved) { imageWriterSettings().tiffInterleaved = interleaved; }
int TiffSettings::getInterleaved() { return imageWriterSettings().tiffInterleaved; }

void SgiSettings::setBitsPerChannel(int bits) { imageWriterSettings().sgiBitsPerChannel = bits; }
int SgiSettings::getBitsPerChannel() { return imageWriterSettings().sgiBitsPerChannel; }

namespace {
// Shorthand for the raw part of the shared settings. It returns a reference, so the setters below
// change the shared values directly.
RawImageSettings &raw() { return imageWriterSettings().raw; }
} // namespace

void RawImageSettingsImpl::setBitsPerChannel(int bits) { raw().bitsPerChannel = bits; }
void RawImageSettingsImpl::setWidth(int width) { raw().width = width; }
void RawImageSettingsImpl::setHeight(int height) { raw().height = height; }
void RawImageSettingsImpl::setPixelAspect(float aspect) { raw().pixelAspect = aspect; }
// Null leaves the stored region as it was; there is no way to clear it here.
void RawImageSettingsImpl::setRenderRegion(const RIRenderRegion *region) {
  if (region) raw().renderRegion = *region;
}
void RawImageSettingsImpl::setBucketWidth(int width) { raw().bucketWidth = width; }
void RawImageSettingsImpl::setBucketHeight(int height) { raw().bucketHeight = height; }
void RawImageSettingsImpl::setVariableBuckets(int variable) { raw().variableBuckets = variable; }
// Unlike the other pointer setters, null has a meaning here: it empties the table. Otherwise the
// pointers are copied into the stored table, not the callbacks they point to, so the callbacks
// have to outlive their use by a later write.
void RawImageSettingsImpl::setChannels(const Table<RegionChannelCallback *> *channels) {
  Table<RegionChannelCallback *> &stored = raw().channels;
  if (!channels) {
    stored.setCount(0);
    return;
  }
  // getChannels hands out the address of the stored table, so a caller may well pass it back;
  // there is nothing to copy then.
  if (channels == &stored) return;
  // The table has to have its new size before the elements are assigned by index.
  stored.setCount(channels->count());
  for (int i = 0; i < channels->count(); ++i) stored[i] = (*channels)[i];
}
void RawImageSettingsImpl::setCameraInfo(const RICameraInfo *info) {
  if (info) raw().cameraInfo = *info;
}
// Keeps the bare pointer, null included; the data is neither copied nor freed here, so it has to
// stay alive as long as a write may read it.
void RawImageSettingsImpl::setRegionData(KLRegionData *data) { raw().regionData = data; }
int RawImageSettingsImpl::getBitsPerChannel() { return raw().bitsPerChannel; }
int RawImageSettingsImpl::getWidth() { return raw().width; }
int RawImageSettingsImpl::getHeight() { return raw().height; }
float RawImageSettingsImpl::getPixelAspect() { return raw().pixelAspect; }
// Points into the shared settings, so a later setRenderRegion shows through a pointer obtained
// earlier. The same goes for the channels, the camera info and the scene info.
const RIRenderRegion *RawImageSettingsImpl::getRenderRegion() { return &raw().renderRegion; }
int RawImageSettingsImpl::getBucketWidth() { return raw().bucketWidth; }
int RawImageSettingsImpl::getBucketHeight() { return raw().bucketHeight; }
int RawImageSettingsImpl::getVariableBuckets() { return raw().variableBuckets; }
const Table<RegionChannelCallback *> *RawImageSettingsImpl::getChannels() { return &raw().channels; }
const RICameraInfo *RawImageSettingsImpl::getCameraInfo() { return &raw().cameraInfo; }
KLRegionData *RawImageSettingsImpl::getRegionData() { return raw().regionData; }
// Copies field by field, with the name going through setSceneName; null changes nothing.
void RawImageSettingsImpl::setSceneInfo(const RISceneInfo *info) {
  if (!info) return;
  raw().sceneInfo.renderTime = info->renderTime;
  // getSceneInfo returns the stored object, so info may be that object. The check keeps
  // setSceneName from being given the string it is about to replace.
  if (info != &raw().sceneInfo) raw().sceneInfo.setSceneName(info->sceneName);
}
const RISceneInfo *RawImageSettingsImpl::getSceneInfo() { return &raw().sceneInfo; }

} // namespace writer_detail

// Each cast names the base through which the object is handed out, so a caller gets the interface
// that belongs to the id. A new interface needs both a base class and a case here; ids without a
// case go to PluginBase.
PluginInterface *DefaultImageWriter::getInterface(int64_t id) {
  switch (id) {
  case kImageWriterInterfaceId: return static_cast<ImageWriterInterface *>(this);
  case kExrSettingsInterfaceId: return static_cast<ExrSettingsInterface *>(this);
  case kFileNameFormatInterfaceId: return static_cast<FileNameFormatInterface *>(this);
  case kPngSettingsInterfaceId: return static_cast<PngSettingsInterface *>(this);
  case kJpegSettingsInterfaceId: return static_cast<JpegSettingsInterface *>(this);
  case kTiffSettingsInterfaceId: return static_cast<TiffSettingsInterface *>(this);
  case kSgiSettingsInterfaceId: return static_cast<SgiSettingsInterface *>(this);
  case kRawImageSettingsInterfaceId: return static_cast<RawImageSettingsInterface *>(this);
  case kTgaSettingsInterfaceId: return static_cast<TgaSettingsInterface *>(this);
  case kColorCorrectionSettingsInterfaceId: return static_cast<ColorCorrectionSettingsInterface *>(this);
  case kKeloInfoInterfaceId: return static_cast<KeloInfoInterface *>(this);
  default: return PluginBase::getInterface(id);
  }
}

ErrorChain DefaultImageWriter::writeImage(const char *fileName, int formatIndex, PixelBufferInterface *buffer,
                                          int flags, int frame) {
  // Adds the flag but never removes one that the caller passed in, so a setting of 0 does not
  // cancel a caller's own 0x200.
  if (writeColorCorrections) flags |= 0x200;
  const char *env = std::getenv("KELO_WRITE_COLOR_CORRECTIONS");
  // The environment has the last word, but only to switch off: a value starting with 0 clears the
  // flag whatever its source, while 1 or an unset variable leaves it as it is.
  if (env && env[0] == '0') flags &= ~0x200;

  char key[64];
  // This choice goes by the extension of the name and ignores formatIndex. A null name skips it
  // and reaches SaveChannelFiles_pb, which answers with an error record.
  if (fileName && getImageFormatIndex(fileName, key) >= 0) {
    const bool klimg = std::strcmp(key, "klimg") == 0;
    // EXR without flag 0x100 falls through and is saved channel by channel.
    if (klimg || (std::strcmp(key, "exr") == 0 && (flags & 0x100))) {
      char name[kMaxPathBytes];
      // One file for the whole image, so the name gets a frame number at most and no channel
      // suffix. The pixel buffer is not used on this route.
      makeImageFileName(fileName, (flags & 0x4) != 0, frame, frameDigits, name, sizeof name);
      // The savers see this object through two of its interfaces and read from them what was set
      // earlier.
      RawImageSettingsInterface *raw = this;
      KeloInfoInterface *info = this;
      return klimg ? SaveKLIMGFile(name, raw, info) : SaveEXRFile(name, raw, info);
    }
  }
  const float aspect = RawImageSettingsImpl::getPixelAspect();
  // An aspect of 0 counts as not set and becomes 1; any other value, such as 0.5, is passed on
  // unchanged.
  return SaveChannelFiles_pb(fileName, buffer, formatIndex, frame, channelSeparator, frameDigits, channelFolders, flags,
                             colorChannelFolder, aspect == 0.0f ? 1.0f : aspect);
}

// Builds the name with the same call as the whole-image route of writeImage, so it carries no
// channel suffix or channel folder. The format index plays no part.
void DefaultImageWriter::getOutputFileName(const char *fileName, int, int flags, int frame, char *out, int outSize) {
  if (outSize < 1) return;
  char name[kMaxPathBytes];
  makeImageFileName(fileName, (flags & 0x4) != 0, frame, frameDigits, name, sizeof name);
  copyString(out, name, outSize);
}

int DefaultImageWriter::getNumFormats() { return kImageFormatCount; }

// The index is the same one that writeImage takes as formatIndex. On false, out is left untouched.
bool DefaultImageWriter::getFormat(int index, ImageFormatDesc *out) {
  if (index < 0 || index >= getNumFormats() || !out) return false;
  *out = kImageFormatDescs[index];
  return true;
}

// Shared by all writers, unlike the separator, frame digits and folder options, which live in this
// object.
void DefaultImageWriter::setQuality(int quality) { imageWriterSettings().jpegQuality = quality; }
int DefaultImageWriter::getQuality() { return imageWriterSettings().jpegQuality; }

void DefaultImageWriter::setImageType(int type) { imageWriterSettings().tgaImageType = type; }

void DefaultImageWriter::setInfoPairs(const RIInfoMap &pairs) {
  RIInfoMap &stored = imageWriterSettings().infoPairs;
  // Skips assigning the stored map to itself.
  if (&stored != &pairs) stored = pairs;
}

// Returns a copy, so changes to it have no effect until it is passed to setInfoPairs.
RIInfoMap DefaultImageWriter::getInfoPairs() { return imageWriterSettings().infoPairs; }

// The nothrow form gives null when memory runs out instead of throwing.
ImageWriterInterface *newDefaultImageWriter() {
  DefaultImageWriter *writer = new (std::nothrow) DefaultImageWriter;
  return writer ? static_cast<ImageWriterInterface *>(writer) : nullptr;
}

// Deletes through the interface pointer, which relies on ImageWriterInterface having a virtual
// destructor; the object must have come from new, as it does above.
void deleteDefaultImageWriter(ImageWriterInterface *writer) { delete writer; }

} // namespace KUtils
