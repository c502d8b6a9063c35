#include "utils/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "utils/char_string.h"
#include "utils/int_pair.h"
#include "utils/plist.h"
#include "utils/quick_sort.h"
#include "utils/ref_array.h"

using KUtils::CharString;
using KUtils::Table;

namespace {

struct GrowthCase {
  int step;
  int appends;
  int capacity;
};

TEST(Table, GrowthRule) {
  const GrowthCase cases[] = {
      {100, 1, 100}, {100, 100, 100}, {100, 101, 200}, {100, 200, 200}, {100, 201, 300}, {7, 1, 7},   {7, 7, 7},
      {7, 8, 14},    {0, 1, 1},       {0, 2, 2},       {0, 3, 4},       {0, 5, 8},       {-3, 9, 16}, // doubling
  };
  for (const auto &c : cases) {
    Table<int> t(c.step);
    for (int i = 0; i < c.appends; ++i) t.append(i);
    EXPECT_EQ(t.capacity(), c.capacity) << "step " << c.step << ", " << c.appends << " appends";
    EXPECT_EQ(t.count(), c.appends);
    for (int i = 0; i < c.appends; ++i) ASSERT_EQ(t[i], i);
  }
}

TEST(Table, AppendGrowingMovesTheStorageLogarithmicallyOften) {
  for (int step : {1, 100}) {
    KUtils::Table<int> t(step);
    int moves = 0;
    const int *where = nullptr;
    for (int i = 0; i < 1000000; ++i) {
      t.appendGrowing(i);
      if (t.data() != where) {
        ++moves;
        where = t.data();
      }
    }
    ASSERT_EQ(t.count(), 1000000);
    EXPECT_EQ(t[999999], 999999);
    EXPECT_LE(moves, 21) << "step " << step;
  }
  // The appended value may be one of the table's own elements.
  KUtils::Table<std::string> s(1);
  s.appendGrowing("a");
  for (int i = 0; i < 10; ++i) s.appendGrowing(s[0]);
  EXPECT_EQ(s.count(), 11);
  EXPECT_EQ(s[10], "a");
}

TEST(Table, SetCount) {
  Table<int> t; // default step 100
  EXPECT_EQ(t.step(), 100);
  t.setCount(7, true);
  EXPECT_EQ(t.capacity(), 7);
  t.setCount(250, false);
  EXPECT_EQ(t.capacity(), 300);
  Table<int> hundred(100);
  hundred.setCount(100); // the next multiple strictly above n
  EXPECT_EQ(hundred.capacity(), 200);

  // Step-less table with no capacity gets exactly n, then doubles.
  Table<int> z(0);
  z.setCount(3);
  EXPECT_EQ(z.capacity(), 3);
  z.setCount(4);
  EXPECT_EQ(z.capacity(), 6);

  // Lowering the count keeps capacity and storage; the next append reuses a slot.
  Table<int> s(10);
  for (int i = 0; i < 5; ++i) s.append(i);
  int *storage = s.data();
  s.setCount(2);
  EXPECT_EQ(s.capacity(), 10);
  s.append(42);
  EXPECT_EQ(s.data(), storage);
  EXPECT_EQ(s.count(), 3);
  EXPECT_EQ(s[2], 42);

  int *slot = s.newElement();
  *slot = 9;
  EXPECT_EQ(s[3], 9);

  s.freeMem();
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.capacity(), 0);
  EXPECT_EQ(s.data(), nullptr);
  EXPECT_EQ(s.step(), 10);
}

TEST(Table, FillConstructorAndCopy) {
  Table<int> t(5, 7, 4);
  EXPECT_EQ(t.count(), 5);
  EXPECT_EQ(t.capacity(), 8);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t[i], 7);
  Table<int> none(0, 7, 4);
  EXPECT_EQ(none.count(), 0);
  EXPECT_EQ(none.data(), nullptr);

  Table<int> u(3);
  u = t;
  EXPECT_EQ(u.count(), 5);
  EXPECT_EQ(u.capacity(), 6); // by the growth rule of u's own step, never exact
  EXPECT_EQ(u[4], 7);

  Table<int> a(10), b(20);
  a.append(1);
  b.swap(a);
  EXPECT_EQ(b.count(), 1);
  EXPECT_EQ(b.step(), 10);
  EXPECT_EQ(a.count(), 0);
  EXPECT_EQ(a.step(), 20);
}

