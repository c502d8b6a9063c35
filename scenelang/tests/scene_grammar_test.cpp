// The grammar over real files: the name affix, the naming pass, merging a later parse,
// releasing everything after an error, and the deferred payloads read from the file.

#include "scenelang/scene_grammar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <zlib.h>

#include "scenelang/list_buffer.h"
#include "scenelang/preprocessor.h"
#include "scenelang/scene_exceptions.h"
#include "utils/tests/files_test_support.h"

namespace {

using files_test::TempDir;
using files_test::writeFile;
using namespace KUtils;

// One parse run over a text written to a file of its own.
class ParseRun {
public:
  // The affix and the recording switch are set before parseProgram because they act while names
  // are parsed. A failed parse leaves program null rather than throwing, even for a missing
  // include.
  ParseRun(TreePools &pools, const std::string &text, const char *affix = nullptr, bool after = false,
           bool record = false) {
    const std::string name = dir_ / "scene.klscene";
    writeFile(name, text);
    started_ = preprocessor_.begin(name.c_str(), nullptr);
    tokenizer_ = new Tokenizer(preprocessor_);
    grammar_ = new SceneGrammar(*tokenizer_, pools);
    if (affix) grammar_->setNameAffix(affix, after);
    grammar_->setRecordReferences(record);
    program = grammar_->parseProgram();
  }
  // The grammar refers to the tokenizer and the tokenizer to the preprocessor, so they go in that
  // order. The program is not released here: its nodes belong to the pools passed in, and a test
  // that checks inUse releases it first.
  ~ParseRun() {
    delete grammar_;
    delete tokenizer_;
  }
  SceneGrammar &grammar() { return *grammar_; }
  Preprocessor &preprocessor() { return preprocessor_; }

  // Deferred payloads are read through this run's preprocessor, so the run must still be alive
  // when a node's list or text is requested.
  ProgramAST *program = nullptr;

private:
  TempDir dir_;
  Preprocessor preprocessor_;
  bool started_ = false;
  Tokenizer *tokenizer_ = nullptr;
  SceneGrammar *grammar_ = nullptr;
};

// A null string gives a text of its own, so it cannot pass for an empty name in a comparison.
std::string text(const CharString &s) { return s.ptr() ? s.ptr() : "<null>"; }

PropertyAST *property(ObjectAST *o, const char *name) { return o ? o->findProperty(name) : nullptr; }

TEST(SceneGrammar, NameAffixBeforeAndAfter) {
  TreePools pools;
  {
    // The affix goes on object names, defined or merely referred to: a.b becomes p_a.b and c
    // becomes p_c, though no object c exists. Property names stay as written.
    ParseRun run(pools, "A a { x = a.b; y = c; }\nB { }\n", "p_", false);
    ASSERT_NE(run.program, nullptr);
    ObjectAST *a = run.program->findObject("p_a");
    ASSERT_NE(a, nullptr);
    auto *ref = dynamic_cast<PropertyReferenceAST *>(property(a, "x")->expression);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(text(ref->objectName), "p_a");
    EXPECT_EQ(text(ref->propertyName), "b");
    EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(property(a, "y")->expression)->objectName), "p_c");
    // The unnamed object gets no affix.
    EXPECT_NE(run.program->findObject(""), nullptr);
    run.program->release();
  }
  {
    // A bare pi is an object reference like any other and becomes pip_, while sin followed by a
    // bracket stays a built-in function.
    ParseRun run(pools, "A a { x = pi; z = sin(1); }\n", "p_", true);
    ASSERT_NE(run.program, nullptr);
    ObjectAST *a = run.program->findObject("ap_");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(property(a, "x")->expression)->objectName), "pip_");
    EXPECT_NE(dynamic_cast<BuiltinFunctionAST *>(property(a, "z")->expression), nullptr);
    run.program->release();
  }
  EXPECT_EQ(pools.inUse(), 0);
}

