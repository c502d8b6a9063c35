/*
 * Tests a few small helpers: a vector, colours, a linked list and a guard for number formats. The
 * list test counts living objects to see constructors and destructors run; the locale test
 * compares the same formatting before, inside and after the guard's block.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "utils/c_locale_scope.h"
#include "utils/color.h"
#include "utils/dvector2.h"
#include "utils/linked_list.h"
#include "utils/tests/comma_locale.h"

using KUtils::DVector2;

namespace {

TEST(DVector2, LengthsAndComparison) {
  DVector2 v(3, 4);
  EXPECT_EQ(v.length(), 5.0);
  EXPECT_EQ(v.lengthSqr(), 25.0);
  EXPECT_EQ(v - DVector2(1, 1), DVector2(2, 3));
  v.makeZero();
  EXPECT_EQ(v, DVector2(0, 0));
  // A NaN coordinate equals nothing, not even the same vector.
  const DVector2 nan(NAN, 1);
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(nan != nan);
}

TEST(Color, Construction) {
  const KUtils::Color c(0.25f, 0.5f, 1.0f);
  const KUtils::AColor a(c, 0.75f);
  EXPECT_EQ(a.r, 0.25f);
  EXPECT_EQ(a.b, 1.0f);
  EXPECT_EQ(a.a, 0.75f);
  const KUtils::AColor none;
  EXPECT_EQ(none.a, 0.0f);
}

// alive goes up with the default constructor and down with the destructor, so the list test sees
// when items are really made and destroyed.
struct Counted {
  static int alive;
  int value = 7;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};
int Counted::alive = 0;

TEST(LinkedList, NewestFirstAndStorageReused) {
  {
    KUtils::LinkedList<Counted> list(2); // small blocks: several of them
    for (int i = 0; i < 5; ++i) list.newItem()->value = i;
    EXPECT_EQ(list.count(), 5);
    EXPECT_EQ(Counted::alive, 5);
    list.reset();
    for (int i = 4; i >= 0; --i) EXPECT_EQ(list.next()->value, i);
    EXPECT_EQ(list.next(), nullptr);

    std::set<Counted *> used;
    // The loop above left the cursor at the end.
    list.reset();
    while (Counted *c = list.next()) used.insert(c);
    list.clear();
    EXPECT_EQ(Counted::alive, 0);
    EXPECT_EQ(list.count(), 0);
    // Freed items come back first, constructed afresh.
    Counted *again = list.newItem();
    // 7 shows that the constructor ran again; a leftover value would be one of 0 to 4.
    EXPECT_EQ(again->value, 7);
    EXPECT_TRUE(used.count(again));
    list.newItem();
    EXPECT_EQ(Counted::alive, 2);
  }
  EXPECT_EQ(Counted::alive, 0); // the destructor ran for the living items
}

TEST(CLocaleScope, NumbersInTheCLocaleOnThisThread) {
  CommaLocale german;
  if (!german.active()) GTEST_SKIP() << "no German locale can be made here";
  char text[32];
  snprintf(text, sizeof text, "%.2f", 2.5);
  EXPECT_STREQ(text, "2,50");
  {
    KUtils::CLocaleScope numbers;
    snprintf(text, sizeof text, "%.2f", 2.5);
    EXPECT_STREQ(text, "2.50");
    double v = 0;
    EXPECT_EQ(sscanf("1.25", "%lf", &v), 1);
    // With a decimal comma sscanf would stop at the point and still return 1, but v would be 1, so
    // only the value tells the two apart.
    EXPECT_EQ(v, 1.25);
  }
  snprintf(text, sizeof text, "%.2f", 2.5);
  EXPECT_STREQ(text, "2,50");
  EXPECT_EQ(strtod_l("3.5", nullptr, KUtils::cLocale()), 3.5);
}

} // namespace
