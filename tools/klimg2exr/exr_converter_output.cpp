#include "tools/klimg2exr/exr_converter_output.h"

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfThreading.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_streams.h"
#include "tools/klimg2exr/converter_settings.h"
#include "utils/escaped_exception.h"
#include "utils/file_replacement.h"

using namespace RIFormat;

namespace Klimg2Exr {

namespace {

bool isColorAlias(int alias) { return alias == 1 || alias == kAliasColor; }
bool isAlphaAlias(int alias) { return alias == 2 || alias == kAliasAlpha; }

} // namespace

namespace {

// Whether a record goes into the output being built.
bool isWritten(const ChannelRecord &r, bool isMain, const Imf::FrameBuffer *fb) {
  const ConverterSettings &s = settings();
  if (fb && !r.buffer) return false;
  if (s.channelName && !isMain) return false;
  if (!r.written && !isMain) return false;
  return r.bytesPerPixel() != 0;
}

// The EXR channel names of a record under the base name `base`, and their pixel type.
// With bare, the channels that go without a prefix do so: the colour's R, G and B, the
// alpha's A, the depth's Z, a float's or an integer's own name. Without it every name
// is the base's own (base.R, base.A, base).
int exrNamesOf(const ChannelRecord &r, const std::string &base, bool bare, Imf::PixelType pixelType,
               std::string owned[4], Imf::PixelType *pt) {
  const ConverterSettings &s = settings();
  const int kind = r.expand ? CHANNEL_RGB : r.type;
  const bool multi = s.outputMode == 2;
  int n = 0;
  *pt = pixelType;
  auto prefixed = [&](const char *const *suffixes, int count, bool prefix) {
    for (int k = 0; k < count; ++k) owned[k] = prefix ? base + "." + suffixes[k] : std::string(suffixes[k]);
    n = count;
  };
  static const char *const rgba[4] = {"R", "G", "B", "A"};
  static const char *const xyz[3] = {"X", "Y", "Z"};
  switch (kind) {
  case CHANNEL_FLOAT:
    owned[0] = bare && (r.alias == 5 || r.alias == kAliasZDepth) ? std::string("Z") : base;
    n = 1;
    break;
  case CHANNEL_INT:
    owned[0] = base;
    n = 1;
    *pt = Imf::UINT;
    break;
  // A part of its own holds a vector or four components bare, unless the names are to be
  // told apart from others in the same part.
  case CHANNEL_VECTOR2: prefixed(xyz, 2, !multi || !bare); break;
  case CHANNEL_RGBA: prefixed(rgba, 4, !multi || !bare); break;
  case CHANNEL_RGB:
  case CHANNEL_VECTOR3:
    if (!r.expand && isAlphaAlias(r.alias)) {
      owned[0] = bare ? std::string("A") : base + ".A";
      n = 1;
    } else {
      const bool prefix = !bare || (!r.expand && !isColorAlias(r.alias) && s.outputMode == 0);
      prefixed(kind == CHANNEL_VECTOR3 && !r.expand ? xyz : rgba, 3, prefix);
    }
    break;
  default: return 0;
  }
  return n;
}

void addNamesToExr(const ChannelRecord &r, const std::string *names, int n, Imf::PixelType pt, Imf::Header *header,
                   Imf::FrameBuffer *fb, int width) {
  const int xStride = r.bytesPerPixel();
  for (int k = 0; k < n; ++k) {
    if (header) header->channels().insert(names[k], Imf::Channel(pt));
    if (fb)
      fb->insert(names[k], Imf::Slice(pt, r.buffer + 4 * k, static_cast<size_t>(xStride),
                                      static_cast<size_t>(width) * xStride, 1, 1, 0.0));
  }
}

std::string baseName(const ChannelRecord &r, int keep) {
  return std::string(r.name, strnlen(r.name, static_cast<size_t>(std::max(0, keep))));
}

} // namespace

void addToExr(const ChannelRecord &r, bool isMain, Imf::Header *header, Imf::FrameBuffer *fb, int width,
              Imf::PixelType pixelType) {
  if (!isWritten(r, isMain, fb)) return;
  std::string names[4];
  Imf::PixelType pt;
  const int n = exrNamesOf(r, baseName(r, settings().maxChannelNameLength - 2), true, pixelType, names, &pt);
  addNamesToExr(r, names, n, pt, header, fb, width);
}

void addAllChannelsToExr(KLImgCallback &cb, Imf::Header *header, Imf::FrameBuffer *fb, int width,
                         Imf::PixelType pixelType) {
  // One file holds one channel of a name: the colour, the alpha and the depth keep their
  // bare names (R, G, B, A, Z), and a channel whose names another has taken (an element
  // named "R" or "Z", a second colour or depth) goes by its own name, made unique where
  // that is taken too.
  const int count = cb.channels.count();
  std::vector<int> order;
  int depth = -1;
  for (int i = 0; i < count && depth < 0; ++i) {
    const ChannelRecord &r = cb.channels[i];
    if (r.written && r.type == CHANNEL_FLOAT && !r.expand && (r.alias == 5 || r.alias == kAliasZDepth)) depth = i;
  }
  for (int first : {cb.mainIndex, cb.alphaIndex, depth})
    if (first >= 0 && std::find(order.begin(), order.end(), first) == order.end()) order.push_back(first);
  for (int i = 0; i < count; ++i)
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  addChannelsWithoutClash(cb, order, header, fb, width, pixelType);
}

void addChannelsWithoutClash(KLImgCallback &cb, const std::vector<int> &order, Imf::Header *header,
                             Imf::FrameBuffer *fb, int width, Imf::PixelType pixelType) {
  const int limit = settings().maxChannelNameLength - 2;
  std::unordered_set<std::string> taken;
  int renamed = 0;
  for (int i : order) {
    const ChannelRecord &r = cb.channels[i];
    if (!isWritten(r, i == cb.mainIndex, fb)) continue;
    std::string names[4];
    Imf::PixelType pt;
    std::string base = baseName(r, limit);
    auto clash = [&](int n) {
      for (int k = 0; k < n; ++k)
        if (taken.count(names[k])) return true;
      return false;
    };
    int n = exrNamesOf(r, base, true, pixelType, names, &pt);
    if (clash(n)) n = exrNamesOf(r, base, false, pixelType, names, &pt);
    while (clash(n)) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "_%02i", ++renamed);
      base = baseName(r, limit - static_cast<int>(std::strlen(suffix))) + suffix;
      n = exrNamesOf(r, base, false, pixelType, names, &pt);
    }
    for (int k = 0; k < n; ++k) taken.insert(names[k]);
    addNamesToExr(r, names, n, pt, header, fb, width);
  }
}

