// Loading OpenEXR files into the bitmap library's records.

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/openexr.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/compression_bounds.h"
#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/exr_streams.h"
#include "utils/img_error.h"
#include "utils/file_replacement.h"
#include "utils/path_utils.h"
#include "utils/thread_manager.h"

namespace {

std::atomic<bool> gExrThreadsReady{false};
std::mutex gExrThreadsLock;

// Largest data window side that a reader lets OpenEXR look at: its offset
// tables are sized from the window, so a hostile header could otherwise ask
// for gigabytes before a pixel is read.
constexpr int kMaxExrSide = 1 << 20;
constexpr int kMaxExrTileSide = 4096;
// OpenEXR's pool is kept to this many threads, as klimg2exr's -threads is.
constexpr int kMaxExrThreads = 64;

// Reads a NUL-terminated name of at most 255 characters; false at the end of
// the file or when it is longer.
bool readName(FILE *f, std::string &name) {
  name.clear();
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == 0) return true;
    if (name.size() >= 255) return false;
    name.push_back(char(c));
  }
  return false;
}

void reportException(const std::exception &e) { std::fprintf(stderr, "%s\n", e.what()); }

// The pointer that puts pixel (x, y) at `origin` for an OpenEXR slice, worked
// out in integers: the slice base itself lies outside the buffer whenever the
// window does not start at (0, 0).
char *sliceBase(void *origin, int x, int y, size_t xStride, size_t yStride) {
  const intptr_t offset = intptr_t(x) * intptr_t(xStride) + intptr_t(y) * intptr_t(yStride);
  return reinterpret_cast<char *>(reinterpret_cast<intptr_t>(origin) - offset);
}

// 8 bits from a float component: scaled by 256, clamped, NaN as 0.
uint32_t toByte(float c) {
  if (!(c == c)) return 0;
  const float v = std::min(std::max(c * 256.0f, 0.0f), 255.0f);
  return uint32_t(std::floor(v));
}

} // namespace

namespace {

// OpenEXR's pool for `threads` threads: none below two (its own count 0 decodes on the
// calling thread, where one pool thread would only add a hand-over per block).
int exrPoolThreads(int threads) { return threads < 2 ? 0 : std::min(threads, kMaxExrThreads); }

// Under gExrThreadsLock.
void setExrLimitsLocked() {
  Imf::Header::setMaxImageSize(kMaxExrSide, kMaxExrSide);
  Imf::Header::setMaxTileSize(kMaxExrTileSide, kMaxExrTileSide);
  gExrThreadsReady.store(true, std::memory_order_release);
}

} // namespace

