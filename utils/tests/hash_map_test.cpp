// HashMap: bucket-count steps along the prime list, first-value-wins inserts,
// copies, iteration, and a randomized comparison with std::unordered_map.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/hash_map.h"

using KUtils::CharString;
using KUtils::HashMap;

namespace {

// The bucket counts that BucketModel steps through, each about twice the one before. They must
// equal the map's own sequence, or the randomized tests fail at the first resize that differs.
const std::vector<int> kPrimes = {13,       29,       59,        127,       257,       521,       1049,
                                  2099,     4201,     8419,      16843,     33703,     67409,     134837,
                                  269683,   539389,   1078787,   2157587,   4315183,   8630387,   17260781,
                                  34521589, 69043189, 138086407, 276172823, 552345671, 1104691373};

std::string key(int i) { return "key" + std::to_string(i); }

// Counts by walking the buckets, as a check on the map that does not rely on its own count().
template <typename Map> int iterate(const Map &map) {
  int n = 0;
  for (auto it = map.begin(); it != map.end(); ++it) ++n;
  return n;
}

TEST(HashMap, FreshMapHas13BucketsAndNoEntries) {
  HashMap<CharString> map;
  EXPECT_EQ(map.bucketCount(), 13);
  EXPECT_EQ(map.count(), 0);
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_TRUE(map.find("x") == map.end());
}

// The load is tested before the new entry is added, as count * 100 / buckets in whole numbers.
// With 9 entries in 13 buckets it is 69; with 10 it is 76, above the limit of 75, so the eleventh
// insert grows the map first.
TEST(HashMap, EleventhInsertGrowsTo29BeforeAdding) {
  HashMap<CharString> map;
  for (int i = 0; i < 10; ++i) map.insert(key(i).c_str(), CharString(key(i).c_str()));
  EXPECT_EQ(map.bucketCount(), 13);
  map.insert(key(10).c_str(), CharString("v"));
  EXPECT_EQ(map.bucketCount(), 29);
  EXPECT_EQ(map.count(), 11);
  std::set<std::string> seen;
  // A node lost or linked twice while moving to the new buckets would show as a missing or
  // repeated key.
  for (auto it = map.begin(); it != map.end(); ++it) EXPECT_TRUE(seen.insert(it.key()).second) << it.key();
  EXPECT_EQ(seen.size(), 11u);
}

TEST(HashMap, PresentKeyKeepsItsFirstValue) {
  HashMap<CharString> map;
  auto first = map.insert("name", CharString("first"));
  auto again = map.insert("name", CharString("second"));
  // The second insert returns the position of the entry already there and drops the new value.
  EXPECT_TRUE(first == again);
  EXPECT_EQ(map.count(), 1);
  EXPECT_TRUE(map.find("name").value() == "first");
}

TEST(HashMap, EraseShrinksBelowTwentyPercent) {
  HashMap<int, int> map;
  for (int i = 0; i < 11; ++i) map.insert(i, i);
  ASSERT_EQ(map.bucketCount(), 29);
  // Erasing to 6 entries keeps 29 (load 20); the erase to 5 (load 17) shrinks.
  for (int i = 10; i >= 6; --i) map.erase(i);
  EXPECT_EQ(map.count(), 6);
  EXPECT_EQ(map.bucketCount(), 29);
  // Unlike an insert, an erase tests the load after the change: 5 entries in 29 buckets give 17,
  // below 20.
  map.erase(5);
  EXPECT_EQ(map.bucketCount(), 13);
}

TEST(HashMap, InsertShrinksAMapWithFewEntries) {
  // A map at 29 buckets with 5 entries shrinks on the next insert, even an
  // insert of a present key; with 6 entries it keeps 29.
  for (int entries : {5, 6}) {
    HashMap<int, int> map;
    for (int i = 0; i < entries; ++i) map.insert(i, i);
    map.rehash(29);
    ASSERT_EQ(map.bucketCount(), 29);
    map.insert(0, 100);
    EXPECT_EQ(map.bucketCount(), entries == 5 ? 13 : 29) << entries << " entries";
    EXPECT_EQ(map.find(0).value(), 0);
    EXPECT_EQ(iterate(map), entries);
  }
}

TEST(HashMap, CopyIteratesInTheSameOrderAndSharesValues) {
  HashMap<CharString> map;
  for (int i = 0; i < 40; ++i) map.insert(key(i).c_str(), CharString(key(i).c_str()));
  HashMap<CharString> copy(map);
  EXPECT_EQ(copy.bucketCount(), map.bucketCount());
  EXPECT_EQ(copy.count(), map.count());
  auto a = map.begin();
  auto b = copy.begin();
  // Both maps are walked in step. The test for the copy's end comes before b is read, so a copy
  // that is too short fails cleanly instead of reading past its end.
  for (; a != map.end(); ++a, ++b) {
    ASSERT_TRUE(b != copy.end());
    EXPECT_STREQ(a.key(), b.key());
    EXPECT_NE(a.key(), b.key()) << "keys are duplicated";
    EXPECT_EQ(a.value().ptr(), b.value().ptr()) << "values are shared";
  }
  EXPECT_TRUE(b == copy.end());

  HashMap<CharString> assigned;
  assigned.insert("old", CharString("x"));
  assigned = map;
  EXPECT_EQ(assigned.count(), 40);
  EXPECT_TRUE(assigned.find("old") == assigned.end());
  // Source and target are the same object here; an assignment that released its own entries before
  // copying would end up empty.
  HashMap<CharString> &same = assigned;
  assigned = same;
  EXPECT_EQ(assigned.count(), 40) << "self-assignment changes nothing";
}

TEST(HashMap, ValuesAreReleasedWithTheMap) {
  CharString value("shared");
  {
    HashMap<CharString> map;
    map.insert("a", value);
    map.insert("b", value);
    // One reference belongs to the local variable and one to each entry. The copy below adds two
    // more without duplicating the text, and leaving the block drops all four.
    EXPECT_EQ(value.refCount(), 3);
    HashMap<CharString> copy(map);
    EXPECT_EQ(value.refCount(), 5);
  }
  EXPECT_EQ(value.refCount(), 1);

  // Clearing releases the entries; reset makes the map usable again, and
  // on a map that still holds entries it releases them too.
  HashMap<CharString> map;
  map.insert("a", value);
  map.clear();
  EXPECT_EQ(value.refCount(), 1);
  EXPECT_EQ(map.bucketCount(), 0);
  // With no buckets left, a lookup must answer "not found" before it takes a hash modulo the
  // bucket count, which would divide by zero.
  EXPECT_TRUE(map.find("a") == map.end());
  map.reset();
  map.insert("b", value);
  map.insert("c", value);
  EXPECT_EQ(value.refCount(), 3);
  map.reset();
  EXPECT_EQ(value.refCount(), 1);
  EXPECT_EQ(map.count(), 0);
  EXPECT_EQ(map.bucketCount(), 13);
  EXPECT_EQ(map.freeNodes(), 2) << "nodes go back to the free list";
}

TEST(HashMap, EraseRecyclesNodesThroughTheFreeList) {
  HashMap<const char *, int> map;
  map.insert("a", 1);
  map.insert("b", 2);
  EXPECT_EQ(map.usedNodes(), 2);
  EXPECT_EQ(map.erase("a"), 1);
  EXPECT_EQ(map.erase("a"), 0);
  EXPECT_EQ(map.freeNodes(), 1);
  // The new entry takes the node that erasing "a" gave back. usedNodes counts free nodes as well,
  // so it stays at 2 while the free list empties.
  map.insert("c", 3);
  EXPECT_EQ(map.usedNodes(), 2);
  EXPECT_EQ(map.freeNodes(), 0);
  EXPECT_EQ(map.count(), 2);
  EXPECT_TRUE(map.find("a") == map.end());
  EXPECT_EQ(map.find("c").value(), 3);
}

TEST(HashMap, EqualTextsAtDifferentAddressesFindEachOther) {
  HashMap<const char *, int> map;
  char stored[] = "same text";
  map.insert(stored, 5);
  std::string other = std::string("same ") + "text";
  EXPECT_EQ(map.find(other.c_str()).value(), 5);
  stored[0] = 'X'; // the map holds its own copy
  EXPECT_EQ(map.find("same text").value(), 5);
}

TEST(HashMap, BorrowedKeysAreNotCopied) {
  HashMap<const char *, int, KUtils::BorrowedTextKey> map;
  std::string name = "descriptor";
  map.insert(name.c_str(), 1);
  // Compares the two pointers, not the texts: the map must hold the caller's own address. The
  // caller's string therefore has to live as long as the entry, which is erased below before name
  // goes away.
  EXPECT_EQ(map.begin().key(), name.c_str());
  EXPECT_EQ(map.erase("descriptor"), 1);
  EXPECT_EQ(map.count(), 0);
}

TEST(HashMap, IntPairAndDigestKeys) {
  HashMap<KUtils::IntPair, int> pairs;
  // The two pairs hold the same numbers in opposite order, so a comparison that ignored the order
  // would merge them. The digests below are checked the same way.
  pairs.insert(KUtils::IntPair(1, 2), 12);
  pairs.insert(KUtils::IntPair(2, 1), 21);
  EXPECT_EQ(pairs.find(KUtils::IntPair(2, 1)).value(), 21);
  EXPECT_TRUE(pairs.find(KUtils::IntPair(1, 1)) == pairs.end());

  HashMap<KUtils::Digest, int> digests;
  digests.insert(KUtils::Digest{1, 2}, 7);
  auto again = digests.insert(KUtils::Digest{1, 2}, 8);
  EXPECT_EQ(again.value(), 7);
  EXPECT_TRUE(digests.find(KUtils::Digest{2, 1}) == digests.end());
}

TEST(HashMap, MergeKeepsPresentValues) {
  HashMap<const char *, int> a, b;
  a.insert("x", 1);
  b.insert("x", 2);
  b.insert("y", 3);
  a.merge(b);
  EXPECT_EQ(a.count(), 2);
  EXPECT_EQ(a.find("x").value(), 1);
  EXPECT_EQ(a.find("y").value(), 3);
}

TEST(HashMap, RehashWithAKeyFunctionHashesTheComputedText) {
  // A map whose keys are ids but whose buckets follow a text computed from
  // the value: after the rehash each node sits in the bucket of that text.
  HashMap<int, int> map;
  for (int i = 0; i < 8; ++i) map.insert(i, i * 10);
  // Buffer and size are passed by reference, so the callback can enlarge the buffer with realloc
  // and record its new size. A later call that gets the same pair back skips that step.
  map.rehash(59, [](const int &value, char *&buffer, int &size) {
    if (size < 32) {
      buffer = static_cast<char *>(realloc(buffer, 32));
      size = 32;
    }
    snprintf(buffer, size, "v%d", value);
  });
  EXPECT_EQ(map.bucketCount(), 59);
  // The map is walked rather than searched, because its buckets now follow the computed text and
  // no longer the int keys.
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string text = "v" + std::to_string(it.value());
    EXPECT_EQ(it.bucket(), int(KUtils::hashString(text.c_str()) % 59u));
  }
  map.freeKeyBuffers();
}

