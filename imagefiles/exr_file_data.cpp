/*
 * Writes a whole image as a scanline OpenEXR file with one or several parts. The setters just
 * store channels and metadata, because the data window may depend on the pixels and the headers
 * cannot be built before it is known. writeRegion() therefore does the real work in a fixed order:
 * it finds the data window, builds one header per part, creates the file, and writes the parts one
 * after another in bands of rows. The channel records link these steps, holding for each channel
 * its index in the region, its part and its EXR names. Metadata can thus be set in any order
 * before writeRegion(), while the channel list needs the resolution first.
 */
#include "imagefiles/exr_file_data.h"

#include <Imath/half.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfStringAttribute.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_extra_attributes.h"
#include "imagefiles/exr_streams.h"
#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

using KUtils::CharString;
using KUtils::ErrorChain;
using namespace RIFormat;

namespace {

// 32 MiB, the rough size of one channel's band buffer at 12 bytes per pixel; writeRegion() derives
// the rows per band from it.
constexpr int64_t kBandBytes = 33554432;

} // namespace

ExrFileData::ExrFileData(bool multiPart_) : multiPart(multiPart_), channels(100) { initInfoMapWithBuildInfo(keloInfo); }

// An output never closed is unfinished: the file that was there stays.
ExrFileData::~ExrFileData() {
  // Must precede close(), which commits a stream that has not been abandoned.
  if (outputStream) outputStream->abandon();
  close();
}

// Succeeds without doing anything, since there are no headers yet; writeRegion() calls
// createFile() once they exist.
ErrorChain ExrFileData::create() { return ErrorChain(); }

// In this form header is an array with one element per possible part, so it needs delete[].
void ExrFileData::deleteHeaders() {
  delete[] header;
  header = nullptr;
}

// The output file is finished before the headers and buffers go. Camera, info, stamp text and
// extra attributes are kept and also apply to the next file written with this object, but the
// channel list is emptied and must be set again.
ErrorChain ExrFileData::close() {
  ErrorChain err = closeInputAndOutput("ExrFileData::close", outputFile, outputStream);
  deleteHeaders();
  partCount = 0;
  freeChannelBuffers();
  channels.setCount(0);
  fileCreated = 0;
  return err;
}

// Stores a copy for buildHeaders(). A null pointer leaves an earlier camera in force.
ErrorChain ExrFileData::setCameraInfo(const RICameraInfo *camera) {
  if (camera) {
    cameraInfo = *camera;
    hasCamera = true;
  }
  return ErrorChain();
}

ErrorChain ExrFileData::setKeloInfo(RIInfoMap *pairs) {
  if (pairs && pairs != &keloInfo) keloInfo = *pairs;
  return ErrorChain();
}

// Consulted only while writeWindows is unknown; a window named there takes precedence.
void ExrFileData::setAutoDataWindow(int on) { autoDataWindow = on; }

ErrorChain ExrFileData::setExtraAttributes(const char *text) {
  if (text && *text) extraAttributes = text;
  return ErrorChain();
}

ErrorChain ExrFileData::setStampText(const char *text) {
  if (text && *text) stampText = text;
  return ErrorChain();
}

// Makes one record per channel to be written. If the second of three channels is marked as not
// written, the records get regionIndex 0 and 2, and channelBuffers has two entries: buffers go by
// record, region channels by regionIndex.
ErrorChain ExrFileData::setChannels(const RIChannelTable *table) {
  if (!table) return ErrorChain("ExrFileData::setChannels", -1, "No channels specified");
  if (width == 0 || height == 0) return ErrorChain("ExrFileData::setChannels", -2, "No resolution specified yet");
  channels.setCount(0);
  RIChannelTable &t = *const_cast<RIChannelTable *>(table);
  int count = 0, zCount = 0;
  for (int k = 0; k < t.count(); ++k) {
    if (!t[k] || (t[k]->getFlags() & kChannelFlagNoOutput)) continue;
    ++count;
    if (t[k]->getAliasId() == kAliasZDepth) ++zCount;
  }
  multipleZ = zCount > 1 ? 1 : 0;
  freeChannelBuffers();
  channelBuffers.setCount(count, true);
  for (int i = 0; i < count; ++i) channelBuffers[i] = nullptr;
  for (int k = 0; k < t.count(); ++k) {
    if (!t[k] || (t[k]->getFlags() & kChannelFlagNoOutput)) continue;
    ExrChannelRecord r;
    r.regionIndex = k;
    r.type = t[k]->getType();
    r.aliasId = t[k]->getAliasId();
    r.name = t[k]->getName();
    r.part = -1;
    channels.append(r);
  }
  return ErrorChain();
}

