/*
 * Turns the calls of a render-image writer into an OpenEXR file: ExrFile passes each call on to a
 * data object, which is either the tiled writer defined here or the scanline writer, both built on
 * a shared base of settings and header operations. In the tiled form the order of calls matters.
 * Resolution, tile size, render region, bit depth and compression must be set before the channel
 * list, because setChannels() builds the header from them, and camera, info, stamp and extra
 * attributes come after it, because they go straight into that header. The first region then
 * creates the file, each region fills one tile, and close() puts the finished file in place.
 */
#include "imagefiles/exr_file.h"

#include <Imath/half.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_extra_attributes.h"
#include "imagefiles/exr_file_data.h"
#include "imagefiles/exr_streams.h"
#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

using KUtils::CharString;
using KUtils::ErrorChain;
using namespace RIFormat;

// ---------------------------------------------------------------------------
// ExrFileDataBase

ExrFileDataBase::ExrFileDataBase() : channelBuffers(100) {}

// The header is not freed here: the derived destructors call their own close(), and only they know
// whether it was made with new or new[]. Nothing may be thrown out of a destructor, so failures
// while closing the input are dropped.
ExrFileDataBase::~ExrFileDataBase() {
  freeChannelBuffers();
  try {
    deleteInput();
  } catch (...) {
  }
}

// The entries stay in the table as nulls, so a second call is harmless and the writers can
// allocate a buffer again when they next need it.
void ExrFileDataBase::freeChannelBuffers() {
  for (int i = 0; i < channelBuffers.count(); ++i) {
    std::free(channelBuffers[i]);
    channelBuffers[i] = nullptr;
  }
}

// The file reads through the stream, so it has to go before the stream does. The member is cleared
// ahead of the delete so that it never points to a dead object.
void ExrFileDataBase::deleteInput() {
  Imf::MultiPartInputFile *file = inputFile;
  inputFile = nullptr;
  delete file;
  inputStream.reset();
}

// Each component takes 4 bytes, so callers also use the result divided by 4 as the component
// count: 12 / 4 = 3 for RGB.
int ExrFileDataBase::elementSize(int type) {
  switch (type) {
  case CHANNEL_FLOAT:
  case CHANNEL_INT: return 4;
  case CHANNEL_VECTOR2: return 8;
  case CHANNEL_RGB:
  case CHANNEL_VECTOR3: return 12;
  case CHANNEL_RGBA: return 16;
  default: return 0;
  }
}

// A page is contiguous but the pages are not, so the copy runs page by page. With 100 elements per
// page, first = 250 and count = 120, the first round copies 50 elements up to the page end and the
// second copies 70 from element 300. The caller makes sure that the range lies within the store.
void ExrFileDataBase::copyElements(const KUtils::PagedBuffer &src, int64_t first, int64_t count, char *dst) {
  const int e = src.getElementSize();
  const int perPage = src.getPerPage();
  while (count > 0) {
    const int64_t inPage = perPage - first % perPage;
    const int64_t n = count < inPage ? count : inPage;
    std::memcpy(dst, src.getElement(static_cast<int>(first)), static_cast<size_t>(n * e));
    dst += n * e;
    first += n;
    count -= n;
  }
}

// The mean has to be taken before toHalf(), while the slots still hold floats. Integer channels
// are left as they are, since they are stored as UINT whatever the pixel type.
void ExrFileDataBase::preparePixels(float *values, int64_t pixels, int type, int aliasId) {
  if (type == CHANNEL_RGB && aliasId == kAliasAlpha) {
    for (int64_t p = 0; p < pixels; ++p) {
      float m = (values[3 * p] + values[3 * p + 1] + values[3 * p + 2]) * 0.33333334f;
      values[3 * p] = values[3 * p + 1] = values[3 * p + 2] = m;
    }
  }
  if (type != CHANNEL_INT) toHalf(values, pixels * (elementSize(type) / 4));
}

