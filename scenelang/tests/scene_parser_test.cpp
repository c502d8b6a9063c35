// The parser as its users see it: parse runs, merging later files, enumeration modes,
// the error record, reference resolution and its messages, property wrappers, and the
// evaluation errors that must stay property errors (cycles, indexes, broken payloads).

#include "scenelang/scene_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "scenelang/calculation_visitor.h"
#include "scenelang/scene_exceptions.h"
#include "scenelang/scene_objects.h"
#include "utils/tests/files_test_support.h"

namespace {

using files_test::TempDir;
using files_test::writeFile;
using namespace KUtils;

std::string text(const char *s) { return s ? s : "<null>"; }
std::string text(const CharString &s) { return text(s.ptr()); }

struct Collect : EnumObjCallback {
  std::vector<Object *> objects;
  int stopAfter = -1;
  int32_t onObject(Object *o) override {
    objects.push_back(o);
    return int(objects.size()) == stopAfter ? 0 : 1;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (Object *o : objects) out.push_back(text(o->getName()));
    return out;
  }
};

struct CollectProperties : EnumPropCallback {
  std::vector<std::string> names;
  int32_t onProperty(Property *p) override {
    names.push_back(text(p->getName()));
    return 1;
  }
};

struct CollectReferences : EnumRefCallback {
  std::vector<std::string> pairs;
  int32_t onReference(Object *o, Property *p) override {
    pairs.push_back(text(o ? o->getName() : nullptr) + "." + text(p ? p->getName() : nullptr));
    return 1;
  }
};

class ParserTest : public ::testing::Test {
protected:
  void TearDown() override { deleteParser(parser); }

  std::string file(const std::string &name, const std::string &body) {
    const std::string path = dir / name;
    writeFile(path, body);
    return path;
  }
  int parse(const std::string &name, const std::string &body) {
    return parser->parse(file(name, body).c_str(), nullptr, nullptr, false);
  }
  std::vector<std::string> names(int mode) {
    Collect c;
    parser->enumObjects(&c, mode);
    return c.names();
  }
  double number(const char *object, const char *property, double time = 0.0) {
    Value v;
    Object *o = parser->findObject(object);
    EXPECT_NE(o, nullptr) << object;
    if (!o || !o->getPropertyValue(property, v, time)) return -12345.0;
    return v.getNumber();
  }
  std::string error(const char *object, const char *property) {
    Object *o = parser->findObject(object);
    Property *p = o ? o->findProperty(property) : nullptr;
    Value v;
    if (!p) return "<no property>";
    if (p->evaluate(v, 0.0, 0)) return "<no error>";
    return text(p->getErrorInfo().message());
  }

