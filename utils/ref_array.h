#pragma once

// A fixed-size array whose storage is shared between handles by a reference
// count: pixel rows, image planes and value arrays are passed around without
// copying. The count is a plain integer: handles of one array are used from
// one thread at a time.

namespace KUtils {

// Owns the storage of one shared array and counts its handles.
template <typename T> struct RefCounter {
  int refCount = 1;

  RefCounter() = default;
  RefCounter(const RefCounter &) = delete;
  RefCounter &operator=(const RefCounter &) = delete;
  virtual ~RefCounter() = default;

  // Elements of class type are default-constructed.
  virtual T *allocate(int n) { return new T[static_cast<unsigned>(n)]; }
  virtual void free(T *data) { delete[] data; }
  virtual void deleteThis() { delete this; }
};

// Counts the handles of storage that someone else owns and frees: nothing is freed.
template <typename T> struct BorrowedCounter : RefCounter<T> {
  void free(T *) override {}
};

template <typename T> class RefArray {
public:
  T *data = nullptr;
  RefCounter<T> *counter = nullptr;
  int size = 0;

  RefArray() = default;
  RefArray(const RefArray &other) : data(other.data), counter(other.counter), size(other.size) {
    if (counter) ++counter->refCount;
  }
  ~RefArray() { release(); }

  RefArray &operator=(const RefArray &other) {
    if (counter == other.counter) return *this;
    release();
    data = other.data;
    counter = other.counter;
    size = other.size;
    if (counter) ++counter->refCount;
    return *this;
  }

  // A new array of n elements held by this handle alone. An array the handle
  // held before is released rather than leaked, but only once the new one
  // exists: when memory runs out the handle keeps what it had.
  void allocate(int n) {
    if (n < 0) n = 0;
    RefCounter<T> *c = new RefCounter<T>();
    T *fresh;
    try {
      fresh = c->allocate(n);
    } catch (...) {
      c->deleteThis();
      throw;
    }
    release();
    data = fresh;
    counter = c;
    size = n;
  }

  // A handle on n elements that the caller keeps owning (channel data of a voxel, say);
  // the storage must outlive every handle made from this one.
  static RefArray borrow(T *storage, int n) {
    RefArray a;
    if (storage) {
      a.counter = new BorrowedCounter<T>();
      a.data = storage;
      a.size = n < 0 ? 0 : n;
    }
    return a;
  }

  void release() {
    if (counter) {
      if (--counter->refCount < 1) {
        counter->free(data);
        counter->deleteThis();
      }
    }
    data = nullptr;
    counter = nullptr;
    size = 0;
  }
  void freeData() { release(); }

  T &operator[](int i) { return data[i]; }
  const T &operator[](int i) const { return data[i]; }
  bool isNull() const { return data == nullptr; }
};

} // namespace KUtils