void initExrThreads() {
  if (gExrThreadsReady.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(gExrThreadsLock);
  if (gExrThreadsReady.load(std::memory_order_relaxed)) return;
  Imf::setGlobalThreadCount(exrPoolThreads(KUtils::getDefaultNumThreads()));
  setExrLimitsLocked();
}

void setExrThreadCount(int threads) {
  std::lock_guard<std::mutex> lock(gExrThreadsLock);
  Imf::setGlobalThreadCount(exrPoolThreads(threads));
  setExrLimitsLocked();
}

namespace {

// Keeps the core's first message (in the context's user data) instead of printing it: a
// refusal then says why, in the core's words.
void keepCoreError(exr_const_context_t context, exr_result_t, const char *message) {
  void *data = nullptr;
  if (exr_get_user_data(context, &data) != EXR_ERR_SUCCESS || !data || !message) return;
  std::string &reason = *static_cast<std::string *>(data);
  if (reason.empty()) reason = message;
}

// OpenEXR's core opens the file by name itself, and would wait on a pipe for a writer:
// an input that is no regular file is refused before anything opens it.
void requireRegularInput(const char *fileName) {
  int fd = -1;
  const int code = KUtils::openRegularInput(fileName, fd);
  if (fd >= 0) ::close(fd);
  if (code)
    throw Iex::InputExc(std::string("Cannot open for reading \"") + (fileName ? fileName : "") +
                        "\": " + KUtils::fileOpenErrorText(code));
}

// A read context of OpenEXR's C core on the file, closed when it goes.
struct CoreReadContext {
  explicit CoreReadContext(const char *fileName) {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = keepCoreError;
    init.user_data = &reason;
    init.max_image_width = kMaxExrSide;
    init.max_image_height = kMaxExrSide;
    init.max_tile_width = kMaxExrTileSide;
    init.max_tile_height = kMaxExrTileSide;
    opened = exr_start_read(&context, fileName, &init) == EXR_ERR_SUCCESS;
  }
  ~CoreReadContext() { exr_finish(&context); }
  CoreReadContext(const CoreReadContext &) = delete;
  CoreReadContext &operator=(const CoreReadContext &) = delete;
  // ": " and the core's reason for a refusal, or nothing when it gave none.
  std::string because() const { return reason.empty() ? std::string() : ": " + reason; }
  std::string reason;
  exr_context_t context = nullptr;
  bool opened = false;
};

// OpenEXR's C core parses headers with every size checked against the file;
// the C++ classes trust them (a channel list is read to its end marker, not
// to its stated size). A header the core refuses is not handed on.
// Empty when the core reads the header, else ": " and its reason.
std::string coreHeaderRefusal(const char *fileName) {
  CoreReadContext core(fileName);
  return core.opened              ? std::string()
         : core.because().empty() ? std::string(": sizes or fields out of range")
                                  : core.because();
}

// The most bytes one stored byte of a chunk can decode to under a
// compression; 0 where no useful bound is known.
uint64_t largestExpansion(int compression) {
  switch (compression) {
  case EXR_COMPRESSION_NONE: return KUtils::CompressionBound::kNone;
  case EXR_COMPRESSION_RLE: return KUtils::CompressionBound::kRunLength;
  case EXR_COMPRESSION_ZIPS:
  case EXR_COMPRESSION_ZIP: return KUtils::CompressionBound::kDeflate;
  // Deflate over 24 of a float's 32 bits.
  case EXR_COMPRESSION_PXR24: return KUtils::CompressionBound::kDeflate * 4 / 3;
  case EXR_COMPRESSION_PIZ: return 512; // a Huffman run: 256 values of 16 bits in 10 bits
  case EXR_COMPRESSION_B44:
  case EXR_COMPRESSION_B44A: return 11; // a flat block: 16 halves in 3 bytes
  default: return 0;
  }
}

// Adds up the chunks of the first part: each must be in the file, together
// they can be no larger than it, and each must hold what its compression
// needs for the pixels it decodes to.
class ChunkTally {
public:
  ChunkTally(uint64_t fileSize, int compression) : fileSize_(fileSize), expansion_(largestExpansion(compression)) {}

  bool add(exr_result_t read, const exr_chunk_info_t &chunk) {
    if (read != EXR_ERR_SUCCESS) return false;
    if (chunk.data_offset > fileSize_ || chunk.packed_size > fileSize_ - chunk.data_offset) return false;
    total_ += chunk.packed_size;
    if (total_ > fileSize_) return false;
    return !expansion_ || chunk.packed_size * expansion_ >= chunk.unpacked_size;
  }

private:
  uint64_t fileSize_;
  uint64_t expansion_;
  uint64_t total_ = 0;
};

bool tilesArePresent(exr_const_context_t context, int part, ChunkTally &tally) {
  uint32_t tileWidth = 0, tileHeight = 0;
  exr_tile_level_mode_t mode = EXR_TILE_ONE_LEVEL;
  exr_tile_round_mode_t round = EXR_TILE_ROUND_DOWN;
  int32_t levelsX = 0, levelsY = 0;
  if (exr_get_tile_descriptor(context, part, &tileWidth, &tileHeight, &mode, &round) != EXR_ERR_SUCCESS ||
      exr_get_tile_levels(context, part, &levelsX, &levelsY) != EXR_ERR_SUCCESS || tileWidth == 0 || tileHeight == 0)
    return false;
  // OpenEXR's core (3.1) looks the chunks of a rip-map's levels of reduced height up at the
  // wrong places in the offset table, and so refuses every rip-mapped file; the C++ classes
  // read them. No reader here reads a rip-map's levels other than the first, so only that
  // level's chunks are checked.
  if (mode == EXR_TILE_RIPMAP_LEVELS) levelsX = levelsY = std::min(std::min(levelsX, levelsY), 1);
  for (int ly = 0; ly < levelsY; ++ly) {
    for (int lx = 0; lx < levelsX; ++lx) {
      // Mip-map levels shrink both ways at once.
      if (lx != ly) continue;
      int32_t width = 0, height = 0;
      if (exr_get_level_sizes(context, part, lx, ly, &width, &height) != EXR_ERR_SUCCESS || width <= 0 || height <= 0)
        return false;
      const int64_t tilesX = (int64_t(width) + tileWidth - 1) / tileWidth;
      const int64_t tilesY = (int64_t(height) + tileHeight - 1) / tileHeight;
      for (int64_t ty = 0; ty < tilesY; ++ty)
        for (int64_t tx = 0; tx < tilesX; ++tx) {
          exr_chunk_info_t chunk;
          if (!tally.add(exr_read_tile_chunk_info(context, part, int(tx), int(ty), lx, ly, &chunk), chunk))
            return false;
        }
    }
  }
  return true;
}

bool scanlinesArePresent(exr_const_context_t context, int part, ChunkTally &tally) {
  exr_attr_box2i_t window;
  int32_t linesPerChunk = 0;
  if (exr_get_data_window(context, part, &window) != EXR_ERR_SUCCESS ||
      exr_get_scanlines_per_chunk(context, part, &linesPerChunk) != EXR_ERR_SUCCESS || linesPerChunk <= 0)
    return false;
  for (int64_t y = window.min.y; y <= window.max.y; y += linesPerChunk) {
    exr_chunk_info_t chunk;
    if (!tally.add(exr_read_scanline_chunk_info(context, part, int(y), &chunk), chunk)) return false;
  }
  return true;
}

enum class HeaderWalk { NotExr, Fits, TooLarge };

// Bytes that OpenEXR's C++ classes read for the value of a fixed-size
// attribute type whatever the stated size; 0 for types read by size.
int fixedValueSize(const std::string &type) {
  static const struct {
    const char *type;
    int size;
  } kSizes[] = {{"box2i", 16},      {"box2f", 16},   {"chromaticities", 32},
                {"compression", 1}, {"double", 8},   {"envmap", 1},
                {"float", 4},       {"int", 4},      {"keycode", 28},
                {"lineOrder", 1},   {"m33f", 36},    {"m33d", 72},
                {"m44f", 64},       {"m44d", 128},   {"rational", 8},
                {"tiledesc", 9},    {"timecode", 8}, {"v2i", 8},
                {"v2f", 8},         {"v2d", 16},     {"v3i", 12},
                {"v3f", 12},        {"v3d", 24},     {"deepImageState", 1}};
  for (const auto &k : kSizes)
    if (type == k.type) return k.size;
  return 0;
}

// True when the value the C++ classes read for this attribute is exactly
// `size` bytes long: channel lists are read to their end marker, previews by
// their own width and height, fixed types by their type. Anything else would
// make the classes read the following bytes as the next attribute.
bool valueMatchesSize(FILE *f, const std::string &type, int32_t size) {
  const long start = std::ftell(f);
  bool ok = true;
  if (const int fixed = fixedValueSize(type)) {
    ok = size == fixed;
  } else if (type == "chlist") {
    std::string channel;
    while (true) {
      if (!readName(f, channel)) return false;
      if (channel.empty()) break;
      if (std::fseek(f, 16, SEEK_CUR) != 0) return false;
      if (std::ftell(f) - start > size) return false;
    }
    ok = std::ftell(f) - start == size;
  } else if (type == "preview") {
    unsigned char b[8];
    if (size < 8 || std::fread(b, 1, 8, f) != 8) return false;
    const uint64_t w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    const uint64_t h = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    ok = 8 + w * h * 4 == uint64_t(size);
  }
  return ok && std::fseek(f, start + size, SEEK_SET) == 0;
}

HeaderWalk walkAttributeSizes(const char *fileName) {
  std::unique_ptr<FILE, int (*)(FILE *)> f(KUtils::openInputFile(fileName), std::fclose);
  if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return HeaderWalk::NotExr;
  const long fileSize = std::ftell(f.get());
  std::rewind(f.get());
  unsigned char start[8];
  if (std::fread(start, 1, 8, f.get()) != 8 || start[0] != 0x76 || start[1] != 0x2F || start[2] != 0x31 ||
      start[3] != 0x01)
    return HeaderWalk::NotExr;
  const bool multiPart = (start[5] & 0x10) != 0; // version flag 0x1000
  std::string name, type;
  while (true) {
    bool emptyHeader = true;
    while (true) {
      if (!readName(f.get(), name)) return HeaderWalk::Fits; // the readers report what is wrong
      if (name.empty()) break;
      emptyHeader = false;
      if (!readName(f.get(), type)) return HeaderWalk::Fits;
      unsigned char b[4];
      if (std::fread(b, 1, 4, f.get()) != 4) return HeaderWalk::Fits;
      const int32_t size = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
      const long left = fileSize - std::ftell(f.get());
      if (size < 0 || size > left) return HeaderWalk::TooLarge;
      if (!valueMatchesSize(f.get(), type, size)) return HeaderWalk::TooLarge;
    }
    if (!multiPart || emptyHeader) return HeaderWalk::Fits;
  }
}

} // namespace

void checkExrAttributeSizes(const char *fileName) {
  requireRegularInput(fileName);
  const HeaderWalk walk = walkAttributeSizes(fileName);
  if (walk == HeaderWalk::NotExr) return; // OpenEXR's own message says why
  if (walk == HeaderWalk::TooLarge) throw Iex::InputExc("EXR header attribute larger than the file or than its type.");
  const std::string refusal = coreHeaderRefusal(fileName);
  if (!refusal.empty()) throw Iex::InputExc("EXR header refused" + refusal);
}

void checkExrChunks(const char *fileName, bool everyPart) {
  requireRegularInput(fileName);
  CoreReadContext core(fileName);
  const int64_t fileSize = fileName ? KUtils::getFileSize64(fileName) : -1;
  int parts = 0;
  if (!core.opened) throw Iex::InputExc("EXR file cannot be read" + core.because());
  if (fileSize < 0 || exr_get_count(core.context, &parts) != EXR_ERR_SUCCESS || parts < 1)
    throw Iex::InputExc("EXR file cannot be read.");
  exr_compression_t compression = EXR_COMPRESSION_NONE;
  for (int part = 0; part < (everyPart ? parts : 1); ++part) {
    exr_storage_t storage = EXR_STORAGE_SCANLINE;
    if (exr_get_storage(core.context, part, &storage) != EXR_ERR_SUCCESS ||
        exr_get_compression(core.context, part, &compression) != EXR_ERR_SUCCESS)
      throw Iex::InputExc("EXR file cannot be read.");
    ChunkTally tally(uint64_t(fileSize), compression);
    bool present = true;
    if (storage == EXR_STORAGE_SCANLINE)
      present = scanlinesArePresent(core.context, part, tally);
    else if (storage == EXR_STORAGE_TILED)
      present = tilesArePresent(core.context, part, tally);
    if (!present) throw Iex::InputExc("EXR pixel data missing: a chunk lies outside the file or is too short.");
  }
}

std::string exrColourChannelName(const Imf::Header &header, const char *upper) {
  if (header.channels().findChannel(upper)) return upper;
  for (Imf::ChannelList::ConstIterator it = header.channels().begin(); it != header.channels().end(); ++it)
    if (strcasecmp(it.name(), upper) == 0) return it.name();
  return upper;
}

bool exrHasLuminanceChroma(const Imf::Header &header) {
  if (header.hasTileDescription()) return false;
  const Imf::ChannelList &channels = header.channels();
  for (const char *colour : {"R", "G", "B", "r", "g", "b"})
    if (channels.findChannel(colour)) return false;
  // Chroma as OpenEXR's RGBA interface writes and reads it: at half resolution both ways.
  bool chroma = false;
  for (const char *name : {"RY", "BY"}) {
    const Imf::Channel *c = channels.findChannel(name);
    if (!c) continue;
    if (c->xSampling != 2 || c->ySampling != 2) return false;
    chroma = true;
  }
  return chroma && channels.findChannel("Y");
}

void readExrImageInfo(const Imf::Header &header, IMGINFO *info, KUtils::CharString *lumaName) {
  Imf::PixelType colorType = Imf::HALF;
  Imf::PixelType lumaType = Imf::HALF;
  int colorCount = 0;
  bool color = false, alpha = false, luma = false;
  const char *lastName = nullptr;
  for (Imf::ChannelList::ConstIterator it = header.channels().begin(); it != header.channels().end(); ++it) {
    const char *name = it.name();
    if (strcasecmp(name, "R") == 0 || strcasecmp(name, "G") == 0 || strcasecmp(name, "B") == 0) {
      ++colorCount;
      colorType = it.channel().type;
      color = true;
      lastName = name;
    } else if (std::strcmp(name, "A") == 0) {
      alpha = true;
    } else if (std::strcmp(name, "Y") == 0) {
      luma = true;
      lumaType = it.channel().type;
      lastName = name;
    }
  }
  if (colorCount == 1 && !luma) {
    color = false;
    luma = true;
    lumaType = colorType;
  }
  if (color) luma = false;
  if (luma && exrHasLuminanceChroma(header)) {
    color = true;
    luma = false;
    colorType = lumaType;
  }
  const bool half = (luma ? lumaType : colorType) == Imf::HALF;
  const int channels = (luma ? 1 : 3) + (alpha ? 1 : 0);
  if (!info) return;
  const Imath::Box2i &dw = header.dataWindow();
  const Imath::Box2i &disp = header.displayWindow();
  info->width = int(int64_t(dw.max.x) + 1 - dw.min.x);
  info->height = int(int64_t(dw.max.y) + 1 - dw.min.y);
  info->bitsPerPixel = (half ? 16 : 32) * channels;
  info->channels = channels;
  info->dataWindow[0] = dw.min.x;
  info->dataWindow[1] = dw.min.y;
  info->dataWindow[2] = info->width;
  info->dataWindow[3] = info->height;
  info->displayWindow[0] = disp.min.x;
  info->displayWindow[1] = disp.min.y;
  info->displayWindow[2] = int(int64_t(disp.max.x) - disp.min.x + 1);
  info->displayWindow[3] = int(int64_t(disp.max.y) - disp.min.y + 1);
  if (luma && lumaName && lastName) *lumaName = lastName;
}

KUtils::ErrorChain LoadEXRHeader(const char *fileName, IMGINFO *info) {
  KUtils::ErrorChain result;
  if (info) *info = IMGINFO();
  try {
    initExrThreads();
    checkExrAttributeSizes(fileName);
    Imf::StdIFStream_PStream stream(fileName);
    Imf::InputFile file(stream, Imf::globalThreadCount());
    readExrImageInfo(file.header(), info, nullptr);
  } catch (const std::exception &e) {
    reportException(e);
    if (info) *info = IMGINFO();
    KUtils::makeImgError(result, nullptr, KUtils::ImgReadError, nullptr);
  }
  return result;
}

int exrDecodeBandRows(int memoryRows, int chunkRows, int threads) {
  chunkRows = std::max(chunkRows, 1);
  // A band of two chunks per pool thread keeps every thread busy up to the band's last
  // chunks, and is small enough for the hand-over of one band to overlap the decoding of
  // the next; on one thread a small band stays in the caches instead of faulting in a large
  // buffer. Whole chunks, so that no chunk is decoded for two bands.
  const int64_t chunks = threads >= 2 ? int64_t(2) * threads : 1;
  int64_t rows = std::max<int64_t>(chunks * chunkRows, 64);
  rows = (rows + chunkRows - 1) / chunkRows * chunkRows;
  if (rows > memoryRows) rows = memoryRows >= chunkRows ? memoryRows / chunkRows * chunkRows : memoryRows;
  return int(std::max<int64_t>(rows, 1));
}

int exrChunkRows(const Imf::Header &header) {
  if (header.hasTileDescription()) return std::max(1, int(header.tileDescription().ySize));
  switch (header.compression()) {
  case Imf::NO_COMPRESSION:
  case Imf::RLE_COMPRESSION:
  case Imf::ZIPS_COMPRESSION: return 1;
  case Imf::ZIP_COMPRESSION:
  case Imf::PXR24_COMPRESSION: return 16;
  case Imf::DWAB_COMPRESSION: return 256;
  default: return 32; // PIZ, B44, B44A, DWAA
  }
}

int exrRowsPerBand(int width, int height, bool grey, uint32_t bandBytes) {
  const uint64_t rowSize = uint64_t(width) * (grey ? 8u : 16u);
  uint64_t rows = rowSize ? bandBytes / rowSize : 1;
  rows = std::max<uint64_t>(rows, 1);
  rows = std::min<uint64_t>(rows, uint64_t(std::max(height, 1)));
  return int(rows);
}

namespace {

// A luminance/chroma file through OpenEXR's RGBA interface, which rebuilds the colour from
// the subsampled chroma (reading its rows in order, band after band); throws what OpenEXR
// throws.
void readLuminanceChromaBands(const char *fileName, ImgBuffer *dst, const IMGINFO &info, int rowsPerBand) {
  Imf::StdIFStream_PStream stream(fileName);
  Imf::RgbaInputFile file(stream, Imf::globalThreadCount());
  const int width = info.width, height = info.height;
  const int minX = info.dataWindow[0], minY = info.dataWindow[1];
  std::vector<Imf::Rgba> work(size_t(width) * size_t(rowsPerBand));
  for (int bandRow = 0; bandRow < height; bandRow += rowsPerBand) {
    const int first = minY + bandRow;
    const int last = std::min(first + rowsPerBand - 1, minY + height - 1);
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba *>(
                            sliceBase(work.data(), minX, first, sizeof(Imf::Rgba), sizeof(Imf::Rgba) * size_t(width))),
                        1, size_t(width));
    file.readPixels(first, last);
    for (int k = 0; k <= last - first; ++k) {
      for (int x = 0; x < width; ++x) {
        const Imf::Rgba &p = work[size_t(k) * size_t(width) + size_t(x)];
        const float rgba[4] = {float(p.r), float(p.g), float(p.b), float(p.a)};
        dst->setPixelFloat(x, bandRow + k, rgba);
      }
    }
  }
}

} // namespace