  TempDir dir;
  Parser *parser = newParser();
};

TEST_F(ParserTest, EmptyParserEnumeratesNothing) {
  Collect c;
  for (int mode : {0, 1, 2}) EXPECT_EQ(parser->enumObjects(&c, mode), 0);
  EXPECT_EQ(parser->getNumObjects(), 0);
  EXPECT_EQ(parser->findObject("a"), nullptr);
  EXPECT_EQ(parser->findObject(nullptr), nullptr);
}

TEST_F(ParserTest, TwoParsesMergeAndTheModesShowWhatEachAdded) {
  ASSERT_EQ(parse("one.klscene", "A a { x = 1; }\nA b { x = 2; }\nB c { }\n"), 1);
  EXPECT_EQ(names(0), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(parse("two.klscene", "#time 1\nA b { x = 3; y = 4; z = 5; }\nC d { }\nC e { }\n"), 1);
  EXPECT_EQ(parser->getNumObjects(), 5);
  EXPECT_EQ(names(0), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(names(2), (std::vector<std::string>{"b"}));
  // The merged object shows its added properties first, in definition order.
  CollectProperties props;
  EXPECT_EQ(parser->findObject("b")->enumProperties(&props), 3);
  EXPECT_EQ(props.names, (std::vector<std::string>{"y", "z", "x"}));
  // x is now animated: 2 at time 0, 3 at time 1.
  EXPECT_EQ(number("b", "x", 0.0), 2.0);
  EXPECT_EQ(number("b", "x", 0.5), 2.5);
  Property *x = parser->findObject("b")->findProperty("x");
  EXPECT_EQ(x->getNumKeys(), 2);
  EXPECT_EQ(x->getKeyTime(1), 1.0);
  EXPECT_EQ(x->getKeyTime(-1), 0.0);
  EXPECT_EQ(x->getKeyTime(2), 0.0);
  EXPECT_EQ(parser->findObject("a")->findProperty("x")->getNumKeys(), 0);
}

TEST_F(ParserTest, EnumerationStopsAtTheFirstZero) {
  ASSERT_EQ(parse("s.klscene", "A a { }\nA b { }\nA c { }\n"), 1);
  Collect c;
  c.stopAfter = 1;
  EXPECT_EQ(parser->enumObjects(&c, 0), 1);
  c.objects.clear();
  c.stopAfter = 2;
  EXPECT_EQ(parser->enumObjects(&c, 0), 2);
}

TEST_F(ParserTest, MissingObjectAndPropertyMessages) {
  EXPECT_EQ(parse("m.klscene", "A a { x = b.y; }\n"), 0);
  ErrorInfo e = parser->getErrorInfo();
  EXPECT_EQ(text(e.message()), "Could not find b object.");
  EXPECT_EQ(e.line(), 0);
  // A failed first parse holds no program.
  EXPECT_EQ(parser->findObject("a"), nullptr);
  EXPECT_EQ(parser->getNumObjects(), 0);

  EXPECT_EQ(parse("p.klscene", "A a { x = a.Y; Y2 = 1; y = 2; }\n"), 0);
  EXPECT_EQ(text(parser->getErrorInfo().message()), "Could not find Y property of object a");
  // Names are exact: a differing case does not find the object either.
  EXPECT_EQ(parse("c.klscene", "A Alpha { x = 1; }\nB b { y = alpha.x; }\n"), 0);
  EXPECT_EQ(text(parser->getErrorInfo().message()), "Could not find alpha object.");

  // A successful parse keeps the old message; an object reference to a missing object is
  // no error (its value holds null).
  ASSERT_EQ(parse("ok.klscene", "A a { x = 1; o = missing; }\n"), 1);
  EXPECT_EQ(text(parser->getErrorInfo().message()), "Could not find alpha object.");
  Value v;
  ASSERT_EQ(parser->findObject("a")->getPropertyValue("o", v, 0.0), 1);
  EXPECT_EQ(v.getType(), Value::ObjectType);
  EXPECT_EQ(v.getObject(), nullptr);
}

TEST_F(ParserTest, ReferencesResolveOnlyWithinTheRun) {
  ASSERT_EQ(parse("one.klscene", "A a { x = 1; }\n"), 1);
  EXPECT_EQ(parse("two.klscene", "B b { y = a.x; }\n"), 0);
  EXPECT_EQ(text(parser->getErrorInfo().message()), "Could not find a object.");
  // The held program is untouched by the failed run.
  EXPECT_EQ(names(0), (std::vector<std::string>{"a"}));
  EXPECT_EQ(number("a", "x"), 1.0);
}

TEST_F(ParserTest, ReferrersNewestFirstAndKeysSorted) {
  ASSERT_EQ(parse("r.klscene", "A a { x = 2; }\nB b { y = a.x * 2; z = a.x + a.x; }\n"
                               "C c { k = interpolate((3, 30), (1, 10), (2, 20)); }\n"),
            1);
  CollectReferences refs;
  EXPECT_EQ(parser->findObject("a")->findProperty("x")->enumReferences(&refs), 3);
  // Resolution walks the properties newest first: z (twice), then y.
  EXPECT_EQ(refs.pairs, (std::vector<std::string>{"b.y", "b.z", "b.z"}));
  Property *k = parser->findObject("c")->findProperty("k");
  EXPECT_EQ(k->getNumKeys(), 3);
  EXPECT_EQ(k->getKeyTime(0), 1.0);
  EXPECT_EQ(k->getKeyTime(2), 3.0);
  EXPECT_EQ(number("c", "k", 1.5), 15.0);
  // Flags other than 0 step to the key at or before the time.
  Value stepped;
  ASSERT_EQ(k->evaluate(stepped, 1.5, 1), 1);
  EXPECT_EQ(stepped.getNumber(), 10.0);
  ASSERT_EQ(k->evaluate(stepped, 2.99, 1), 1);
  EXPECT_EQ(stepped.getNumber(), 20.0);
  EXPECT_EQ(number("c", "k", 0.0), 10.0);
  EXPECT_EQ(number("c", "k", 9.0), 30.0);
}

// A later file that redefines an object and refers to it: the merge drops the later
// file's nodes of that object, and the references follow the surviving ones.
TEST_F(ParserTest, ReferencesIntoMergedPropertiesFollowTheSurvivors) {
  ASSERT_EQ(parse("f0.klscene", "#time 0\nA a { x = 1; }\nB b { y = a.x * 10; }\n"), 1);
  ASSERT_EQ(parse("f1.klscene", "#time 1\nA a { x = 3; }\nB b { y = a.x * 10; }\n"), 1);
  EXPECT_EQ(number("b", "y", 0.0), 10.0);
  EXPECT_EQ(number("b", "y", 0.5), 20.0);
  EXPECT_EQ(number("b", "y", 1.0), 30.0);
  CollectReferences refs;
  EXPECT_EQ(parser->findObject("a")->findProperty("x")->enumReferences(&refs), 2);
  EXPECT_EQ(refs.pairs, (std::vector<std::string>{"b.y", "b.y"}));
}

TEST_F(ParserTest, FreeObjectsThenParseIsAFirstParseAgain) {
  parser->setIncludePaths((dir / "inc").c_str());
  std::filesystem::create_directory(dir / "inc");
  file("inc/shared.klscene", "S s { v = 7; }\n");
  ASSERT_EQ(parse("one.klscene", "#include \"shared.klscene\"\nA a { x = s.v; }\n"), 1);
  EXPECT_EQ(number("a", "x"), 7.0);
  parser->freeObjects();
  EXPECT_EQ(parser->getNumObjects(), 0);
  EXPECT_EQ(parser->findObject("a"), nullptr);
  EXPECT_EQ(PropertyImpl::inUse(), 0);
  // The include text stays; the shared file is read again.
  ASSERT_EQ(parse("two.klscene", "#include \"shared.klscene\"\nA b { x = s.v + 1; }\n"), 1);
  EXPECT_EQ(names(0), (std::vector<std::string>{"s", "b"}));
  EXPECT_EQ(names(1), (std::vector<std::string>{"s", "b"}));
  EXPECT_EQ(number("b", "x"), 8.0);
}

TEST_F(ParserTest, ParseErrorsKeepTheirFileAndLine) {
  const std::string path = file("bad.klscene", "A a {\n  x = 1;\n  y = ;\n}\n");
  EXPECT_EQ(parser->parse(path.c_str(), nullptr, nullptr, false), 0);
  ErrorInfo e = parser->getErrorInfo();
  EXPECT_EQ(text(e.fileName()), path);
  EXPECT_GE(e.line(), 3); // where the reader's look-ahead stood
  EXPECT_EQ(parser->parse((dir / "missing.klscene").c_str(), nullptr, nullptr, false), 0);
  EXPECT_NE(text(parser->getErrorInfo().message()).find("missing.klscene"), std::string::npos);
}

struct Renamer : ObjectNameCallback {
  int32_t nameObject(const CharString &, CharString &name, Object *) override {
    if (name == "drop") return 0;
    CharString renamed = "new_";
    renamed += name;
    name = renamed;
    return 1;
  }
};

TEST_F(ParserTest, NamingCallbackAndAffix) {
  Renamer renamer;
  const std::string path = file("n.klscene", "A a { x = 1; }\nA drop { }\nA c { r = a; }\n");
  ASSERT_EQ(parser->parse(path.c_str(), &renamer, nullptr), 1);
  EXPECT_EQ(names(0), (std::vector<std::string>{"new_a", "drop", "new_c"}));
  EXPECT_EQ(parser->findObject("drop")->isRejected(), 1);
  EXPECT_EQ(parser->findObject("new_a")->isRejected(), 0);
  Value v;
  ASSERT_EQ(parser->findObject("new_c")->getPropertyValue("r", v, 0), 1);
  ASSERT_NE(v.getObject(), nullptr);
  EXPECT_EQ(text(v.getObject()->getName()), "new_a");
  parser->freeObjects();
  ASSERT_EQ(parser->parse(path.c_str(), nullptr, "x_", false), 1);
  EXPECT_EQ(names(0), (std::vector<std::string>{"x_a", "x_drop", "x_c"}));
}

TEST_F(ParserTest, PropertyWrappers) {
  ASSERT_EQ(parse("w.klscene", "A a { Name = 1; v = Vector(1, 2, 3); s = \"text\"; }\nE e { }\n"), 1);
  Object *a = parser->findObject("a");
  EXPECT_EQ(a->findProperty("name"), nullptr);
  EXPECT_NE(a->findProperty("Name"), nullptr);
  EXPECT_EQ(a->getNumProperties(), 3);
  CollectProperties none;
  EXPECT_EQ(parser->findObject("e")->enumProperties(&none), 0);
  EXPECT_TRUE(none.names.empty());
  Value v;
  EXPECT_EQ(a->getPropertyValue("nothing", v, 0), 0);

  // setValue with a literal kind replaces the expression; with another kind it leaves
  // the property without one, which evaluates to the empty value.
  Property *p = a->findProperty("Name");
  EXPECT_EQ(p->setValue(Value(DVector(4, 5, 6))), 1);
  ASSERT_EQ(p->evaluate(v, 0, 0), 1);
  EXPECT_EQ(v.getDVector(), DVector(4, 5, 6));
  EXPECT_EQ(p->setValue(Value(CharString("x"))), 0);
  v = Value(1.0);
  ASSERT_EQ(p->evaluate(v, 0, 0), 1);
  EXPECT_EQ(v.getType(), Value::None);
}

TEST_F(ParserTest, EvaluationErrorsAreRecordedWithTheProperty) {
  const std::string path = file("e.klscene", "A a {\n  ok = 1;\n  bad = 1 + \"x\";\n}\n");
  ASSERT_EQ(parser->parse(path.c_str(), nullptr, nullptr, false), 1);
  Object *a = parser->findObject("a");
  Value v(42.0);
  EXPECT_EQ(a->getPropertyValue("bad", v, 0), 0);
  EXPECT_EQ(v.getNumber(), 42.0); // untouched
  ErrorInfo e = a->getErrorInfo();
  EXPECT_EQ(text(e.message()), "Property \"bad\": Unable to sum.");
  EXPECT_EQ(e.line(), 3);
  EXPECT_EQ(text(e.fileName()), path);
  // A missing property leaves the object's record as it was.
  EXPECT_EQ(a->getPropertyValue("nothing", v, 0), 0);
  EXPECT_EQ(text(a->getErrorInfo().message()), "Property \"bad\": Unable to sum.");
}

TEST_F(ParserTest, CyclesAndIndexesNeverLeaveTheEvaluation) {
  std::string chain = "A a {\n";
  for (int i = 0; i < 2000; ++i) chain += "  c" + std::to_string(i) + " = a.c" + std::to_string(i + 1) + ";\n";
  chain += "  c2000 = 1;\n  self = a.self;\n  l = List(1, 2);\n  v = Vector(1, 2, 3);\n"
           "  i1 = a.l[2];\n  i2 = a.l[-0.5];\n  i3 = a.v[1];\n  i4 = a.l[0][0];\n  i5 = a.l[1e10];\n"
           "  i6 = a.l[0 / 0];\n  ok = a.l[1.9];\n}\n";
  ASSERT_EQ(parse("cycles.klscene", chain), 1);
  EXPECT_EQ(error("a", "self"), "Property \"self\": Reference cycle in property a.self");
  EXPECT_EQ(error("a", "c0"), "Property \"c0\": Reference cycle in property a.c101: references nest too deeply");
  EXPECT_EQ(number("a", "c1950"), 1.0);
  EXPECT_EQ(error("a", "i1"), "Property \"i1\": Array index 2 is out of range.");
  EXPECT_EQ(number("a", "i2"), 1.0); // truncated toward zero
  EXPECT_EQ(number("a", "i3"), 2.0);
  EXPECT_EQ(error("a", "i4"), "Property \"i4\": Array index 0 is out of range.");
  EXPECT_EQ(error("a", "i5"), "Property \"i5\": Array index 10000000000 is out of range.");
  EXPECT_NE(error("a", "i6").find("nan is out of range."), std::string::npos);
  EXPECT_EQ(number("a", "ok"), 2.0);
}

TEST_F(ParserTest, ReferencesThatRepeatCostWhatTheFileHolds) {
  // Each property refers twice to the one before: 2^60 visits when every reference is
  // evaluated again, and lists that double at each step when the references are summed.
  std::string text = "A a {\n  p0 = 1;\n  l0 = ListInt(1, 2, 3);\n  n0 = List(1);\n";
  for (int i = 1; i <= 60; ++i) {
    const std::string k = std::to_string(i), j = std::to_string(i - 1);
    text += "  p" + k + " = a.p" + j + " + a.p" + j + ";\n";
    text += "  l" + k + " = a.l" + j + " + a.l" + j + ";\n";
    text += "  n" + k + " = List(a.n" + j + ", a.n" + j + ");\n";
  }
  ASSERT_EQ(parse("dag.klscene", text + "}\n"), 1);
  EXPECT_EQ(number("a", "p60"), std::ldexp(1.0, 60));
  Value v;
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("l12", v, 0));
  EXPECT_EQ(v.getIntList().size, 3 << 12);
  EXPECT_EQ(error("a", "l60"), "Property \"l60\": Sums would join lists of more than 65584 elements from lists of 3.");
  // Nested lists share what they hold: the value is made in 60 steps.
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("n60", v, 0));
  EXPECT_EQ(v.getList().size, 2);
  EXPECT_EQ(v.getList()[0].getList().size, 2);
}

TEST_F(ParserTest, GenericListsOfNumbersAreHeldAsNumbers) {
  // Plain literals, signed ones and negative zero; a list that turns to other elements; a
  // list inside a list; indexing and sums. A list of a million numbers takes its numbers'
  // bytes, not a value each.
  std::string million = "List(";
  for (int i = 0; i < 1000000; ++i) million += i ? ", 7" : "7";
  ASSERT_EQ(parse("n.klscene", "A a {\n  n = List(1, -2.5, +3, -0, 1e3);\n  m = List(1, -2, a.n, 4);\n"
                               "  nested = List(List(1, 2), 3);\n  at = a.n[1];\n  sum = a.n + 9;\n"
                               "  both = a.n + a.n;\n  big = " +
                                   million + ");\n}\n"),
            1);
  Value v;
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("n", v, 0));
  EXPECT_EQ(v.getType(), Value::List);
  ASSERT_EQ(v.getListSize(), 5);
  ASSERT_EQ(v.getNumberList().size, 5);
  const RefArray<Value> n = v.getList();
  ASSERT_EQ(n.size, 5);
  const double want[] = {1.0, -2.5, 3.0, -0.0, 1000.0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(n[i].getType(), Value::Number);
    EXPECT_EQ(n[i].getNumber(), want[i]);
  }
  EXPECT_TRUE(std::signbit(n[3].getNumber()));
  EXPECT_EQ(v.getNumberList().size, 0) << "made into values once, the numbers go";
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("m", v, 0));
  ASSERT_EQ(v.getListSize(), 4);
  EXPECT_EQ(v.getNumberList().size, 0);
  EXPECT_EQ(v.getList()[1].getNumber(), -2.0);
  EXPECT_EQ(v.getList()[2].getListSize(), 5);
  EXPECT_EQ(v.getList()[3].getNumber(), 4.0);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("nested", v, 0));
  ASSERT_EQ(v.getListSize(), 2);
  EXPECT_EQ(v.getList()[0].getNumberList().size, 2);
  EXPECT_EQ(number("a", "at"), -2.5);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("sum", v, 0));
  ASSERT_EQ(v.getNumberList().size, 6);
  EXPECT_EQ(v.getNumberList()[5], 9.0);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("both", v, 0));
  EXPECT_EQ(v.getNumberList().size, 10);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("big", v, 0));
  ASSERT_EQ(v.getNumberList().size, 1000000);
  EXPECT_EQ(v.getNumberList()[999999], 7.0);
}

