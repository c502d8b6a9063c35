#pragma once

#include <cstdint>
#include <utility>

// The library's in-place quicksort: Lomuto partition around the middle
// element, recursion on the smaller part only (so the depth stays
// logarithmic), selection sort for ranges of at most ten elements. Not stable.

namespace KUtils {

// A 16-byte record ordered by its pointer-sized key taken as an unsigned
// number; the string utilities order matches by their position in a text.
struct SortRecord {
  const void *key;
  int64_t payload;
};

namespace detail {

inline bool sortLess(int a, int b) { return a < b; }
inline bool sortLess(const SortRecord &a, const SortRecord &b) {
  return reinterpret_cast<uintptr_t>(a.key) < reinterpret_cast<uintptr_t>(b.key);
}

}  // namespace detail

// Sorts the inclusive index range [lo, hi] ascending.
template <typename T>
void quickSort(T *a, int lo, int hi) {
  while (hi - lo >= 10) {
    int mid = lo + (hi - lo) / 2;
    std::swap(a[mid], a[hi]);
    int store = lo;
    for (int j = lo; j < hi; ++j) {
      if (detail::sortLess(a[j], a[hi])) {
        std::swap(a[j], a[store]);
        ++store;
      }
    }
    std::swap(a[store], a[hi]);
    int below = store - lo;  // elements in [lo, store - 1]
    int above = hi - store;  // elements in [store + 1, hi]
    if (below < above) {
      quickSort(a, lo, store - 1);
      lo = store + 1;
    } else {
      quickSort(a, store + 1, hi);
      hi = store - 1;
    }
  }
  for (int i = lo; i < hi; ++i) {
    int min = i;
    for (int j = i + 1; j <= hi; ++j) {
      if (detail::sortLess(a[j], a[min]))
        min = j;
    }
    if (min != i)
      std::swap(a[i], a[min]);
  }
}

// Sorts all n elements; n below 2 does nothing.
template <typename T>
void quickSort(T *a, int n) {
  if (n >= 2)
    quickSort(a, 0, n - 1);
}

}  // namespace KUtils