// Bucket counts as the growth rule predicts them, step by step.
struct BucketModel {
  // Position in kPrimes; 0 stands for the 13 buckets of a fresh map.
  size_t index = 0;
  // Moves at most one step per call, and not past either end of the list. The whole-number
  // division matters at the limits: 6 entries in 29 buckets give 20, which is not below 20, so the
  // size stays.
  void check(int count) {
    const int64_t load = int64_t(count) * 100 / kPrimes[index];
    if (load > 75 && index + 1 < kPrimes.size())
      ++index;
    else if (load < 20 && index > 0)
      --index;
  }
  int buckets() const { return kPrimes[index]; }
};

// Random inserts, erases and finds, in phases that grow and shrink the map,
// checked step by step against std::unordered_map and the bucket model.
template <typename Map, typename Reference, typename MakeKey, typename ToArg>
void runAgainstUnorderedMap(unsigned seed, int steps, int keyRange, MakeKey makeKey, ToArg toArg) {
  // A fixed seed makes each run repeat the same operations, so the step number in a failure can be
  // reproduced.
  std::mt19937 random(seed);
  Map map;
  Reference reference;
  BucketModel model;
  int maxBuckets = 0;
  for (int step = 0; step < steps; ++step) {
    // The steps fall into ten phases that alternate between growing and shrinking, so steps must
    // be at least 10. Growing phases make about 60% inserts and 30% erases, shrinking ones 25% and
    // 65%; the remaining 10% are finds.
    const bool growing = (step / (steps / 10)) % 2 == 0;
    const int op = int(random() % 100);
    // The key stays in a local for the whole step, because toArg may return a pointer into it.
    const auto k = makeKey(int(random() % keyRange));
    if (op < (growing ? 60 : 25)) {
      const int value = int(random());
      // The model is asked before the insert and even when the key is present, since the map tests
      // its load at that point too. After an erase it is asked only if something was removed.
      model.check(int(reference.size()));
      auto it = map.insert(toArg(k), value);
      auto inserted = reference.emplace(k, value);
      ASSERT_EQ(it.value(), inserted.first->second) << "step " << step;
    } else if (op < 90) {
      const size_t removed = reference.erase(k);
      ASSERT_EQ(map.erase(toArg(k)), int(removed)) << "step " << step;
      if (removed) model.check(int(reference.size()));
    } else {
      auto it = map.find(toArg(k));
      auto expected = reference.find(k);
      ASSERT_EQ(it == map.end(), expected == reference.end()) << "step " << step;
      if (expected != reference.end()) {
        ASSERT_EQ(it.value(), expected->second);
      }
    }
    ASSERT_EQ(map.count(), int(reference.size()));
    ASSERT_EQ(map.bucketCount(), model.buckets()) << "step " << step;
    maxBuckets = std::max(maxBuckets, map.bucketCount());
  }
  // Leaving 2099 buckets takes a load of 76, which means at least 1596 entries at once.
  EXPECT_GE(maxBuckets, 4201) << "the walk should have grown the map several steps";

  Reference seen;
  // The emplace fails if the walk yields a key twice; the comparison afterwards finds missing keys
  // and wrong values.
  for (auto it = map.begin(); it != map.end(); ++it) ASSERT_TRUE(seen.emplace(it.key(), it.value()).second);
  EXPECT_TRUE(seen == reference);
  EXPECT_EQ(map.usedNodes() - map.freeNodes(), map.count());
}