TEST_F(ParserTest, GenericListsOfStringsAreHeldAsTheirTexts) {
  // Literals read as values item by item and all at once, each with the file's folder; a
  // list that turns to other elements after its strings and one that starts with a number;
  // indexing and sums. A list of a million strings takes their texts, not a value each.
  std::string million = "List(";
  for (int i = 0; i < 1000000; ++i) million += i ? ", \"b\"" : "\"b\"";
  ASSERT_EQ(parse("s.klscene", "A a {\n  s = List(\"one\", \"\", \"t w o\");\n  m = List(\"x\", 4);\n"
                               "  n = List(4, \"x\");\n  at = a.s[2];\n  sum = a.s + a.s;\n  big = " +
                                   million + ");\n}\n"),
            1);
  Value v;
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("s", v, 0));
  EXPECT_EQ(v.getType(), Value::List);
  ASSERT_EQ(v.getListSize(), 3);
  const char *want[] = {"one", "", "t w o"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v.getListItem(i).getType(), Value::String) << i;
    EXPECT_STREQ(v.getListItem(i).getString().ptr() ? v.getListItem(i).getString().ptr() : "", want[i]) << i;
    EXPECT_EQ(v.getListItem(i).getSourceDirectory().isEmpty(), v.getSourceDirectory().isEmpty()) << i;
  }
  const RefArray<Value> items = v.getList();
  ASSERT_EQ(items.size, 3);
  EXPECT_TRUE(items[2].getString() == "t w o");
  for (const char *name : {"m", "n"}) {
    ASSERT_TRUE(parser->findObject("a")->getPropertyValue(name, v, 0)) << name;
    ASSERT_EQ(v.getListSize(), 2) << name;
    const int text = name[0] == 'm' ? 0 : 1;
    EXPECT_TRUE(v.getList()[text].getString() == "x") << name;
    EXPECT_EQ(v.getList()[1 - text].getNumber(), 4.0) << name;
  }
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("at", v, 0));
  EXPECT_TRUE(v.getString() == "t w o");
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("sum", v, 0));
  ASSERT_EQ(v.getListSize(), 6);
  EXPECT_TRUE(v.getList()[3].getString() == "one");
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("big", v, 0));
  ASSERT_EQ(v.getListSize(), 1000000);
  EXPECT_TRUE(v.getListItem(999999).getString() == "b");
}

