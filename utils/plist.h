#pragma once

#include <cstring>
#include <type_traits>

// A list of plain-data elements whose storage grows by a fixed number of
// slots (never doubling). New slots read as zero bytes.

template <typename T> class PList {
  static_assert(std::is_trivially_copyable_v<T>, "PList holds plain data only");

public:
  // The first argument is accepted for compatibility and not used.
  PList(int initial, int step) : step_(step) { (void)initial; }
  PList(const PList &) = delete;
  PList &operator=(const PList &) = delete;
  virtual ~PList() { setCapacity(0); }

  virtual T *data() { return data_; }
  virtual int count() { return count_; }

  void add(const T &value) {
    T copy = value; // the value may live in our own storage
    if (count_ >= capacity_) {
      // A step below 1 could never make room; grow by one slot instead of
      // writing past the end.
      setCapacity(count_ + (step_ >= 1 ? step_ : 1));
    }
    data_[count_++] = copy;
  }

  // 0 frees the storage; otherwise new zero-filled storage of n slots takes
  // over the elements that fit.
  void setCapacity(int n) {
    if (n <= 0) {
      delete[] data_;
      data_ = nullptr;
      count_ = 0;
      capacity_ = 0;
      return;
    }
    T *fresh = new T[static_cast<size_t>(n)];
    memset(static_cast<void *>(fresh), 0, sizeof(T) * static_cast<size_t>(n));
    int keep = count_ < n ? count_ : n;
    if (keep > 0) memcpy(static_cast<void *>(fresh), data_, sizeof(T) * static_cast<size_t>(keep));
    delete[] data_;
    data_ = fresh;
    capacity_ = n;
    count_ = keep;
  }

  // Removes element i, keeping the storage: a removal never allocates (nor
  // fails for want of memory).
  void removeAt(int i) {
    if (i < 0 || i >= count_) return;
    memmove(static_cast<void *>(data_ + i), data_ + i + 1, sizeof(T) * static_cast<size_t>(count_ - i - 1));
    --count_;
    memset(static_cast<void *>(data_ + count_), 0, sizeof(T));
  }

  T &operator[](int i) { return data_[i]; }
  int capacity() const { return capacity_; }
  int step() const { return step_; }

private:
  T *data_ = nullptr;
  int capacity_ = 0;
  int count_ = 0;
  int step_;
};
