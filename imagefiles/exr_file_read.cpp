// The reading side of the EXR render-image file: an EXR file's channels,
// grouped into layers, are delivered to a RIFileCallback in the shape of a
// render image (resolution, channel list, one full-image region per layer).

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfRgbaYca.h>
#include <OpenEXR/ImfStandardAttributes.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_file.h"
#include "imagefiles/exr_streams.h"
#include "imagefiles/paged_buffer.h"
#include "utils/buffered_stream.h"
#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/thread_manager.h"

using KUtils::CharString;
using KUtils::ErrorChain;
using namespace RIFormat;

namespace {

// Pixels of one layer that a reader allocates at most (16384 x 16384): a
// header cannot make us allocate more, whatever size it claims.
constexpr int64_t kMaxPixels = int64_t(1) << 28;
// Layers up to this size are always read; larger ones only from files of at
// least 1/1040 of their size (about what zlib packs at most).
constexpr int64_t kMinLayerBytes = int64_t(1) << 26;
constexpr int64_t kMaxCompressionRatio = 1040;

// OpenEXR reads a header attribute by its type, not by the length the header
// gives: a damaged length or count makes it allocate gigabytes or read the
// following attributes from the wrong place. The attribute list is walked
// here first, the way OpenEXR reads it, and every value must fill exactly its
// stated length, within the file.
class HeaderWalk {
public:
  explicit HeaderWalk(const char *fileName) : in(PBufferedStream::READ_AHEAD, &file, 4096) {
    if (file.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING) == 0) size = file.size();
  }

  bool fits() {
    uint32_t magic = 0, version = 0;
    if (size < 8 || !bytes(&magic, 4) || !bytes(&version, 4) || magic != 20000630u) return false;
    maxName = (version & 0x400) ? 255 : 31;
    const bool multiPart = version & 0x1000;
    for (int headers = 0; headers < 100000; ++headers) {
      int attributes = 0;
      for (;; ++attributes) {
        std::string name, type;
        if (!text(&name)) return false;
        if (name.empty()) break; // end of this header
        int32_t length = 0;
        if (!text(&type) || type.empty() || !bytes(&length, 4)) return false;
        const int64_t start = in.tell();
        if (length < 0 || start < 0 || length > size - start) return false;
        if (!value(type, length) || in.tell() != start + length) return false;
      }
      if (!multiPart || attributes == 0) return true; // a multi-part list ends with an empty header
    }
    return false;
  }

private:
  bool bytes(void *dst, int n) {
    int got = 0;
    return n == 0 || (in.read(dst, n, &got) == 0 && got == n);
  }
  bool skip(int64_t n) { return n >= 0 && in.tell() + n <= size && in.seek(in.tell() + n) == 0; }
  // A NUL-terminated name of at most maxName characters.
  bool text(std::string *out) {
    out->clear();
    for (char c; static_cast<int>(out->size()) <= maxName;) {
      if (!bytes(&c, 1)) return false;
      if (c == 0) return true;
      *out += c;
    }
    return false;
  }
  bool value(const std::string &type, int32_t length) {
    static const struct {
      const char *type;
      int32_t size;
    } fixed[] = {{"int", 4},      {"float", 4},          {"double", 8},   {"compression", 1},    {"lineOrder", 1},
                 {"envmap", 1},   {"deepImageState", 1}, {"box2i", 16},   {"box2f", 16},         {"v2i", 8},
                 {"v2f", 8},      {"v2d", 16},           {"v3i", 12},     {"v3f", 12},           {"v3d", 24},
                 {"m33f", 36},    {"m33d", 72},          {"m44f", 64},    {"m44d", 128},         {"rational", 8},
                 {"timecode", 8}, {"keycode", 28},       {"tiledesc", 9}, {"chromaticities", 32}};
    for (const auto &f : fixed)
      if (type == f.type) return length == f.size && skip(length);
    if (type == "chlist") {
      const int64_t end = in.tell() + length;
      for (std::string channel;;) {
        if (in.tell() >= end || !text(&channel)) return false;
        if (channel.empty()) return true;
        if (!skip(16)) return false;
      }
    }
    if (type == "stringvector") {
      const int64_t end = in.tell() + length;
      while (in.tell() < end) {
        int32_t n = 0;
        if (!bytes(&n, 4) || n < 0 || n > end - in.tell() || !skip(n)) return false;
      }
      return true;
    }
    if (type == "preview") {
      uint32_t w = 0, h = 0;
      if (length < 8 || !bytes(&w, 4) || !bytes(&h, 4)) return false;
      return static_cast<uint64_t>(w) * h * 4 == static_cast<uint64_t>(length) - 8 && skip(length - 8);
    }
    // Strings, float vectors and every type OpenEXR keeps as opaque bytes
    // take exactly their stated length.
    return skip(length);
  }