KUtils::ErrorChain LoadEXRFileBanded(const char *fileName, ImgBuffer *dst, IMGINFO *info, uint32_t bandBytes) {
  KUtils::ErrorChain result;
  try {
    initExrThreads();
    checkExrAttributeSizes(fileName);
    checkExrChunks(fileName);
    Imf::StdIFStream_PStream stream(fileName);
    Imf::InputFile file(stream, Imf::globalThreadCount());
    IMGINFO local;
    KUtils::CharString lumaName;
    readExrImageInfo(file.header(), &local, &lumaName);
    if (info) *info = local;
    const int width = local.width, height = local.height;
    if (!KUtils::isBitmapSizeValid(width, height)) {
      KUtils::makeImgErrorFromCode(result, KUtils::ImgFormatError);
      return result;
    }
    dst->setSize(width, height);
    if (!dst->allocate()) {
      KUtils::makeImgErrorFromCode(result, KUtils::ImgOutOfMemory);
      return result;
    }
    if (exrHasLuminanceChroma(file.header())) {
      readLuminanceChromaBands(fileName, dst, local, exrRowsPerBand(width, height, false, bandBytes));
      return result;
    }
    const bool grey = local.channels <= 2;
    const int floats = grey ? 2 : 4;
    const size_t xStride = sizeof(float) * floats;
    const size_t yStride = xStride * size_t(width);
    // With a pool, one band is handed to the image on a thread of its own while OpenEXR
    // decodes the next into a second buffer: the two share the memory of one band.
    const bool overlap = Imf::globalThreadCount() >= 2 && height > 1;
    const int rowsPerBand = exrDecodeBandRows(exrRowsPerBand(width, height, grey, overlap ? bandBytes / 2 : bandBytes),
                                              exrChunkRows(file.header()), Imf::globalThreadCount());
    const size_t bandFloats = size_t(width) * size_t(rowsPerBand) * floats;
    // Every float of a band is written by OpenEXR (a channel or its fill) before it is read.
    std::unique_ptr<float[]> work[2] = {std::unique_ptr<float[]>(new float[bandFloats]),
                                        std::unique_ptr<float[]>(overlap ? new float[bandFloats] : nullptr)};
    const int minX = local.dataWindow[0], minY = local.dataWindow[1];
    const std::string red = exrColourChannelName(file.header(), "R");
    const std::string green = exrColourChannelName(file.header(), "G");
    const std::string blue = exrColourChannelName(file.header(), "B");
    auto handOver = [dst, width, floats, grey](const float *band, int bandRow, int rows) {
      for (int k = 0; k < rows; ++k) {
        const float *row = band + size_t(k) * size_t(width) * floats;
        for (int x = 0; x < width; ++x) {
          const float *p = row + size_t(x) * floats;
          if (grey) {
            const float rgba[4] = {p[0], p[0], p[0], p[1]};
            dst->setPixelFloat(x, bandRow + k, rgba);
          } else {
            dst->setPixelFloat(x, bandRow + k, p);
          }
        }
      }
    };
    // Declared after the buffers, so that a band still being handed over when OpenEXR throws
    // is finished before they go.
    std::future<void> handing;
    for (int bandRow = 0, band = 0; bandRow < height; bandRow += rowsPerBand, ++band) {
      float *buffer = work[overlap ? band & 1 : 0].get();
      const int first = minY + bandRow;
      const int last = std::min(first + rowsPerBand - 1, minY + height - 1);
      Imf::FrameBuffer fb;
      auto slice = [&](const char *name, int component, double fill) {
        char *base = sliceBase(buffer + component, minX, first, xStride, yStride);
        fb.insert(name, Imf::Slice(Imf::FLOAT, base, xStride, yStride, 1, 1, fill));
      };
      if (grey) {
        slice(lumaName.ptr() ? lumaName.ptr() : "Y", 0, 0.0);
        slice("A", 1, 1.0);
      } else {
        slice(red.c_str(), 0, 0.0);
        slice(green.c_str(), 1, 0.0);
        slice(blue.c_str(), 2, 0.0);
        slice("A", 3, 1.0);
      }
      file.setFrameBuffer(fb);
      file.readPixels(first, last);
      const int rows = last - first + 1;
      if (!overlap) {
        handOver(buffer, bandRow, rows);
        continue;
      }
      // The image takes its rows in order, from one thread at a time.
      if (handing.valid()) handing.get();
      handing = std::async(std::launch::async, handOver, buffer, bandRow, rows);
    }
    if (handing.valid()) handing.get();
  } catch (const std::exception &e) {
    reportException(e);
    KUtils::makeImgErrorFromCode(result, KUtils::ImgReadError);
  }
  return result;
}

