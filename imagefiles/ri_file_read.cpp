// The reading side of RIFile: opening, walking the tags into a callback and
// random access through the info-tag table.
//
// Every count and size in a file is checked against the tag that holds it and
// against the bytes left in the file before anything is allocated or handed
// on, so a damaged or hostile file ends the read with a negative code instead
// of a crash, a hang or a huge allocation.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_compression.h"
#include "imagefiles/ri_file.h"
#include "utils/buf_stream.h"
#include "utils/file_stream.h"

using KUtils::ErrorChain;
using namespace RIFormat;

namespace {

// A region that claims more than its data can inflate to (RIFormat::kMaxInflateRatio)
// cannot be genuine, and is refused before its pixel buffer is allocated.
constexpr int64_t kMaxRegionBytes = 0x7FFFFFFF;
constexpr uint32_t kMaxInt = 0x7FFFFFFF;

// Bytes of width x height elements of e bytes, or -1 when they exceed what
// one region or preview may hold (computed without overflow).
int64_t areaBytes(uint32_t width, uint32_t height, int e) {
  if (e <= 0) return -1;
  uint64_t limit = static_cast<uint64_t>(kMaxRegionBytes) / static_cast<uint64_t>(e);
  if (width != 0 && height > limit / width) return -1;
  return static_cast<int64_t>(static_cast<uint64_t>(width) * height * static_cast<uint64_t>(e));
}

bool readExact(PStream *s, void *buffer, int64_t length) {
  if (length < 0 || length > 0x7FFFFFFF) return false;
  if (length == 0) return true; // some streams refuse any read at their end
  int got = 0;
  int rc = s->read(buffer, static_cast<int>(length), &got);
  return rc == 0 && got == length;
}

} // namespace

ErrorChain RIFile::Open(const char *fileName, PStream *callerStream) {
  deleteOwnedStream();
  if (callerStream) {
    stream = callerStream;
    status = 0;
  } else {
    ownedStream = new PFileStream();
    ownedStream->setFile(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING | KFILE_SEQUENTIAL_SCAN);
    status = ownedStream->open();
    stream = status == 0 ? ownedStream : nullptr;
  }
  appending = false;
  infoTags.setCapacity(0);
  if (status != 0)
    return ErrorChain("RIFile::Open", status, "Error creating file \"%s\" (%i)", fileName ? fileName : "", status);
  return ErrorChain();
}

int64_t RIFile::bytesLeft() {
  int64_t size = stream->size();
  int64_t pos = stream->tell();
  if (size < 0 || pos < 0) return -1;
  return std::max<int64_t>(0, size - pos);
}

int64_t RIFile::nextTagOffset(int64_t next) {
  // A tag that runs past the end ends the walk there, whatever the stream
  // does with a seek beyond its end.
  int64_t size = stream->size();
  return size >= 0 && next > size ? size : next;
}

void RIFile::resetWalkState() {
  walkWidth = walkHeight = walkChannels = -1;
  walkChannelTypes.clear();
  walkRegion = {-1, 0, 0, 0, 0};
  walkFrameTooLarge = false;
}

int RIFile::walkFrameRefusal(const TAGHEADER *tag) const {
  if (!walkFrameTooLarge) return 0;
  return !tag || regionElementSize(static_cast<int>(tag->type)) > 0 ? kCodeFrameTooLarge : 0;
}

void RIFile::noteWalkChannelTypes(uint32_t count, int64_t fileSize) {
  // Read here, whether or not the callback takes the list, so that every reader checks a
  // region against its channel's type; the walk then goes on from where it was.
  const int64_t start = stream->tell();
  if (start < 0 || (fileSize >= 0 && static_cast<int64_t>(count) * kChannelEntrySize > fileSize - start)) return;
  std::vector<int> types(count, -1);
  bool whole = true;
  for (uint32_t i = 0; i < count && whole; ++i) {
    RIChannelEntry entry;
    whole = readExact(stream, &entry, sizeof entry);
    if (whole && entry.index < count && types[entry.index] < 0) types[entry.index] = static_cast<int>(entry.type);
  }
  if (stream->seek(start) != 0) return;
  // A list cut short is the list's own damage, said as such when it is read.
  if (whole) walkChannelTypes.swap(types);
}