  PFileStream file;
  PBufferedStream in;
  int64_t size = -1;
  int maxName = 31;
};

} // namespace

ErrorChain ExrFileDataBase::open() {
  if (!HeaderWalk(fileName.ptr() ? fileName.ptr() : "").fits())
    return ErrorChain("ExrFileDataBase::open", -1, "Error opening OpenExr file");
  try {
    initExrThreads();
    // The layers are allocated from the headers: the pixel data of every part must be in the file.
    checkExrChunks(fileName.ptr() ? fileName.ptr() : "", true);
    std::unique_ptr<Imf::StdIFStream_PStream> stream(
        new Imf::StdIFStream_PStream(fileName.ptr() ? fileName.ptr() : ""));
    std::unique_ptr<Imf::MultiPartInputFile> file(new Imf::MultiPartInputFile(*stream, KUtils::getDefaultNumThreads()));
    deleteInput();
    inputStream = std::move(stream);
    inputFile = file.release();
  } catch (const std::exception &e) {
    return ErrorChain("ExrFileDataBase::open", -1, "Error opening OpenExr file: %s", e.what());
  } catch (...) {
    return ErrorChain("ExrFileDataBase::open", -1, "Error opening OpenExr file");
  }
  return ErrorChain();
}

int ExrFileDataBase::refuseRead(const std::string &why) {
  failureText = why;
  return -1;
}