// Setting 1 gives NO_COMPRESSION (0) and setting 3 gives ZIPS_COMPRESSION (2); 0 or 11 falls back
// to ZIP.
int ExrFileDataBase::exrCompression() const {
  return compression >= 1 && compression <= 10 ? compression - 1 : Imf::ZIP_COMPRESSION;
}

// A missing header is an error, but a null camera counts as success and leaves the header
// unchanged. When header points to an array of parts, the attributes go into the first one.
ErrorChain ExrFileDataBase::setCameraInfo(const RICameraInfo *camera) {
  if (!header) return ErrorChain("ExrFileDataBase::setCameraInfo", -3, "Header not created yet");
  if (!camera) return ErrorChain();
  try {
    insertCameraAttributes(*header, *camera);
  } catch (const std::exception &e) {
    return ErrorChain("ExrFileDataBase::setCameraInfo", -1, "%s", e.what());
  }
  return ErrorChain();
}

ErrorChain ExrFileDataBase::setKeloInfo(RIInfoMap *pairs) {
  if (!header) return ErrorChain("ExrFileDataBase::setKeloInfo", -3, "Header not created yet");
  if (!pairs) return ErrorChain();
  try {
    insertKeloInfoAttributes(*header, *pairs);
  } catch (const std::exception &e) {
    return ErrorChain("ExrFileDataBase::setKeloInfo", -1, "%s", e.what());
  }
  return ErrorChain();
}

// The slots stay 4 bytes apart, so the slice strides are the same for half and float files.
// Converting in place works because each float is read before its own slot is overwritten. The
// values must be fresh floats: a second pass over the same buffer would read half bits as floats.
void ExrFileDataBase::toHalf(float *values, int64_t count) {
  if (pixelType != Imf::HALF) return;
  for (int64_t i = 0; i < count; ++i) {
    const uint16_t bits = half(values[i]).bits();
    std::memcpy(&values[i], &bits, 2);
  }
}

// 8 and 16 bits both give HALF, 32 gives FLOAT. The type goes into the channel list and later into
// the slices, so it must not change between setChannels() and the last write.
void ExrFileDataBase::setBits(int bitsPerChannel) { pixelType = bitsPerChannel > 16 ? Imf::FLOAT : Imf::HALF; }

void ExrFileDataBase::setCompression(int value) { compression = value; }

// The base ignores the setting; the scanline form overrides this. The data window of a tiled file
// comes from the render region instead.
void ExrFileDataBase::setAutoDataWindow(int on) { (void)on; }

void ExrFileDataBase::setFileName(const char *name) { fileName = name; }

ErrorChain ExrFileDataBase::setExtraAttributes(const char *text) {
  if (!header) return ErrorChain("ExrFileDataBase::setExtraAttributes", -3, "Header not created yet");
  if (!text || !*text) return ErrorChain();
  // The parser writes NULs into the text it is given, so it gets a copy and the caller's string
  // stays intact.
  CharString copy(text);
  try {
    return applyExtraAttributes(*header, copy.getBuffer());
  } catch (const std::exception &e) {
    return ErrorChain("ExrFileDataBase::setExtraAttributes", -1, "%s", e.what());
  }
}

ErrorChain ExrFileDataBase::setStampText(const char *text) {
  if (!header) return ErrorChain("ExrFileDataBase::setStampText", -3, "Header not created yet");
  if (!text || !*text) return ErrorChain();
  try {
    header->insert(ExrNames::kStampText, Imf::StringAttribute(text));
  } catch (const std::exception &e) {
    return ErrorChain("ExrFileDataBase::setStampText", -1, "%s", e.what());
  }
  return ErrorChain();
}

// ---------------------------------------------------------------------------
// ExrTiledFileData

// An output never closed is unfinished: the file that was there stays.
ExrTiledFileData::~ExrTiledFileData() {
  // This has to come before close(), which would otherwise commit the stream and replace the
  // existing file.
  if (outputStream) outputStream->abandon();
  close();
}