int RIFile::noteWalkHeader(const TAGHEADER *tag, int64_t fileSize) {
  // The image is sized by its one resolution and its one channel list; a file that holds
  // another of either says two things about its frame and is refused, whichever a reader
  // would have taken.
  if (tag->type == TAG_RESOLUTION) {
    if (walkWidth >= 0) return walkWidth == tag->p0 && walkHeight == tag->p1 ? 0 : kCodeSecondResolution;
    walkWidth = tag->p0;
    walkHeight = tag->p1;
  } else if (tag->type == TAG_CHANNEL_LIST && tag->p1 == kChannelEntrySize) {
    if (walkChannels >= 0) return kCodeSecondChannelList;
    // A count that the tag cannot hold is the tag's own damage, said as such when it is read.
    if (static_cast<int64_t>(tag->p0) * kChannelEntrySize > static_cast<int64_t>(tag->size) - kTagHeaderSize) return 0;
    walkChannels = tag->p0;
    noteWalkChannelTypes(tag->p0, fileSize);
  } else if (tag->type == TAG_RENDER_REGION) {
    noteWalkRenderRegion(tag);
  } else {
    return walkFrameRefusal(tag);
  }
  // A render region's file holds its pixels only: a small region of a large frame is a
  // small file. The data are held against the stored pixels, the frame's whole area where
  // no region says otherwise.
  if (walkWidth >= 0 && walkChannels >= 0) {
    const int64_t regionPixels = renderRegionPixels(walkRegion, walkWidth, walkHeight);
    const bool region =
        regionPixels >= 0 && static_cast<long double>(regionPixels) < static_cast<long double>(walkWidth) * walkHeight;
    walkFrameTooLarge = region ? !frameFitsFile(regionPixels, 1, walkChannels, fileSize)
                               : !frameFitsFile(walkWidth, walkHeight, walkChannels, fileSize);
  }
  return 0;
}

void RIFile::noteWalkRenderRegion(const TAGHEADER *tag) {
  // Read here, as the channel types are, and the walk goes on from where it was. A region of
  // no pixels (or none set) leaves the whole frame to be held against the data.
  if (tag->size < static_cast<uint32_t>(kTagHeaderSize + kRenderRegionSize)) return;
  const int64_t start = stream->tell();
  RIRenderRegion region;
  const bool whole = start >= 0 && readExact(stream, &region, sizeof region);
  if (start < 0 || stream->seek(start) != 0 || !whole) return;
  if (region.kind != -1 && region.width > 0 && region.height > 0) walkRegion = region;
}

int RIFile::checkRegionFrame(const TAGHEADER *tag) {
  if (regionElementSize(static_cast<int>(tag->type)) <= 0) return 0;
  if (tag->p7 > kMaxInt) return kCodeRegionChannel;
  if (walkChannels >= 0 && tag->p7 >= walkChannels) return kCodeRegionChannel;
  // Pixels of another size than the channel's would be read as that channel's (or passed
  // over, leaving the frame empty there): the file says two things about the channel.
  uint32_t expected = 0;
  if (tag->p7 < walkChannelTypes.size() && walkChannelTypes[tag->p7] >= 0 &&
      channelTypeLayout(walkChannelTypes[tag->p7], &expected, nullptr) && expected != tag->type)
    return kCodeRegionType;
  if (walkWidth >= 0 &&
      (static_cast<int64_t>(tag->p1) + tag->p3 > walkWidth || static_cast<int64_t>(tag->p2) + tag->p4 > walkHeight))
    return -7;
  return 0;
}