namespace {

bool isLuminanceOrChroma(const char *name) {
  return std::strcmp(name, "Y") == 0 || std::strcmp(name, "RY") == 0 || std::strcmp(name, "BY") == 0;
}

// Rows of one band of a layer: image rows first .. first + count - 1 (counted from the top
// of the frame: the display window with the first part's data window), c floats a pixel,
// at `band`.
struct LayerBand {
  char *band;
  int first, count;
  int c;
  int width;
  int64_t rowBytes;
  Imath::Box2i frame;
};

// The slots of one layer that a part holds: reads the band's rows of the part's data
// window into them. Pixels are placed by their own coordinates in the frame; a data window
// (of a later part) that reaches beyond the frame's columns is read through a row
// buffer of its own width and only what lies inside is kept.
void readPartIntoBand(Imf::InputPart &input, const ExrLayer &layer, const int *slots, int slotCount,
                      const LayerBand &b) {
  const Imath::Box2i dw = input.header().dataWindow();
  const int64_t top = static_cast<int64_t>(b.frame.min.y) + b.first;
  const int64_t y0 = std::max<int64_t>(dw.min.y, top), y1 = std::min<int64_t>(dw.max.y, top + b.count - 1);
  const int64_t x0 = std::max(dw.min.x, b.frame.min.x), x1 = std::min(dw.max.x, b.frame.max.x);
  if (y0 > y1 || x0 > x1) return;
  const int64_t pixelBytes = static_cast<int64_t>(b.c) * 4;
  if (dw.min.x >= b.frame.min.x && dw.max.x <= b.frame.max.x) {
    // The rows go straight into the band: element (x - frame x, y - top) of the band.
    char *origin = b.band - top * b.rowBytes - static_cast<int64_t>(b.frame.min.x) * pixelBytes;
    Imf::FrameBuffer fb;
    for (int j = 0; j < slotCount; ++j) {
      const int k = slots[j];
      fb.insert(layer.components[k].ptr(), Imf::Slice(Imf::FLOAT, origin + k * 4, static_cast<size_t>(pixelBytes),
                                                      static_cast<size_t>(b.rowBytes), 1, 1, 0.0));
    }
    input.setFrameBuffer(fb);
    input.readPixels(static_cast<int>(y0), static_cast<int>(y1));
    return;
  }
  const int64_t dwWidth = static_cast<int64_t>(dw.max.x) - dw.min.x + 1;
  const int64_t rowFloats = dwWidth * slotCount;
  const int64_t rowsAtOnce = std::max<int64_t>(1, (int64_t(1) << 25) / (rowFloats * 4));
  std::vector<float> rows;
  for (int64_t y = y0; y <= y1; y += rowsAtOnce) {
    const int64_t last = std::min(y1, y + rowsAtOnce - 1);
    rows.assign(static_cast<size_t>(rowFloats * (last - y + 1)), 0.0f);
    char *origin = reinterpret_cast<char *>(rows.data()) - (y * rowFloats + dw.min.x * slotCount) * 4;
    Imf::FrameBuffer fb;
    for (int j = 0; j < slotCount; ++j)
      fb.insert(layer.components[slots[j]].ptr(),
                Imf::Slice(Imf::FLOAT, origin + j * 4, static_cast<size_t>(slotCount) * 4,
                           static_cast<size_t>(rowFloats) * 4, 1, 1, 0.0));
    input.setFrameBuffer(fb);
    input.readPixels(static_cast<int>(y), static_cast<int>(last));
    for (int64_t row = y; row <= last; ++row) {
      const float *src = rows.data() + (row - y) * rowFloats + (x0 - dw.min.x) * slotCount;
      char *dst = b.band + (row - top) * b.rowBytes + (x0 - b.frame.min.x) * pixelBytes;
      for (int64_t x = x0; x <= x1; ++x, src += slotCount, dst += pixelBytes)
        for (int j = 0; j < slotCount; ++j) std::memcpy(dst + slots[j] * 4, src + j, 4);
    }
  }
}

// The colour of a luminance and chroma image, as OpenEXR's RGBA interface reconstructs it
// (chroma filtered up to every pixel, then turned into red, green and blue).
void readLuminanceIntoBand(Imf::RgbaInputFile &rgba, const LayerBand &b) {
  const Imath::Box2i dw = rgba.dataWindow();
  const int64_t top = static_cast<int64_t>(b.frame.min.y) + b.first;
  const int64_t y0 = std::max<int64_t>(dw.min.y, top), y1 = std::min<int64_t>(dw.max.y, top + b.count - 1);
  const int64_t x0 = std::max(dw.min.x, b.frame.min.x), x1 = std::min(dw.max.x, b.frame.max.x);
  if (y0 > y1 || x0 > x1) return;
  const int64_t dwWidth = static_cast<int64_t>(dw.max.x) - dw.min.x + 1;
  const int64_t rowsAtOnce = std::max<int64_t>(1, (int64_t(1) << 25) / (dwWidth * 8));
  std::vector<Imf::Rgba> rows;
  for (int64_t y = y0; y <= y1; y += rowsAtOnce) {
    const int64_t last = std::min(y1, y + rowsAtOnce - 1);
    rows.assign(static_cast<size_t>(dwWidth * (last - y + 1)), Imf::Rgba());
    rgba.setFrameBuffer(rows.data() - y * dwWidth - dw.min.x, 1, static_cast<size_t>(dwWidth));
    rgba.readPixels(static_cast<int>(y), static_cast<int>(last));
    for (int64_t row = y; row <= last; ++row) {
      const Imf::Rgba *src = rows.data() + (row - y) * dwWidth + (x0 - dw.min.x);
      float *dst = reinterpret_cast<float *>(b.band + (row - top) * b.rowBytes) + (x0 - b.frame.min.x) * b.c;
      for (int64_t x = x0; x <= x1; ++x, ++src, dst += b.c) {
        dst[0] = src->r;
        dst[1] = src->g;
        dst[2] = src->b;
      }
    }
  }
}

// Pixels of RY, Y, BY turned into red, green and blue in place, as OpenEXR's RGBA interface
// turns them (a pixel without chroma is grey).
void chromaToColour(float *p, int64_t count, const Imath::V3f &yw) {
  for (int64_t i = 0; i < count; ++i, p += 3) {
    const float ry = p[0], y = p[1], by = p[2];
    if (ry == 0.0f && by == 0.0f) {
      p[0] = p[2] = y;
      continue;
    }
    const float r = (ry + 1.0f) * y, b = (by + 1.0f) * y;
    p[0] = r;
    p[1] = (y - r * yw.x - b * yw.z) / yw.y;
    p[2] = b;
  }
}

// A file whose first part holds no colour may hold it in a later part, as that part's own R, G
// and B: the first such layer is the image's colour. -1 when the colour is found by its name or
// no part holds one.
int laterPartColourLayer(const ExrLayerTable &layers) {
  for (int i = 0; i < layers.count(); ++i)
    if (layerAliasId(layers[i].name.ptr()) == kAliasColor) return -1;
  for (int i = 0; i < layers.count(); ++i) {
    const ExrLayer &l = layers[i];
    if (layerType(l) != CHANNEL_RGB || l.isVector || l.fromLuminance || l.parts[0] == 0) continue;
    if (l.parts[1] == l.parts[0] && l.parts[2] == l.parts[0] && l.components[0] == "R" && l.components[1] == "G" &&
        l.components[2] == "B")
      return i;
  }
  return -1;
}

} // namespace

