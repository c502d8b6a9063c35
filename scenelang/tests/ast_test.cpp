// Pools, tree operations and program building on hand-made trees.

#include "scenelang/ast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "scenelang/scene_exceptions.h"
#include "scenelang/scene_grammar.h"
#include "utils/sequence_pool.h"

namespace {

using namespace KUtils;

// Exercises the pools that hand out tree nodes, the child and setValue operations of expression
// nodes, the lookup and number helpers, and the merging of objects into a program. The tree tests
// build nodes by hand from a local TreePools, pass ownership upward to a parent or a ProgramAST,
// release the roots and expect inUse() to be 0, so a node released too seldom shows as a wrong
// count. Roots have to be released before their TreePools goes out of scope. Counted serves the
// first pool test: its static counter rises and falls with each instance, so that test needs it to
// start at zero.
struct Counted {
  static int alive;
  Counted() { ++alive; }
  virtual ~Counted() { --alive; }
  int value = 0;
};
int Counted::alive = 0;

TEST(ObjectPool, BlocksFreeListAndDestruction) {
  {
    ObjectPool<Counted> pool;
    std::vector<PoolElement<Counted> *> taken;
    // One more than a block holds: two blocks with 2000 constructed elements mean 1000 per block,
    // so the 1001st take opens the second one.
    for (int i = 0; i < 1001; ++i) taken.push_back(pool.take());
    EXPECT_EQ(pool.blockCount(), 2);
    EXPECT_EQ(pool.inUse(), 1001);
    EXPECT_EQ(Counted::alive, 2000); // whole blocks are constructed at once
    pool.release(taken[5]);
    pool.release(taken[17]);
    EXPECT_EQ(pool.inUse(), 999);
    EXPECT_EQ(pool.take(), taken[17]); // released elements come back first, newest first
    EXPECT_EQ(pool.take(), taken[5]);
    // This element was released first and so was the tail of the free list; its link must be null
    // once it is in use again.
    EXPECT_EQ(taken[5]->nextFree, nullptr);
    // taken[1000] is the first element of the second block, and elements of a block lie next to
    // each other, so the next fresh one is its neighbour in memory.
    EXPECT_EQ(pool.take(), taken[1000] + 1); // then the storage goes on
    EXPECT_EQ(pool.blockCount(), 2);
  }
  // Destroying the pool destroyed every element, also those never handed out.
  EXPECT_EQ(Counted::alive, 0);
}

TEST(ObjectPool, ClearedScratchPoolHandsOutItsFirstBlockAgain) {
  SequencePool<int32_t> scratch(1000);
  std::vector<int32_t *> first;
  for (int i = 0; i < 1500; ++i) first.push_back(scratch.newItem());
  scratch.clear();
  EXPECT_EQ(scratch.count(), 0);
  // The same 1500 addresses in the same order: clear() keeps the storage and starts again at its
  // beginning, so pointers taken before it now alias new items. ASSERT stops at the first mismatch
  // instead of reporting every later one.
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(scratch.newItem(), first[size_t(i)]);
}

TEST(ExpressionTree, ChildOfEveryKind) {
  TreePools pools;
  // Each node is owned by the parent it is passed to: n[0] to n[2] by v, v by neg, and neg and
  // n[3] by t. That is why only the roots are released at the end.
  NumberExpressionAST *n[4] = {pools.newNumber(0), pools.newNumber(1), pools.newNumber(2), pools.newNumber(3)};
  VectorExpressionAST *v = pools.newVector(Value::VectorType, n[0], n[1], n[2]);
  EXPECT_EQ(v->child(2), n[2]);
  EXPECT_THROW(v->child(3), NotIndexableException);
  EXPECT_THROW(v->child(-1), NotIndexableException);
  NegatedExpressionAST *neg = pools.newNegated(v);
  EXPECT_EQ(neg->child(1), n[1]); // passes through, without the negation
  EXPECT_THROW(n[3]->child(0), NotIndexableException);
  TransformExpressionAST *t = pools.newTransform(neg, n[3]);
  EXPECT_EQ(t->child(0), neg);
  EXPECT_EQ(t->child(1), n[3]);
  // Index 2 is in range, but this newTransform call supplies just two parts, so the answer is null
  // and not an exception. A caller walking the children of a transform has to expect both.
  EXPECT_EQ(t->child(2), nullptr);
  EXPECT_THROW(t->child(3), NotIndexableException);
  AColorExpressionAST *c =
      pools.newAColor(pools.newNumber(1), pools.newNumber(2), pools.newNumber(3), pools.newNumber(4));
  EXPECT_EQ(static_cast<NumberExpressionAST *>(c->child(3))->value, 4);
  EXPECT_THROW(c->child(4), NotIndexableException);
  MatrixExpressionAST *m = pools.newMatrix(pools.newNumber(1), pools.newNumber(2), pools.newNumber(3));
  EXPECT_EQ(static_cast<NumberExpressionAST *>(m->child(2))->value, 3);
  EXPECT_THROW(m->child(3), NotIndexableException);
  // Made with plain new and not through the pools; target takes it over below, and releasing
  // target also gives back the pooled numbers in the list.
  auto *list = new ListExpressionAST;
  list->append(pools.newNumber(10));
  EXPECT_EQ(static_cast<NumberExpressionAST *>(list->child(0))->value, 10);
  list->append(pools.newNumber(11)); // the cache follows the count
  EXPECT_EQ(static_cast<NumberExpressionAST *>(list->child(1))->value, 11);
  EXPECT_THROW(list->child(2), NotIndexableException);
  auto *ref = new PropertyReferenceAST("o", "p");
  EXPECT_THROW(ref->child(0), NotIndexableException); // not resolved yet
  PropertyAST *target = pools.newProperty("p", list, "f", 1);
  // A plain pointer assignment that takes no ownership: ref and target are released separately
  // below.
  ref->target = target;
  // The index passes through the reference to the target property and on to its list, whose second
  // element is 11.
  EXPECT_EQ(static_cast<NumberExpressionAST *>(ref->child(1))->value, 11);
  // Kinds that refuse child() even for index 0. A binary expression is among them although it has
  // two operands.
  ExpressionAST *leaves[] = {
      pools.newString("s", ""),      pools.newObjectID(5),
      pools.newObjectReference("o"), pools.newTransformHex(SourceLocation(), 2),
      pools.newInterpolate(),        new BinaryExpressionAST(pools.newNumber(1), pools.newNumber(2), 13),
      new BuiltinFunctionAST(3),     new RuntimeValueAST("o", "m"),
      new ArrayExpressionAST,        new IntListAST(RefArray<int32_t>())};
  for (ExpressionAST *leaf : leaves) {
    EXPECT_THROW(leaf->child(0), NotIndexableException);
    // The interpolation stands at position 4 of the array; inserting a kind before it means
    // changing this index too.
    EXPECT_EQ(leaf->isInterpolation(), leaf == leaves[4] ? 1 : 0);
    leaf->release();
  }
  // The reference goes before its target, so it never points at a released property.
  ref->release();
  t->release();
  c->release();
  m->release();
  target->release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(ExpressionTree, SetValueOfEveryKind) {
  TreePools pools;
  PropertyAST *p = pools.newProperty("p", pools.newNumber(1), "f", 1);
  Value string(CharString("text"));
  // A string has no expression form here, so the result is 0. The old expression, the number 1, is
  // dropped all the same: a refused value does not leave the property as it was.
  EXPECT_EQ(p->setValue(string), 0);
  EXPECT_EQ(p->expression, nullptr);

  EXPECT_EQ(p->setValue(Value(2.5)), 1);
  EXPECT_EQ(static_cast<NumberExpressionAST *>(p->expression)->value, 2.5);

  EXPECT_EQ(p->setValue(Value(DVector(0.1, 0.2, 0.3))), 1);
  auto *v = dynamic_cast<VectorExpressionAST *>(p->expression);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->resultType, Value::VectorType);
  // Vector components pass through float on their way into the tree, so 0.1 comes back as the
  // slightly different double(0.1f), not as 0.1.
  EXPECT_EQ(static_cast<NumberExpressionAST *>(v->x)->value, double(0.1f));
  EXPECT_EQ(static_cast<NumberExpressionAST *>(v->z)->value, double(0.3f));

  const Matrix matrix(Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9));
  EXPECT_EQ(p->setValue(Value(matrix)), 1);
  auto *m = dynamic_cast<MatrixExpressionAST *>(p->expression);
  ASSERT_NE(m, nullptr);
  // The matrix becomes three vectors in the order given to its constructor: child 2 is (7, 8, 9),
  // and child 1 of that is 8.
  EXPECT_EQ(static_cast<NumberExpressionAST *>(m->child(2)->child(1))->value, 8);

