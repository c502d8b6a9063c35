#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/char_string.h"
#include "utils/digest.h"
#include "utils/int_pair.h"
#include "utils/locks.h"
#include "utils/sequence_pool.h"
#include "utils/table.h"

// A chained hash table for the tools' name tables (info pairs, material and
// shader names, plug-in descriptor names, voxel caches).
//
// Bucket counts come from a fixed list of primes, each about twice the one
// before; the map moves one step along the list per insert or erase when the
// load rises above 75 % or falls below 20 %. Nodes come from a pool and are
// recycled through a free list, so they are never handed back to the system
// while the map lives, and a rehash relinks nodes without allocating any.
// Keys are hashed with lookup3 (hashlittle, initial value 0).
//
// Key kinds, chosen by the key type:
//   const char * and CharString  text keys, copied into the map;
//   BorrowedTextKey (as Traits)  text keys that live elsewhere (not copied);
//   int, IntPair, Digest         the key value itself.
// HashMap<CharString> is the common map from copied text keys to shared
// CharString values.
//
// No operation takes a lock; a map is used from one thread at a time or under
// its owner's lock (the `lock` member is there for that).

namespace KUtils {

// lookup3 hashlittle with initial value 0 over the text's strlen bytes; a
// null text gives 0.
uint32_t hashString(const char *text);
uint32_t hashInt(int key);
uint32_t hashIntPair(const IntPair &key);
uint32_t hashDigest(const Digest &key);

// Text keys copied into the map: each node owns strlen + 1 bytes.
struct CopiedTextKey {
  using Arg = const char *;
  using Stored = char *;
  static Stored store(Arg key) {
    if (!key) return nullptr;
    const size_t n = strlen(key) + 1;
    char *copy = new char[n];
    memcpy(copy, key, n);
    return copy;
  }
  static Stored duplicate(const Stored key) { return store(key); }
  static void release(Stored key) { delete[] key; }
  static uint32_t hash(Arg key) { return hashString(key); }
  static bool equal(const Stored stored, Arg key) {
    if (!stored || !key) return stored == key;
    return strcmp(stored, key) == 0;
  }
};

// Text keys whose storage the caller keeps alive (the plug-in descriptor name
// index keys on each descriptor's own name).
struct BorrowedTextKey {
  using Arg = const char *;
  using Stored = const char *;
  static Stored store(Arg key) { return key; }
  static Stored duplicate(Stored key) { return key; }
  static void release(Stored) {}
  static uint32_t hash(Arg key) { return hashString(key); }
  static bool equal(Stored stored, Arg key) {
    if (!stored || !key) return stored == key;
    return strcmp(stored, key) == 0;
  }
};

template <typename T, uint32_t (*HashFn)(const T &)> struct ValueKey {
  using Arg = const T &;
  using Stored = T;
  static Stored store(Arg key) { return key; }
  static Stored duplicate(const Stored &key) { return key; }
  static void release(const Stored &) {}
  static uint32_t hash(Arg key) { return HashFn(key); }
  static bool equal(const Stored &stored, Arg key) { return stored == key; }
};

namespace detail {
inline uint32_t hashIntRef(const int &key) { return hashInt(key); }
} // namespace detail

template <typename K> struct HashKeyTraits;
template <> struct HashKeyTraits<const char *> : CopiedTextKey {};
template <> struct HashKeyTraits<CharString> : CopiedTextKey {};
template <> struct HashKeyTraits<int> : ValueKey<int, detail::hashIntRef> {};
template <> struct HashKeyTraits<IntPair> : ValueKey<IntPair, hashIntPair> {};
template <> struct HashKeyTraits<Digest> : ValueKey<Digest, hashDigest> {};

// The bucket counts a map moves through.
struct HashMapPrimes {
  static constexpr int kCount = 27;
  static const uint32_t kPrimes[kCount];

