#pragma once

namespace KUtils {

// Two ints in order: sizes, points, frame ranges and the key of two-int maps.
struct IntPair {
  int first = 0;
  int second = 0;

  IntPair() = default;
  IntPair(int a, int b) : first(a), second(b) {}

  bool operator==(const IntPair &o) const { return first == o.first && second == o.second; }
  bool operator!=(const IntPair &o) const { return !(*this == o); }
};

} // namespace KUtils