TEST_F(ParserTest, GenericListsOfVectorsAreHeldAsVectors) {
  // Vectors of plain numbers, signed ones and negative zero included; a list that turns to
  // other elements after its vectors, and one that starts with a number; colours stay
  // nodes; indexing and sums. A list of a million vectors takes their numbers' bytes, not a
  // value and four nodes each.
  std::string million = "List(";
  for (int i = 0; i < 1000000; ++i) million += i ? ", Vector(1, 2, 3)" : "Vector(1, 2, 3)";
  ASSERT_EQ(parse("v.klscene", "A a {\n  v = List(Vector(1, -2.5, +3), Vector(-0, 1e3, 4));\n"
                               "  m = List(Vector(1, 2, 3), 4);\n  n = List(4, Vector(1, 2, 3));\n"
                               "  c = List(Color(1, 0, 0));\n  at = a.v[1];\n  y = a.v[0][1];\n"
                               "  sum = a.v + a.v;\n  big = " +
                                   million + ");\n}\n"),
            1);
  Value v;
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("v", v, 0));
  EXPECT_EQ(v.getType(), Value::List);
  ASSERT_EQ(v.getListSize(), 2);
  const RefArray<Value> items = v.getList();
  ASSERT_EQ(items.size, 2);
  EXPECT_EQ(items[0].getType(), Value::VectorType);
  EXPECT_EQ(items[0].getDVector(), DVector(1.0, -2.5, 3.0));
  EXPECT_EQ(items[1].getDVector(), DVector(-0.0, 1000.0, 4.0));
  EXPECT_TRUE(std::signbit(items[1].getDVector().x));
  for (const char *name : {"m", "n"}) {
    ASSERT_TRUE(parser->findObject("a")->getPropertyValue(name, v, 0)) << name;
    ASSERT_EQ(v.getListSize(), 2) << name;
    const int vector = name[0] == 'm' ? 0 : 1;
    EXPECT_EQ(v.getList()[vector].getDVector(), DVector(1.0, 2.0, 3.0)) << name;
    EXPECT_EQ(v.getList()[1 - vector].getNumber(), 4.0) << name;
  }
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("c", v, 0));
  ASSERT_EQ(v.getListSize(), 1);
  EXPECT_EQ(v.getList()[0].getType(), Value::ColorType);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("at", v, 0));
  EXPECT_EQ(v.getDVector(), DVector(-0.0, 1000.0, 4.0));
  EXPECT_EQ(number("a", "y"), -2.5);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("sum", v, 0));
  ASSERT_EQ(v.getListSize(), 4);
  EXPECT_EQ(v.getList()[3].getDVector(), DVector(-0.0, 1000.0, 4.0));
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("big", v, 0));
  ASSERT_EQ(v.getListSize(), 1000000);
}

