#pragma once

// One scene file on the preprocessor's stack: its names, its stream, and the buffer it
// is read through (made when the file is opened at its first read).

#include <cstdint>
#include <memory>

#include "utils/char_string.h"
#include "utils/stream.h"

namespace KUtils {

struct SourceFile {
  static constexpr int kBufferSize = 5 * 1024 * 1024;

  CharString fullName;             // the path that was opened
  CharString folder;               // fullName without its last element
  std::unique_ptr<PStream> stream; // plain or compressed; opened at the first read
  int64_t size = 0;                // -1 for a compressed stream
  int include = 0;                 // 0 for the main file of a run
  double timeAtInclude = 0.0;      // the preprocessor's time when the file was opened
  int64_t line = 1;
  int64_t position = 0; // bytes taken from the stream: offset of the next byte
  // At most kBufferSize bytes; a small plain file gets a buffer of its own size, so short
  // includes cost little.
  std::unique_ptr<uint8_t[]> buffer;
  int32_t capacity = 0;
  int32_t fill = 0;
  int32_t readIndex = 0;
  int opened = 0;
};

} // namespace KUtils