int RIFile::checkRegionTag(const TAGHEADER *tag, bool compressed, int64_t dataLeft) {
  int64_t bytes = areaBytes(tag->p3, tag->p4, regionElementSize(static_cast<int>(tag->type)));
  int64_t data = static_cast<int64_t>(tag->size) - kTagHeaderSize;
  // Every value that reaches the callback as an int must be one.
  if (bytes < 0 || tag->p1 > kMaxInt || tag->p2 > kMaxInt || tag->p3 > kMaxInt || tag->p4 > kMaxInt) return -8;
  const int rc = checkRegionFrame(tag);
  if (rc != 0) return rc;
  if (compressed) {
    if (dataLeft >= 0 && data > dataLeft) return -13;
    if (bytes > data * kMaxInflateRatio + 1024) return -15;
  } else {
    if (data < bytes || (dataLeft >= 0 && bytes > dataLeft)) return -16;
  }
  return 0;
}

int RIFile::readTags(RIFileCallback *callback) {
  if (!stream || !stream->isOpen()) return -1;
  if (stream->seek(0) != 0) return -2;
  std::memset(&header, 0, sizeof header);
  if (!readExact(stream, &header, sizeof header)) return -2;
  if (header.magic != kMagic) return -3;
  // A closed file that does not end with its table was cut: refused before any tag
  // reaches the callback.
  int rc = checkInfoTable(stream, header);
  if (rc != 0) return rc;
  if (stream->seek(kHeaderSize) != 0) return -2;
  resetWalkState();
  const int64_t fileSize = stream->size();

  for (;;) {
    TAGHEADER tag;
    std::memset(&tag, 0, sizeof tag);
    const int64_t start = stream->tell();
    rc = readTagHeader(&tag);
    if (rc != 1) return rc == 0 ? walkFrameRefusal(nullptr) : rc;
    if (tag.size < static_cast<uint32_t>(kTagHeaderSize)) return -6;
    int64_t next = nextTagOffset(start + tag.size);
    rc = noteWalkHeader(&tag, fileSize);
    if (rc != 0) return rc;
    // A region that contradicts the frame is damage also where the callback passes it over.
    rc = checkRegionFrame(&tag);
    if (rc != 0) return rc;
    rc = readTag(&tag, callback);
    if (rc != 0) return rc;
    // A tag that was passed over, or read only as far as the file goes, must still be
    // whole: a file cut inside one is damaged, not shorter.
    rc = checkTagPlace(start, tag, fileSize, header.infoTagsOffset);
    if (rc != 0) return rc;
    if (stream->seek(next) != 0) return -5;
  }
}

int RIFile::readTagHeader(TAGHEADER *tag) {
  int got = 0;
  const int rc = stream->read(tag, sizeof *tag, &got);
  if (rc == 0 && got == static_cast<int>(sizeof *tag)) return 1;
  // Only a walk that stopped exactly between two tags reached the end.
  if (got > 0) return kCodeFileCut;
  return stream->eof() ? 0 : -4;
}

