#include "meshimport/text_line_reader.h"

namespace KUtils {

TextLineReader::TextLineReader(PStream *source, int chunkSize, int64_t maxLine) : stream(source), maxLength(maxLine) {
  // A small file needs no more buffer than its own size.
  const int64_t size = source->size();
  if (size >= 0 && size < chunkSize) chunkSize = int(size);
  chunk.resize(size_t(chunkSize > 16 ? chunkSize : 16) + 1);
}

bool TextLineReader::refill() {
  if (ended) return false;
  int got = 0;
  if (stream->read(chunk.data(), int(chunk.size()) - 1, &got) != 0 || got <= 0) {
    ended = true;
    chunkPos = chunkFill = 0;
    return false;
  }
  taken += got;
  chunkPos = 0;
  chunkFill = got;
  return true;
}

bool TextLineReader::next() {
  if (overLong) return false;
  carry.clear();
  bool any = false;
  for (;;) {
    if (chunkPos >= chunkFill && !refill()) break;
    if (skipLineFeed) {
      // The line feed of a CR LF pair belongs to the line before.
      skipLineFeed = false;
      if (chunk[size_t(chunkPos)] == '\n' && ++chunkPos >= chunkFill) continue;
    }
    any = true;
    char *start = chunk.data() + chunkPos;
    char *end = chunk.data() + chunkFill;
    char *p = start;
    while (p < end && *p != '\n' && *p != '\r') ++p;
    if (maxLength >= 0 && int64_t(carry.size()) + (p - start) > maxLength) {
      overLong = true;
      carry.clear();
      return false;
    }
    if (p == end) {
      carry.append(start, size_t(end - start));
      chunkPos = chunkFill;
      continue;
    }
    skipLineFeed = *p == '\r';
    *p = 0;
    chunkPos = int(p - chunk.data()) + 1;
    if (carry.empty()) {
      // The common case: the whole line lies in the chunk and is used in place.
      line = start;
      lineLength = p - start;
      ++lines;
      return true;
    }
    carry.append(start, size_t(p - start));
    break;
  }
  if (!any && carry.empty()) return false;
  line = carry.data();
  lineLength = int64_t(carry.size());
  ++lines;
  return true;
}

} // namespace KUtils