// Renames a to b, rejects r, and sends both t1 and t2 to "same".
class Namer : public ObjectNameCallback {
public:
  int32_t nameObject(const CharString &type, CharString &name, Object *) override {
    // Logged before the renaming, so offered holds the names as the parser gave them. A new name
    // is handed back through name; returning 0 rejects the object.
    offered += text(type) + ":" + text(name) + " ";
    if (name == "a") name = "b";
    if (name == "t1" || name == "t2") name = "same";
    return name == "r" ? 0 : 1;
  }
  std::string offered;
};

TEST(SceneGrammar, NamingPassRenamesRejectsAndFollowsReferencesOneStep) {
  TreePools pools;
  Namer namer;
  // Refers to a in several forms the pass must follow: as the owner of a property, alone, with ::,
  // and inside a Vector inside a List. The last argument turns on the recording of references.
  ParseRun run(pools,
               "A a { x = a.p; y = a; z = a::m; w = List(Vector(a, 1, 2)); }\nR r { }\nT t1 { }\nT t2 { }\n"
               "B b { v = b; }\n",
               nullptr, false, true);
  ASSERT_NE(run.program, nullptr);
  run.grammar().applyObjectNames(*run.program, &namer);
  // Offered newest first.
  EXPECT_EQ(namer.offered, "B:b T:t2 T:t1 R:r A:a ");
  ProgramAST &p = *run.program;
  ObjectAST *renamed = nullptr;
  // Found by its type, because the name map no longer leads to it: a is gone and b belongs to the
  // B object. The list still holds it.
  for (ObjectAST *o = p.objects; o; o = o->next)
    if (text(o->type) == "A") renamed = o;
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(text(renamed->name), "b");
  EXPECT_EQ(p.findObject("a"), nullptr);
  // "b" was taken by the B object first: the name map keeps it.
  EXPECT_EQ(text(p.findObject("b")->type), "B");
  EXPECT_EQ(text(dynamic_cast<PropertyReferenceAST *>(property(renamed, "x")->expression)->objectName), "b");
  EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(property(renamed, "y")->expression)->objectName), "b");
  EXPECT_EQ(text(dynamic_cast<RuntimeValueAST *>(property(renamed, "z")->expression)->objectName), "b");
  auto *list = dynamic_cast<ListExpressionAST *>(property(renamed, "w")->expression);
  EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(list->child(0)->child(0))->objectName), "b");
  // References to b stay: one step only.
  ObjectAST *b = p.findObject("b");
  EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(property(b, "v")->expression)->objectName), "b");
  ObjectAST *r = p.findObject("r");
  // Rejection only sets a flag: the object stays in the program and is still found as r.
  EXPECT_EQ(r->flags, ObjectAST::Offered | ObjectAST::Rejected);
  EXPECT_EQ(renamed->flags, ObjectAST::Offered);
  // Two objects renamed to one name: the first offered keeps the entry.
  ObjectAST *same = p.findObject("same");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(p.findObject("t1"), nullptr);
  EXPECT_EQ(p.findObject("t2"), nullptr);
  // A second pass offers nobody again.
  namer.offered.clear();
  // The Offered flag set by the first pass keeps each object from being offered twice.
  run.grammar().applyObjectNames(p, &namer);
  EXPECT_EQ(namer.offered, "");
  p.release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(SceneGrammar, LaterParseMergesAndOnlyItsReferencesAreRenamed) {
  TreePools pools;
  Namer namer;
  ParseRun first(pools, "A a { x = 1; }\nQ q { r = a; }\n", nullptr, false, true);
  ASSERT_NE(first.program, nullptr);
  // The first parse was given no callback: nothing offered yet.
  first.grammar().applyObjectNames(*first.program, nullptr);
  // Without a callback the flags stay 0, so the later pass still offers these objects.
  EXPECT_EQ(first.program->objects->flags, 0);

  ParseRun second(pools, "A a { y = 2; }\nC c { s = a; }\n", nullptr, false, true);
  ASSERT_NE(second.program, nullptr);
  std::vector<ObjectAST *> changed;
  ProgramAST &p = *first.program;
  // A a exists in both programs, so its y joins x in the existing object, which is listed in
  // changed; C c is new, moves to the head and is not listed. That gives 2 + 1 = 3 objects.
  p.mergeFrom(*second.program, 0, 0, &changed);
  EXPECT_EQ(second.program->objectCount, 0);
  EXPECT_EQ(second.program->objects, nullptr);
  // The merge empties the second program but leaves the program node itself to be released.
  second.program->release();
  EXPECT_EQ(p.objectCount, 3);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(text(changed[0]->name), "a");
  EXPECT_EQ(text(p.objects->name), "c"); // new objects at the head
  ObjectAST *a = p.findObject("a");
  EXPECT_NE(property(a, "x"), nullptr);
  EXPECT_NE(property(a, "y"), nullptr);

  // Run with the second grammar over the merged program: it offers the objects of both parses but
  // changes only the references its own parse recorded.
  second.grammar().applyObjectNames(p, &namer);
  EXPECT_EQ(namer.offered, "C:c Q:q A:a ");
  // The reference of the second run follows the rename, the first run's stays.
  EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(property(p.findObject("c"), "s")->expression)->objectName), "b");
  EXPECT_EQ(text(dynamic_cast<ObjectReferenceAST *>(property(p.findObject("q"), "r")->expression)->objectName), "a");
  // The renamed object is found under its new type-and-name key by a later definition.
  ParseRun third(pools, "A b { z = 3; }\n");
  ASSERT_NE(third.program, nullptr);
  // Matching goes by type and name together: A b meets the object that was a until the rename, so
  // z is added there and the count stays 3.
  p.mergeFrom(*third.program, 0, 0, nullptr);
  third.program->release();
  EXPECT_EQ(p.objectCount, 3);
  EXPECT_NE(property(p.findObject("b"), "z"), nullptr);
  p.release();
  EXPECT_EQ(pools.inUse(), 0);
}

