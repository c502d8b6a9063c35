#pragma once

// An owning pointer with a shared count for polymorphic objects (the Alembic samplers):
// copies share the object, and the last one released deletes it through its virtual
// destructor. The count is a plain int: the pointers that share one object are used from
// one thread at a time, as the objects they hold are.

#include <cstdint>

namespace KUtils {

template <typename T> class CountedPtr {
public:
  CountedPtr() = default;
  explicit CountedPtr(T *object) { reset(object); }
  CountedPtr(const CountedPtr &other) : object_(other.object_), count_(other.count_) {
    if (count_) ++*count_;
  }
  CountedPtr &operator=(const CountedPtr &other) {
    if (this == &other || count_ == other.count_) return *this;
    release();
    object_ = other.object_;
    count_ = other.count_;
    if (count_) ++*count_;
    return *this;
  }
  ~CountedPtr() { release(); }

  // Releases what the pointer held, then owns object with a fresh count of 1 (a null
  // object leaves the pointer empty).
  void reset(T *object) {
    release();
    if (!object) return;
    count_ = new int32_t(1);
    object_ = object;
  }

  // Drops this pointer's share; the last share deletes the object and its count. The
  // pointer is empty afterwards.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
// GCC cannot see that a count another pointer still shares is above 0 and warns about the
// next release of that pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
  void release() {
    T *object = object_;
    int32_t *count = count_;
    object_ = nullptr;
    count_ = nullptr;
    if (count && --*count == 0) {
      delete object;
      delete count;
    }
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

  T *get() const { return object_; }
  T *operator->() const { return object_; }
  T &operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // How many pointers share the object (0 for an empty pointer).
  int32_t useCount() const { return count_ ? *count_ : 0; }

private:
  T *object_ = nullptr;
  int32_t *count_ = nullptr;
};

} // namespace KUtils