ExrConverterOutput::ExrConverterOutput(bool multiPart, int channelIndex, const char *fileName, int x0, int y0, int x1,
                                       int y1, KLImgCallback *cb)
    : callback(cb) {
  const ConverterSettings &s = settings();
  KLImgCallback &c = *callback;
  frameBuffer = new Imf::FrameBuffer();
  if (multiPart) {
    if (c.mainIndex < 0) {
      fail(kBadLayout, "a multi-part file holds the colour channel in its first part, and the image has no colour "
                       "channel; convert it without -multiPart");
      return;
    }
    partCount = c.writtenChannelCount() - (c.alphaIndex >= 0 ? 1 : 0);
    if (partCount <= 0) {
      fail(kBadLayout, "the image has no channel for a part of its own");
      return;
    }
  }
  dataWindow = Imath::Box2i(Imath::V2i(x0, y0), Imath::V2i(x1, y1));
  const Imf::PixelType pt = s.half ? Imf::HALF : Imf::FLOAT;
  try {
    headers = new Imf::Header[partCount];
    for (int i = 0; i < partCount; ++i) {
      Imf::Header &h = headers[i];
      h = Imf::Header(c.width, c.height, dataWindow, c.pixelAspect, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y,
                      static_cast<Imf::Compression>(s.compression));
      h.setType(ExrNames::kScanlineType);
      if (multiPart && partCount > 1) {
        if (i == 0) {
          h.setName("");
          addAttributes(h);
          // The colour and the alpha share the part: one whose names the other has taken
          // (an RGBA colour, an alpha of four components) goes by its own name.
          std::vector<int> first = {c.mainIndex};
          if (c.alphaIndex >= 0 && c.alphaIndex != c.mainIndex) first.push_back(c.alphaIndex);
          addChannelsWithoutClash(c, first, &h, frameBuffer, c.width, pt);
        } else {
          const int ch = c.partChannel(i);
          if (ch < 0) {
            fail(kBadLayout, "the image has fewer channels than parts");
            return;
          }
          h.setName(c.channels[ch].name);
          addToExr(c.channels[ch], ch == c.mainIndex, &h, nullptr, c.width, pt);
        }
      } else {
        addAttributes(h);
        if (channelIndex < 0)
          addAllChannelsToExr(c, &h, frameBuffer, c.width, pt);
        else if (channelIndex < c.channels.count())
          addToExr(c.channels[channelIndex], channelIndex == c.mainIndex, &h, frameBuffer, c.width, pt);
      }
    }
    // OpenEXR takes no file without channels, and says so in words of its own.
    for (int i = 0; i < partCount; ++i)
      if (headers[i].channels().begin() == headers[i].channels().end()) {
        fail(kBadLayout, "every channel of the image is left out of EXR output; name one with -channel to convert it");
        return;
      }
    stream.reset(new Imf::StdOFStream_PStream(fileName));
    file = new Imf::MultiPartOutputFile(*stream, headers, partCount, false, Imf::globalThreadCount());
  } catch (...) {
    failFromException();
  }
}