ErrorChain ExrFileData::buildHeaders() {
  partCount = 0;
  mainPart = -1;
  deleteHeaders();
  // Each channel opens at most one new part, so the channel count is enough room; partCount says
  // how many headers are in use.
  const int headerCount = multiPart && channels.count() > 0 ? channels.count() : 1;
  header = new Imf::Header[headerCount];
  // Buffer sizes follow the data window, which may differ from that of an earlier region, so old
  // buffers cannot be reused.
  freeChannelBuffers();
  channelBuffers.setCount(channels.count(), true);
  for (int i = 0; i < channelBuffers.count(); ++i) channelBuffers[i] = nullptr;

  std::vector<CharString> partNames;
  // The image's pixels lie at the frame's origin; the display window is the frame's, or the
  // one the windows name.
  const ExrWindows &place = writeWindows;
  const int ox = place.known ? place.frameX : 0, oy = place.known ? place.frameY : 0;
  const Imath::Box2i display = place.known ? Imath::Box2i(Imath::V2i(place.display[0], place.display[1]),
                                                          Imath::V2i(place.display[2], place.display[3]))
                                           : Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(width - 1, height - 1));
  // dataWindow is relative to the image and excludes its end, while the file's window is in file
  // coordinates and includes it. With ox = -10 and columns 0 to 100, the file gets -10 to 89.
  const Imath::Box2i data(Imath::V2i(ox + dataWindow[0], oy + dataWindow[1]),
                          Imath::V2i(ox + dataWindow[2] - 1, oy + dataWindow[3] - 1));
  for (int i = 0; i < channels.count(); ++i) {
    ExrChannelRecord &r = channels[i];
    r.part = -1;
    // A record of another type keeps part -1, which matches no part in the write loops, so it is
    // left out of the file.
    if (r.type < 1 || r.type > 6) continue;
    CharString partName("");
    CharString channelName = r.name;
    bool main = false;
    if (multiPart) {
      ExrPartPlace place = exrPartOf(r.type, r.aliasId, r.name.ptr(), multipleZ != 0);
      partName = place.part;
      channelName = place.channelName;
      main = place.mainPart;
    }
    const char *pn = partName.ptr() ? partName.ptr() : "";
    int p = -1;
    // Channels with the same part name share a header. In single-part mode the name stays empty,
    // so they all end up in part 0.
    for (int k = 0; k < partCount; ++k)
      if (std::strcmp(partNames[k].ptr() ? partNames[k].ptr() : "", pn) == 0) p = k;
    if (p < 0) {
      p = partCount++;
      partNames.push_back(CharString(pn));
      header[p] = Imf::Header(display, data, pixelAspect, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                              static_cast<Imf::Compression>(exrCompression()));
      // OpenEXR requires a type and a unique name for each part of a multi-part file; the search
      // above keeps the names unique.
      header[p].setType(ExrNames::kScanlineType);
      header[p].setName(pn);
      if (main && mainPart < 0) mainPart = p;
    }
    // The names are kept in the record because setUpFrameBuffer() must use exactly those entered
    // in the header.
    const int n = exrChannelNames(r.type, r.aliasId, channelName.ptr(), multipleZ != 0, true, r.exrNames);
    const Imf::PixelType pt = r.type == CHANNEL_INT ? Imf::UINT : static_cast<Imf::PixelType>(pixelType);
    for (int k = 0; k < n; ++k)
      header[p].channels().insert(r.exrNames[k].ptr() ? r.exrNames[k].ptr() : "", Imf::Channel(pt));
    r.part = p;
  }
  if (partCount == 0) {
    // Nothing to write but the image itself: one part without channels.
    header[0] = Imf::Header(display, data, pixelAspect, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                            static_cast<Imf::Compression>(exrCompression()));
    header[0].setType(ExrNames::kScanlineType);
    header[0].setName("");
    partCount = 1;
  }

  // The metadata goes into the first header only. Its errors do not stop
  // the image from being written: a bad extra-attribute text still gives a
  // file with the attributes parsed before the error.
  if (hasCamera) ExrFileDataBase::setCameraInfo(&cameraInfo);
  // The qualified calls reach the base versions, which write into the first header; the overrides
  // in this class would merely store the values again.
  if (!extraAttributes.isEmpty()) ExrFileDataBase::setExtraAttributes(extraAttributes.ptr());
  ExrFileDataBase::setKeloInfo(&keloInfo);
  if (!stampText.isEmpty()) ExrFileDataBase::setStampText(stampText.ptr());
  return ErrorChain();
}