// The size, tile and format settings survive, but the header and channel buffers do not, so
// setChannels() must be called again before another file is created.
ErrorChain ExrTiledFileData::close() {
  ErrorChain err = closeInputAndOutput("ExrTiledFileData::close", outputFile, outputStream);
  delete header;
  header = nullptr;
  freeChannelBuffers();
  fileCreated = 0;
  return err;
}

ErrorChain ExrTiledFileData::setChannels(const RIChannelTable *channels) {
  if (!channels) return ErrorChain("ExrTiledFileData::setChannels", -1, "No channels specified");
  if (width == 0 || height == 0) return ErrorChain("ExrTiledFileData::setChannels", -2, "No resolution specified yet");
  delete header;
  header = nullptr;
  // Kind -1 means that no render region was given, so the whole image is used. The kind stays -1,
  // so a later call after a change of resolution works the region out again.
  if (renderRegion.kind == -1) {
    renderRegion.left = renderRegion.top = 0;
    renderRegion.width = width;
    renderRegion.height = height;
  }
  try {
    // OpenEXR windows include their last pixel, hence the - 1: a width of 640 gives 0 to 639, and
    // a region with left 64 and width 128 gives 64 to 191.
    Imath::Box2i display(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1));
    Imath::Box2i data(
        Imath::V2i(renderRegion.left, renderRegion.top),
        Imath::V2i(renderRegion.left + renderRegion.width - 1, renderRegion.top + renderRegion.height - 1));
    header = new Imf::Header(display, data, pixelAspect, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                             static_cast<Imf::Compression>(exrCompression()));
    // The depth channels are counted in a pass of their own because the names made in the second
    // loop depend on multipleZ.
    int written = 0, zCount = 0;
    for (int i = 0; i < channels->count(); ++i) {
      KUtils::RegionChannelCallback *c = (*const_cast<RIChannelTable *>(channels))[i];
      if (!c || (c->getFlags() & kChannelFlagNoOutput)) continue;
      ++written;
      if (c->getAliasId() == kAliasZDepth) ++zCount;
    }
    (void)written;
    multipleZ = zCount > 1 ? 1 : 0;
    freeChannelBuffers();
    // The buffers are indexed by position in the channel list, skipped channels included, and
    // writeRegion() uses the region's channel index for them. They are allocated there on first
    // use.
    channelBuffers.setCount(channels->count(), true);
    for (int i = 0; i < channelBuffers.count(); ++i) channelBuffers[i] = nullptr;
    for (int i = 0; i < channels->count(); ++i) {
      KUtils::RegionChannelCallback *c = (*const_cast<RIChannelTable *>(channels))[i];
      if (!c || (c->getFlags() & kChannelFlagNoOutput)) continue;
      CharString names[4];
      const int type = c->getType();
      int n = exrChannelNames(type, c->getAliasId(), c->getName(), multipleZ, false, names);
      Imf::PixelType pt = type == CHANNEL_INT ? Imf::UINT : static_cast<Imf::PixelType>(pixelType);
      for (int k = 0; k < n; ++k) header->channels().insert(names[k].ptr() ? names[k].ptr() : "", Imf::Channel(pt));
    }
  } catch (const std::exception &e) {
    // A half-filled header is dropped, so that later calls report a missing header instead of
    // writing with part of the channels.
    delete header;
    header = nullptr;
    return ErrorChain("ExrTiledFileData::setChannels", -1, "%s", e.what());
  }
  return ErrorChain();
}

