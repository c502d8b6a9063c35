// PageBlock: zeroed blocks of any size, small ones from the heap and large
// ones on huge-page boundaries, moved and released without a double free.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/page_block.h"

namespace {

bool allZero(const KUtils::PageBlock &b) {
  const unsigned char *p = b.as<unsigned char>();
  for (size_t i = 0; i < b.size(); ++i)
    if (p[i]) return false;
  return true;
}

TEST(PageBlock, ZeroedWritableBlocksOfEverySize) {
  for (KUtils::PageSize pages : {KUtils::PageSize::kHuge, KUtils::PageSize::kSmall})
    for (size_t bytes : {size_t(1), size_t(4096), size_t(2) << 20, (size_t(9) << 20) + 123}) {
      KUtils::PageBlock b;
      ASSERT_TRUE(b.allocate(bytes, pages)) << bytes;
      ASSERT_NE(b.data(), nullptr);
      EXPECT_EQ(b.size(), bytes);
      EXPECT_TRUE(allZero(b)) << bytes;
      std::memset(b.data(), 0xAB, bytes); // the whole block is ours
      EXPECT_EQ(b.as<unsigned char>()[bytes - 1], 0xAB);
      // A new allocation of the same block starts from zeros again.
      ASSERT_TRUE(b.allocate(bytes, pages));
      EXPECT_TRUE(allZero(b)) << bytes;
    }
#if !defined(__SANITIZE_ADDRESS__)
  KUtils::PageBlock large;
  ASSERT_TRUE(large.allocate(size_t(5) << 20));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large.data()) % (size_t(2) << 20), 0u); // room for huge pages
#endif
}

TEST(PageBlock, PopulatedPartsStayZeroedAndWritable) {
  // Parts made ahead of their first write hold zeros as the others do; a part past
  // the block's end, or reaching past it, is cut to the block, and an empty block
  // or one from the heap takes the call as a no-op.
  for (size_t bytes : {size_t(100), (size_t(9) << 20) + 123}) {
    KUtils::PageBlock b;
    ASSERT_TRUE(b.allocate(bytes, KUtils::PageSize::kSmall));
    b.populate(0, 5000);
    b.populate(bytes / 2 + 7, SIZE_MAX);
    b.populate(bytes + 4096, 4096);
    b.populate(SIZE_MAX, SIZE_MAX);
    EXPECT_TRUE(allZero(b)) << bytes;
    std::memset(b.data(), 0x5C, bytes);
    EXPECT_EQ(b.as<unsigned char>()[bytes - 1], 0x5C);
  }
  KUtils::PageBlock empty;
  empty.populate(0, 4096);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(PageBlock, EmptyMovedAndRefused) {
  KUtils::PageBlock empty;
  EXPECT_TRUE(empty.allocate(0));
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);

  KUtils::PageBlock a;
  ASSERT_TRUE(a.allocate(size_t(3) << 20));
  void *where = a.data();
  KUtils::PageBlock b(std::move(a));
  EXPECT_EQ(b.data(), where);
  EXPECT_EQ(a.data(), nullptr);
  KUtils::PageBlock c;
  ASSERT_TRUE(c.allocate(100));
  c = std::move(b); // c's small block is released, b's mapping moves
  EXPECT_EQ(c.data(), where);
  EXPECT_EQ(c.size(), size_t(3) << 20);
  c.release();
  EXPECT_EQ(c.data(), nullptr);

#if !defined(__SANITIZE_ADDRESS__) // the sanitizer's heap stops the program instead
  // A size no system can give is refused, not wrapped round.
  KUtils::PageBlock huge;
  EXPECT_FALSE(huge.allocate(SIZE_MAX - 100));
  EXPECT_EQ(huge.data(), nullptr);
  EXPECT_EQ(huge.size(), 0u);
#endif
}

} // namespace