// What OpenEXR (or the memory) threw, as a reason: "out of memory" for std::bad_alloc. A file
// that could not be opened or written gives the system's reason alone: the report names the
// file already, and the stream's text named it a second time.
void ExrConverterOutput::failFromException() {
  try {
    throw;
  } catch (const std::exception &e) {
    if (const int code = Imf::outputFailureCode(e)) {
      fail(kExrFailed, KUtils::fileWriteErrorText(code).c_str());
      return;
    }
  } catch (...) {
  }
  char reason[300];
  KUtils::currentExceptionReason(reason, sizeof reason);
  fail(kExrFailed, reason);
}

void ExrConverterOutput::fail(int code, const char *why) {
  if (error != kOk) return; // the first failure is the one that counts
  error = code;
  reason = why ? why : "";
}

void ExrConverterOutput::finish() {
  complete();
  commit();
}

void ExrConverterOutput::commit() {
  if (stream && error == kOk && stream->commit() != 0) {
    fail(kExrFailed, stream->commitErrorText().c_str());
    failedCommit = stream->failureCode();
  }
  stream.reset();
}

int ExrConverterOutput::seal() {
  if (!stream || error != kOk) return error == kOk ? 0 : (failedCommit ? failedCommit : EIO);
  const int rc = stream->seal();
  if (rc != 0) {
    fail(kExrFailed, stream->commitErrorText().c_str());
    failedCommit = rc;
  }
  return rc;
}

int ExrConverterOutput::commitCode() const { return failedCommit; }

const KUtils::FileReplacement *ExrConverterOutput::fileReplacement() const {
  return stream ? stream->fileReplacement() : nullptr;
}

void ExrConverterOutput::complete() {
  delete part;
  part = nullptr;
  try {
    delete file; // completes the file on disk
  } catch (...) {
    failFromException();
  }
  file = nullptr;
  // The finished file waits for its commit without a descriptor.
  if (stream && error == kOk && stream->close() != 0)
    fail(kExrFailed, KUtils::fileWriteErrorText(stream->failureCode()).c_str());
}

