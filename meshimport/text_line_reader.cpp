#include "meshimport/text_line_reader.h"

#include <cctype>
#include <cstring>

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

namespace {

// The length of the line without its continuation mark (a backslash, then only blanks), or
// -1 when it has none.
int64_t continuedLength(const char *line, int64_t length) {
  int64_t end = length;
  while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  return end > 0 && line[end - 1] == '\\' ? end - 1 : -1;
}

} // namespace

bool TextLineReader::next() {
  if (!nextPart()) return false;
  firstLine = lines;
  if (!joinContinued) return true;
  int64_t keep = continuedLength(line, lineLength);
  if (keep < 0) return true;
  // The parts may lie in the chunk, which the next part refills: they are gathered apart.
  joined.assign(line, size_t(keep));
  for (;;) {
    joined += ' ';
    if (!nextPart()) {
      if (overLong) return false;
      break; // a backslash on the last line continues nothing
    }
    if (maxLength >= 0 && int64_t(joined.size()) + lineLength > maxLength) {
      overLong = true;
      return false;
    }
    keep = continuedLength(line, lineLength);
    joined.append(line, size_t(keep < 0 ? lineLength : keep));
    if (keep < 0) break;
  }
  line = joined.data();
  lineLength = int64_t(joined.size());
  return true;
}

bool TextLineReader::nextPart() {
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

std::string textAfterKeyword(const char *p) {
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
  const char *end = p + strlen(p);
  while (end > p && isspace(static_cast<unsigned char>(end[-1]))) --end;
  return std::string(p, size_t(end - p));
}

} // namespace KUtils
