#pragma once

// Pools of constructed elements for the parse tree: a scene can hold hundreds of
// thousands of objects, properties and expression nodes, so the frequent kinds are handed
// out from blocks of 1000 elements and come back onto a free list when released, to be
// handed out again before new storage is touched. Every element of a block is
// constructed when the block is made and destroyed only when the pool goes.
//
// Parsing is single-threaded: the lock is kept for users that share a pool, and is not
// taken here.

#include <new>
#include <vector>

#include "utils/exception_msg.h"
#include "utils/locks.h"

namespace KUtils {

// An element as a pool keeps it: the element with the link of the pool's free list.
template <typename T> struct PoolElement : T { PoolElement *nextFree = nullptr; };

template <typename T> class ObjectPool {
public:
  static constexpr int kBlockSize = 1000;

  ObjectPool() = default;
  ObjectPool(const ObjectPool &) = delete;
  ObjectPool &operator=(const ObjectPool &) = delete;
  ~ObjectPool() { destroy(); }

  // A released element when there is one, else the next one never handed out. The
  // caller initialises it.
  PoolElement<T> *take() {
    if (free_) {
      PoolElement<T> *e = free_;
      free_ = e->nextFree;
      e->nextFree = nullptr;
      ++inUse_;
      return e;
    }
    if (blocks_.empty() || used_ == kBlockSize) {
      blocks_.reserve(blocks_.size() + 1);
      PoolElement<T> *block = new (std::nothrow) PoolElement<T>[kBlockSize];
      if (!block) throw ExceptionMsg("[_SequenceBlock] Could not allocate memory");
      blocks_.push_back(block);
      used_ = 0;
      bytes_ += int64_t(sizeof(PoolElement<T>)) * kBlockSize + 32;
    }
    ++inUse_;
    return &blocks_.back()[used_++];
  }

  void release(PoolElement<T> *e) {
    e->nextFree = free_;
    free_ = e;
    --inUse_;
  }

  // Every element of every block is destroyed (last first), also those never handed out.
  void destroy() {
    while (!blocks_.empty()) {
      delete[] blocks_.back();
      blocks_.pop_back();
    }
    free_ = nullptr;
    inUse_ = 0;
    used_ = 0;
    bytes_ = 0;
  }

  int inUse() const { return inUse_; }
  int blockCount() const { return int(blocks_.size()); }
  int64_t bytes() const { return bytes_; }

  SpinLock lock;

private:
  std::vector<PoolElement<T> *> blocks_;
  PoolElement<T> *free_ = nullptr;
  int used_ = 0; // elements of the last block handed out at least once
  int inUse_ = 0;
  int64_t bytes_ = 0;
};

} // namespace KUtils
