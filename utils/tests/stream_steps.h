#pragma once

// A walk of moves and reads over a stream, each with what it must answer: the stream
// tests write their edge cases as a table of these instead of one call after another.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "utils/stream.h"

namespace streamtest {

struct StreamStep {
  const char *what;
  int op;      // 0 seek, 1 seekFromEnd, 2 seekCurrent, 3 read arg bytes
  int64_t arg; // the position, the offset or the byte count
  int result;
  int64_t position;            // tell () afterwards
  const char *bytes = nullptr; // what a read returns; null: not looked at
};

// Runs the steps in order and returns the bytes of the last read.
inline std::string runStreamSteps(PStream &s, std::initializer_list<StreamStep> steps) {
  std::string last;
  for (const StreamStep &st : steps) {
    SCOPED_TRACE(st.what);
    int r = 0;
    switch (st.op) {
    case 0: r = s.seek(st.arg); break;
    case 1: r = s.seekFromEnd(st.arg); break;
    case 2: r = s.seekCurrent(st.arg); break;
    default: {
      std::vector<char> out(static_cast<size_t>(st.arg) + 1, 0);
      int count = 0;
      r = s.read(out.data(), static_cast<int>(st.arg), &count);
      last.assign(out.data(), static_cast<size_t>(count > 0 ? count : 0));
      if (st.bytes) {
        EXPECT_EQ(last, st.bytes);
      }
      break;
    }
    }
    EXPECT_EQ(r, st.result);
    EXPECT_EQ(s.tell(), st.position);
  }
  return last;
}

} // namespace streamtest