KUtils::ErrorChain LoadEXRFile(const char *fileName, ImgBuffer *dst, IMGINFO *info) {
  return LoadEXRFileBanded(fileName, dst, info, kExrBandBytes);
}

KUtils::ErrorChain LoadEXRLevel(const char *fileName, ImgBuffer *dst, IMGINFO *info, int level) {
  KUtils::ErrorChain result;
  Imf::Array2D<Imf::Rgba> pixels;
  int width = 0, height = 0;
  try {
    ReadEXRTiledLevel(fileName, level, pixels, &width, &height);
  } catch (const std::exception &e) {
    reportException(e);
    KUtils::makeImgErrorFromCode(result, KUtils::ImgReadError);
    return result;
  }
  if (info) {
    *info = IMGINFO();
    info->width = width;
    info->height = height;
    info->bitsPerPixel = 32;
    info->channels = 4;
  }
  dst->setSize(width, height);
  if (!dst->allocate()) {
    KUtils::makeImgErrorFromCode(result, KUtils::ImgOutOfMemory);
    return result;
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Imf::Rgba &p = pixels[y][x];
      const float rgba[4] = {float(p.r), float(p.g), float(p.b), float(p.a)};
      dst->setPixelFloat(x, y, rgba);
    }
  }
  return result;
}

