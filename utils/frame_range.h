#pragma once

#include "utils/error_chain.h"
#include "utils/table.h"

// Frame lists from texts such as a command-line value: single frames and
// ranges with an optional step, separated by semicolons ("1;3-5;10-20,5").

namespace KUtils {

struct FrameList {
  // In the order they were added, each at most once.
  Table<int> frames;
  // The largest frame added so far; meaningful only while frames is not empty.
  int maxFrame = 0;
};

// Appends the frames of every item; stops at the first bad item and returns
// its error (frames of earlier items stay in the list). Frames already in the
// list count as present. A list may name at most 2^20 frames in all (those
// already in it and repeats included); an item that would pass that is an error.
ErrorChain parseFrameList(const char *text, FrameList &list);

// One item: "N", "A-B" or "A-B,S". A descending range needs a negative step
// and is produced in ascending order.
ErrorChain parseFrameItem(const char *item, FrameList &list);

} // namespace KUtils