ErrorChain ExrFileData::createFile() {
  if (fileCreated) return ErrorChain();
  {
    Imf::MultiPartOutputFile *file = outputFile;
    outputFile = nullptr;
    try {
      delete file;
    } catch (...) {
    }
    outputStream.reset();
  }
  if (!header) return ErrorChain("ExrFileData::createFile", -1, "Header not created yet");
  ErrorChain err;
  try {
    outputStream.reset(new Imf::StdOFStream_PStream(fileName.ptr() ? fileName.ptr() : ""));
    // With false, OpenEXR throws if the parts disagree on shared attributes such as display window
    // or pixel aspect; buildHeaders() gives all parts the same ones.
    outputFile = new Imf::MultiPartOutputFile(*outputStream, header, partCount, false, Imf::globalThreadCount());
  } catch (const std::exception &e) {
    outputFile = nullptr;
    outputStream.reset();
    err = creationFailure("ExrFileData::createFile", e);
  }
  // Set after a failure as well, so creation is not repeated until close(). An open file keeps the
  // headers it was created with, so close() must come before another image is written.
  fileCreated = 1;
  return err;
}

// setUpFrameBuffer() and fillLines() both ask this, so a channel that got a buffer and a slice is
// also the one that gets filled.
bool ExrFileData::recordWritten(const ExrChannelRecord &r, const KUtils::KLRegionData *region) const {
  const KUtils::KLRegionChannel *c = region->channel(r.regionIndex);
  if (!c || !c->data || (c->flags & kChannelFlagNoOutput)) return false;
  const int e = elementSize(r.type);
  // A store of another element size or too few pixels is never read.
  return e != 0 && c->data->getElementSize() == e &&
         c->data->getCapacity() >= static_cast<int64_t>(region->width) * region->height;
}

