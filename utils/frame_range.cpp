#include "utils/frame_range.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

namespace KUtils {

namespace {

// A range, or a whole list, that would name more frames than this is refused rather
// than left to exhaust memory and time: the cap holds for the list, not per item, or
// many items under it would add up to as much as one item over it.
constexpr int64_t kMaxFrames = int64_t(1) << 20;

struct Number {
  bool present = false; // at least one digit was read
  bool overflow = false;
  int64_t value = 0;
};

// An optional sign and decimal digits.
const char *readNumber(const char *p, Number &n) {
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  for (; *p >= '0' && *p <= '9'; ++p) {
    n.present = true;
    if (!n.overflow) {
      n.value = n.value * 10 + (*p - '0');
      if (n.value > int64_t(INT_MAX) + 1) n.overflow = true;
    }
  }
  if (negative) n.value = -n.value;
  if (n.value > INT_MAX) n.overflow = true;
  return p;
}

// Adds frames the way the list keeps them: new maxima are appended at once;
// a frame at or below the maximum is looked up first. The lookup set is built
// only when such a frame comes, so ascending lists cost nothing extra.
class FrameAdder {
public:
  explicit FrameAdder(FrameList &list) : list_(list), named_(list.frames.count()) {}

  // Counts frames the list is about to be given, repeats included; false when the list
  // would name more than kMaxFrames.
  bool reserve(int64_t frames) {
    if (frames > kMaxFrames - named_) return false;
    named_ += frames;
    return true;
  }

  void add(int frame) {
    const int n = list_.frames.count();
    if (n > 0 && frame <= list_.maxFrame) {
      if (frame == list_.maxFrame) return;
      if (!indexed_) {
        for (int i = 0; i < n; ++i) seen_.insert(list_.frames[i]);
        indexed_ = true;
      }
      if (!seen_.insert(frame).second) return;
      list_.frames.appendGrowing(frame);
      return;
    }
    list_.frames.appendGrowing(frame);
    list_.maxFrame = frame;
    if (indexed_) seen_.insert(frame);
  }

private:
  FrameList &list_;
  int64_t named_;
  std::unordered_set<int> seen_;
  bool indexed_ = false;
};

ErrorChain frameError(const char *format, const char *item) { return ErrorChain(nullptr, -1, format, item); }

ErrorChain listTooLong(const char *item) {
  return ErrorChain(nullptr, -1, "Too many frames in the frame list at \"%s\" (at most %lld in all)", item,
                    (long long)kMaxFrames);
}

const char *skipBlanks(const char *p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// An item is read whole: text after its numbers ("7abc", "1,2", "1-4,x") is no frame.
ErrorChain parseItem(const char *source, FrameAdder &adder) {
  const std::string copy(source);
  const char *item = copy.c_str();
  auto trailing = [&](const char *p) { return *skipBlanks(p) != 0; };

  Number start;
  const char *p = readNumber(skipBlanks(item), start);
  if (*p != '-') {
    if (!start.present) return ErrorChain(nullptr, -1, "No frame number specified");
    if (trailing(p)) return frameError("Error in frame list at \"%s\"", item);
    if (start.overflow) return frameError("Frame number out of range in \"%s\"", item);
    if (!adder.reserve(1)) return listTooLong(item);
    adder.add(int(start.value));
    return ErrorChain();
  }

  Number end;
  p = readNumber(p + 1, end);
  Number step;
  step.value = 1;
  if (*p == ',') {
    Number given;
    p = readNumber(p + 1, given);
    if (!given.present) return frameError("Error in frame list at \"%s\"", item);
    step = given;
  }
  if (!start.present || !end.present) return ErrorChain(nullptr, -1, "Error in frame range");
  if (trailing(p)) return frameError("Error in frame list at \"%s\"", item);
  if (start.overflow || end.overflow || step.overflow) return frameError("Frame number out of range in \"%s\"", item);

  int64_t first = start.value;
  int64_t last = end.value;
  int64_t increment = step.value;
  if (last < first) {
    std::swap(first, last);
    increment = -increment;
  }
  if (increment == 0) {
    if (first != last)
      return frameError("Frame increment cannot be 0 if start and end frames are different in frame "
                        "range \"%s\"",
                        item);
    if (!adder.reserve(1)) return listTooLong(item);
    adder.add(int(first));
    return ErrorChain();
  }
  if (increment < 0) return frameError("Wrong sign for frame increment in frame range \"%s\"", item);
  const int64_t frames = (last - first) / increment + 1;
  if (frames > kMaxFrames) return frameError("Too many frames in frame range \"%s\"", item);
  if (!adder.reserve(frames)) return listTooLong(item);
  // 64-bit steps: the range ends before the next frame would pass the end
  // or leave the 32-bit range.
  for (int64_t frame = first; frame <= last; frame += increment) adder.add(int(frame));
  return ErrorChain();
}

} // namespace

ErrorChain parseFrameItem(const char *item, FrameList &list) {
  FrameAdder adder(list);
  return parseItem(item ? item : "", adder);
}

ErrorChain parseFrameList(const char *text, FrameList &list) {
  if (!text) return ErrorChain();
  FrameAdder adder(list);
  const char *p = text;
  while (*p) {
    const char *stop = strchr(p, ';');
    const size_t length = stop ? size_t(stop - p) : strlen(p);
    // The item ends at its ';'.
    const std::string item(p, length);
    ErrorChain error = parseItem(item.c_str(), adder);
    if (error.isError()) return error;
    p += length;
    if (*p == ';') ++p;
  }
  return ErrorChain();
}

} // namespace KUtils
