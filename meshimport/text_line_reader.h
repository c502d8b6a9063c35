#pragma once

// Lines of any length out of a stream. A line ends at a line feed, at a carriage return
// or at a CR LF pair, so files from any system read alike; a lone carriage return never
// eats the first character of the next line. The last line needs no ending. Text formats
// that continue a line with a backslash at its end (OBJ, MTL) ask for such lines joined.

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

  // A line whose last character other than blanks is a backslash goes on in the next one:
  // the backslash becomes a blank and the lines are returned as one. maxLine bounds the
  // joined line.
  void setJoinContinuedLines(bool join) { joinContinued = join; }

  // The next line, without its ending and terminated by a zero byte; false at the end of
  // the data (or when the stream fails), and at a line longer than maxLine (tooLong()
  // then). The text stays valid until the next call.
  bool next();
  bool tooLong() const { return overLong; }
  // The lines of the file returned so far (a joined line counts each of its parts).
  int64_t lineCount() const { return lines; }
  // The 1-based number in the file of the first part of the current line.
  int64_t lineNumber() const { return firstLine; }
  char *text() { return line; }
  int64_t length() const { return lineLength; }
  // Bytes taken from the stream so far.
  int64_t consumed() const { return taken; }

private:
  bool refill();
  bool nextPart();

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
  int64_t firstLine = 0;
  bool joinContinued = false;
  std::string carry;
  std::string joined;
  char *line = nullptr;
  int64_t lineLength = 0;
};

// The text after the keyword that starts a line ("usemtl Red Paint", "newmtl Red Paint"):
// the rest of the line without the blanks around it, as names with blanks are written.
std::string textAfterKeyword(const char *line);

} // namespace KUtils