int RIFile::readTag(const TAGHEADER *tag, RIFileCallback *callback) {
  int filter = callback->filterTag(tag);
  if (filter == 0) return -9;
  if (filter == 2) return 0;

  const int64_t dataSize = static_cast<int64_t>(tag->size) - kTagHeaderSize;
  if (dataSize < 0) return -6;
  const int64_t left = bytesLeft();
  // Data that the file cannot hold is never allocated for.
  auto fits = [&](int64_t bytes) { return left < 0 || bytes <= left; };

  switch (tag->type) {
  case TAG_RESOLUTION: {
    if (tag->p0 > kMaxInt || tag->p1 > kMaxInt) return -8;
    float aspect = 1.0f;
    if (tag->p2 != 0) std::memcpy(&aspect, &tag->p2, 4);
    return callback->resolution(static_cast<int>(tag->p0), static_cast<int>(tag->p1), aspect) ? 0 : -12;
  }

  case TAG_REGION_3F:
  case TAG_REGION_2F:
  case TAG_REGION_1F:
  case TAG_REGION_INT:
  case TAG_REGION_4F: {
    const bool compressed = header.flags & kFlagCompressed;
    int rc = checkRegionTag(tag, compressed, left);
    if (rc != 0) return rc;
    const int e = regionElementSize(static_cast<int>(tag->type));
    const int width = static_cast<int>(tag->p3);
    const int n = static_cast<int>(static_cast<int64_t>(tag->p3) * tag->p4);
    const int64_t bytes = static_cast<int64_t>(n) * e;
    KUtils::PagedBuffer pixels(1, kPageBytes);
    pixels.resize(n, e, kPageBytes, width);
    if (compressed) {
      growBuffer(packedBuffer, packedCapacity, dataSize);
      if (!readExact(stream, packedBuffer, dataSize)) return -13;
      // A region of one page is inflated straight into it.
      const bool onePage = pixels.getNumPages() == 1;
      if (!onePage) growBuffer(rawBuffer, rawCapacity, std::max<int64_t>(bytes, 1));
      const RegionUnpackResult unpacked =
          unpackRegion(packedBuffer, dataSize, onePage ? pixels.getPage(0) : rawBuffer, bytes);
      if (unpacked == REGION_STREAM_BAD) return -14;
      if (unpacked == REGION_STREAM_SHORT) return -15;
      if (!onePage) pixels.copyFrom(rawBuffer, n);
    } else {
      int done = 0;
      rc = pixels.readFromStream(stream, 0, n, &done);
      if (rc != 0 || done < n) return -16;
    }
    return callback->region(pixels, n, static_cast<int>(tag->p7), static_cast<int>(tag->p1), static_cast<int>(tag->p2),
                            static_cast<int>(tag->p3), static_cast<int>(tag->p4), static_cast<int>(tag->p5),
                            static_cast<int>(tag->p6))
               ? 0
               : -17;
  }

  case TAG_CHANNEL_LIST: {
    if (tag->p1 != static_cast<uint32_t>(kChannelEntrySize)) return 0;
    // The count is announced to the callback before any entry is read, so it must fit in
    // what the file really holds, not only in the size the tag claims.
    if (static_cast<int64_t>(tag->p0) * kChannelEntrySize > dataSize ||
        !fits(static_cast<int64_t>(tag->p0) * kChannelEntrySize))
      return -8;
    const int count = static_cast<int>(tag->p0);
    if (!callback->channelCount(count)) return -10;
    for (int i = 0; i < count; ++i) {
      RIChannelEntry entry;
      std::memset(&entry, 0, sizeof entry);
      entry.index = static_cast<uint32_t>(-1);
      if (!readExact(stream, &entry, sizeof entry)) continue;
      entry.name[sizeof entry.name - 1] = 0; // a stored name need not be terminated
      if (!callback->channelFlags(static_cast<int>(entry.index), entry.flags)) return -11;
      if (!callback->channelInfo(static_cast<int>(entry.index), static_cast<int>(entry.type),
                                 static_cast<int>(entry.aliasId), entry.name))
        return -11;
    }
    return 0;
  }

  case TAG_CAMERA: {
    RICameraInfo camera;
    std::memset(&camera, 0, sizeof camera);
    if (dataSize < kCameraInfoSize || !readExact(stream, &camera, sizeof camera)) return -1;
    return callback->cameraInfo(&camera) ? 0 : -18;
  }

  case TAG_RENDER_REGION: {
    RIRenderRegion region;
    if (dataSize < kRenderRegionSize || !readExact(stream, &region, sizeof region)) return -1;
    return callback->renderRegion(&region) ? 0 : -19;
  }

  case TAG_PREVIEW: {
    const int64_t bytes = areaBytes(tag->p0, tag->p1, 3);
    if (bytes < 0 || bytes > dataSize || !fits(bytes) || tag->p0 > kMaxInt || tag->p1 > kMaxInt) return -20;
    const int n = static_cast<int>(bytes / 3);
    KUtils::PagedBuffer pixels(1, kPageBytes);
    pixels.resize(n, 3, kPageBytes, static_cast<int>(tag->p0));
    int done = 0;
    int rc = pixels.readFromStream(stream, 0, n, &done);
    if (rc != 0 || done < n) return -20;
    return callback->preview(pixels, n, static_cast<int>(tag->p0), static_cast<int>(tag->p1)) ? 0 : -21;
  }

  case TAG_SCENE_INFO: {
    // The render time alone is a whole record: the name is then empty.
    if (dataSize < 4 || !fits(dataSize)) return -1;
    RISceneInfo info;
    std::unique_ptr<char[]> name(new char[static_cast<size_t>(dataSize - 4) + 1]);
    if (!readExact(stream, &info.renderTime, 4) || !readExact(stream, name.get(), dataSize - 4)) return -1;
    name[dataSize - 4] = 0;
    info.setSceneName(name.get());
    return callback->sceneInfo(info) ? 0 : -1;
  }

  case TAG_STAMP:
  case TAG_OVERLAY_TEXTS:
  case TAG_KELO_SETTINGS:
  case TAG_COLOR_CORRECTIONS: {
    const bool colour = tag->type == TAG_COLOR_CORRECTIONS;
    const int64_t bytes = tag->p0;
    if (bytes > dataSize || !fits(bytes)) return colour ? -24 : -22;
    PBufStream data;
    data.allocBuffer(static_cast<int>(bytes));
    data.open();
    bool ok = bytes == 0 || readExact(stream, data.getBuffer(), bytes);
    data.close();
    if (!ok) return colour ? -24 : -22;
    bool answer;
    switch (tag->type) {
    case TAG_STAMP: answer = callback->stamp(&data); break;
    case TAG_OVERLAY_TEXTS: answer = callback->overlayTexts(&data); break;
    case TAG_KELO_SETTINGS: answer = callback->keloSettings(&data); break;
    default: answer = callback->colorCorrections(&data); break;
    }
    return answer ? 0 : (colour ? -25 : -23);
  }

  case TAG_NOTE: {
    if (callback->note(nullptr)) {
      // A short note is no error; it is read as far as the file goes.
      int64_t bytes = std::min<int64_t>(dataSize, left < 0 ? dataSize : left);
      std::unique_ptr<char[]> text(new char[static_cast<size_t>(bytes) + 1]);
      int got = 0;
      stream->read(text.get(), static_cast<int>(bytes), &got);
      text[std::max(got, 0)] = 0;
      callback->note(text.get());
      return 0;
    }
    // Rewrite the stored note in place: the tag keeps its 1024 bytes.
    const char *replacement = callback->replacementNote();
    if (!replacement || dataSize < kNoteDataSize) return -1;
    char data[kNoteDataSize] = {};
    size_t count = std::min<size_t>(std::strlen(replacement) + 1, kNoteMaxText);
    std::memcpy(data, replacement, count);
    int put = 0;
    if (stream->write(data, kNoteDataSize, &put) != 0 || put != kNoteDataSize) return -1;
    return 0;
  }

  case TAG_INFO_PAIRS: {
    if (!fits(dataSize)) return -1;
    std::unique_ptr<char[]> data(new char[static_cast<size_t>(dataSize) + 1]);
    if (!readExact(stream, data.get(), dataSize)) return -1;
    data[dataSize] = 0;
    RIInfoMap pairs;
    parseInfoPairs(pairs, data.get(), dataSize);
    return callback->keloInfo(&pairs) ? 0 : -26;
  }

  default:
    // Tile info, the info-tag table, the stamp text and unknown types.
    return 0;
  }
}

