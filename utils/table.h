#pragma once

#include <climits>
#include <cstring>
#include <algorithm>
#include <type_traits>
#include <utility>

// A growable array with a count, a grow step and a capacity: the library's
// general collection and its one rule for growing storage (see newCapacity).
//
// Elements that can be copied bytewise are moved with a block copy when the
// storage grows; other elements (strings, records holding strings) are
// assigned one by one into a fresh array of default-constructed elements, so
// strings are shared rather than copied. Lowering the count never destroys
// anything: elements past the count stay alive until the storage is replaced
// or freed, and storage is never shrunk except by freeMem.
//
// No bounds checks and no locks: a table is used from one thread at a time,
// or in parallel over disjoint index ranges while nobody changes its count.

namespace KUtils {

template <typename T, int defaultStep = 100> class Table {
public:
  Table() : step_(defaultStep) {}
  explicit Table(int step) : step_(step) {}
  Table(int n, const T &value, int step) : step_(step) {
    if (n > 0) {
      T copy(value);
      setCount(n, false);
      for (int i = 0; i < n; ++i) data_[i] = copy;
    }
  }
  Table(const Table &other) : step_(other.step_) { assign(other); }
  Table(Table &&other) noexcept : step_(other.step_) { swap(other); }
  ~Table() { freeMem(); }

  Table &operator=(const Table &other) {
    if (this != &other) assign(other);
    return *this;
  }
  Table &operator=(Table &&other) noexcept {
    if (this != &other) {
      freeMem();
      swap(other);
    }
    return *this;
  }

  // Makes the count n, growing the storage by the growth rule (exactly n
  // slots when `exact` is set) when n exceeds the capacity.
  void setCount(int n, bool exact = false) {
    if (n < 0) n = 0;
    if (n > capacity_) reallocate(newCapacity(n, exact));
    count_ = n;
  }

  // The value is copied before the storage may move, so appending one of the
  // table's own elements is safe.
  void append(const T &value) {
    T copy(value);
    setCount(count_ + 1, false);
    data_[count_ - 1] = std::move(copy);
  }

  // Room for n elements in all without changing the count (exactly n slots when the
  // storage must grow): a caller that knows how many elements come allocates once.
  void reserve(int n) {
    if (n > capacity_) reallocate(n);
  }

  // append for lists that can grow long: the storage at least doubles when it grows,
  // so n appends cost time in proportion to n whatever the step (a fixed step alone
  // copies the whole table every step elements).
  void appendGrowing(const T &value) {
    if (count_ == capacity_) {
      T copy(value);
      const long long doubled = 2LL * (capacity_ > 0 ? capacity_ : 1);
      reserve(std::max(newCapacity(count_ + 1, false), doubled > INT_MAX ? count_ + 1 : static_cast<int>(doubled)));
      data_[count_++] = std::move(copy);
      return;
    }
    append(value);
  }

  // Grows the count by one and returns the new last slot (for plain elements
  // not initialised).
  T *newElement() {
    setCount(count_ + 1, false);
    return &data_[count_ - 1];
  }

  T &operator[](int i) { return data_[i]; }
  const T &operator[](int i) const { return data_[i]; }

  int count() const { return count_; }
  int step() const { return step_; }
  int capacity() const { return capacity_; }
  T *data() { return data_; }
  const T *data() const { return data_; }

  void freeMem() {
    delete[] data_;
    data_ = nullptr;
    count_ = 0;
    capacity_ = 0;
  }

  void swap(Table &other) noexcept {
    std::swap(count_, other.count_);
    std::swap(step_, other.step_);
    std::swap(capacity_, other.capacity_);
    std::swap(data_, other.data_);
  }

  // Makes this table hold the other's elements. Plain elements: the count is
  // set by the growth rule and the elements copied as a block. Other
  // elements: the table is emptied and every element appended (shared).
  void assign(const Table &other) {
    if (this == &other) return;
    if constexpr (std::is_trivially_copyable_v<T>) {
      setCount(other.count_, false);
      if (other.count_ > 0)
        memcpy(static_cast<void *>(data_), other.data_, sizeof(T) * static_cast<size_t>(other.count_));
    } else {
      freeMem();
      // One allocation for the whole copy: appending step by step would copy the table again
      // at every step (a profile of 60,000 entries, 600 times).
      reserve(other.count_);
      for (int i = 0; i < other.count_; ++i) append(other.data_[i]);
    }
  }

private:
  int newCapacity(int n, bool exact) const {
    if (exact) return n;
    if (step_ >= 1) {
      // The next multiple of the step strictly above n.
      long long c = static_cast<long long>(n) + step_ - n % step_;
      return c > INT_MAX ? n : static_cast<int>(c);
    }
    if (capacity_ <= 0) return n;
    long long c = capacity_;
    while (c < n) c *= 2;
    return c > INT_MAX ? n : static_cast<int>(c);
  }

  void reallocate(int capacity) {
    // Allocate first: when memory runs out the table stays as it was.
    T *fresh = new T[static_cast<size_t>(capacity)];
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count_ > 0) memcpy(static_cast<void *>(fresh), data_, sizeof(T) * static_cast<size_t>(count_));
    } else {
      for (int i = 0; i < count_; ++i) fresh[i] = std::move(data_[i]);
    }
    delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
  }

  int count_ = 0;
  int step_;
  int capacity_ = 0;
  T *data_ = nullptr;
};

} // namespace KUtils