TEST(HashMap, RandomTextKeysMatchUnorderedMap) {
  runAgainstUnorderedMap<HashMap<const char *, int>, std::unordered_map<std::string, int>>(
      2024, 200000, 6000, [](int i) { return key(i); }, [](const std::string &k) { return k.c_str(); });
}

// The multiplier is odd, so multiplying modulo 2^32 maps different numbers to different keys.
TEST(HashMap, RandomIntKeysMatchUnorderedMap) {
  // Keys spread over the whole int range, negative ones included.
  runAgainstUnorderedMap<HashMap<int, int>, std::unordered_map<int, int>>(
      77, 200000, 6000, [](int i) { return int(uint32_t(i) * 2654435761u); }, [](int k) { return k; });
}

struct PairHash {
  size_t operator()(const KUtils::IntPair &p) const {
    // Widening to 64 bits before the multiplication keeps the product from overflowing an int.
    // Equal hashes would only cost time, since the reference map still compares the pairs.
    return std::hash<int64_t>()(int64_t(p.first) * 1000003 + p.second);
  }
};

// Each number below 6000 gives its own pair, such as 100 giving (23, 1), while the single
// components repeat often. Keys that share one half must therefore still be told apart.
TEST(HashMap, RandomIntPairKeysMatchUnorderedMap) {
  runAgainstUnorderedMap<HashMap<KUtils::IntPair, int>, std::unordered_map<KUtils::IntPair, int, PairHash>>(
      5, 100000, 6000, [](int i) { return KUtils::IntPair(i % 77, i / 77); },
      [](const KUtils::IntPair &k) { return k; });
}

} // namespace