ExrConverterOutput::~ExrConverterOutput() {
  delete part;
  delete frameBuffer;
  try {
    delete file;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  stream.reset();
  delete[] headers;
}

void ExrConverterOutput::addAttributes(Imf::Header &h) {
  const ConverterSettings &s = settings();
  if (callback->hasCamera) insertCameraAttributes(h, callback->camera);
  if (callback->hasInfo) {
    insertKeloInfoAttributes(h, callback->info);
    h.insert("keloInfo/klimg2exrConverted", Imf::IntAttribute(1));
  }
  if (s.dwaCompressionLevel >= 0) h.insert("dwaCompressionLevel", Imf::FloatAttribute(s.dwaCompressionLevel));
}

void ExrConverterOutput::startPart() {
  if (error != kOk || !file) return;
  KLImgCallback &c = *callback;
  try {
    if (nextPart > 0) {
      delete frameBuffer;
      frameBuffer = new Imf::FrameBuffer();
      const int ch = c.partChannel(nextPart);
      if (ch >= 0)
        addToExr(c.channels[ch], ch == c.mainIndex, nullptr, frameBuffer, c.width,
                 settings().half ? Imf::HALF : Imf::FLOAT);
    }
    delete part;
    part = nullptr;
    part = new Imf::OutputPart(*file, nextPart);
  } catch (...) {
    failFromException();
  }
  sliceOrigin = dataWindow.min.y;
  ++nextPart;
}

void ExrConverterOutput::writeBand(int bandStart) {
  if (error != kOk || !part) return;
  KLImgCallback &c = *callback;
  if (bandStart != sliceOrigin) {
    for (Imf::FrameBuffer::Iterator it = frameBuffer->begin(); it != frameBuffer->end(); ++it)
      it.slice().base += static_cast<int64_t>(sliceOrigin - bandStart) * static_cast<int64_t>(it.slice().yStride);
    sliceOrigin = bandStart;
  }
  try {
    part->setFrameBuffer(*frameBuffer);
    if (settings().half) {
      for (Imf::FrameBuffer::Iterator it = frameBuffer->begin(); it != frameBuffer->end(); ++it) {
        const Imf::Slice &sl = it.slice();
        if (sl.type != Imf::HALF) continue;
        for (int y = bandStart; y < bandStart + c.bandLines; ++y)
          for (int x = 0; x < c.width; ++x) {
            char *p = sl.base + static_cast<int64_t>(y) * static_cast<int64_t>(sl.yStride) +
                      static_cast<int64_t>(x) * static_cast<int64_t>(sl.xStride);
            float v;
            std::memcpy(&v, p, 4);
            const uint16_t bits = half(v).bits();
            std::memcpy(p, &bits, 2);
          }
      }
    }
    if (c.bandLines > 0) part->writePixels(c.bandLines);
  } catch (...) {
    failFromException();
  }
}

namespace {

// Only colour is encoded for a display: the alpha, the depth, vectors, ids and every float
// element are data and stay linear, as colour tools keep them. An RGBA element keeps its A.
bool holdsColour(const ChannelRecord &r) {
  return (r.type == CHANNEL_RGB || r.type == CHANNEL_RGBA) && !isAlphaAlias(r.alias);
}

template <class F> void transformColours(KLImgCallback &cb, int x, int y, int w, int h, int imageWidth, F f) {
  for (int i = 0; i < cb.channels.count(); ++i) {
    ChannelRecord &r = cb.channels[i];
    if (!r.buffer || !holdsColour(r)) continue;
    const int64_t stride = r.bytesPerPixel();
    for (int row = y; row < y + h; ++row)
      for (int col = x; col < x + w; ++col) {
        float *p = reinterpret_cast<float *>(r.buffer + (static_cast<int64_t>(row) * imageWidth + col) * stride);
        for (int k = 0; k < 3; ++k) p[k] = f(p[k]);
      }
  }
}

} // namespace

// Linear light encoded for a display: the sRGB transfer function of IEC 61966-2-1
// (a straight segment near black, a 1/2.4 power above it), as colour tools apply it
// when they convert linear data to sRGB.
void applySRGBCurve(KLImgCallback &cb, int x, int y, int w, int h, int imageWidth) {
  transformColours(cb, x, y, w, h, imageWidth,
                   [](float v) { return v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f; });
}

// A gamma correction of G raises linear values to 1/G: a gamma of 2.2 brightens
// the midtones as a display expects. Values at or below zero are kept.
void applyGamma(KLImgCallback &cb, int x, int y, int w, int h, int imageWidth) {
  const float inverse = 1.0f / settings().gamma;
  transformColours(cb, x, y, w, h, imageWidth, [inverse](float v) { return v > 0 ? std::pow(v, inverse) : v; });
}

} // namespace Klimg2Exr