TEST(SceneGrammar, FailedRunsReleaseEveryNode) {
  TreePools pools;
  // The texts break off with nodes already built: a finished object before the bad one, calls
  // nested in calls, a bracket left open, a comma missing in Vector(1 2), or an include that
  // cannot be found, which the preprocessor raises in the middle of the parse.
  const char *inputs[] = {
      "A { x = 1; }\nB { y = Vector(1, 2, List(3, interpolate((1, a.b[2].x)), -pow(1, 2) * 3 ^ 4)); }",
      "A { x = Transform(Matrix(1, 2, 3), Vector(1, 2, 3)) + AColor(1, 2, 3, 4); y = TransformHex(\"00\" }",
      "A { x = ListInt(1, 2); y = ListVector(Vector(1, 2, 3), Vector(1 2)); }",
      "A { x = 'str' + a::b - \"s\"; } B { x = sin(; }",
      "A { x = 1; }\n#include \"missing.klscene\"\n",
      "A { x = interpolate((0, 1), (1, 2)); }\n#time 1\nA { x = 2; y = ListColorHex(\"00\"; }",
  };
  for (const char *input : inputs) {
    ParseRun run(pools, input);
    EXPECT_EQ(run.program, nullptr) << input;
    EXPECT_FALSE(run.grammar().errorInfo().message().isEmpty() && std::string(input).find("missing") == 0);
    // Counted while run still exists: a failed parse has no program to release, so the nodes must
    // be back before parseProgram returns, not when the grammar is deleted.
    EXPECT_EQ(pools.inUse(), 0) << input;
  }
}

TEST(SceneGrammar, RecordedLineAndFileOfAnError) {
  TreePools pools;
  ParseRun run(pools, "A {\n  x = 1\n\n}\n");
  ASSERT_EQ(run.program, nullptr);
  EXPECT_EQ(text(run.grammar().errorInfo().message()), "expected a \";\" after property definition");
  // Neither the line where the semicolon is missing (2) nor that of the closing brace (4): the
  // text ends with a line break, and the count has gone past it to 5.
  EXPECT_EQ(run.grammar().errorInfo().line(), 5);
  EXPECT_NE(text(run.grammar().errorInfo().fileName()).find("scene.klscene"), std::string::npos);
}

// --- deferred payloads -------------------------------------------------------------

