#pragma once

#include <new>

#include "utils/sequence_pool.h"

// A singly linked list whose items live in a pool: items keep their addresses
// for the list's life and adding one costs no allocation of its own once the
// pool has room. New items go to the head, so iteration visits them newest
// first. Emptying the list keeps the items' storage for the next ones.
//
// No operation locks; the pool's lock is there for users that share a list.

namespace KUtils {

template <typename T> class LinkedList {
public:
  explicit LinkedList(int itemsPerBlock = 1000) : pool_(itemsPerBlock) {}
  LinkedList(const LinkedList &) = delete;
  LinkedList &operator=(const LinkedList &) = delete;
  ~LinkedList() {
    clear();
    // Every pool item now sits on the free list without a live value.
    pool_.freeAll();
  }

  // A default-constructed item linked at the head.
  T *newItem() {
    Node *n = free_;
    if (n)
      free_ = n->next;
    else
      n = new (pool_.newItem()) Node();
    new (&n->value) T();
    n->next = head_;
    head_ = n;
    ++count_;
    return &n->value;
  }

  // Destroys every item and keeps its storage for reuse.
  void clear() {
    while (head_) {
      Node *n = head_;
      head_ = n->next;
      n->value.~T();
      n->next = free_;
      free_ = n;
    }
    count_ = 0;
    cursor_ = nullptr;
  }

  int count() const { return count_; }

  // Iteration from the head: reset, then next until it returns null.
  void reset() { cursor_ = head_; }
  T *next() {
    if (!cursor_) return nullptr;
    T *v = &cursor_->value;
    cursor_ = cursor_->next;
    return v;
  }

  SpinLock &lock() { return pool_.lock; }

private:
  struct Node {
    Node *next;
    union {
      T value;
    };
    Node() {}
    ~Node() {}
  };

  LockedSequencePool<Node> pool_;
  Node *head_ = nullptr;
  Node *free_ = nullptr;
  Node *cursor_ = nullptr;
  int count_ = 0;
};

} // namespace KUtils