int ExrFileDataBase::readTags(RIFileCallback *callback) {
  failureText.clear();
  readWindows = ExrWindows();
  if (!inputFile || !callback) return refuseRead("the file is not open");
  const char *name = fileName.ptr() ? fileName.ptr() : "";
  try {
    const Imf::Header &h = inputFile->header(0);
    // The channels of every part that holds flat pixels, grouped into layers by their
    // names qualified with their parts'.
    ExrLayerTable layers(100);
    std::unordered_set<std::string> used;
    int deepParts = 0;
    // Each part's decoding buffers are made before any layer's pixels, so that a file too
    // large for the memory fails before the callback has taken a layer.
    std::vector<std::unique_ptr<Imf::InputPart>> inputs(static_cast<size_t>(inputFile->parts()));
    bool namelessPart = false;
    for (int p = 0; p < inputFile->parts(); ++p)
      namelessPart = namelessPart || !inputFile->header(p).hasName() || inputFile->header(p).name().empty();
    // A first part with luminance (Y) and without red, green and blue is a luminance and
    // chroma image.
    bool luminanceImage = false;
    // Chroma at full resolution (RY and BY not subsampled), which OpenEXR's RGBA interface
    // refuses: the three channels are read as they are and turned into red, green and blue here.
    bool fullChroma = false;
    {
      const Imf::ChannelList &first = h.channels();
      luminanceImage =
          first.findChannel("Y") && !first.findChannel("R") && !first.findChannel("G") && !first.findChannel("B");
      const Imf::Channel *ry = first.findChannel("RY"), *by = first.findChannel("BY");
      fullChroma = luminanceImage && ry && by && ry->xSampling == 1 && ry->ySampling == 1 && by->xSampling == 1 &&
                   by->ySampling == 1 && first.findChannel("Y")->xSampling == 1 &&
                   first.findChannel("Y")->ySampling == 1;
    }
    const Imath::V3f lumaWeights =
        Imf::RgbaYca::computeYw(Imf::hasChromaticities(h) ? Imf::chromaticities(h) : Imf::Chromaticities());
    for (int p = 0; p < inputFile->parts(); ++p) {
      const Imf::Header &ph = inputFile->header(p);
      if (ph.hasType() && Imf::isDeepData(ph.type())) {
        ++deepParts;
        continue;
      }
      inputs[static_cast<size_t>(p)].reset(new Imf::InputPart(*inputFile, p));
      const char *partName = ph.hasName() ? ph.name().c_str() : "";
      for (Imf::ChannelList::ConstIterator it = ph.channels().begin(); it != ph.channels().end(); ++it) {
        const Imf::Channel &ch = it.channel();
        if (p == 0 && luminanceImage && isLuminanceOrChroma(it.name())) {
          // Y, RY and BY become one colour, as OpenEXR's RGBA interface makes it.
          bool found = false;
          for (int i = 0; i < layers.count() && !found; ++i) found = layers[i].fromLuminance != 0;
          if (!found) {
            ExrLayer layer;
            layer.name = "RGB";
            for (CharString &c : layer.components) c = it.name();
            layer.fromLuminance = 1;
            if (fullChroma) {
              layer.components[0] = "RY";
              layer.components[1] = "Y";
              layer.components[2] = "BY";
              layer.fromLuminance = 2;
            }
            layers.append(layer);
          }
          continue;
        }
        if (ch.type == Imf::UINT) continue;
        if (ch.xSampling != 1 || ch.ySampling != 1)
          return refuseRead("its channel \"" + std::string(it.name()) + "\" is subsampled (" +
                            std::to_string(ch.xSampling) + " x " + std::to_string(ch.ySampling) +
                            "); only luminance and chroma channels (Y, RY, BY) may be");
        std::string group = exrQualifiedChannelName(p == 0 && !namelessPart, partName, it.name());
        // Two parts that name a channel alike keep both: the later one goes by its part.
        if (used.count(group))
          group = std::string(partName[0] ? partName : "part") + std::to_string(p) + "." + it.name();
        used.insert(group);
        addExrChannelToLayers(layers, ch, it.name(), p, group.c_str());
      }
    }
    packExrLayerComponents(layers);
    if (layers.count() == 0 && deepParts > 0) return refuseRead("it holds deep data only, which is not read");
    // The image is the display window together with the first part's data window: a region
    // render's data window inside it, overscan beyond it.
    const Imath::Box2i shown = h.displayWindow();
    // A colour taken from a later part frames the image by that part's data window when only
    // the data window is read: the pixels it holds are the ones that are denoised, not those
    // of a first part that holds something else.
    const int colourLayer = laterPartColourLayer(layers);
    const int framePart = frameIsDataWindow && colourLayer >= 0 ? layers[colourLayer].parts[0] : 0;
    const Imath::Box2i stored = inputFile->header(framePart).dataWindow();
    Imath::Box2i frame = shown;
    if (frameIsDataWindow && !stored.isEmpty())
      frame = stored;
    else if (!stored.isEmpty())
      frame.extendBy(stored);
    const int64_t w = static_cast<int64_t>(frame.max.x) - frame.min.x + 1;
    const int64_t hgt = static_cast<int64_t>(frame.max.y) - frame.min.y + 1;
    if (w < 1 || hgt < 1 || w * hgt > kMaxPixels)
      return refuseRead("its display and data windows of " + std::to_string(w) + " x " + std::to_string(hgt) +
                        " pixels are larger than the reader takes");
    readWindows.known = true;
    readWindows.frameX = frame.min.x;
    readWindows.frameY = frame.min.y;
    const Imath::Box2i data = stored.isEmpty() ? shown : stored;
    const int windows[2][4] = {{shown.min.x, shown.min.y, shown.max.x, shown.max.y},
                               {data.min.x, data.min.y, data.max.x, data.max.y}};
    std::memcpy(readWindows.display, windows[0], sizeof windows[0]);
    std::memcpy(readWindows.data, windows[1], sizeof windows[1]);
    const int width_ = static_cast<int>(w), height_ = static_cast<int>(hgt);
    // A callback that refuses a part (no memory for it, a frame too large) ends the read:
    // the image it would be given is not whole.
    if (!callback->resolution(width_, height_, h.pixelAspectRatio())) return -1;

    if (!callback->channelCount(layers.count())) return -1;
    for (int i = 0; i < layers.count(); ++i)
      if (!callback->channelInfo(i, layerType(layers[i]),
                                 i == colourLayer ? kAliasColor : layerAliasId(layers[i].name.ptr()),
                                 layers[i].name.ptr()))
        return -1;

    // No layer may need more memory than its file could ever fill (with room
    // for compression), so a small damaged header cannot claim gigabytes.
    struct stat st;
    const int64_t fileBytes = stat(name, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    const int64_t allowed = std::max<int64_t>(kMinLayerBytes, fileBytes * kMaxCompressionRatio);
    std::unique_ptr<Imf::StdIFStream_PStream> luminanceStream;
    std::unique_ptr<Imf::RgbaInputFile> luminance;

    for (int i = 0; i < layers.count(); ++i) {
      const ExrLayer &layer = layers[i];
      const int type = layerType(layer);
      if (type != CHANNEL_FLOAT && type != CHANNEL_RGB && type != CHANNEL_VECTOR2 && type != CHANNEL_VECTOR3) continue;
      const int c = layerComponentCount(type);
      const int64_t rowBytes = w * c * 4;
      if (rowBytes * hgt > allowed)
        return refuseRead("the file is damaged: its frame needs more bytes than its data can hold");
      if (layer.fromLuminance == 1 && !luminance) {
        luminanceStream.reset(new Imf::StdIFStream_PStream(name));
        luminance.reset(new Imf::RgbaInputFile(*luminanceStream, KUtils::getDefaultNumThreads()));
      }
      const int count = width_ * height_;
      KUtils::PagedBuffer pixels(c * 4, kPageBytes);
      pixels.resize(count, c * 4, kPageBytes, width_);
      const int rowsPerPage = pixels.getPerPage() / width_;
      if (rowsPerPage < 1) return -1;
      for (int row = 0, left = height_; left > 0;) {
        const int n = left < rowsPerPage ? left : rowsPerPage;
        char *addr = static_cast<char *>(pixels.getElement(row * width_));
        std::memset(addr, 0, static_cast<size_t>(n * rowBytes));
        const LayerBand band = {addr, row, n, c, width_, rowBytes, frame};
        if (layer.fromLuminance == 1) {
          readLuminanceIntoBand(*luminance, band);
        } else {
          // A frame buffer holds one slice per name: a channel that fills several slots
          // (the alpha) is read into its first slot and copied. The slots of each part
          // are read together.
          int sourceSlot[3] = {-1, -1, -1};
          bool done[3] = {false, false, false};
          for (int k = 0; k < c; ++k) {
            for (int j = 0; j < k && sourceSlot[k] < 0; ++j)
              if (layer.parts[j] == layer.parts[k] && layer.components[j] == layer.components[k].ptr())
                sourceSlot[k] = j;
            if (layer.components[k].isEmpty() || sourceSlot[k] >= 0) done[k] = true;
          }
          for (int k = 0; k < c; ++k) {
            if (done[k]) continue;
            int slots[3], slotCount = 0;
            for (int j = k; j < c; ++j)
              if (!done[j] && layer.parts[j] == layer.parts[k]) {
                slots[slotCount++] = j;
                done[j] = true;
              }
            readPartIntoBand(*inputs[static_cast<size_t>(layer.parts[k])], layer, slots, slotCount, band);
          }
          for (int k = 0; k < c; ++k) {
            if (sourceSlot[k] < 0) continue;
            float *p = reinterpret_cast<float *>(addr);
            for (int64_t q = 0; q < static_cast<int64_t>(n) * width_; ++q) p[q * c + k] = p[q * c + sourceSlot[k]];
          }
          if (layer.fromLuminance == 2)
            chromaToColour(reinterpret_cast<float *>(addr), int64_t(n) * width_, lumaWeights);
        }
        row += n;
        left -= n;
      }
      if (!callback->region(pixels, count, i, 0, 0, width_, height_, 0, 0)) return -1;
    }
  } catch (const std::bad_alloc &) {
    failureText = "out of memory";
    return kCodeOutOfMemory;
  } catch (const std::exception &e) {
    return refuseRead(e.what());
  } catch (...) {
    return -1;
  }
  return 0;
}
