#pragma once

// Where a character of scene text lies: the stream of its file and its byte offset in
// that stream, as the stream counts positions (for a compressed file, in the data after
// the stream's header; a byte-order mark at the start of a plain file counts). Kept in
// tokens so that long strings and encoded lists can be read from the file later.

#include <cstdint>

class PStream;

namespace KUtils {

class Preprocessor;

struct SourceLocation {
  Preprocessor *preprocessor = nullptr;
  PStream *stream = nullptr;
  int64_t offset = 0;
};

} // namespace KUtils
