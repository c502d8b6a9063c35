#include "tools/klimg2exr/klimg_callback.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/ri_file_mt.h"
#include "imagefiles/ri_file.h"
#include "tools/klimg2exr/converter_settings.h"
#include "utils/char_string.h"
#include "utils/file_replacement.h"

using namespace RIFormat;

namespace Klimg2Exr {

namespace {

// A band buffer never asks for more than this, whatever size a damaged file
// claims: such a request counts as a failed allocation.
constexpr int64_t kMaxBufferBytes = int64_t(1) << 34;

bool isColorAlias(int alias) { return alias == 1 || alias == kAliasColor; }
bool isAlphaAlias(int alias) { return alias == 2 || alias == kAliasAlpha; }
bool isRegionTag(uint32_t type) {
  return type == TAG_REGION_3F || type == TAG_REGION_2F || type == TAG_REGION_1F || type == TAG_REGION_INT ||
         type == TAG_REGION_4F;
}

// Bytes per pixel that a region tag of a channel type carries.
int tagPixelBytes(int type) {
  uint32_t tag;
  int bpp = 0;
  return channelTypeLayout(type, &tag, &bpp) ? bpp : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// ChannelRecord: a record owns its band buffer; copies (made only while the
// table grows, before any buffer exists) take no buffer along.

ChannelRecord::ChannelRecord(const ChannelRecord &other) { *this = other; }

ChannelRecord &ChannelRecord::operator=(const ChannelRecord &other) {
  if (this == &other) return *this;
  freeBuffer();
  defined = other.defined;
  expand = other.expand;
  written = other.written;
  type = other.type;
  alias = other.alias;
  std::memcpy(name, other.name, sizeof name);
  minX = other.minX;
  minY = other.minY;
  maxX = other.maxX;
  maxY = other.maxY;
  return *this;
}

ChannelRecord::~ChannelRecord() { freeBuffer(); }

int ChannelRecord::bytesPerPixel() const {
  if (type < 1 || type > 6) return 0;
  if (expand) return 12;
  return tagPixelBytes(type);
}

void ChannelRecord::freeBuffer() {
  std::free(buffer);
  buffer = nullptr;
  bufferBytes = 0;
}

// ---------------------------------------------------------------------------

KLImgCallback::KLImgCallback() : channels(100) {}

KLImgCallback::~KLImgCallback() {
  std::free(scratch);
  channels.freeMem();
}

bool KLImgCallback::allocate(int i) {
  ChannelRecord &r = channels[i];
  r.freeBuffer();
  const int bpp = r.bytesPerPixel();
  if (bpp == 0) return true;
  const int64_t bytes = static_cast<int64_t>(width) * bandHeight * bpp;
  if (bytes <= 0 || bytes > kMaxBufferBytes) return false;
  r.buffer = static_cast<char *>(std::calloc(static_cast<size_t>(bytes), 1));
  if (!r.buffer) return false;
  r.bufferBytes = bytes;
  return true;
}

void KLImgCallback::freeAllBut(int keep1, int keep2) {
  for (int i = 0; i < channels.count(); ++i)
    if (i != keep1 && i != keep2) channels[i].freeBuffer();
}

void KLImgCallback::planBands() {
  if (state != 0) {
    state = kStateBadPlan;
    return;
  }
  const ConverterSettings &s = settings();
  const int count = channels.count();
  // Every channel is written for the whole frame: a long channel list in a small file
  // would make the output (and the bands that feed it) far larger than anything the file
  // holds could fill, so the frame is held against the bytes of all channels together.
  // A render region's file stores the region's pixels only (a small region of a large frame
  // is a small file): they are what its data must hold. A region that comes after the channel
  // list (as the denoiser writes it) is awaited until the first pixels or the end of the file.
  claimedPixelBytes = 0;
  for (int i = 0; i < count; ++i)
    if (channels[i].written || i == mainIndex) claimedPixelBytes += channels[i].bytesPerPixel();
  claimPending = !storedPixelsFit();
  if (claimPending && heldRegion.kind != -1) {
    refuseClaim();
    return;
  }
  // An image whose buffered channels all fit the budget at once is read in one pass for
  // every output; only a larger one is read output by output, band by band.
  wholeImage = s.bufferSizeMB == 0;
  if (!wholeImage && s.outputMode != 0 && !s.channelName) {
    int64_t held = 0;
    for (int i = 0; i < count; ++i)
      if (channels[i].written) held += channels[i].bytesPerPixel();
    wholeImage = static_cast<long double>(held) * width * height <= static_cast<long double>(s.bufferSizeMB) * 1048576;
  }
  int64_t budget = INT64_MAX;
  if (s.bufferSizeMB > 0 && !wholeImage) {
    int64_t divisor = (s.outputMode != 0 || s.channelName) ? width : static_cast<int64_t>(width) * count;
    budget = static_cast<int64_t>(s.bufferSizeMB) * 1048576 / 12 / std::max<int64_t>(divisor, 1);
    if (budget < 1) budget = 1;
  }
  int64_t rows = std::min<int64_t>(height, budget);
  const int g = compressionLinesPerBlock(s.compression);
  rows = (rows + g - 1) / g * g;
  if (rows < g) rows = g;
  if (rows > height) rows = height;
  bandHeight = static_cast<int>(rows);
  bandLines = std::min(bandHeight, height - bandStart);

  bool ok = true;
  int buffered = 0;
  if (s.channelName) {
    if (mainIndex < 0 || mainIndex >= count) {
      state = kStateNoChannel;
      return;
    }
    state = 1;
    ok = allocate(mainIndex) && ok;
    buffered = 1;
    if (s.dataWindow && alphaIndex >= 0 && alphaIndex != mainIndex) {
      ok = allocate(alphaIndex) && ok;
      buffered = 2;
    }
  } else if (wholeImage || s.outputMode == 0) {
    state = 1;
    for (int i = 0; i < count; ++i) {
      if (!channels[i].written) continue;
      ok = allocate(i) && ok;
      if (channels[i].bytesPerPixel() > 0) ++buffered;
    }
  } else if (s.outputMode == 1) {
    state = 1;
    const int c = fileChannel(0);
    freeAllBut(c, c);
    if (c >= 0) {
      ok = allocate(c) && ok;
      buffered = channels[c].bytesPerPixel() > 0 ? 1 : 0;
    }
  } else {
    state = 1;
    freeAllBut(mainIndex, alphaIndex);
    if (mainIndex >= 0) {
      ok = allocate(mainIndex) && ok;
      ++buffered;
    }
    if (alphaIndex >= 0 && alphaIndex != mainIndex) {
      ok = allocate(alphaIndex) && ok;
      ++buffered;
    }
  }
  bufferedChannels = buffered;
  if (!ok) state = kStateNoMemory;
}

void KLImgCallback::setUpOutput(int n) {
  if (n < 1) return;
  if (state <= 0) {
    state = kStateBadPlan;
    return;
  }
  const ConverterSettings &s = settings();
  bufferedChannels = 1;
  int c = -1;
  if (s.outputMode == 1)
    c = fileChannel(n);
  else if (s.outputMode == 2)
    c = partChannel(n);
  else
    return;
  freeAllBut(c, c);
  if (c >= 0 && !allocate(c)) state = kStateNoMemory;
}

void KLImgCallback::beginPass() { bandLines = std::min(bandHeight, height - bandStart); }

void KLImgCallback::clearBuffers() {
  for (int i = 0; i < channels.count(); ++i)
    if (channels[i].buffer) std::memset(channels[i].buffer, 0, static_cast<size_t>(channels[i].bufferBytes));
}

int KLImgCallback::writtenChannelCount() const {
  int n = 0;
  for (int i = 0; i < channels.count(); ++i)
    if (const_cast<KLImgCallback *>(this)->channels[i].written) ++n;
  return n;
}

int KLImgCallback::fileChannel(int n) const {
  const int count = channels.count();
  if (n < 0 || n >= count) return -1;
  if (alphaIndex >= 0 && n == 0) return alphaIndex;
  int seen = alphaIndex >= 0 ? 0 : -1;
  for (int i = 0; i < count; ++i) {
    if (i == alphaIndex || !const_cast<KLImgCallback *>(this)->channels[i].written) continue;
    if (++seen == n) return i;
  }
  return -1;
}

int KLImgCallback::partChannel(int n) const {
  if (n == 0) return mainIndex;
  if (n < 0) return -1;
  int seen = 0;
  for (int i = 0; i < channels.count(); ++i) {
    if (i == mainIndex || i == alphaIndex || !const_cast<KLImgCallback *>(this)->channels[i].written) continue;
    if (++seen == n) return i;
  }
  return -1;
}

void KLImgCallback::dataWindowBounds(int *minX, int *minY, int *maxX, int *maxY) const {
  *minX = *minY = INT_MAX;
  *maxX = *maxY = 0;
  for (int i = 0; i < channels.count(); ++i) {
    const ChannelRecord &r = const_cast<KLImgCallback *>(this)->channels[i];
    if (!r.buffer) continue;
    *minX = std::min(*minX, r.minX);
    *minY = std::min(*minY, r.minY);
    *maxX = std::max(*maxX, r.maxX);
    *maxY = std::max(*maxY, r.maxY);
  }
}

int KLImgCallback::filterTag(const TAGHEADER *tag) {
  if (state < 0) return 0;
  if (isRegionTag(tag->type) && claimPending) {
    refuseClaim();
    return 0;
  }
  if (isRegionTag(tag->type)) {
    // Region data before the resolution, the channel list or the plan
    // cannot be placed.
    if (width <= 0 || channels.count() == 0 || state == 0) {
      state = kStateReadFailed;
      failure = renderImageReadError(RIFormat::kCodeRegionFirst);
      return 0;
    }
    state = 2;
    const int64_t c = tag->p7;
    if (c >= channels.count()) return 2;
    const ChannelRecord &r = channels[static_cast<int>(c)];
    if (!r.defined || !r.buffer) return 2;
    const int64_t y = tag->p2, rows = tag->p4;
    if (y + rows <= bandStart || y >= static_cast<int64_t>(bandStart) + bandLines) return 2;
    return 1;
  }
  // The camera and the information go into every output wherever the file stores them,
  // also after the pixels.
  switch (tag->type) {
  case TAG_CAMERA: return hasCamera ? 2 : 1;
  case TAG_INFO_PAIRS: return hasInfo ? 2 : 1;
  default: break;
  }
  if (state > 1) return 2;
  switch (tag->type) {
  case TAG_RESOLUTION: return width <= 0 ? 1 : 2;
  case TAG_CHANNEL_LIST: return channels.count() == 0 ? 1 : 2;
  // Read for the plan: a render region's file holds the region's pixels only.
  case TAG_RENDER_REGION: return heldRegion.kind == -1 ? 1 : 2;
  default: return 2;
  }
}

bool KLImgCallback::renderRegion(const RIRenderRegion *region) {
  if (region && region->kind != -1 && region->width > 0 && region->height > 0) heldRegion = *region;
  if (claimPending && storedPixelsFit()) claimPending = false;
  return true;
}

bool KLImgCallback::storedPixelsFit() const {
  const int64_t frame = static_cast<int64_t>(width) * height;
  const int64_t region = RIFormat::renderRegionPixels(heldRegion, width, height);
  const int64_t stored = region >= 0 ? std::min(region, frame) : frame;
  return fileBytes <= 0 || stored <= fileBytes * kMaxInflateRatio / std::max<int64_t>(claimedPixelBytes, 4);
}

void KLImgCallback::refuseClaim() {
  claimPending = false;
  state = kStateClaimsTooMuch;
  claimedChannels = channels.count();
}

bool KLImgCallback::resolution(int w, int h, float aspect) {
  width = w;
  height = h;
  pixelAspect = aspect <= 1e-6f ? 1.0f : aspect;
  if (w <= 0 || h <= 0 || state != 0) {
    state = kStateReadFailed;
    return false;
  }
  if (channels.count() == 0 || expectedChannels != 0) return true;
  planBands();
  return state == 1;
}

bool KLImgCallback::channelCount(int count) {
  if (expectedChannels != -1) return false;
  if (count <= 0) {
    failure = "the file is damaged: its channel list holds no channel";
    return false;
  }
  // Every entry takes 80 bytes of the file: a count the file cannot hold is
  // refused before a record is made for it.
  if (fileBytes > 0 && count > fileBytes / kChannelEntrySize) return false;
  channels.setCount(count, true);
  for (int i = 0; i < count; ++i) channels[i] = ChannelRecord();
  expectedChannels = count;
  return true;
}

void KLImgCallback::makeUnique(char *name) {
  // Names are told apart by their first `limit` characters; an empty one is renamed too.
  // The names in use are kept in a set, so that a long channel list costs no more than
  // its length.
  const int limit = settings().maxChannelNameLength - 2;
  auto key = [limit](const char *text) {
    return std::string(text, strnlen(text, static_cast<size_t>(std::max(limit, 1))));
  };
  while (!name[0] || usedNames.count(key(name))) {
    ++renameCounter;
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%02i", renameCounter);
    const int keep =
        std::max(0, std::min(static_cast<int>(std::strlen(name)), limit - static_cast<int>(std::strlen(suffix))));
    std::memcpy(name + keep, suffix, std::strlen(suffix) + 1);
  }
  usedNames.insert(key(name));
}

bool KLImgCallback::channelFlags(int index, uint32_t flags) {
  flagsIndex = index;
  entryFlags = flags;
  return true;
}

bool KLImgCallback::channelInfo(int index, int type, int alias, const char *name) {
  if (expectedChannels <= 0 || index < 0 || index >= channels.count() || channels[index].defined) {
    failure = "the file is damaged: its channel list names a channel twice or beyond its count";
    return false;
  }
  --expectedChannels;
  const ConverterSettings &s = settings();
  char text[300] = {};
  if (name) {
    const int limit = std::min<int>(s.maxChannelNameLength, sizeof text - 1);
    std::strncpy(text, name, static_cast<size_t>(limit));
    text[limit] = 0;
  }
  makeUnique(text);

  ChannelRecord &r = channels[index];
  r.freeBuffer();
  r.type = type;
  r.alias = alias;
  r.expand = (s.channelName || s.outputMode == 1) ? 1 : 0;
  std::memcpy(r.name, text, sizeof r.name);
  r.minX = r.minY = INT_MAX;
  r.maxX = r.maxY = 0;
  r.written = !(flagsIndex == index && (entryFlags & kChannelFlagNoOutput));
  flagsIndex = -1;

  // A channel left out of EXR output is neither the colour nor the alpha of one; -channel
  // takes whichever channel it names.
  if (alphaIndex == -1 && r.written && isAlphaAlias(alias)) alphaIndex = index;
  if (mainIndex == -1) {
    const bool main = s.channelName ? (name && strcasecmp(name, s.channelName) == 0) : r.written && isColorAlias(alias);
    if (main) mainIndex = index;
  }
  if (expectedChannels == 0 && width > 0) planBands();
  r.defined = true;
  return true;
}

bool KLImgCallback::region(KUtils::PagedBuffer &data, int numPixels, int c, int x, int y, int w, int h, int p5,
                           int p6) {
  (void)p5, (void)p6;
  if (progress) {
    const double done = bandLines > 0 ? static_cast<double>(static_cast<int64_t>(y) + h - bandStart) / bandLines : 0.0;
    if (!progress(std::min(std::max(done, 0.0), 1.0))) {
      state = kStateCancelled;
      return false;
    }
  }
  if (c < 0 || c >= channels.count()) return true;
  ChannelRecord &r = channels[c];
  if (!r.buffer) {
    state = kStateNoMemory;
    return false;
  }
  // A tag whose pixels are not the channel type's size cannot be converted
  // as that type; it is left out.
  const int pixelBytes = tagPixelBytes(r.type);
  if (pixelBytes == 0 || data.getElementSize() != pixelBytes || w <= 0 || h <= 0 ||
      static_cast<int64_t>(w) * h > numPixels)
    return true;

  int first = y;
  int skip = 0;
  if (y < bandStart) {
    skip = bandStart - y;
    first = bandStart;
  }
  const int n = std::min(h - skip, bandStart + bandLines - first);
  if (n < 1) return true;
  // Columns outside the image would land outside the band buffer.
  const int col0 = std::max(0, -x), col1 = std::min(w, width - x);
  if (col1 <= col0) return true;

  const int bpp = r.bytesPerPixel();
  const bool alpha = (r.type == CHANNEL_RGB || r.type == CHANNEL_VECTOR3) && isAlphaAlias(r.alias);
  // The tag's rows are read where they lie, in its pages (the reader keeps a
  // row in one page); a row that does not is read from a copy of the region.
  bool copied = false;
  const int64_t perPage = data.getPerPage();
  for (int row = 0; row < n; ++row) {
    const int imageRow = first + row;
    const int64_t from = static_cast<int64_t>(skip + row) * w + col0, to = from + (col1 - col0) - 1;
    const char *src;
    if (perPage > 0 && from / perPage == to / perPage) {
      src = static_cast<const char *>(data.getElement(static_cast<int>(from)));
    } else {
      if (!copied) {
        const int64_t need = static_cast<int64_t>(w) * h * pixelBytes;
        if (need > scratchCapacity) {
          char *grown = static_cast<char *>(std::realloc(scratch, static_cast<size_t>(need)));
          if (!grown) {
            state = kStateNoMemory;
            return false;
          }
          scratch = grown;
          scratchCapacity = need;
        }
        data.copyTo(scratch, w * h);
        copied = true;
      }
      src = scratch + from * pixelBytes;
    }
    char *dst = r.buffer + (static_cast<int64_t>(imageRow - bandStart) * width + x + col0) * bpp;
    if (!alpha && !r.expand) { // the tag's own layout: the row as it is
      std::memcpy(dst, src, static_cast<size_t>(col1 - col0) * static_cast<size_t>(pixelBytes));
      continue;
    }
    for (int col = col0; col < col1; ++col, src += pixelBytes, dst += bpp) {
      float *out = reinterpret_cast<float *>(dst);
      if (alpha) {
        float v[3];
        std::memcpy(v, src, 12);
        const float a = (v[0] + v[1] + v[2]) * 0.33333334f;
        if (r.expand) {
          std::memcpy(out, v, 12);
        } else {
          out[0] = out[1] = out[2] = a;
        }
        if (a > 1e-12f) {
          const int px = x + col;
          r.minX = std::min(r.minX, px);
          r.maxX = std::max(r.maxX, px);
          r.minY = std::min(r.minY, imageRow);
          r.maxY = std::max(r.maxY, imageRow);
        }
        continue;
      }
      float v[4];
      switch (r.type) {
      case CHANNEL_FLOAT:
        std::memcpy(v, src, 4);
        out[0] = out[1] = out[2] = v[0];
        break;
      case CHANNEL_VECTOR2:
        std::memcpy(v, src, 8);
        out[0] = v[0] + 0.5f;
        out[1] = v[1] + 0.5f;
        out[2] = 0.0f;
        break;
      case CHANNEL_INT: {
        uint32_t id;
        std::memcpy(&id, src, 4);
        for (int k = 0; k < 3; ++k) {
          unsigned byte = 0;
          for (int b = 0; b < 8; ++b)
            if (id & (1u << (3 * b + k))) byte |= 1u << (7 - b);
          out[k] = static_cast<float>(byte) / 256.0f;
        }
        break;
      }
      case CHANNEL_RGBA: std::memcpy(out, src, 12); break;
      case CHANNEL_VECTOR3:
        std::memcpy(v, src, 12);
        for (int k = 0; k < 3; ++k) out[k] = v[k] * 0.5f + 0.5f;
        break;
      default: std::memcpy(out, src, 12); break;
      }
    }
  }
  return true;
}

bool KLImgCallback::cameraInfo(const RICameraInfo *c) {
  if (c) {
    camera = *c;
    hasCamera = 1;
  }
  return true;
}

bool KLImgCallback::keloInfo(RIInfoMap *pairs) {
  if (pairs) {
    info = *pairs;
    hasInfo = 1;
  }
  return true;
}

void KLImgCallback::readPass(const char *fileName) {
  struct stat st;
  fileBytes = fileName && stat(fileName, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  RIFileMT file(nullptr, std::max(1, readThreads));
  file.setOrderedDelivery(true);
  // A pipe, device or folder is refused at once: nothing waits on it or reads it without end.
  openError = fileName ? KUtils::checkOutputFile(fileName) : EINVAL;
  if (openError != 0) {
    state = kStateOpenFailed;
    return;
  }
  KUtils::ErrorChain err = file.Open(fileName, nullptr);
  if (err.isError()) {
    openError = err.getCode(0) > 0 ? err.getCode(0) : 0;
    state = kStateOpenFailed;
    return;
  }
  if (state != 0) {
    beginPass();
    clearBuffers();
  }
  // Every pass walks the whole file: a bucket stored again later (a renderer's later pass
  // over it) overwrites the earlier copy, and a file damaged after the last pixels of the
  // band is refused as it is by every other reader.
  int rc;
  try {
    rc = file.readTags(this);
  } catch (const std::bad_alloc &) {
    rc = kCodeOutOfMemory;
    state = kStateNoMemory;
  }
  readResult = rc;
  if (rc == kCodeFrameTooLarge) {
    // Said with the figures of the frame, as the plan says it.
    state = kStateClaimsTooMuch;
    claimedChannels = static_cast<int>(file.walkedChannels());
    width = static_cast<int>(file.walkedWidth());
    height = static_cast<int>(file.walkedHeight());
  } else if (rc != 0) {
    if (state >= 0) state = kStateReadFailed;
  } else if (claimPending && state >= 0) {
    refuseClaim();
  } else if (state >= 0) {
    if (channels.count() == 0)
      state = kStateReadFailed;
    else if (bandStart < 0 || bandLines <= 0 || bandStart + bandLines > height)
      state = kStateBadPlan;
    else if (state == 0)
      state = kStateReadFailed;
  }
  file.Close();
}

} // namespace Klimg2Exr