TEST(Table, StringElementsAreShared) {
  Table<CharString> t(2);
  CharString hello("hello");
  t.append(hello);
  EXPECT_EQ(t[0].ptr(), hello.ptr());
  EXPECT_EQ(hello.refCount(), 2);

  // Growth moves the strings into new storage; the text is never copied.
  for (int i = 0; i < 10; ++i) t.append(CharString("x"));
  EXPECT_EQ(t[0].ptr(), hello.ptr());
  EXPECT_EQ(hello.refCount(), 2);

  // Appending an element of the same table across a growth.
  Table<CharString> self(1);
  self.append(CharString("first"));
  self.append(self[0]);
  self.append(self[1]);
  EXPECT_STREQ(self[2].ptr(), "first");

  Table<CharString> copy;
  copy.assign(t);
  EXPECT_EQ(copy.count(), 11);
  EXPECT_EQ(hello.refCount(), 3);

  // Elements past a lowered count stay alive until the storage goes.
  t.setCount(0);
  EXPECT_EQ(hello.refCount(), 3);
  t.freeMem();
  EXPECT_EQ(hello.refCount(), 2);
}

TEST(PList, GrowsByItsStepAndZeroFills) {
  PList<int> p(123, 5);
  EXPECT_EQ(p.capacity(), 0);
  EXPECT_EQ(p.data(), nullptr);
  p.add(1);
  EXPECT_EQ(p.capacity(), 5);
  for (int i = 0; i < 5; ++i) p.add(i + 2);
  EXPECT_EQ(p.count(), 6);
  EXPECT_EQ(p.capacity(), 10);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(p.data()[i], 0);
  EXPECT_EQ(p[5], 6);

  p.add(p[0]); // an element of the list itself
  EXPECT_EQ(p[6], 1);

  p.setCapacity(3);
  EXPECT_EQ(p.capacity(), 3);
  EXPECT_EQ(p.count(), 3); // never more elements than slots
  EXPECT_EQ(p[2], 3);
  p.setCapacity(0);
  EXPECT_EQ(p.count(), 0);
  EXPECT_EQ(p.data(), nullptr);
}

TEST(PList, StepBelowOneStillGrows) {
  PList<int> p(0, 0);
  for (int i = 0; i < 4; ++i) p.add(i);
  EXPECT_EQ(p.count(), 4);
  EXPECT_EQ(p[3], 3);
}

// Counts how often a counter frees its storage.
int g_frees = 0;

template <typename T> struct CountingCounter : KUtils::RefCounter<T> {
  void free(T *data) override {
    ++g_frees;
    KUtils::RefCounter<T>::free(data);
  }
};

TEST(RefArray, LastOfThreeHandlesFreesOnce) {
  g_frees = 0;
  KUtils::RefArray<int> a;
  a.counter = new CountingCounter<int>();
  a.data = a.counter->allocate(4);
  a.size = 4;
  a[3] = 11;
  KUtils::RefArray<int> b, c;
  b = a;
  c = b;
  EXPECT_EQ(a.counter->refCount, 3);
  a.release();
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(a.size, 0);
  b.freeData();
  EXPECT_EQ(g_frees, 0);
  EXPECT_EQ(c[3], 11);
  c.release();
  EXPECT_EQ(g_frees, 1);
}

TEST(RefArray, SelfAssignmentAndReallocate) {
  KUtils::RefArray<float> a;
  EXPECT_TRUE(a.isNull());
  a.allocate(3);
  a[0] = 1.5f;
  a = a; // NOLINT
  EXPECT_EQ(a[0], 1.5f);
  EXPECT_EQ(a.counter->refCount, 1);
  KUtils::RefArray<float> b(a);
  b = a; // another handle of the same counter: no change
  EXPECT_EQ(a.counter->refCount, 2);

  // Allocating over a held array releases it rather than leaking it.
  b.allocate(2);
  EXPECT_EQ(a.counter->refCount, 1);
  EXPECT_EQ(b.size, 2);

  KUtils::RefArray<CharString> s;
  s.allocate(2);
  EXPECT_EQ(s[1].ptr(), nullptr); // class elements start default-constructed
  s[1] = "x";
}

