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

} // namespace detail

// Sorts the inclusive index range [lo, hi] ascending by `less`.
template <typename T, typename Less> void quickSortBy(T *a, int lo, int hi, Less less) {
  while (hi - lo >= 10) {
    int mid = lo + (hi - lo) / 2;
    std::swap(a[mid], a[hi]);
    int store = lo;
    for (int j = lo; j < hi; ++j) {
      if (less(a[j], a[hi])) {
        std::swap(a[j], a[store]);
        ++store;
      }
    }
    std::swap(a[store], a[hi]);
    int below = store - lo; // elements in [lo, store - 1]
    int above = hi - store; // elements in [store + 1, hi]
    if (below < above) {
      quickSortBy(a, lo, store - 1, less);
      lo = store + 1;
    } else {
      quickSortBy(a, store + 1, hi, less);
      hi = store - 1;
    }
  }
  for (int i = lo; i < hi; ++i) {
    int min = i;
    for (int j = i + 1; j <= hi; ++j) {
      if (less(a[j], a[min])) min = j;
    }
    if (min != i) std::swap(a[i], a[min]);
  }
}

// Sorts all n elements by `less`; n below 2 does nothing.
template <typename T, typename Less> void quickSortBy(T *a, int n, Less less) {
  if (n >= 2) quickSortBy(a, 0, n - 1, less);
}

// Sorts the inclusive index range [lo, hi] ascending.
template <typename T> void quickSort(T *a, int lo, int hi) {
  quickSortBy(a, lo, hi, [](const T &x, const T &y) { return detail::sortLess(x, y); });
}

// Sorts all n elements; n below 2 does nothing.
template <typename T> void quickSort(T *a, int n) {
  if (n >= 2) quickSort(a, 0, n - 1);
}

} // namespace KUtils
