// Scene values: payload sharing and release, the inline payload, and the empty forms
// that getters give for another kind. Path readings depend on a once-per-process switch
// and are tested in scene_value_test.py, one process per setting.

#include "scenelang/value.h"

#include <gtest/gtest.h>

namespace {

using KUtils::CharString;
using KUtils::RefArray;
using KUtils::Value;

// A counter that records when its storage is freed, so a test sees the last holder go.
struct WatchedCounter : KUtils::RefCounter<int32_t> {
  // Points at a flag owned by the test, which must outlive the last holder of the list.
  bool *freed;
  explicit WatchedCounter(bool *f) : freed(f) {}
  // Replaces the base class's release, so it has to delete the storage as well as set the flag.
  void free(int32_t *data) override {
    *freed = true;
    delete[] data;
  }
};

// Builds the list by hand, because the counter must be in place before it allocates: the storage
// then ends in the watched free. The elements are 0, 10, 20 and so on.
RefArray<int32_t> watchedList(int n, bool *freed) {
  RefArray<int32_t> list;
  list.counter = new WatchedCounter(freed);
  list.data = list.counter->allocate(n);
  list.size = n;
  for (int i = 0; i < n; ++i) list[i] = i * 10;
  return list;
}

TEST(SceneValue, DefaultValueIsEmpty) {
  Value v;
  EXPECT_EQ(v.getType(), Value::None);
  EXPECT_TRUE(v.getString().isEmpty());
  EXPECT_EQ(v.getRuntimeReference().object, nullptr);
  EXPECT_TRUE(v.getRuntimeReference().member.isEmpty());
  EXPECT_TRUE(v.getSourceDirectory().isEmpty());
  EXPECT_EQ(v.getList().size, 0);
  EXPECT_EQ(v.getIntList().data, nullptr);
  EXPECT_EQ(v.getFloatList().size, 0);
  EXPECT_EQ(v.getVectorList().size, 0);
  EXPECT_EQ(v.getColorList().size, 0);
  EXPECT_EQ(v.getStringList().size, 0);
}

TEST(SceneValue, CopiesShareListsAndTheLastHolderFreesThem) {
  bool freed = false;
  // On the heap, so that the original can be destroyed while the copy is still in scope.
  auto *original = new Value();
  original->setIntList(watchedList(3, &freed));
  {
    Value copy(*original);
    EXPECT_EQ(copy.getIntList().data, original->getIntList().data);
    delete original;
    EXPECT_FALSE(freed);
    // Reads through the shared storage after the first holder has gone.
    EXPECT_EQ(copy.getIntList()[2], 20);
  }
  EXPECT_TRUE(freed);
}

TEST(SceneValue, ListsOfValuesShareTheirElements) {
  RefArray<Value> items;
  items.allocate(2);
  items[0].setNumber(1.5);
  items[1].setString("text");
  Value a(items);
  // Gives up the local hold, so that only the values count as holders below.
  items.release();
  Value b;
  b = a;
  EXPECT_EQ(b.getList().data, a.getList().data);
  EXPECT_EQ(b.getList().counter->refCount, 3); // a, b and the temporary returned here
  // Equal pointers show that the strings inside the elements were not duplicated either.
  EXPECT_EQ(b.getList()[1].getString().ptr(), a.getList()[1].getString().ptr());
}

TEST(SceneValue, SecondListOfTheSameKindFreesTheFirst) {
  bool firstFreed = false, secondFreed = false;
  Value v;
  // The temporary list ends with this statement, which leaves v as the only holder, so replacing
  // the list must free it.
  v.setIntList(watchedList(2, &firstFreed));
  v.setIntList(watchedList(4, &secondFreed));
  EXPECT_TRUE(firstFreed);
  EXPECT_FALSE(secondFreed);
  EXPECT_EQ(v.getIntList().size, 4);
}

TEST(SceneValue, StaleListStaysUntilOverwrittenOrDestroyed) {
  bool freed = false;
  {
    Value v;
    v.setIntList(watchedList(2, &freed));
    // Changing to another kind switches the type but leaves the old list held; the getter goes by
    // the type and hides it.
    v.setString("now a string");
    EXPECT_EQ(v.getType(), Value::String);
    EXPECT_FALSE(freed);
    EXPECT_EQ(v.getIntList().size, 0); // another kind: the empty form
  }
  EXPECT_TRUE(freed);

  freed = false;
  bool next = false;
  Value w;
  w.setIntList(watchedList(2, &freed));
  w.setNumber(1);
  // The stale list still occupies the slot for integer lists, so storing a new one there releases
  // it, even though v was a number in between.
  w.setIntList(watchedList(1, &next));
  EXPECT_TRUE(freed);
}

TEST(SceneValue, VectorRoundsToNearestFloats) {
  Value v(KUtils::DVector(0.1, 0.2, 0.3));
  const KUtils::Vector f = v.getVector();
  // The expected value is the float literal, which is itself the float nearest to 0.1.
  EXPECT_EQ(f.x, 0.1f);
  EXPECT_EQ(f.y, 0.2f);
  EXPECT_EQ(f.z, 0.3f);
  // The value keeps the doubles; rounding happens only in the float getter.
  EXPECT_EQ(v.getDVector(), KUtils::DVector(0.1, 0.2, 0.3));
  // 1 + 2^-24 lies exactly between two floats; 1 + 3 * 2^-25 is nearer the upper one.
  Value w(KUtils::DVector(1.0 + 3.0 / (1 << 25), -1.0 - 3.0 / (1 << 25), 1e-50));
  // Floats just above 1 are 2^-23 apart and the excess is three quarters of that step, so rounding
  // goes up where truncation would give 1. The negative component must move away from zero
  // likewise.
  EXPECT_EQ(w.getVector().x, 1.0f + 1.0f / (1 << 23));
  EXPECT_EQ(w.getVector().y, -1.0f - 1.0f / (1 << 23));
  // 1e-50 is far below the smallest positive float, about 1.4e-45, and becomes zero.
  EXPECT_EQ(w.getVector().z, 0.0f);
}

TEST(SceneValue, InlineKindsOverwriteEachOtherAndCopyWhole) {
  Value v;
  KUtils::Transform t(KUtils::Matrix::identity(), 1.0, 2.0, 3.0);
  v.setTransform(t);
  Value copy = v;
  EXPECT_EQ(copy.getTransform().m, t.m);
  EXPECT_EQ(copy.getTransform().offset[2], 3.0);
  v.setColor(KUtils::Color(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(v.getColor(), KUtils::Color(0.5f, 0.25f, 1.0f));
  // The getter must check the type before it reads the inline payload, or bytes left from the
  // transform or written by the colour would show up here.
  EXPECT_EQ(v.getTransform().offset[2], 0.0); // another kind now
  v.setAColor(KUtils::AColor(1, 2, 3, 4));
  EXPECT_EQ(v.getAColor().alpha, 4.0f);
}

TEST(SceneValue, GettersOfAnotherKindGiveTheEmptyForm) {
  Value n(2.5);
  EXPECT_EQ(n.getNumber(), 2.5);
  EXPECT_EQ(n.getDVector(), KUtils::DVector());
  EXPECT_EQ(n.getMatrix(), KUtils::Matrix());
  EXPECT_EQ(n.getColor(), KUtils::Color());
  EXPECT_EQ(n.getObject(), nullptr);
  EXPECT_EQ(n.getObjectID(), 0u);
  EXPECT_TRUE(n.getString().isEmpty());
  EXPECT_TRUE(n.getPath().isEmpty());
  EXPECT_EQ(n.getPathList().size, 0);
  Value s{CharString("x")};
  EXPECT_EQ(s.getNumber(), 0.0);
  // Needs more than 32 bits, so an identifier cut to 32 bits on the way would be noticed.
  const uint64_t id = 0x123456789ABCull;
  Value o(&id);
  EXPECT_EQ(o.getType(), Value::ObjectID);
  EXPECT_EQ(o.getObjectID(), id);
  KUtils::RuntimeReference ref;
  ref.member = "radius";
  Value r(ref);
  EXPECT_EQ(r.getType(), Value::RuntimeReferenceType);
  EXPECT_STREQ(r.getRuntimeReference().member.ptr(), "radius");
  EXPECT_EQ(r.getNumber(), 0.0);
}

// The directory is kept beside the payload, so a string can carry it and remain a string.
TEST(SceneValue, SourceDirectoryDoesNotChangeTheType) {
  Value v{CharString("maps/a.png")};
  v.setSourceDirectory("/scenes");
  EXPECT_EQ(v.getType(), Value::String);
  EXPECT_STREQ(v.getSourceDirectory().ptr(), "/scenes");
}

} // namespace