int RIFile::readInfoTags() {
  if (!stream) return -1;
  infoTags.setCapacity(0);
  if (stream->seek(0) != 0) return -2;
  RIFileHeader head;
  int got = 0;
  int rc = stream->read(&head, sizeof head, &got);
  if (rc != 0) {
    stream->close();
    return rc;
  }
  if (got != static_cast<int>(sizeof head) || head.magic != kMagic) {
    stream->close();
    return -2;
  }
  // Keep the file's flags: tags appended next must be stored the way the
  // file's header says.
  header = head;
  const int64_t fileSize = stream->size();

  if (head.infoTagsOffset != 0) {
    if (head.infoTagsOffset < static_cast<uint64_t>(kHeaderSize) ||
        (fileSize >= 0 && head.infoTagsOffset + kTagHeaderSize > static_cast<uint64_t>(fileSize)))
      return -5;
    // The table ends the file and holds its entries whole, or the file was cut.
    if (checkInfoTable(stream, head) != 0) return -5;
    rc = stream->seek(static_cast<int64_t>(head.infoTagsOffset));
    if (rc != 0) return rc;
    TAGHEADER tag;
    rc = stream->read(&tag, sizeof tag, &got);
    if (rc != 0) return rc;
    if (got != static_cast<int>(sizeof tag) || tag.type != TAG_INFO_TABLE) return -5;
    // Never reserve more entries than the tag and the file can hold.
    int64_t room = (static_cast<int64_t>(tag.size) - kTagHeaderSize) / kInfoTagSize;
    if (fileSize >= 0) room = std::min<int64_t>(room, (fileSize - stream->tell()) / kInfoTagSize);
    int64_t count = std::max<int64_t>(0, std::min<int64_t>(tag.p0, room));
    if (count > 0) infoTags.setCapacity(static_cast<int>(count));
    for (int64_t i = 0; i < count; ++i) {
      INFOTAG entry;
      if (!readExact(stream, &entry, sizeof entry)) {
        infoTags.setCapacity(0);
        return -5;
      }
      infoTags.add(entry);
    }
    if (appending) {
      rc = stream->seek(static_cast<int64_t>(head.infoTagsOffset));
      if (rc != 0) return rc;
      rc = stream->setEndOfFile();
      if (rc != 0) return rc;
      // Until Close writes the new table the file is an unclosed one: an append that
      // never closes leaves a file that readers walk, not a header naming a table that
      // is gone.
      header.infoTagsOffset = 0;
      const uint64_t none = 0;
      int put = 0;
      if (stream->seek(12) != 0 || stream->write(&none, 8, &put) != 0 || put != 8) return -5;
      rc = stream->seek(static_cast<int64_t>(head.infoTagsOffset));
      if (rc != 0) return rc;
    }
    return 0;
  }

  // Never closed: rebuild the index by walking the tags. A tag cut by the end of the
  // file is no tag to append after.
  int64_t offset = kHeaderSize;
  TAGHEADER tag;
  auto fail = [this](int code) {
    infoTags.setCapacity(0);
    stream->close();
    return code;
  };
  for (;;) {
    rc = readTagHeader(&tag);
    if (rc == 0) break;
    if (rc != 1 || checkTagPlace(offset, tag, fileSize, 0) != 0) return fail(-3);
    if (tag.size < static_cast<uint32_t>(kTagHeaderSize)) return fail(-6);
    INFOTAG entry;
    entry.tag = tag;
    entry.offset = static_cast<uint64_t>(offset);
    infoTags.add(entry);
    if (stream->seekCurrent(static_cast<int64_t>(tag.size) - kTagHeaderSize) != 0) return fail(-4);
    offset += tag.size;
  }
  return 0;
}

const INFOTAG *RIFile::getInfoTag(int i) {
  if (i < 0 || i >= infoTags.count()) return nullptr;
  return &infoTags[i];
}

int RIFile::getInfoTagDataSize(int i) {
  const INFOTAG *entry = getInfoTag(i);
  if (!entry || entry->tag.size < static_cast<uint32_t>(kTagHeaderSize)) return -1;
  int64_t data = static_cast<int64_t>(entry->tag.size) - kTagHeaderSize;
  int64_t fileSize = stream ? stream->size() : -1;
  if (fileSize >= 0 && entry->offset + entry->tag.size > static_cast<uint64_t>(fileSize)) return -1;
  return data > 0x7FFFFFFF ? -1 : static_cast<int>(data);
}

int RIFile::readInfoTagData(int i, void *buffer) {
  int size = getInfoTagDataSize(i);
  if (size < 0 || !stream) return -1;
  if (stream->seek(static_cast<int64_t>(infoTags[i].offset) + kTagHeaderSize) != 0) return -2;
  return readExact(stream, buffer, size) ? 0 : -3;
}