// Frees the buffers of channels outside part p, so memory is held for one part at a time. A
// channel of the part that fails recordWritten() gets no slice, and OpenEXR writes zeros for it.
// Returns false when an allocation fails.
bool ExrFileData::setUpFrameBuffer(int p, const KUtils::KLRegionData *region, int bandRows, Imf::FrameBuffer &fb) {
  const int w = dataWindow[2] - dataWindow[0];
  for (int i = 0; i < channels.count(); ++i) {
    ExrChannelRecord &r = channels[i];
    if (r.part != p || !recordWritten(r, region)) {
      std::free(channelBuffers[i]);
      channelBuffers[i] = nullptr;
      continue;
    }
    const int e = elementSize(r.type);
    if (!channelBuffers[i]) {
      channelBuffers[i] = std::malloc(static_cast<size_t>(bandRows) * w * e);
      if (!channelBuffers[i]) return false;
    }
    // Addressed by the file's coordinates: the frame's origin moves the data window.
    const int64_t ex = dataWindow[0] + (writeWindows.known ? writeWindows.frameX : 0);
    const int64_t ey = dataWindow[1] + (writeWindows.known ? writeWindows.frameY : 0);
    // Moved back so that the data window's first pixel falls on the buffer's start. With w = 100,
    // ex = -10, ey = 5 and e = 12 the shift is (500 - 10) * 12 = 5880 bytes.
    char *base = static_cast<char *>(channelBuffers[i]) - (ey * w + ex) * e;
    const size_t yStride = static_cast<size_t>(w) * e;
    // An alpha held as RGB becomes one EXR channel. preparePixels() puts the mean into all three
    // values, so the first is enough, still with a stride of 12 bytes.
    const bool alpha = r.type == CHANNEL_RGB && r.aliasId == kAliasAlpha;
    const int n = alpha ? 1 : e / 4;
    const Imf::PixelType pt = r.type == CHANNEL_INT ? Imf::UINT : static_cast<Imf::PixelType>(pixelType);
    for (int k = 0; k < n; ++k)
      fb.insert(r.exrNames[k].ptr() ? r.exrNames[k].ptr() : "", Imf::Slice(pt, base + 4 * k, e, yStride, 1, 1, 0.0));
  }
  bufferFirstRow = dataWindow[1];
  return true;
}

// The source rows are as long as the image, the buffer rows as long as the data window. With width
// 200, a window starting at column 50 and y = 10, copying starts at element 50 + 10 * 200 = 2050.
// Each band is copied afresh, so no value is converted to half twice.
void ExrFileData::fillLines(int p, const KUtils::KLRegionData *region, int y, int n) {
  const int w = dataWindow[2] - dataWindow[0];
  for (int i = 0; i < channels.count(); ++i) {
    ExrChannelRecord &r = channels[i];
    if (r.part != p || !channelBuffers[i] || !recordWritten(r, region)) continue;
    const KUtils::KLRegionChannel *c = region->channel(r.regionIndex);
    const int e = elementSize(r.type);
    char *dst = static_cast<char *>(channelBuffers[i]);
    for (int row = 0; row < n; ++row)
      copyElements(*c->data, dataWindow[0] + static_cast<int64_t>(y + row) * width, w,
                   dst + static_cast<int64_t>(row) * w * e);
    preparePixels(static_cast<float *>(channelBuffers[i]), static_cast<int64_t>(n) * w, r.type, r.aliasId);
  }
}