  // The bucket count a map of `buckets` buckets moves to before an insert or after an
  // erase, with `entries` entries: one prime up when the load passes 75 %, one down
  // when it falls below 20 % (never below the first prime), else `buckets`. The list
  // ends at its last prime; no map grows beyond it.
  static int bucketsFor(int buckets, int entries) {
    const int64_t load = int64_t(entries) * 100 / buckets;
    int index = 0;
    while (index < kCount - 1 && kPrimes[index] < uint32_t(buckets)) ++index;
    if (load > 75) {
      if (index + 1 < kCount && kPrimes[index] == uint32_t(buckets)) return int(kPrimes[index + 1]);
    } else if (load < 20 && buckets > int(kPrimes[0])) {
      return int(kPrimes[index - 1]);
    }
    return buckets;
  }
};

template <typename K, typename V = K, typename Traits = HashKeyTraits<K>> class HashMap {
public:
  using KeyArg = typename Traits::Arg;
  using StoredKey = typename Traits::Stored;

  struct Node {
    StoredKey key;
    V value;
    Node *next;
  };

  // Called during a rehash with a node's value; leaves the text to hash in
  // keyBuffer, which it may (re)allocate with malloc/realloc, updating
  // keyBufferSize.
  using KeyFunction = void (*)(const V &value, char *&keyBuffer, int &keyBufferSize);

  class Iterator {
  public:
    Iterator() = default;
    Iterator(const HashMap *map, int bucket, Node *node) : map_(map), bucket_(bucket), node_(node) {}

    Iterator &operator++() {
      if (!node_) return *this;
      if (node_->next) {
        node_ = node_->next;
        return *this;
      }
      *this = map_->firstFrom(bucket_ + 1);
      return *this;
    }
    bool operator==(const Iterator &o) const { return bucket_ == o.bucket_ && node_ == o.node_; }
    bool operator!=(const Iterator &o) const { return !(*this == o); }

    const StoredKey &key() const { return node_->key; }
    V &value() const { return node_->value; }
    Node *node() const { return node_; }
    int bucket() const { return bucket_; }

  private:
    const HashMap *map_ = nullptr;
    int bucket_ = 0;
    Node *node_ = nullptr;
  };

  HashMap() : buckets_(1000) { reset(); }

  HashMap(const HashMap &other) : buckets_(1000) { copyFrom(other); }

  HashMap &operator=(const HashMap &other) {
    if (this != &other) {
      clear();
      copyFrom(other);
    }
    return *this;
  }

  ~HashMap() {
    clear();
    freeKeyBuffers();
  }

  // 13 empty buckets. Meant for fresh or cleared maps; entries that a map
  // still holds are released first rather than lost.
  void reset() {
    if (count_ > 0) clear();
    buckets_.setCount(HashMapPrimes::kPrimes[0], true);
    for (int i = 0; i < buckets_.count(); ++i) buckets_[i] = nullptr;
    count_ = 0;
  }

  // Inserts unless the key is present; a present key keeps its value and its
  // node is returned. The load is checked first, in either case.
  Iterator insert(KeyArg key, const V &value) {
    if (buckets_.count() == 0) reset();
    checkLoad();
    const uint32_t h = Traits::hash(key);
    const int b = int(h % uint32_t(buckets_.count()));
    for (Node *n = buckets_[b]; n; n = n->next)
      if (Traits::equal(n->key, key)) return Iterator(this, b, n);
    Node *n = takeNode();
    StoredKey stored = Traits::store(key);
    new (n) Node{stored, value, buckets_[b]};
    buckets_[b] = n;
    ++count_;
    return Iterator(this, b, n);
  }

  // Inserts every entry of the other map, bucket by bucket.
  void merge(const HashMap &other) {
    // Every key of a map is already in it; walking our own buckets while
    // inserting could also rehash them under the walk.
    if (&other == this) return;
    for (int b = 0; b < other.buckets_.count(); ++b)
      for (Node *n = other.buckets_[b]; n; n = n->next) insert(n->key, n->value);
  }

  Iterator find(KeyArg key) const {
    if (buckets_.count() == 0) return end();
    const uint32_t h = Traits::hash(key);
    const int b = int(h % uint32_t(buckets_.count()));
    for (Node *n = buckets_[b]; n; n = n->next)
      if (Traits::equal(n->key, key)) return Iterator(this, b, n);
    return end();
  }

  // Removes the key's entry; 1 when there was one, else 0. The load check
  // runs on the new count, so the map may change size right after.
  int erase(KeyArg key) {
    if (buckets_.count() == 0) return 0;
    const uint32_t h = Traits::hash(key);
    const int b = int(h % uint32_t(buckets_.count()));
    Node **link = &buckets_[b];
    for (Node *n = *link; n; link = &n->next, n = n->next) {
      if (Traits::equal(n->key, key)) {
        *link = n->next;
        recycle(n);
        --count_;
        checkLoad();
        return 1;
      }
    }
    return 0;
  }

  Iterator begin() const { return firstFrom(0); }
  Iterator end() const { return Iterator(this, buckets_.count(), nullptr); }

  // Frees every entry (values released, key copies freed, nodes to the free
  // list) and the bucket storage; only reset makes the map usable again.
  void clear() {
    for (int b = 0; b < buckets_.count(); ++b) {
      freeChain(buckets_[b]);
      buckets_[b] = nullptr;
    }
    buckets_.freeMem();
    count_ = 0;
  }

  // Moves every node to its bucket among n new ones. With a key function the
  // text it leaves in keyBuffer is hashed instead of the node's key.
  void rehash(int n, KeyFunction keyFunction = nullptr) {
    if (n < 1) return;
    Table<Node *, 1000> fresh(1000);
    fresh.setCount(n, true);
    for (int i = 0; i < n; ++i) fresh[i] = nullptr;
    for (int b = 0; b < buckets_.count(); ++b) {
      Node *chain = buckets_[b];
      buckets_[b] = nullptr;
      while (chain) {
        Node *node = chain;
        chain = chain->next;
        uint32_t h;
        if (keyFunction) {
          keyFunction(node->value, keyBuffer_, keyBufferSize_);
          h = hashString(keyBuffer_);
        } else {
          h = Traits::hash(node->key);
        }
        const int nb = int(h % uint32_t(n));
        node->next = fresh[nb];
        fresh[nb] = node;
      }
    }
    buckets_.swap(fresh);
  }

  void freeKeyBuffers() {
    std::free(keyBuffer_);
    std::free(extraBuffer_);
    keyBuffer_ = nullptr;
    extraBuffer_ = nullptr;
    keyBufferSize_ = 0;
  }

  int count() const { return count_; }
  int bucketCount() const { return buckets_.count(); }
  // The head of a bucket's chain, for code that walks the buckets itself.
  Node *bucket(int index) const { return buckets_[index]; }
  int usedNodes() const { return usedNodes_; }
  int freeNodes() const { return freeNodes_; }

  SpinLock lock;

private:
  // Pool items are raw storage: a live slot holds a Node, a free one the
  // free-list link in its first word.
  struct alignas(Node) NodeSlot {
    unsigned char bytes[sizeof(Node)];
  };
  struct FreeSlot {
    FreeSlot *next;
  };
  static_assert(sizeof(NodeSlot) >= sizeof(FreeSlot));

  Iterator firstFrom(int bucket) const {
    for (int b = bucket; b < buckets_.count(); ++b)
      if (buckets_[b]) return Iterator(this, b, buckets_[b]);
    return end();
  }

  void checkLoad() {
    const int n = buckets_.count();
    const int target = HashMapPrimes::bucketsFor(n, count_);
    if (target != n) rehash(target);
  }

  Node *takeNode() {
    if (freeList_) {
      FreeSlot *slot = freeList_;
      freeList_ = slot->next;
      --freeNodes_;
      slot->~FreeSlot();
      return reinterpret_cast<Node *>(slot);
    }
    ++usedNodes_;
    return reinterpret_cast<Node *>(nodePool_.newItem());
  }

  void recycle(Node *n) {
    Traits::release(n->key);
    n->~Node();
    freeList_ = new (static_cast<void *>(n)) FreeSlot{freeList_};
    ++freeNodes_;
  }

  // Back to front, the rest of a chain before its head, so the head is the
  // first node that the free list hands out again.
  void freeChain(Node *n) {
    Node *reversed = nullptr;
    while (n) {
      Node *next = n->next;
      n->next = reversed;
      reversed = n;
      n = next;
    }
    while (reversed) {
      Node *next = reversed->next;
      recycle(reversed);
      reversed = next;
    }
  }

  void copyFrom(const HashMap &other) {
    const int n = other.buckets_.count();
    buckets_.setCount(n, true);
    for (int b = 0; b < n; ++b) {
      Node **tail = &buckets_[b];
      *tail = nullptr;
      for (Node *o = other.buckets_[b]; o; o = o->next) {
        Node *node = takeNode();
        new (node) Node{Traits::duplicate(o->key), o->value, nullptr};
        *tail = node;
        tail = &node->next;
      }
    }
    count_ = other.count_;
  }

  int usedNodes_ = 0;
  int freeNodes_ = 0;
  LockedSequencePool<NodeSlot> nodePool_{1000};
  FreeSlot *freeList_ = nullptr;
  Table<Node *, 1000> buckets_;
  int count_ = 0;
  int keyBufferSize_ = 0;
  char *keyBuffer_ = nullptr;
  void *extraBuffer_ = nullptr;
};

} // namespace KUtils
