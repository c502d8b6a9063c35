/*
 * Shared rules of the render image format, used by the readers before they rely on what a file
 * claims. Small switches and a name table turn tag, channel type and alias ids into sizes and
 * display names. The check functions hold a tag's position, the closing table and the frame's size
 * against the file's length, and answer with a code or a verdict instead of reading pixels. Those
 * codes, together with the per-tag codes of a walk, end up in renderImageReadError, which words
 * them for users. Nothing here keeps state between calls, but checkInfoTable moves the stream, so
 * its caller must seek again afterwards.
 */
#include "imagefiles/ri_format.h"

#include <cstdio>
#include <cstring>

#include "utils/stream.h"

using namespace RIFormat;

// Doubles as the test for a region tag: the walk in RIFile treats a result above 0 as "this tag
// holds pixels", so a new region type must be added here to be checked at all.
int regionElementSize(int tagType) {
  switch (tagType) {
  case TAG_REGION_3F: return 12;
  case TAG_REGION_2F: return 8;
  case TAG_REGION_1F: return 4;
  case TAG_REGION_INT: return 4;
  case TAG_REGION_4F: return 16;
  default: return -1;
  }
}

// Either output may be null when the caller needs only the other; on false neither is written.
bool channelTypeLayout(int typeId, uint32_t *tagType, int *bytesPerPixel) {
  uint32_t tag = 0;
  int bpp = 0;
  switch (typeId) {
  case CHANNEL_FLOAT:
    tag = TAG_REGION_1F;
    bpp = 4;
    break;
  case CHANNEL_RGB:
  // Both types store three floats under one tag, so a region's tag alone cannot tell a colour from
  // a vector; the channel list decides.
  case CHANNEL_VECTOR3:
    tag = TAG_REGION_3F;
    bpp = 12;
    break;
  case CHANNEL_VECTOR2:
    tag = TAG_REGION_2F;
    bpp = 8;
    break;
  case CHANNEL_INT:
    tag = TAG_REGION_INT;
    bpp = 4;
    break;
  case CHANNEL_RGBA:
    tag = TAG_REGION_4F;
    bpp = 16;
    break;
  default: return false;
  }
  if (tagType) *tagType = tag;
  if (bytesPerPixel) *bytesPerPixel = bpp;
  return true;
}

const char *channelAliasName(int aliasId) {
  static const char *const names[] = {
      "Atmosphere", "Diffuse",   "Reflect",  "Refract",    "SelfIllum",     "Shadow",     "Specular",
      "Light",      "GI",        "Caustics", "RawGI",      "RawLight",      "RawShadow",  nullptr,
      "RenderID",   "MtlID",     "ObjectID", "ZDepth",     "ReflectFilter", "RawReflect", "RefractFilter",
      "RawRefract", "RealColor", "Normal",   "Background", "Alpha",         "Color"};
  if (aliasId >= kAliasUserFirst) return nullptr;
  // The table starts at alias 100: 117 picks entry 17, "ZDepth". The null entry keeps the later
  // names in place and makes 113 "unknown".
  if (aliasId >= 100 && aliasId <= 126 && names[aliasId - 100]) return names[aliasId - 100];
  return "unknown";
}

const char *channelTypeName(int typeId) {
  switch (typeId) {
  case CHANNEL_FLOAT: return "float";
  case CHANNEL_RGB: return "RGB color";
  case CHANNEL_VECTOR2: return "2D vector";
  case CHANNEL_INT: return "integer";
  case CHANNEL_VECTOR3: return "3D vector";
  case CHANNEL_RGBA: return "RGBA color";
  default: return "unknown";
  }
}

bool isRenderImageFile(const char *fileName) {
  if (!fileName) return false;
  FILE *f = std::fopen(fileName, "rb");
  if (!f) return false;
  unsigned char head[kHeaderSize];
  size_t got = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  uint32_t magic = 0;
  std::memcpy(&magic, head, 4);
  // After a short read the magic may come from unset bytes, so it counts only together with a full
  // header.
  return got == sizeof head && magic == kMagic;
}