  EXPECT_EQ(p->setValue(Value(Color(0.5f, 0.25f, 1))), 1);
  // Colours and vectors share one node class; resultType alone tells them apart.
  EXPECT_EQ(dynamic_cast<VectorExpressionAST *>(p->expression)->resultType, Value::ColorType);

  EXPECT_EQ(p->setValue(Value(AColor(1, 2, 3, 4))), 1);
  EXPECT_EQ(static_cast<NumberExpressionAST *>(p->expression->child(3))->value, 4);

  EXPECT_EQ(p->setValue(Value(Transform(matrix, 1.25, 2.5, 1e10))), 1);
  // Child 0 of the new node is the matrix and child 1 the vector of the three remaining numbers.
  auto *t = dynamic_cast<TransformExpressionAST *>(p->expression);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(static_cast<NumberExpressionAST *>(t->child(1)->child(2))->value, 1e10); // doubles kept
  EXPECT_EQ(static_cast<NumberExpressionAST *>(t->child(0)->child(0)->child(0))->value, 1);

  // Needs 33 bits, so an id cut to 32 bits anywhere on the way would come back as 0x23456789 and
  // fail.
  const uint64_t id = 0x123456789ULL;
  EXPECT_EQ(p->setValue(Value(&id)), 1);
  EXPECT_EQ(dynamic_cast<ObjectIDExpressionAST *>(p->expression)->id, id);

