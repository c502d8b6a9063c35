#pragma once

#include <cstdint>
#include <new>

#include "utils/exception_msg.h"
#include "utils/locks.h"

// Hands out fixed-size items from blocks of many items and never frees single
// items: millions of small records cost a few large allocations, and items
// keep their addresses for the pool's whole life. A pool can be emptied for
// reuse without giving its blocks back (the same addresses come again in the
// same order), walked item by item in the order the items were handed out,
// and addressed by an item's running index. Items are not initialised.
//
// No operation takes a lock; LockedSequencePool carries one for users that
// share a pool between threads.

namespace KUtils {

template <typename T> struct _SequenceBlock {
  _SequenceBlock *next = nullptr;
  _SequenceBlock *prev = nullptr;
  int used = 0;
  int capacity = 0;
  T *items = nullptr;

  explicit _SequenceBlock(int n) {
    items = static_cast<T *>(::operator new(sizeof(T) * static_cast<size_t>(n), std::nothrow));
    if (!items) throw ExceptionMsg("[_SequenceBlock] Could not allocate memory");
    capacity = n;
  }
  _SequenceBlock(const _SequenceBlock &) = delete;
  _SequenceBlock &operator=(const _SequenceBlock &) = delete;
  virtual ~_SequenceBlock() { ::operator delete(items); }
};

template <typename T> class SequencePool {
public:
  // What a block adds to `bytes` besides its items.
  static constexpr int64_t kBlockOverhead = 32;

  explicit SequencePool(int itemsPerBlock) : itemsPerBlock_(itemsPerBlock < 1 ? 1 : itemsPerBlock) {}
  SequencePool(const SequencePool &) = delete;
  SequencePool &operator=(const SequencePool &) = delete;
  ~SequencePool() { freeAll(); }

  T *newItem() {
    _SequenceBlock<T> *lastFull = nullptr;
    for (_SequenceBlock<T> *b = current_; b; b = b->next) {
      if (b->used < b->capacity) {
        current_ = b;
        return take(b);
      }
      lastFull = b;
    }
    // Every block is full: a new one goes behind the last block visited.
    auto *b = new _SequenceBlock<T>(itemsPerBlock_);
    if (lastFull) {
      lastFull->next = b;
      b->prev = lastFull;
    } else {
      first_ = b;
    }
    current_ = b;
    bytes_ += static_cast<int64_t>(sizeof(T)) * b->capacity + kBlockOverhead;
    return take(b);
  }

  int count() const { return itemCount_; }
  int64_t bytes() const { return bytes_; }
  int itemsPerBlock() const { return itemsPerBlock_; }

  // The item with running index `index`, null past the last item.
  T *getItem(int index) const {
    if (index < 0) return nullptr;
    for (_SequenceBlock<T> *b = first_; b; b = b->next) {
      if (index < b->used) return &b->items[index];
      index -= b->used;
    }
    return nullptr;
  }

  // Keeps every block for reuse; `bytes` stays as it was.
  void clear() {
    for (_SequenceBlock<T> *b = first_; b; b = b->next) b->used = 0;
    current_ = first_;
    itemCount_ = 0;
    reset();
  }

  void freeAll() {
    _SequenceBlock<T> *b = first_;
    while (b) {
      _SequenceBlock<T> *next = b->next;
      delete b;
      b = next;
    }
    first_ = current_ = iterBlock_ = nullptr;
    iterIndex_ = 0;
    itemCount_ = 0;
    bytes_ = 0;
  }

  // The pool's one iteration cursor.
  void reset() {
    iterBlock_ = first_;
    iterIndex_ = 0;
  }
  T *next() {
    while (iterBlock_) {
      if (iterIndex_ < iterBlock_->used) return &iterBlock_->items[iterIndex_++];
      iterBlock_ = iterBlock_->next;
      iterIndex_ = 0;
    }
    return nullptr;
  }

private:
  T *take(_SequenceBlock<T> *b) {
    ++itemCount_;
    return &b->items[b->used++];
  }

  _SequenceBlock<T> *first_ = nullptr;
  _SequenceBlock<T> *current_ = nullptr;
  _SequenceBlock<T> *iterBlock_ = nullptr;
  int iterIndex_ = 0;
  int itemCount_ = 0;
  int itemsPerBlock_;
  int64_t bytes_ = 0;
};

// A pool with a lock of its own, which the pool's operations do not take:
// users that share the pool lock around their calls.
template <typename T> class LockedSequencePool : public SequencePool<T> {
public:
  explicit LockedSequencePool(int itemsPerBlock = 1000) : SequencePool<T>(itemsPerBlock) {}

  SpinLock lock;
};

} // namespace KUtils