std::string zipcText(const void *data, size_t n) {
  uLongf packedSize = compressBound(uLong(n));
  std::string packed(packedSize, '\0');
  compress(reinterpret_cast<Bytef *>(packed.data()), &packedSize, static_cast<const Bytef *>(data), uLong(n));
  packed.resize(packedSize);
  CharString out;
  getStringZip(data, int64_t(n), out);
  return out.ptr();
}

TEST(SceneGrammar, DeferredListsAreReadAtEveryRequest) {
  TreePools pools;
  const int32_t ints[3] = {7, -8, 9};
  const std::string zipped = zipcText(ints, sizeof ints);
  Transform t(Matrix(Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9)), 10.5, -11.25, 12);
  CharString transformText;
  getTransformHex(t, transformText);
  // Hex digits give bytes in memory order, lowest first: 01000000 is 1 and 02000000 is 2, while
  // 0300 is half a value. The same order makes 0000803F the float 1.0. The 1500 letters are more
  // than a token keeps, so that text stays in the file too.
  ParseRun run(pools, "A {\n i = ListIntHex(\"01000000020000000300\");\n z = ListIntHex(\"" + zipped +
                          "\");\n f = ListFloatHex(\"0000803F\");\n t = TransformHex(\"" + transformText.ptr() +
                          "\");\n n = TransformHex(\"00\");\n s = '" + std::string(1500, 'q') + "';\n}\n");
  ASSERT_NE(run.program, nullptr);
  ObjectAST *a = run.program->objects;
  auto *i = dynamic_cast<IntListAST *>(property(a, "i")->expression);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->isInline, 0);
  // Asked twice because each request reads and decodes anew; the first must not spoil the second.
  for (int pass = 0; pass < 2; ++pass) {
    RefArray<int32_t> values = i->getList();
    ASSERT_EQ(values.size, 2); // 10 bytes: the remainder is dropped
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], 2);
  }
  // A fresh array each time: the file is read again.
  EXPECT_NE(i->getList().data, i->getList().data);
  RefArray<int32_t> z = dynamic_cast<IntListAST *>(property(a, "z")->expression)->getList();
  ASSERT_EQ(z.size, 3);
  EXPECT_EQ(z[1], -8);
  RefArray<float> f = dynamic_cast<FloatListAST *>(property(a, "f")->expression)->getList();
  ASSERT_EQ(f.size, 1);
  EXPECT_EQ(f[0], 1.0f);
  Transform back = dynamic_cast<TransformHexExpressionAST *>(property(a, "t")->expression)->getTransform();
  EXPECT_TRUE(back.m == t.m);
  EXPECT_EQ(back.offset[0], 10.5);
  EXPECT_EQ(back.offset[1], -11.25);
  EXPECT_EQ(back.offset[2], 12.0);
  // Sound form: a transform text that decodes to fewer than 64 bytes is an error.
  EXPECT_THROW(dynamic_cast<TransformHexExpressionAST *>(property(a, "n")->expression)->getTransform(),
               InvalidOpException);
  auto *s = dynamic_cast<StringExpressionAST *>(property(a, "s")->expression);
  ASSERT_NE(s, nullptr);
  // The length is known from the parse alone; the characters are fetched by the first getText,
  // which sets loaded.
  EXPECT_EQ(s->loaded, 0);
  EXPECT_EQ(s->length, 1500);
  EXPECT_EQ(text(s->getText()), std::string(1500, 'q'));
  EXPECT_EQ(s->loaded, 1);
  run.program->release();
}

TEST(SceneGrammar, BrokenDeferredPayloadsRaiseTheCodecText) {
  TreePools pools;
  // A ZIPC header announcing far more than its data can hold, and a corrupt deflate stream.
  const std::string hostile = "ZIPCFFFFFF7F08000000AAAAAAAAAAAA";
  const std::string corrupt = "ZIPC0800000008000000AAAAAAAAAAAA";
  ParseRun run(pools, "A {\n h = ListIntHex(\"" + hostile + "\");\n c = ListFloatHex(\"" + corrupt +
                          "\");\n t = TransformHex(\"" + corrupt + "\");\n}\n");
  // The parse succeeds, as payloads are not decoded then; the damage shows only when a value is
  // asked for.
  ASSERT_NE(run.program, nullptr);
  ObjectAST *a = run.program->objects;
  for (const char *name : {"h", "c", "t"}) {
    ExpressionAST *e = property(a, name)->expression;
    try {
      if (auto *l = dynamic_cast<IntListAST *>(e))
        l->getList();
      else if (auto *fl = dynamic_cast<FloatListAST *>(e))
        fl->getList();
      else
        dynamic_cast<TransformHexExpressionAST *>(e)->getTransform();
      ADD_FAILURE() << name << " decoded";
    } catch (const InvalidOpException &error) {
      EXPECT_FALSE(error.message().isEmpty()) << name;
    }
  }
  run.program->release();
}

