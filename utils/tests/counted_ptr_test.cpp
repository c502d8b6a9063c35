// CountedPtr ownership, and the digest map as the Alembic import uses it (digest keys,
// first value wins, growth along the prime list and its end).

#include <gtest/gtest.h>

#include "utils/counted_ptr.h"
#include "utils/hash_map.h"

using KUtils::CountedPtr;

namespace {

// The pointers in these tests are CountedPtr<Base> while the objects are Counted, so the virtual
// destructor is what lets a delete through Base reach the counter.
struct Base {
  virtual ~Base() = default;
};

struct Counted : Base {
  explicit Counted(int *deletions) : deletions(deletions) {}
  ~Counted() override { ++*deletions; }
  int *deletions;
};

// Different i give different keys: multiplying by an odd number is one-to-one modulo 2^64, and so
// is ~i. Every insert of a new i is therefore a new entry.
KUtils::Digest digest(uint64_t i) { return KUtils::Digest{i * 0x9e3779b97f4a7c15ull, ~i}; }

TEST(CountedPtr, TheLastReleaseDeletesOnceThroughTheBase) {
  int deletions = 0;
  {
    CountedPtr<Base> a(new Counted(&deletions));
    EXPECT_EQ(a.useCount(), 1);
    CountedPtr<Base> b(a);
    CountedPtr<Base> c;
    c = b;
    EXPECT_EQ(a.useCount(), 3);
    a.release();
    EXPECT_FALSE(a);
    // With a and b released, c is the only holder. The single deletion comes when c leaves the
    // scope.
    b.release();
    EXPECT_EQ(deletions, 0) << "a copy made before keeps it alive";
    c = c; // assigning to itself changes nothing
    EXPECT_EQ(c.useCount(), 1);
  }
  EXPECT_EQ(deletions, 1);
}

TEST(CountedPtr, ResetReleasesTheOldObjectFirst) {
  int first = 0, second = 0;
  CountedPtr<Base> p(new Counted(&first));
  CountedPtr<Base> keeper(p);
  // The first object survives because keeper still holds it, and p starts a fresh count of 1 on
  // the second.
  p.reset(new Counted(&second));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(p.useCount(), 1);
  // This overwrites the last pointer to the first object, which deletes it, and leaves the second
  // shared by two pointers.
  keeper = p;
  EXPECT_EQ(first, 1);
  EXPECT_EQ(p.useCount(), 2);
  p.release();
  keeper.release();
  EXPECT_EQ(second, 1);
  keeper.release(); // an empty pointer is only cleared
  EXPECT_EQ(second, 1);
}

TEST(DigestMap, GrowsOnTheEleventhInsertAndKeepsFirstValues) {
  KUtils::HashMap<KUtils::Digest, int> map;
  EXPECT_TRUE(map.find(digest(1)) == map.end());
  for (int i = 0; i < 10; ++i) map.insert(digest(uint64_t(i)), i);
  EXPECT_EQ(map.bucketCount(), 13) << "load 9 * 100 / 13 = 69 before the 10th";
  map.insert(digest(10), 10);
  EXPECT_EQ(map.bucketCount(), 29) << "load 76 before the 11th";
  // Key 3 is already present, so insert hands back the existing node with 3 instead of storing 99,
  // and the count stays at 11.
  auto again = map.insert(digest(3), 99);
  EXPECT_EQ(again.value(), 3);
  EXPECT_EQ(again.node(), map.find(digest(3)).node());
  EXPECT_EQ(map.count(), 11);
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(map.find(digest(uint64_t(i))).value(), i);
}

TEST(DigestMap, GrowthStopsAtTheLastPrime) {
  const int last = int(KUtils::HashMapPrimes::kPrimes[KUtils::HashMapPrimes::kCount - 1]);
  EXPECT_EQ(last, 1104691373);
  // No larger prime follows, so the size stays even at a load of 181. Note that 2000000000 * 100
  // does not fit in 32 bits.
  EXPECT_EQ(KUtils::HashMapPrimes::bucketsFor(last, 2000000000), last);
  EXPECT_EQ(KUtils::HashMapPrimes::bucketsFor(552345671, 500000000), last);
  EXPECT_EQ(KUtils::HashMapPrimes::bucketsFor(13, 9), 13);
  EXPECT_EQ(KUtils::HashMapPrimes::bucketsFor(13, 10), 29);
  // Few entries also shrink the table: 5 * 100 / 29 = 17 gives 13 buckets. An empty table of 13
  // keeps its size.
  EXPECT_EQ(KUtils::HashMapPrimes::bucketsFor(29, 5), 13);
  EXPECT_EQ(KUtils::HashMapPrimes::bucketsFor(13, 0), 13);
}

} // namespace
