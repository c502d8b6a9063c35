#include "utils/sequence_pool.h"

#include <gtest/gtest.h>

#include <climits>

using KUtils::SequencePool;

// The failed-block test asks for an impossible block; under the address
// sanitizer that must come back as a null pointer, as from the plain heap.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Item12 {
  int a, b, c;
};

TEST(SequencePool, BlocksAndByteCount) {
  SequencePool<Item12> pool(2);
  Item12 *i0 = pool.newItem();
  Item12 *i1 = pool.newItem();
  Item12 *i2 = pool.newItem();
  EXPECT_EQ(i1, i0 + 1);
  EXPECT_EQ(pool.count(), 3);
  EXPECT_EQ(pool.bytes(), 2 * (2 * static_cast<int64_t>(sizeof(Item12)) + 32));
  EXPECT_EQ(pool.getItem(0), i0);
  EXPECT_EQ(pool.getItem(2), i2);
  EXPECT_EQ(pool.getItem(3), nullptr);
  EXPECT_EQ(pool.getItem(-1), nullptr);
}

TEST(SequencePool, ClearReusesBlocksInOrder) {
  SequencePool<int> pool(2);
  int *first[5];
  for (auto &p : first) p = pool.newItem();
  int64_t bytes = pool.bytes();
  pool.clear();
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.bytes(), bytes);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pool.newItem(), first[i]) << i;
  EXPECT_EQ(pool.bytes(), bytes); // no block added until the old ones are full
  pool.newItem();
  pool.newItem();
  EXPECT_GT(pool.bytes(), bytes);
  EXPECT_EQ(pool.count(), 7);

  pool.freeAll();
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.bytes(), 0);
  EXPECT_EQ(pool.getItem(0), nullptr);
  EXPECT_NE(pool.newItem(), nullptr);
  EXPECT_EQ(pool.itemsPerBlock(), 2);
}

TEST(SequencePool, Cursor) {
  SequencePool<int> pool(2);
  pool.reset();
  EXPECT_EQ(pool.next(), nullptr);
  for (int i = 0; i < 3; ++i) *pool.newItem() = 10 + i;
  pool.reset();
  for (int i = 0; i < 3; ++i) {
    int *p = pool.next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 10 + i);
  }
  EXPECT_EQ(pool.next(), nullptr);

  // After clear the cursor sees only what was handed out since.
  pool.clear();
  *pool.newItem() = 99;
  pool.reset();
  EXPECT_EQ(*pool.next(), 99);
  EXPECT_EQ(pool.next(), nullptr);
}

TEST(SequencePool, FailedBlockThrowsTheLibraryException) {
  struct Huge {
    char bytes[1 << 20];
  };
  SequencePool<Huge> pool(INT_MAX); // far beyond any heap
  try {
    pool.newItem();
    FAIL() << "no exception";
  } catch (const KUtils::ExceptionMsg &e) {
    EXPECT_STREQ(e.getMessage(), "[_SequenceBlock] Could not allocate memory");
  }
  EXPECT_EQ(pool.count(), 0);
  EXPECT_EQ(pool.bytes(), 0);
}

TEST(LockedSequencePool, DefaultsToThousandItemsPerBlock) {
  KUtils::LockedSequencePool<int> pool;
  EXPECT_EQ(pool.itemsPerBlock(), 1000);
  pool.lock.lock();
  *pool.newItem() = 1;
  pool.lock.unlock();
  EXPECT_EQ(pool.bytes(), 1000 * 4 + 32);
}

} // namespace