KUtils::ErrorChain LoadEXRFileARGB(const char *fileName, uint32_t *pixels, IMGINFO *info) {
  KUtils::ErrorChain result;
  if (info) *info = IMGINFO();
  try {
    initExrThreads();
    checkExrAttributeSizes(fileName);
    checkExrChunks(fileName);
    Imf::StdIFStream_PStream stream(fileName);
    Imf::RgbaInputFile file(stream, Imf::globalThreadCount());
    IMGINFO local;
    readExrImageInfo(file.header(), &local, nullptr);
    if (info) *info = local;
    const int width = local.width, height = local.height;
    if (!KUtils::isBitmapSizeValid(width, height)) {
      KUtils::makeImgErrorFromCode(result, KUtils::ImgFormatError);
      return result;
    }
    Imf::Array2D<Imf::Rgba> rgba;
    rgba.resizeErase(height, width);
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba *>(sliceBase(&rgba[0][0], local.dataWindow[0], local.dataWindow[1],
                                                                sizeof(Imf::Rgba), sizeof(Imf::Rgba) * size_t(width))),
                        1, size_t(width));
    file.readPixels(local.dataWindow[1], local.dataWindow[1] + height - 1);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Imf::Rgba &p = rgba[y][x];
        pixels[size_t(y) * size_t(width) + size_t(x)] = makeArgb(toByte(p.a), toByte(p.r), toByte(p.g), toByte(p.b));
      }
    }
  } catch (const std::exception &e) {
    reportException(e);
    KUtils::makeImgErrorFromCode(result, KUtils::ImgReadError);
  }
  return result;
}

int readExrContentHash(const char *fileName, char *buffer, int bufferSize) {
  if (!fileName || !buffer || bufferSize < 41) return 0;
  try {
    initExrThreads();
    checkExrAttributeSizes(fileName);
    Imf::StdIFStream_PStream stream(fileName);
    Imf::InputFile file(stream, Imf::globalThreadCount());
    const Imf::StringAttribute *comments = file.header().findTypedAttribute<Imf::StringAttribute>("comments");
    if (comments) return extractContentHash(comments->value().c_str(), buffer);
  } catch (const std::exception &) {
  }
  return 0;
}