ErrorChain ExrTiledFileData::create() {
  if (fileCreated) return ErrorChain();
  {
    Imf::TiledOutputFile *file = outputFile;
    outputFile = nullptr;
    try {
      delete file;
    } catch (...) {
    }
    outputStream.reset();
  }
  if (variableTileSize)
    return ErrorChain("ExrTiledFileData::create", -1, "Tiled OpenExr does not support variable bucket size");
  if (!header) return ErrorChain("ExrTiledFileData::create", -1, "Header not created yet");
  ErrorChain err;
  try {
    // ONE_LEVEL stores the image at full resolution alone, which is why the tile calls in
    // writeRegion() name level 0.
    header->setTileDescription(Imf::TileDescription(tileWidth, tileHeight, Imf::ONE_LEVEL, Imf::ROUND_DOWN));
    outputStream.reset(new Imf::StdOFStream_PStream(fileName.ptr() ? fileName.ptr() : ""));
    outputFile = new Imf::TiledOutputFile(*outputStream, *header, Imf::globalThreadCount());
  } catch (const std::exception &e) {
    outputFile = nullptr;
    outputStream.reset();
    err = creationFailure("ExrTiledFileData::create", e);
  }
  // Set after a failed attempt too, so the file is not tried again for each following region;
  // writeRegion() then reports the missing output file. close() resets the flag.
  fileCreated = 1;
  return err;
}

// A region must cover exactly one tile of the file. Its origin gives the tile's indices, its
// channels are copied into contiguous buffers and converted there, and the tile is written from
// those. Without a tile size nothing is written and success is returned.
ErrorChain ExrTiledFileData::writeRegion(const KUtils::KLRegionData *region) {
  if (tileWidth == 0 || tileHeight == 0) return ErrorChain();
  // A failed creation leaves no file to write through.
  if (!outputFile) return ErrorChain("ExrTiledFileData::writeRegion", -1, "OpenExr file not created");
  const int tx = (region->x0 - renderRegion.left) / tileWidth;
  const int ty = (region->y0 - renderRegion.top) / tileHeight;
  Imath::Box2i tile;
  // Integer division rounds toward zero, so a region starting one pixel left of the render region
  // would still get tx = 0; the comparison with left and top rules that out.
  bool valid = region->x0 >= renderRegion.left && region->y0 >= renderRegion.top && tx < outputFile->numXTiles(0) &&
               ty < outputFile->numYTiles(0);
  // Tiles at the right and bottom edges are cut to the data window. With a width of 100 and tiles
  // of 32, the last one spans 96 to 99, and the region must then end at x1 = 100, as its ends are
  // exclusive.
  if (valid) tile = outputFile->dataWindowForTile(tx, ty, 0);
  if (!valid || tile.min.x != region->x0 || tile.min.y != region->y0 || tile.max.x + 1 != region->x1 ||
      tile.max.y + 1 != region->y1)
    return ErrorChain("ExrTiledFileData::writeRegion", -1,
                      "Region data ((%i, %i)-(%i, %i)) and tile size ((%i, %i)-(%i, %i)) do not match", region->x0,
                      region->y0, region->x1, region->y1, tile.min.x, tile.min.y, tile.max.x + 1, tile.max.y + 1);
  if (region->getNumChannels() > channelBuffers.count())
    return ErrorChain("ExrTiledFileData::writeRegion", -1, "Region has more channels (%i) than the channel list (%i)",
                      region->getNumChannels(), channelBuffers.count());

  const int64_t pixels = static_cast<int64_t>(region->width) * region->height;
  Imf::FrameBuffer fb;
  for (int i = 0; i < region->getNumChannels(); ++i) {
    const KUtils::KLRegionChannel *c = region->channel(i);
    if (!c || !c->data || (c->flags & kChannelFlagNoOutput)) continue;
    const int e = elementSize(c->type);
    // A channel skipped here stays in the file's channel list without a slice, and OpenEXR fills
    // it with zeros.
    if (e == 0 || c->data->getElementSize() != e || c->data->getCapacity() < pixels) continue;
    if (!channelBuffers[i]) {
      // Sized for a full tile, so the same buffer also serves the smaller edge tiles. It is kept
      // for the following tiles, so channel i must keep its element size from one region to the
      // next.
      channelBuffers[i] = std::malloc(static_cast<size_t>(tileWidth) * tileHeight * e);
      if (!channelBuffers[i]) throw std::bad_alloc();
    }
    char *buf = static_cast<char *>(channelBuffers[i]);
    copyElements(*c->data, 0, pixels, buf);
    preparePixels(reinterpret_cast<float *>(buf), pixels, c->type, c->aliasId);
    CharString names[4];
    const int n = exrChannelNames(c->type, c->aliasId, c->name, multipleZ, false, names);
    // OpenEXR finds a pixel at base + x * xStride + y * yStride with x and y in file coordinates,
    // so base is moved back until the region's first pixel lands on buf. With x0 = 64, y0 = 32,
    // width 32 and 12 bytes per pixel, that is (64 + 32 * 32) * 12 = 13056 bytes.
    char *base = buf - (static_cast<int64_t>(region->x0) + static_cast<int64_t>(region->y0) * region->width) * e;
    Imf::PixelType pt = c->type == CHANNEL_INT ? Imf::UINT : static_cast<Imf::PixelType>(pixelType);
    for (int k = 0; k < n; ++k)
      fb.insert(names[k].ptr() ? names[k].ptr() : "",
                Imf::Slice(pt, base + 4 * k, e, static_cast<size_t>(region->width) * e, 1, 1, 0.0));
  }
  outputFile->setFrameBuffer(fb);
  outputFile->writeTile(tx, ty, 0);
  return ErrorChain();
}

