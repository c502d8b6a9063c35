/*
 * Walks a render image tag by tag, from the end of its header to the first channel list, and
 * copies the names out of that list. A tag's start plus its size gives the start of the next, so
 * whatever lies between is skipped by seeking, not read.
 */
#include "tools/klimg2exr/channel_names.h"

#include <cstdint>
#include <cstring>

#include "imagefiles/ri_format.h"
#include "utils/file_stream.h"

namespace Klimg2Exr {

namespace {

// A read that stops short is a failure even when the stream reports no error.
bool readFully(PFileStream &file, void *data, int length) {
  int got = 0;
  return file.read(data, length, &got) == 0 && got == length;
}

int readNames(PFileStream &file, KUtils::Table<KUtils::CharString> &names) {
  using namespace RIFormat;
  unsigned char header[kHeaderSize];
  if (!readFully(file, header, kHeaderSize)) return -1;
  uint32_t magic = 0;
  std::memcpy(&magic, header, 4);
  if (magic != kMagic) return -1;
  for (;;) {
    // Taken before the tag is read, because tag.size counts the tag's own header too.
    const int64_t start = file.tell();
    TAGHEADER tag;
    if (start < 0 || !readFully(file, &tag, kTagHeaderSize)) return -1;
    if (tag.type == TAG_CHANNEL_LIST) {
      if (tag.p1 != static_cast<uint32_t>(kChannelEntrySize)) return 0;
      for (uint32_t i = 0; i < tag.p0; ++i) {
        RIChannelEntry entry;
        if (!readFully(file, &entry, kChannelEntrySize)) break;
        // A name may fill its whole field without a NUL, so the field's size bounds the search.
        names.append(KUtils::CharString(entry.name, static_cast<int>(strnlen(entry.name, sizeof entry.name))));
      }
      return 0;
    }
    // A size below the tag's own header would lead the walk back onto itself.
    if (tag.size < static_cast<uint32_t>(kTagHeaderSize) || file.seek(start + tag.size) != 0) return -1;
  }
}

} // namespace

int readChannelNames(const char *fileName, KUtils::Table<KUtils::CharString> &names) {
  if (!fileName) return -1;
  PFileStream file;
  if (file.open(fileName, GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING) != 0) return -1;
  const int result = readNames(file, names);
  file.close();
  return result;
}

} // namespace Klimg2Exr