// Texts longer than a token keeps are read again from the file: in single quotes with their
// escapes undone as the tokenizer undoes them (the file holds more bytes than the text), in
// double quotes as they stand. A typed list of texts keeps the first 1023 characters of each,
// its escapes undone.
TEST(SceneGrammar, LongStringsAreReadWholeWithTheirEscapesUndone) {
  TreePools pools;
  const std::string written = std::string(1100, 'a') + "\\\\ it\\'s \\q" + std::string(20, 'b');
  const std::string meant = std::string(1100, 'a') + "\\ it's q" + std::string(20, 'b');
  // In double quotes the backslash is an ordinary character, so all 1502 characters stay.
  const std::string plain = std::string(1500, 'd') + "\\'";
  ParseRun run(pools, "A {\n s = '" + written + "';\n d = \"" + plain + "\";\n l = ListString('" + written + "', \"" +
                          plain + "\", 'x\\'');\n}\n");
  ASSERT_NE(run.program, nullptr);
  ObjectAST *a = run.program->objects;
  auto *s = dynamic_cast<StringExpressionAST *>(property(a, "s")->expression);
  auto *d = dynamic_cast<StringExpressionAST *>(property(a, "d")->expression);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(text(s->getText()), meant);
  EXPECT_EQ(text(d->getText()), plain);
  auto *l = dynamic_cast<StringListAST *>(property(a, "l")->expression);
  ASSERT_NE(l, nullptr);
  RefArray<CharString> texts = l->getList();
  ASSERT_EQ(texts.size, 3);
  EXPECT_EQ(text(texts[0]), meant.substr(0, 1023));
  EXPECT_EQ(text(texts[1]), plain.substr(0, 1023));
  // In the first two texts the cut at 1023 falls before the backslashes, so this short one is what
  // shows escapes undone in a list.
  EXPECT_EQ(text(texts[2]), "x'");
  run.program->release();
}

TEST(SceneGrammar, ShortReadOfADeferredListIsAnError) {
  TreePools pools;
  // A length of 8 is announced and nothing can be read, so getList throws instead of returning an
  // empty or partly filled list.
  IntListAST node(SourceLocation(), 8); // no stream to read from
  EXPECT_THROW(node.getList(), InvalidOpException);
}

TEST(SceneGrammar, CompressedSceneFileServesDeferredLists) {
  TempDir dir;
  const std::string text = "A { i = ListIntHex(\"0500000006000000\"); }\n";
  std::string plain = std::string("PZFILESTREAM") + '\0' + text;
  const std::string name = dir / "packed.klscene";
  gzFile out = gzopen(name.c_str(), "wb");
  gzwrite(out, plain.data(), unsigned(plain.size()));
  // Closing writes out what zlib still buffers, so it must come before begin reads the file.
  gzclose(out);
  TreePools pools;
  Preprocessor preprocessor;
  ASSERT_TRUE(preprocessor.begin(name.c_str(), nullptr));
  Tokenizer tokenizer(preprocessor);
  SceneGrammar grammar(tokenizer, pools);
  ProgramAST *program = grammar.parseProgram();
  ASSERT_NE(program, nullptr);
  // The parse has reached the end of the file by now, so the stream has to go back in the
  // compressed data to the 16 digits, which give 5 and 6.
  RefArray<int32_t> values = dynamic_cast<IntListAST *>(program->objects->properties->expression)->getList();
  ASSERT_EQ(values.size, 2);
  EXPECT_EQ(values[0], 5);
  EXPECT_EQ(values[1], 6);
  program->release();
}

} // namespace
