// The reading side of the EXR render-image file: an EXR file's channels,
// grouped into layers, are delivered to a RIFileCallback in the shape of a
// render image (resolution, channel list, one full-image region per layer).

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/exr_attributes.h"
#include "imagefiles/exr_file.h"
#include "imagefiles/exr_streams.h"
#include "imagefiles/paged_buffer.h"
#include "utils/buffered_stream.h"
#include "utils/file_access.h"
#include "utils/file_stream.h"
#include "utils/thread_manager.h"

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
    // The layers are allocated from the header: its pixel data must be in the file.
    checkExrChunks(fileName.ptr() ? fileName.ptr() : "");
    std::unique_ptr<Imf::StdIFStream_PStream> stream(
        new Imf::StdIFStream_PStream(fileName.ptr() ? fileName.ptr() : ""));
    std::unique_ptr<Imf::InputFile> file(new Imf::InputFile(*stream, KUtils::getDefaultNumThreads()));
    deleteInput();
    inputStream = std::move(stream);
    inputFile = file.release();
  } catch (...) {
    return ErrorChain("ExrFileDataBase::open", -1, "Error opening OpenExr file");
  }
  return ErrorChain();
}

int ExrFileDataBase::readTags(RIFileCallback *callback) {
  if (!inputFile || !callback) return -1;
  try {
    const Imf::Header &h = inputFile->header();
    const Imath::Box2i display = h.displayWindow();
    const Imath::Box2i data = h.dataWindow();
    const int64_t w = static_cast<int64_t>(display.max.x) - display.min.x + 1;
    const int64_t hgt = static_cast<int64_t>(display.max.y) - display.min.y + 1;
    if (w < 1 || hgt < 1 || w * hgt > kMaxPixels) return -1;
    const int width_ = static_cast<int>(w), height_ = static_cast<int>(hgt);
    // A callback that refuses a part (no memory for it, a frame too large) ends the read:
    // the image it would be given is not whole.
    if (!callback->resolution(width_, height_, h.pixelAspectRatio())) return -1;

    ExrLayerTable layers(100);
    for (Imf::ChannelList::ConstIterator it = h.channels().begin(); it != h.channels().end(); ++it)
      addExrChannelToLayers(layers, it.channel(), it.name());
    if (!callback->channelCount(layers.count())) return -1;
    for (int i = 0; i < layers.count(); ++i)
      if (!callback->channelInfo(i, layerType(layers[i]), layerAliasId(layers[i].name.ptr()), layers[i].name.ptr()))
        return -1;

    // Pixels land at their own x and y in a buffer of the display window's
    // size; a data window reaching outside it would be written outside the
    // buffer, so such a file is refused.
    if (data.min.x < 0 || data.min.y < 0 || data.max.x >= width_ || data.max.y >= height_) return -1;
    // Rows outside the data window cannot be read at all; say so before a
    // buffer of the display window's size is made for them.
    if (data.min.y != 0 || data.max.y != height_ - 1) return -1;
    // No layer may need more memory than its file could ever fill (with room
    // for compression), so a small damaged header cannot claim gigabytes.
    struct stat st;
    const int64_t fileBytes =
        stat(fileName.ptr() ? fileName.ptr() : "", &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    const int64_t allowed = std::max<int64_t>(kMinLayerBytes, fileBytes * kMaxCompressionRatio);

    for (int i = 0; i < layers.count(); ++i) {
      const ExrLayer &layer = layers[i];
      const int type = layerType(layer);
      if (type != CHANNEL_FLOAT && type != CHANNEL_RGB && type != CHANNEL_VECTOR2 && type != CHANNEL_VECTOR3) continue;
      const int c = layerComponentCount(type);
      const int64_t rowBytes = w * c * 4;
      if (rowBytes * hgt > allowed) return -1;
      const int count = width_ * height_;
      KUtils::PagedBuffer pixels(c * 4, kPageBytes);
      pixels.resize(count, c * 4, kPageBytes, width_);
      const int rowsPerPage = pixels.getPerPage() / width_;
      if (rowsPerPage < 1) return -1;
      for (int row = 0, left = height_; left > 0;) {
        const int n = left < rowsPerPage ? left : rowsPerPage;
        char *addr = static_cast<char *>(pixels.getElement(row * width_));
        std::memset(addr, 0, static_cast<size_t>(n * rowBytes));
        Imf::FrameBuffer fb;
        // A frame buffer holds one slice per name: a channel that fills
        // several slots (the alpha) is read into its first slot and copied.
        int sourceSlot[3] = {-1, -1, -1};
        for (int k = 0; k < c; ++k) {
          if (layer.components[k].isEmpty()) continue;
          for (int j = 0; j < k && sourceSlot[k] < 0; ++j)
            if (layer.components[j] == layer.components[k].ptr()) sourceSlot[k] = j;
          if (sourceSlot[k] >= 0) continue;
          fb.insert(layer.components[k].ptr(),
                    Imf::Slice(Imf::FLOAT, addr + k * 4 - row * rowBytes, static_cast<size_t>(c) * 4,
                               static_cast<size_t>(rowBytes), 1, 1, 0.0));
        }
        inputFile->setFrameBuffer(fb);
        inputFile->readPixels(row, row + n - 1);
        for (int k = 0; k < c; ++k) {
          if (sourceSlot[k] < 0) continue;
          float *p = reinterpret_cast<float *>(addr);
          for (int64_t q = 0; q < static_cast<int64_t>(n) * width_; ++q) p[q * c + k] = p[q * c + sourceSlot[k]];
        }
        row += n;
        left -= n;
      }
      if (!callback->region(pixels, count, i, 0, 0, width_, height_, 0, 0)) return -1;
    }
  } catch (const std::bad_alloc &) {
    return kCodeOutOfMemory;
  } catch (...) {
    return -1;
  }
  return 0;
}