  EXPECT_EQ(p->setValue(Value()), 0);
  EXPECT_EQ(p->expression, nullptr);
  p->release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(ExpressionTree, BuiltinsTextsAndNumbers) {
  int32_t args = -1;
  // The number returned identifies the function, and 0 means that the name is unknown. Two names
  // may share a number, as sqr and pow2 do, and the match is case-sensitive. The argument count is
  // an optional output.
  EXPECT_EQ(findBuiltin("sqr", &args), 4);
  EXPECT_EQ(args, 1);
  EXPECT_EQ(findBuiltin("pow2"), 4);
  EXPECT_EQ(findBuiltin("uniform", &args), 12);
  EXPECT_EQ(args, 2);
  EXPECT_EQ(findBuiltin("Sin"), 0);
  EXPECT_EQ(findBuiltin(nullptr), 0);
  // Joining gives a null text, not the other operand, as soon as one side is empty or null.
  EXPECT_EQ(concatTexts("a", "").ptr(), nullptr);
  EXPECT_EQ(concatTexts(nullptr, "b").ptr(), nullptr);
  EXPECT_STREQ(concatTexts("a", "b").ptr(), "ab");

  // The expected value is what 3 * 0.1 gives in doubles, one step above the double nearest to 0.3.
  // A correctly rounding parser such as strtod would fail here.
  EXPECT_EQ(SceneGrammar::numberFromText("0.3"), 0.30000000000000004);
  EXPECT_EQ(SceneGrammar::numberFromText("nan"), 0.0);
  // Infinity becomes a finite number, 1e18 rounded to float and widened to double, while the
  // not-a-number spellings become 0.
  EXPECT_EQ(SceneGrammar::numberFromText("1.#INF"), 999999984306749440.0);
  EXPECT_EQ(SceneGrammar::numberFromText("1.#IND"), 0.0);
  EXPECT_EQ(SceneGrammar::numberFromText("1.#QNAN"), 0.0);
  EXPECT_EQ(SceneGrammar::numberFromText("2#INF"), 2.0); // "#" only after a "."
  EXPECT_EQ(SceneGrammar::numberFromText("15e-1"), 1.5);
  EXPECT_EQ(SceneGrammar::numberFromText("1.5E+2"), 150.0);
}

TEST(ExpressionTree, ParseRandomFollowsTheReferenceSequence) {
  // From the Python reproduction in scene_grammar_reference.py (Random).
  const float expected[] = {0.8675521612167358f, 0.41638249158859253f, 0.4267331659793854f, 0.7100309133529663f,
                            0.495914101600647f};
  // The generator is static state shared by the whole process, so each sequence starts with a
  // reset; otherwise the values would depend on what was drawn before.
  ParseRandom::reset();
  for (float e : expected) EXPECT_EQ(ParseRandom::next(), e);
  ParseRandom::reset();
  // Declarators are constructed from left to right, and random and uniform each draw one value
  // when built: random gets expected[0], uniformA expected[1] and uniformB expected[2]. Function 3
  // keeps 0, so reordering this line changes the results below.
  BuiltinFunctionAST random(2), uniformA(12), uniformB(12), pi(3);
  EXPECT_EQ(random.randomValue, expected[0]);
  EXPECT_NE(uniformA.randomValue, uniformB.randomValue);
  EXPECT_EQ(uniformB.randomValue, expected[2]);
  EXPECT_EQ(pi.randomValue, 0.0f);
}

// --- program building ----------------------------------------------------------------

ObjectAST *makeObject(TreePools &pools, const char *type, const char *name,
                      std::initializer_list<std::pair<const char *, ExpressionAST *>> properties) {
  // The properties own the expressions passed in, and the object owns the properties. Callers hand
  // the result to addObject, which takes it over even when it is merged into an object already
  // present.
  ObjectAST *o = pools.newObject();
  o->type = type;
  o->name = name;
  for (const auto &[pname, expression] : properties) o->addProperty(pools.newProperty(pname, expression, "f", 1), 0, 0);
  return o;
}

// The cast is unchecked, so the caller must know that the expression is a number node.
double number(ExpressionAST *e) { return static_cast<NumberExpressionAST *>(e)->value; }

// Anything but an interpolation gives an empty list, so comparing with expected keys fails cleanly
// instead of crashing. The walk also checks that the stored keyCount agrees with the length of the
// chain.
std::vector<std::pair<double, double>> keysOf(ExpressionAST *e) {
  std::vector<std::pair<double, double>> out;
  auto *i = dynamic_cast<InterpolateExpressionAST *>(e);
  if (!i) return out;
  for (KeyList *k = i->keys; k; k = k->next) out.emplace_back(number(k->time), number(k->value));
  EXPECT_EQ(int(out.size()), i->keyCount);
  return out;
}

TEST(ProgramBuilding, TypeAndNameIdentityAndNameLookup) {
  TreePools pools;
  auto *program = new ProgramAST;
  EXPECT_EQ(program->objectCount, 0);
  EXPECT_EQ(program->typeNameBuckets(), 13);
  EXPECT_EQ(program->nameBuckets(), 13);
  program->addObject(makeObject(pools, "A", "a", {{"x", pools.newNumber(1)}}), 0, 0, nullptr);
  program->addObject(makeObject(pools, "A", "a", {{"y", pools.newNumber(2)}}), 0, 0, nullptr);
  program->addObject(makeObject(pools, "B", "a", {}), 0, 0, nullptr);
  program->addObject(makeObject(pools, "A", "", {}), 0, 0, nullptr);
  program->addObject(makeObject(pools, "A", "", {}), 0, 0, nullptr); // unnamed: key "A\t"
  // A TAB inside a name gives the same key as another pair; the texts decide.
  program->addObject(makeObject(pools, "A\tb", "c", {}), 0, 0, nullptr);
  program->addObject(makeObject(pools, "A", "b\tc", {}), 0, 0, nullptr);
  // Seven additions leave five objects: the two "A" "a" merge, and so do the two unnamed "A". The
  // last two share the key "A", TAB, "b", TAB, "c" but stay apart, because their types and names
  // differ.
  EXPECT_EQ(program->objectCount, 5);
  ObjectAST *a = program->findObject("a");
  EXPECT_STREQ(a->type.ptr(), "A"); // the first object added under a name
  EXPECT_NE(a->findProperty("x"), nullptr);
  EXPECT_NE(a->findProperty("y"), nullptr);
  EXPECT_EQ(program->findObject(nullptr), nullptr);
  EXPECT_EQ(program->findObject("zz"), nullptr);
  EXPECT_EQ(std::string(ProgramAST::objectKey(*a)), "A\ta");
  program->release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(ProgramBuilding, TimesMakeKeys) {
  TreePools pools;
  auto *program = new ProgramAST;
  // Same time: the later definition replaces.
  program->addObject(makeObject(pools, "N", "n", {{"p", pools.newNumber(1)}}), 0, 0, nullptr);
  // 0.0005 is close enough to 0 to count as the same time, so 2 replaces 1 and no interpolation is
  // made.
  program->addObject(makeObject(pools, "N", "n", {{"p", pools.newNumber(2)}}), 0, 0.0005, nullptr);
  EXPECT_EQ(number(program->findObject("n")->properties->expression), 2);
  // Times 0 and 1, then 1 and 2: keys appended at 0, 1 and 2.
  program->addObject(makeObject(pools, "N", "m", {{"p", pools.newNumber(1)}}), 0, 1, nullptr);
  // The property still holds a plain number, so both times are used: the old value 1 becomes the
  // key at 0 and the new value 2 the key at 1.
  program->addObject(makeObject(pools, "N", "m", {{"p", pools.newNumber(2)}}), 0, 1, nullptr);
  // By now the property is an interpolation, so only the second time matters: 3 is appended at 2,
  // and no key is added at 1.
  program->addObject(makeObject(pools, "N", "m", {{"p", pools.newNumber(3)}}), 1, 2, nullptr);
  EXPECT_EQ(keysOf(program->findObject("m")->properties->expression),
            (std::vector<std::pair<double, double>>{{0, 1}, {1, 2}, {2, 3}}));
  // Interpolations merge by appending keys, whatever the times.
  auto interpolation = [&](double t, double v) {
    InterpolateExpressionAST *i = pools.newInterpolate();
    i->addKey(pools.newNumber(t), pools.newNumber(v));
    return i;
  };
  program->addObject(makeObject(pools, "N", "k", {{"p", interpolation(2, 20)}}), 0, 0, nullptr);
  program->addObject(makeObject(pools, "N", "k", {{"p", interpolation(1, 10)}}), 0, 0, nullptr);
  // A plain number meeting existing keys is appended at the later time, 8; the 7 is not used.
  program->addObject(makeObject(pools, "N", "k", {{"p", pools.newNumber(5)}}), 7, 8, nullptr);
  InterpolateExpressionAST *keys =
      static_cast<InterpolateExpressionAST *>(program->findObject("k")->properties->expression);
  EXPECT_EQ(keysOf(keys), (std::vector<std::pair<double, double>>{{2, 20}, {1, 10}, {8, 5}}));
  // Ordering by time, as the decoration pass asks.
  keys->sortKeys([](ExpressionAST &time) { return number(&time); });
  EXPECT_EQ(keysOf(keys), (std::vector<std::pair<double, double>>{{1, 10}, {2, 20}, {8, 5}}));
  // Sorting relinks the chain, so lastKey has to name its new end and that end must have no
  // successor; a stale link would lose keys or make the walk endless.
  EXPECT_EQ(number(keys->lastKey->value), 5);
  EXPECT_EQ(keys->lastKey->next, nullptr);
  program->release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(ProgramBuilding, MergeFromPutsNewObjectsFirstAndListsChangedOnes) {
  TreePools pools;
  auto *first = new ProgramAST;
  first->addObject(makeObject(pools, "A", "a", {{"x", pools.newNumber(1)}}), 0, 0, nullptr);
  first->addObject(makeObject(pools, "B", "b", {}), 0, 0, nullptr);
  auto *later = new ProgramAST;
  later->addObject(makeObject(pools, "A", "a", {{"x", pools.newNumber(2)}}), 0, 0, nullptr);
  later->addObject(makeObject(pools, "C", "c", {}), 0, 0, nullptr);
  later->addObject(makeObject(pools, "D", "d", {}), 0, 0, nullptr);
  std::vector<ObjectAST *> changed;
  first->mergeFrom(*later, 0, 1, &changed);
  // The merge empties the later program and resets its map to 13 buckets. Its objects now belong
  // to first or have been merged away, so releasing it must not touch them.
  EXPECT_EQ(later->objectCount, 0);
  EXPECT_EQ(later->typeNameBuckets(), 13);
  later->release();
  EXPECT_EQ(first->objectCount, 4);
  // Only "a" existed on both sides; the new objects "c" and "d" are not reported as changed.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], first->findObject("a"));
  // New objects at the head, read from there in the order of their definitions in the
  // later file.
  EXPECT_STREQ(first->objects->name.ptr(), "c");
  EXPECT_STREQ(first->objects->next->name.ptr(), "d");
  // With four objects in all, "a" is left for the last place: the objects first already had stand
  // newest first.
  EXPECT_STREQ(first->objects->next->next->name.ptr(), "b");
  EXPECT_EQ(keysOf(first->findObject("a")->properties->expression),
            (std::vector<std::pair<double, double>>{{0, 1}, {1, 2}}));
  first->release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(ProgramBuilding, ManyObjectsGrowTheMaps) {
  TreePools pools;
  auto *program = new ProgramAST;
  for (int i = 0; i < 3000; ++i)
    program->addObject(makeObject(pools, "T", ("o" + std::to_string(i)).c_str(), {}), 0, 0, nullptr);
  EXPECT_EQ(program->objectCount, 3000);
  // 3000 * 100 / 75 is 4000, so the check demands at least 4000 buckets, which keeps the map at
  // most 75% full.
  EXPECT_GT(program->nameBuckets(), 3000 * 100 / 75 - 1);
  for (int i = 0; i < 3000; i += 97)
    EXPECT_STREQ(program->findObject(("o" + std::to_string(i)).c_str())->name.ptr(), ("o" + std::to_string(i)).c_str());
  // 3000 objects fill exactly three blocks of 1000; the growth of the maps takes none of them.
  EXPECT_EQ(pools.objects.blockCount(), 3);
  program->release();
  EXPECT_EQ(pools.inUse(), 0);
}

} // namespace