TEST_F(ParserTest, GenericListsOfLiteralsOfSeveralKindsAreHeldPacked) {
  // Literals of several kinds, typed lists and lists of those to any depth (as map channels
  // are written), read item by item and all at once, indexed, summed; one that turns to
  // nodes after its literals keeps them (a list inside it stays packed). A hundred thousand
  // entries are read item by item without a node or value each.
  std::string many = "List(";
  for (int i = 0; i < 100000; ++i)
    many += i ? ", List(1, ListVector(), ListInt(7))" : "List(1, ListVector(), ListInt(7))";
  ASSERT_EQ(
      parse("p.klscene", "A a {\n  x = 5;\n"
                         "  p = List(List(2, ListVector(Vector(1, 2, 3)), ListInt(4, 5)), List(), -0, \"t\",\n"
                         "    Vector(-1, 0, 1), List(List(1, 2), List(\"u\", Vector(0, 0, 1)), ListFloat(0.5),\n"
                         "    ListColor(Color(1, 0, 0)), ListString(\"s\")), List(Vector(1, 1, 1), Vector(2, 2, 2)));\n"
                         "  y = a.p[0][1];\n  z = a.p[5][1][0];\n  w = a.p[0][0] + a.p[2];\n"
                         "  sum = a.p + a.p;\n  then = List(List(3, ListInt(1)), \"v\", a.x);\n  many = " +
                             many + ");\n}\n"),
      1);
  Value v;
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("p", v, 0));
  ASSERT_EQ(v.getType(), Value::List);
  ASSERT_EQ(v.getListSize(), 7);
  const Value channel = v.getListItem(0);
  ASSERT_EQ(channel.getListSize(), 3);
  EXPECT_EQ(channel.getListItem(0).getNumber(), 2.0);
  ASSERT_EQ(channel.getListItem(1).getVectorList().size, 1);
  EXPECT_EQ(channel.getListItem(1).getVectorList()[0].z, 3.0f);
  ASSERT_EQ(channel.getListItem(2).getIntList().size, 2);
  EXPECT_EQ(channel.getListItem(2).getIntList()[1], 5);
  EXPECT_EQ(v.getListItem(1).getType(), Value::List);
  EXPECT_EQ(v.getListItem(1).getListSize(), 0);
  EXPECT_TRUE(std::signbit(v.getListItem(2).getNumber()));
  EXPECT_TRUE(v.getListItem(3).getString() == "t");
  EXPECT_FALSE(v.getListItem(3).getSourceDirectory().isEmpty());
  EXPECT_EQ(v.getListItem(4).getDVector(), DVector(-1.0, 0.0, 1.0));
  const Value deep = v.getListItem(5);
  ASSERT_EQ(deep.getListSize(), 5);
  EXPECT_EQ(deep.getListItem(0).getNumberList().size, 2) << "a list of numbers inside stays numbers";
  EXPECT_TRUE(deep.getListItem(1).getListItem(0).getString() == "u");
  EXPECT_EQ(deep.getListItem(1).getListItem(1).getDVector(), DVector(0.0, 0.0, 1.0));
  EXPECT_EQ(deep.getListItem(2).getFloatList()[0], 0.5f);
  EXPECT_EQ(deep.getListItem(3).getColorList()[0].r, 1.0f);
  EXPECT_TRUE(deep.getListItem(4).getStringList()[0] == "s");
  EXPECT_EQ(v.getListItem(6).getListSize(), 2);
  EXPECT_EQ(v.getListItem(7).getType(), Value::None) << "outside the list";
  // All at once: one level of values, the lists inside still packed.
  const RefArray<Value> items = v.getList();
  ASSERT_EQ(items.size, 7);
  EXPECT_EQ(items[0].getListItem(2).getIntList()[0], 4);
  EXPECT_EQ(items[5].getList()[1].getList()[0].getString().length(), 1);
  EXPECT_EQ(v.getListSize(), 7);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("y", v, 0));
  EXPECT_EQ(v.getVectorList().size, 1);
  EXPECT_TRUE(parser->findObject("a")->getPropertyValue("z", v, 0));
  EXPECT_TRUE(v.getString() == "u");
  EXPECT_EQ(number("a", "w"), 2.0);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("sum", v, 0));
  ASSERT_EQ(v.getListSize(), 14);
  EXPECT_EQ(v.getListItem(7).getListItem(2).getIntList()[1], 5);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("then", v, 0));
  ASSERT_EQ(v.getListSize(), 3);
  EXPECT_EQ(v.getListItem(0).getListItem(1).getIntList()[0], 1);
  EXPECT_TRUE(v.getListItem(1).getString() == "v");
  EXPECT_EQ(v.getListItem(2).getNumber(), 5.0);
  ASSERT_TRUE(parser->findObject("a")->getPropertyValue("many", v, 0));
  ASSERT_EQ(v.getListSize(), 100000);
  EXPECT_EQ(v.getListItem(99999).getListItem(2).getIntList()[0], 7);
}