ErrorChain ExrFileData::writeRegion(const KUtils::KLRegionData *region) {
  // A region of another size would leave the file unwritten: say so rather
  // than report a success.
  if (region->width != width || region->height != height)
    return ErrorChain("ExrFileData::writeRegion", -1, "Region size (%i x %i) differs from the image size (%i x %i)",
                      region->width, region->height, width, height);

  dataWindow[0] = dataWindow[1] = 0;
  dataWindow[2] = width;
  dataWindow[3] = height;
  if (writeWindows.known) {
    // The data window the windows name, in the frame (within it: the frame holds it).
    const int x0 = writeWindows.data[0] - writeWindows.frameX, y0 = writeWindows.data[1] - writeWindows.frameY;
    const int x1 = writeWindows.data[2] - writeWindows.frameX + 1, y1 = writeWindows.data[3] - writeWindows.frameY + 1;
    // Named windows that do not fit inside the image, or are empty, are ignored and the whole
    // image stays the data window.
    if (x0 >= 0 && y0 >= 0 && x1 <= width && y1 <= height && x0 < x1 && y0 < y1) {
      dataWindow[0] = x0;
      dataWindow[1] = y0;
      dataWindow[2] = x1;
      dataWindow[3] = y1;
    }
  } else if (autoDataWindow) {
    const KUtils::KLRegionChannel *alpha = region->channel(region->findChannelByAlias(kAliasAlpha));
    const int e = alpha ? elementSize(alpha->type) : 0;
    if (alpha && alpha->data && e != 0 && alpha->data->getElementSize() == e &&
        alpha->data->getCapacity() >= static_cast<int64_t>(width) * height) {
      // At most three components are tested, so the fourth value of an RGBA channel has no say.
      const int comps = e / 4 < 3 ? e / 4 : 3;
      int minX = width, minY = height, maxX = -1, maxY = -1;
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          const float *v = static_cast<const float *>(alpha->data->getElement(y * width + x));
          bool counts = false;
          // Negative values count too, through fabs; a NaN does not, as its comparison is false.
          for (int k = 0; k < comps; ++k) counts = counts || std::fabs(v[k]) > 1e-12f;
          if (!counts) continue;
          if (x < minX) minX = x;
          if (y < minY) minY = y;
          if (x > maxX) maxX = x;
          if (y > maxY) maxY = y;
        }
      // If no pixel counts, the full image is kept, since a data window cannot be empty. Pixels in
      // columns 3 to 7 give the bounds 3 and 8, the end being exclusive.
      if (maxX >= 0) {
        dataWindow[0] = minX;
        dataWindow[1] = minY;
        dataWindow[2] = maxX + 1;
        dataWindow[3] = maxY + 1;
      }
    }
  }

  ErrorChain err = buildHeaders();
  if (err.isError()) return err;
  err = createFile();
  if (err.isError()) return err;
  // A failed creation earlier leaves no file to write through.
  if (!outputFile) return ErrorChain("ExrFileData::writeRegion", -1, "OpenExr file not created");

  const int w = dataWindow[2] - dataWindow[0];
  const int h = dataWindow[3] - dataWindow[1];
  int64_t rows = kBandBytes / (static_cast<int64_t>(w) * 12);
  if (rows < 1) rows = 1;
  const int g = exrLinesPerBlock(header[0].compression());
  // Rounded up to whole compression blocks, so that a band does not end inside one. For w = 2000,
  // 33554432 / 24000 gives 1398 rows, which becomes 1408 with g = 16; an image of 1080 rows then
  // fits in one band.
  rows = (rows + g - 1) / g * g;
  if (rows < g) rows = g;
  if (rows > h) rows = h;

  for (int order = 0; order < partCount; ++order) {
    int p = order;
    // Writes the main part's pixels first by swapping it with part 0: with mainPart = 2 of 3 parts
    // the order is 2, 1, 0. The order of the headers does not change.
    if (mainPart > 0 && mainPart < partCount) {
      if (order == 0)
        p = mainPart;
      else if (order == mainPart)
        p = 0;
    }
    Imf::OutputPart part(*outputFile, p);
    Imf::FrameBuffer fb;
    if (!setUpFrameBuffer(p, region, static_cast<int>(rows), fb)) throw std::bad_alloc();
    for (int y = dataWindow[1]; y < dataWindow[3];) {
      const int n = static_cast<int>(rows < dataWindow[3] - y ? rows : dataWindow[3] - y);
      // The buffer is reused for each band, so the bases move until row y falls on its start.
      // After a band of 1408 rows with a stride of 24000 bytes they move back by 33792000 bytes.
      // The casts keep the product signed, as yStride is unsigned.
      for (Imf::FrameBuffer::Iterator it = fb.begin(); it != fb.end(); ++it)
        it.slice().base += static_cast<int64_t>(bufferFirstRow - y) * static_cast<int64_t>(it.slice().yStride);
      bufferFirstRow = y;
      part.setFrameBuffer(fb);
      fillLines(p, region, y, n);
      part.setFrameBuffer(fb);
      // OpenEXR continues at the part's current scan line, so the bands have to be written from
      // top to bottom without gaps, and their pixels must be in the buffers by now.
      part.writePixels(n);
      y += n;
    }
  }
  return ErrorChain();
}