// ---------------------------------------------------------------------------
// ExrFile

ExrFile::ExrFile(int type_) : type(type_) {
  if (type == 1)
    data = new ExrTiledFileData();
  else
    data = new ExrFileData(type == 2);
}

// Deleting without Close() abandons an output still being written, so a file that is to be kept
// has to be closed first.
ExrFile::~ExrFile() { delete data; }

// Nothing is opened yet: the file is created by the first WTRegion(), so a bad path shows up
// there.
ErrorChain ExrFile::Create(const char *fileName, PStream *stream) {
  (void)stream;
  if (!data) return ErrorChain("ExrFile::Create", -1, "Cannot create exr file data");
  data->setFileName(fileName);
  return ErrorChain();
}

ErrorChain ExrFile::Open(const char *fileName, PStream *stream) {
  (void)stream;
  if (!data) return ErrorChain("ExrFile::Open", -1, "Cannot create exr file data");
  data->setFileName(fileName);
  return data->open();
}

ErrorChain ExrFile::Close() { return data ? data->close() : ErrorChain(); }

int ExrFile::readTags(RIFileCallback *callback) { return data ? data->readTags(callback) : -1; }

// Writes nothing; it just selects half or float storage.
ErrorChain ExrFile::WriteHeader(int bitsPerChannel) {
  if (data) data->setBits(bitsPerChannel);
  return ErrorChain();
}

ErrorChain ExrFile::WTResolution(int width, int height, float pixelAspect) {
  if (data) {
    data->width = width;
    data->height = height;
    data->pixelAspect = pixelAspect;
  }
  return ErrorChain();
}

ErrorChain ExrFile::WTTileInfo(int tileWidth, int tileHeight, int variableTileSize) {
  if (data && type == 1) {
    data->tileWidth = tileWidth;
    data->tileHeight = tileHeight;
    data->variableTileSize = variableTileSize;
  }
  return ErrorChain();
}