int checkInfoTable(PStream *stream, const RIFileHeader &header) {
  if (header.infoTagsOffset == 0) return 0;
  const int64_t fileSize = stream->size();
  if (fileSize < 0) return 0;
  const uint64_t offset = header.infoTagsOffset;
  // The offset is compared with the file size before the subtraction, which is unsigned and would
  // otherwise wrap.
  if (offset < static_cast<uint64_t>(kHeaderSize) || offset > static_cast<uint64_t>(fileSize) ||
      static_cast<uint64_t>(fileSize) - offset < static_cast<uint64_t>(kTagHeaderSize))
    return kCodeTableNotLast;
  TAGHEADER table;
  int got = 0;
  if (stream->seek(static_cast<int64_t>(offset)) != 0 || stream->read(&table, sizeof table, &got) != 0 ||
      got != static_cast<int>(sizeof table))
    return kCodeTableNotLast;
  // Widened to 64 bits, as a 32-bit count times 48 could overflow. With 3 entries this is 144, so
  // a table at 1000 needs size 184 and a file of 1184 bytes.
  const uint64_t entries = static_cast<uint64_t>(table.p0) * kInfoTagSize;
  if (table.type != TAG_INFO_TABLE || table.size < static_cast<uint32_t>(kTagHeaderSize) ||
      entries > table.size - static_cast<uint64_t>(kTagHeaderSize) ||
      offset + table.size != static_cast<uint64_t>(fileSize))
    return kCodeTableNotLast;
  // A table holds exactly its count of entries: one that holds more than it counts (or
  // counts fewer than it holds) says two things about the tags.
  if (entries != table.size - static_cast<uint64_t>(kTagHeaderSize)) return kCodeTableCount;
  return 0;
}

int checkTagPlace(int64_t start, const TAGHEADER &tag, int64_t fileSize, uint64_t tableOffset) {
  const uint64_t end = static_cast<uint64_t>(start) + tag.size;
  if (fileSize >= 0 && end > static_cast<uint64_t>(fileSize)) return kCodeFileCut;
  // The table's own tag starts at tableOffset and is exempt. With the table at 1000, a tag at 900
  // may be 100 bytes long but not 101.
  if (tableOffset != 0 && static_cast<uint64_t>(start) < tableOffset && end > tableOffset) return kCodeTableNotLast;
  return 0;
}

bool RIFormat::frameFitsFile(int64_t width, int64_t height, int64_t channels, int64_t fileBytes) {
  if (fileBytes < 0) return true;
  if (width <= 0 || height <= 0 || channels <= 0) return true;
  // Floating point, because the product of three 32-bit counts can exceed 64 bits. A 1000 x 1000
  // frame of one channel needs 4,000,000 bytes, so at 1040 to 1 a file of 3847 bytes passes and
  // one of 3846 does not.
  const long double need = static_cast<long double>(width) * height * channels * 4;
  return need <= static_cast<long double>(fileBytes) * kMaxInflateRatio;
}

int64_t RIFormat::renderRegionPixels(const RIRenderRegion &region, int64_t width, int64_t height) {
  if (region.kind == -1 || region.width <= 0 || region.height <= 0) return -1;
  // A region outside the frame is damage that a reader refuses once it has read the pixels;
  // until then the frame it claims is held against the data whole.
  if (region.left < 0 || region.top < 0 || static_cast<int64_t>(region.left) + region.width > width ||
      static_cast<int64_t>(region.top) + region.height > height)
    return -1;
  return static_cast<int64_t>(region.width) * region.height;
}

const char *renderImageReadError(int code) {
  switch (code) {
  case 0: return "no error";
  case -2:
  case -107: return "the file is shorter than a render image's header";
  case -3:
  case -108: return "not a render image";
  case -4:
  case -5: return "the file could not be read";
  case kCodeFileCut:
  case -13:
  case -16:
  case -20:
  case -22:
  case -24: return "the file is cut short";
  case kCodeTableNotLast:
    return "the file is cut short or damaged: its tags do not end with the table its header names";
  case -7: return "the file is damaged: a region lies outside the frame";
  case kCodeRegionChannel: return "the file is damaged: a region names a channel that its channel list does not hold";
  case kCodeSecondResolution: return "the file is damaged: a second resolution tag differs from the first";
  case kCodeSecondChannelList: return "the file is damaged: it holds a second channel list";
  case kCodeFrameTooLarge: return "the file is damaged: its frame needs more bytes than its data can hold";
  case kCodeOutOfMemory: return "out of memory";
  case kCodeRegionFirst: return "the file is damaged: a region comes before its resolution or its channel list";
  case kCodeRegionType: return "the file is damaged: a region's pixels are not of its channel's type";
  case kCodeTableCount: return "the file is damaged: its info-tag table's count and length disagree";
  case -6:
  case -8:
  case -14:
  case -15:
  case -102:
  case -103: return "the file is damaged";
  case -9:
  case -10:
  case -11:
  case -12:
  case -101:
  case -105: return nullptr;
  // The cases above have already taken -20, -22 and -24, so the null here covers the remaining
  // callback refusals from -17 to -26; other unlisted codes, such as -1, get the general text.
  default: return code <= -17 && code >= -26 ? nullptr : "the file could not be read whole";
  }
}