TEST_F(ParserTest, BrokenDeferredListIsAPropertyError) {
  // A ZIPC header announcing more than its data can hold, and a corrupt deflate stream.
  ASSERT_EQ(parse("z.klscene", "A a { l = ListIntHex(\"ZIPCFFFFFF7F08000000AAAAAAAAAAAA\");\n"
                               "c = ListVectorHex(\"ZIPC0800000008000000AAAAAAAAAAAA\"); }\n"),
            1);
  for (const char *name : {"l", "c"}) {
    const std::string message = error("a", name);
    const std::string head = std::string("Property \"") + name + "\": ";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    EXPECT_GT(message.size(), head.size() + 10) << message;
  }
}

TEST(CalculationVisitor, InterpolationWithoutKeysAndUnknownOperators) {
  TreePools pools;
  InterpolateExpressionAST *empty = pools.newInterpolate();
  CalculationVisitor visitor;
  try {
    empty->accept(visitor);
    ADD_FAILURE() << "no error";
  } catch (const InvalidOpException &e) {
    EXPECT_EQ(text(e.message()), "Interpolate expression has no keys.");
  }
  empty->release();
  EXPECT_EQ(CalculationVisitor::applyOperator(12, Value(1.0), Value(2.0)).getType(), Value::None);
  EXPECT_EQ(CalculationVisitor::applyOperator(16, Value(3.0), Value(2.0)).getNumber(), 6.0);
  EXPECT_EQ(pools.inUse(), 0);
}

} // namespace