// Elements whose construction fails once a budget is used up, standing in
// for memory that runs out while a new array is made.
struct Fragile {
  static int budget;
  int value = 7;
  Fragile() {
    if (budget-- <= 0) throw std::bad_alloc();
  }
};
int Fragile::budget = 0;

TEST(RefArray, FailedAllocationKeepsTheHeldArray) {
  Fragile::budget = 3;
  KUtils::RefArray<Fragile> a;
  a.allocate(3);
  a[2].value = 42;
  KUtils::RefArray<Fragile> b(a);
  Fragile::budget = 1;
  EXPECT_THROW(a.allocate(5), std::bad_alloc);
  // Nothing changed: the old array is still held by both handles.
  EXPECT_EQ(a.size, 3);
  EXPECT_EQ(a[2].value, 42);
  EXPECT_EQ(a.counter, b.counter);
  EXPECT_EQ(a.counter->refCount, 2);
}

TEST(QuickSort, SortsIntsOfEverySmallSizeAndRandomInput) {
  std::mt19937 rng(7);
  for (int n : {0, 1, 2, 3, 10, 11, 12, 50, 1000}) {
    for (int rep = 0; rep < 5; ++rep) {
      std::vector<int> v(static_cast<size_t>(n));
      for (auto &x : v) x = static_cast<int>(rng() % 21) - 10; // many duplicates and negatives
      std::vector<int> expected = v;
      std::sort(expected.begin(), expected.end());
      KUtils::quickSort(v.data(), n);
      EXPECT_EQ(v, expected) << "n " << n;
    }
  }
}

TEST(QuickSort, EqualKeysAndSortedInputTerminate) {
  std::vector<int> same(11, 4);
  KUtils::quickSort(same.data(), 11);
  EXPECT_EQ(same, std::vector<int>(11, 4));

  std::vector<int> sorted(100000);
  for (int i = 0; i < 100000; ++i) sorted[static_cast<size_t>(i)] = i;
  std::vector<int> reversed(sorted.rbegin(), sorted.rend());
  KUtils::quickSort(reversed.data(), 100000);
  EXPECT_EQ(reversed, sorted);

  std::vector<int> allEqual(5000, 1);
  KUtils::quickSort(allEqual.data(), 5000);
  EXPECT_EQ(allEqual, std::vector<int>(5000, 1));
}

TEST(QuickSort, RecordsByUnsignedKey) {
  static const char text[] = "0123456789abcdefghij";
  std::vector<KUtils::SortRecord> recs;
  for (int i : {15, 3, 19, 0, 7, 11, 2, 18, 5, 9, 1, 14}) recs.push_back({text + i, i});
  KUtils::quickSort(recs.data(), static_cast<int>(recs.size()));
  for (size_t i = 1; i < recs.size(); ++i) EXPECT_LT(recs[i - 1].payload, recs[i].payload);

  // Keys above 2^63 compare as unsigned.
  KUtils::SortRecord hi{reinterpret_cast<const void *>(~uintptr_t{0}), 1};
  KUtils::SortRecord lo{reinterpret_cast<const void *>(uintptr_t{16}), 0};
  KUtils::SortRecord two[] = {hi, lo};
  KUtils::quickSort(two, 2);
  EXPECT_EQ(two[0].payload, 0);
}

TEST(IntPair, Construction) {
  KUtils::IntPair zero;
  EXPECT_EQ(zero.first, 0);
  EXPECT_EQ(zero.second, 0);
  KUtils::IntPair p(3, -4);
  EXPECT_EQ(p, KUtils::IntPair(3, -4));
  EXPECT_NE(p, KUtils::IntPair(-4, 3));
}

} // namespace
