#pragma once

// Lines of any length out of a stream. A line ends at a line feed, at a carriage return
// or at a CR LF pair, so files from any system read alike; a lone carriage return never
// eats the first character of the next line. The last line needs no ending.

#include <cstdint>
#include <string>
#include <vector>

#include "utils/stream.h"

namespace KUtils {

class TextLineReader {
public:
  // With maxLine >= 0 no line is held longer than that: a file that is one endless line
  // (a sparse file, a link to a device) would otherwise grow the line until memory runs out.
  explicit TextLineReader(PStream *stream, int chunkSize = 1 << 20, int64_t maxLine = -1);

  // The next line, without its ending and terminated by a zero byte; false at the end of
  // the data (or when the stream fails), and at a line longer than maxLine (tooLong()
  // then). The text stays valid until the next call.
  bool next();
  bool tooLong() const { return overLong; }
  // The lines returned so far.
  int64_t lineCount() const { return lines; }
  char *text() { return line; }
  int64_t length() const { return lineLength; }
  // Bytes taken from the stream so far.
  int64_t consumed() const { return taken; }

private:
  bool refill();

  PStream *stream;
  std::vector<char> chunk;
  int chunkPos = 0;
  int chunkFill = 0;
  int64_t taken = 0;
  bool skipLineFeed = false;
  bool ended = false;
  bool overLong = false;
  int64_t maxLength = -1;
  int64_t lines = 0;
  std::string carry;
  char *line = nullptr;
  int64_t lineLength = 0;
};

} // namespace KUtils