// The tiled create() makes the file on the first call and returns at once on later ones; the
// scanline create() does nothing, as that form creates its file in writeRegion(). A null region
// counts as success.
ErrorChain ExrFile::WTRegion(const KUtils::KLRegionData *region, int unused, int p5, int p6) {
  (void)unused, (void)p5, (void)p6;
  if (!region || !data) return ErrorChain();
  ErrorChain err = data->create();
  // A file that could not be opened says so itself, with its name and the reason.
  if (err.isError())
    return err.getCode(0) > 0 ? err : ErrorChain(err, "ExrFile::WTRegion", -1, "Error creating OpenExr file");
  try {
    return data->writeRegion(region);
  } catch (const std::exception &e) {
    // When the exception comes from a failure of the output stream, its positive code and text are
    // passed on; other exceptions get a general message with code -1.
    if (const int code = Imf::outputFailureCode(e)) return ErrorChain("ExrFile::WTRegion", code, "%s", e.what());
    return ErrorChain("ExrFile::WTRegion", -1, "%s",
                      type == 1 ? "Error writing tile to .exr file" : "Error writing .exr file");
  } catch (...) {
    return ErrorChain("ExrFile::WTRegion", -1, "%s",
                      type == 1 ? "Error writing tile to .exr file" : "Error writing .exr file");
  }
}

ErrorChain ExrFile::WTChannelInfo(const RIChannelTable *channels) {
  if (!data) return ErrorChain("ExrFile::WTChannelInfo", -1, "EXR data not created");
  return data->setChannels(channels);
}

ErrorChain ExrFile::WTChannelInfo(const KUtils::KLRegionData *region) {
  if (!region) return ErrorChain("ExrFile::WTChannelInfo", -1, "No region data specified");
  if (!data) return ErrorChain("ExrFile::WTChannelInfo", -1, "EXR data not created");
  RIChannelTable table(100);
  for (int i = 0; i < region->getNumChannels(); ++i) {
    const KUtils::KLRegionChannel *c = region->channel(i);
    if (!c) continue;
    ExrRegionChannelCallback *d = new ExrRegionChannelCallback();
    d->type = c->type;
    d->aliasId = c->aliasId;
    d->name = c->name;
    d->flags = c->flags;
    table.append(d);
  }
  // Both forms read the callbacks during this call and keep no pointer to them, so they can be
  // deleted right after it, whether it succeeded or not.
  ErrorChain err = data->setChannels(&table);
  for (int i = 0; i < table.count(); ++i) delete table[i];
  return err;
}

// The tiled form needs the channel list first and returns code -3 otherwise; the scanline form
// stores the camera until its headers are built.
ErrorChain ExrFile::WTCameraInfo(const RICameraInfo *camera) {
  return data ? data->setCameraInfo(camera) : ErrorChain();
}

ErrorChain ExrFile::WTKeloInfo(RIInfoMap *pairs) { return data ? data->setKeloInfo(pairs) : ErrorChain(); }

// Taken by the tiled form alone, and it must come before WTChannelInfo(), which fixes the data
// window.
ErrorChain ExrFile::WTRenderRegion(const RIRenderRegion *region) {
  if (data && region && type == 1) data->renderRegion = *region;
  return ErrorChain();
}

ErrorChain ExrFile::WTExtraAttributes(const char *text) {
  if (!data || !text || !*text) return ErrorChain();
  return data->setExtraAttributes(text);
}

ErrorChain ExrFile::WTSceneInfo(const RISceneInfo *info) {
  (void)info;
  return ErrorChain();
}

ErrorChain ExrFile::WTStampText(const char *text) {
  if (!data || !text || !*text) return ErrorChain();
  return data->setStampText(text);
}

void ExrFile::setCompression(int value) {
  if (data) data->setCompression(value);
}

const ExrWindows &ExrFile::windowsRead() const {
  // A static object, so that the returned reference stays valid even without a data object.
  static const ExrWindows none;
  return data ? data->readWindows : none;
}

void ExrFile::setWindows(const ExrWindows &windows) {
  if (data) data->writeWindows = windows;
}

void ExrFile::setFrameIsDataWindow(bool on) {
  if (data) data->frameIsDataWindow = on;
}

void ExrFile::setAutoDataWindow(int on) {
  if (data) data->setAutoDataWindow(on);
}
