// Word arrays of every value type against literal golden words, and the reader's
// handling of what the library may hand out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/value.h"
#include "sdk/value_reader.h"
#include "sdk/value_writer.h"

using Kelo::AColor;
using Kelo::Color;
using Kelo::Matrix;
using Kelo::Transform;
using Kelo::Value;
using Kelo::ValueReader;
using Kelo::Vector;

namespace {

using Words = std::vector<int32_t>;

// IEEE-754 single-precision bit patterns of the floats used below.
constexpr int32_t F0 = 0x00000000;                             // 0
constexpr int32_t F1 = 0x3F800000;                             // 1
constexpr int32_t F2 = 0x40000000;                             // 2
constexpr int32_t F3 = 0x40400000;                             // 3
constexpr int32_t F1Half = 0x3FC00000;                         // 1.5
constexpr int32_t FHalf = 0x3F000000;                          // 0.5
constexpr int32_t FQuarter = 0x3E800000;                       // 0.25
constexpr int32_t FMinus2 = static_cast<int32_t>(0xC0000000u); // -2

Words write(const Value &v) {
  Words words;
  EXPECT_TRUE(Kelo::encodeValue(words, v));
  return words;
}

struct GoldenCase {
  const char *what;
  Value value;
  Words words;
};

Kelo::KeloRenderer *const kRenderer = reinterpret_cast<Kelo::KeloRenderer *>(0x1000);

std::vector<GoldenCase> goldenCases() {
  Transform t;
  t.m.v[0] = {1, 0, 0};
  t.m.v[1] = {0, 2, 0};
  t.m.v[2] = {0, 0, 3};
  t.offset = {0.5f, 0.25f, -2};
  Matrix m = t.m;
  return {
      {"int", Value(int32_t(-7)), {0, -7}},
      {"float", Value(0.5f), {1, FHalf}},
      {"bool true", Value(true), {3, 1}},
      {"bool false", Value(false), {3, 0}},
      {"vector", Value(Vector{1, 0.5f, -2}), {4, F1, FHalf, FMinus2}},
      {"color", Value(Color{0.25f, 0.5f, 1}), {5, FQuarter, FHalf, F1}},
      {"acolor", Value(AColor{1, 2, 3, 0.5f}), {6, F1, F2, F3, FHalf}},
      {"matrix", Value(m), {7, F1, F0, F0, F0, F2, F0, F0, F0, F3}},
      {"transform", Value(t), {8, F1, F0, F0, F0, F2, F0, F0, F0, F3, FHalf, FQuarter, FMinus2}},
      {"empty string", Value(""), {9, 0, 0}},
      {"string abc", Value("abc"), {9, 3, 0x00636261}},
      {"string abcd", Value("abcd"), {9, 4, 0x64636261, 0}},
      {"string abcdefg", Value("abcdefg"), {9, 7, 0x64636261, 0x00676665}},
      {"plugin", Value::makePlugin(42, kRenderer), {10, 42}},
      {"plugin id truncated", Value::makePlugin(0x100000005LL, kRenderer), {10, 5}},
      {"texture reference", Value::makePluginReference(Value::TypeTexture, 7, kRenderer), {11, 7}},
      {"float texture reference", Value::makePluginReference(Value::TypeTextureFloat, 8, kRenderer), {13, 8}},
      {"int texture reference", Value::makePluginReference(Value::TypeTextureInt, 9, kRenderer), {14, 9}},
      {"vector texture reference", Value::makePluginReference(Value::TypeTextureVector, -1, kRenderer), {16, -1}},
      {"matrix texture reference", Value::makePluginReference(Value::TypeTextureMatrix, 3, kRenderer), {17, 3}},
      {"int list", Value(std::vector<int32_t>{1, -1, 7}), {100, 3, 1, -1, 7}},
      {"empty int list", Value(std::vector<int32_t>{}), {100, 0}},
      {"float list", Value(std::vector<float>{1, 0.5f, 2}), {101, 3, F1, FHalf, F2}},
      {"vector list", Value(std::vector<Vector>{{1, 2, 3}, {0.5f, 0, 1}}), {104, 2, F1, F2, F3, FHalf, F0, F1}},
      {"color list", Value(std::vector<Color>{{0.25f, 0.5f, 1}}), {105, 1, FQuarter, FHalf, F1}},
      {"value list",
       Value(std::vector<Value>{Value(int32_t(1)), Value("ab"), Value(true)}),
       {12, 3, 0, 1, 9, 2, 0x00006261, 3, 1}},
      {"int and float list",
       Value(std::vector<Value>{Value(int32_t(5)), Value(std::vector<float>{1.5f})}),
       {12, 2, 0, 5, 101, 1, F1Half}},
      {"nested list",
       Value(std::vector<Value>{Value(std::vector<Value>{Value(2.0f)}), Value(std::vector<Value>{})}),
       {12, 2, 12, 1, 1, F2, 12, 0}},
  };
}

} // namespace

TEST(ValueWords, EveryTypeWritesItsGoldenWordsAndReadsBack) {
  for (const GoldenCase &c : goldenCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write(c.value), c.words);

    ValueReader reader(kRenderer, c.words.data(), c.words.size());
    const Value back = reader.readValue();
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(reader.cursor(), c.words.data() + c.words.size());
    if (Value::isPluginReference(c.value.type())) {
      // Every reference kind reads back as a plain plugin reference.
      EXPECT_EQ(back.type(), Value::TypePlugin);
      EXPECT_EQ(back.getPluginId(), static_cast<int32_t>(c.value.getPluginId()));
      EXPECT_EQ(back.getPlugin().renderer, kRenderer);
    } else {
      EXPECT_EQ(back, c.value);
    }
  }
}

// A string of n bytes takes n / 4 + 1 words on both sides, so strings of every
// length, multiples of four included, survive inside a list.
TEST(ValueWords, ListsOfStringsOfLengthZeroToNineRoundTrip) {
  const std::string letters = "abcdefghi";
  std::vector<Value> list;
  size_t expectedWords = 2; // code, count
  for (size_t n = 0; n <= 9; ++n) {
    list.emplace_back(letters.substr(0, n));
    expectedWords += 2 + n / 4 + 1;
  }
  list.emplace_back(int32_t(77)); // a value after the strings shows the cursor is right
  expectedWords += 2;

  const Words words = write(Value(list));
  ASSERT_EQ(words.size(), expectedWords);

  ValueReader reader(nullptr, words.data(), words.size());
  std::vector<Value> back;
  ASSERT_TRUE(reader.readValueList(back));
  EXPECT_FALSE(reader.failed());
  ASSERT_EQ(back.size(), list.size());
  for (size_t n = 0; n <= 9; ++n) {
    EXPECT_EQ(back[n].type(), Value::TypeString);
    EXPECT_EQ(back[n].getString(), letters.substr(0, n)) << n;
  }
  EXPECT_EQ(back[10].getInt(), 77);
  EXPECT_EQ(reader.cursor(), words.data() + words.size());

  // Also without a bound: the trusting reader lands on the same words.
  ValueReader trusting(nullptr, words.data());
  EXPECT_EQ(trusting.readValue(), Value(list));
  EXPECT_EQ(trusting.cursor(), words.data() + words.size());
}

TEST(ValueWords, ReaderCodesOutsideTheWriterTable) {
  int marker;
  auto *renderer = reinterpret_cast<Kelo::KeloRenderer *>(&marker);
  struct Case {
    const char *what;
    Words words;
    Value::Type type;
    size_t consumed;
  };
  const Case cases[] = {
      {"code 2 is empty and takes two words", {2, 99, 0, 5}, Value::TypeEmpty, 2},
      {"code 15 is empty and takes two words", {15, 99, 0, 5}, Value::TypeEmpty, 2},
      {"code 200 is never read", {200, 1, 0, 5}, Value::TypeEmpty, 2},
      {"code 11 is a plugin", {11, -3}, Value::TypePlugin, 2},
      {"code 13 is a plugin", {13, 9}, Value::TypePlugin, 2},
      {"code 17 is a plugin", {17, 9}, Value::TypePlugin, 2},
      {"bool reads any nonzero as true", {3, 5}, Value::TypeBool, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ValueReader reader(renderer, c.words.data(), c.words.size());
    const Value v = reader.readValue();
    EXPECT_EQ(v.type(), c.type);
    EXPECT_EQ(static_cast<size_t>(reader.cursor() - c.words.data()), c.consumed);
    EXPECT_FALSE(reader.failed());
  }
  const Words plugin = {11, -3};
  ValueReader reader(renderer, plugin.data(), plugin.size());
  const Value v = reader.readValue();
  EXPECT_EQ(v.getPluginId(), -3); // widened with its sign
  EXPECT_EQ(v.getPlugin().renderer, renderer);
  const Words boolean = {3, 5};
  EXPECT_TRUE(ValueReader(nullptr, boolean.data(), 2).readValue().getBool());
}

TEST(ValueWords, ValueListReaderRefusesOtherTypes) {
  const Words floatValue = {1, F1};
  ValueReader reader(nullptr, floatValue.data(), floatValue.size());
  std::vector<Value> out{Value(int32_t(1))};
  EXPECT_FALSE(reader.readValueList(out));
  EXPECT_EQ(reader.cursor(), floatValue.data() + 1); // only the type code was passed
}

// What the library hands out is outside input: a short array or an absurd count
// stops the reader at the end of the array (the address sanitizer watches).
TEST(ValueWords, BoundedReaderNeverReadsPastTheArray) {
  const std::vector<Words> bad = {
      {},
      {4, F1, F2},          // vector missing a component
      {9, 100, 0x64636261}, // string longer than the array
      {100, 1000000},       // int list with an absurd count
      {104, static_cast<int32_t>(0xFFFFFFFFu), F1},
      {12, static_cast<int32_t>(0xFFFFFFFFu), 0, 1},
      {12, 2, 0, 1}, // list missing its second element
      {0},           // int without its payload
  };
  for (const Words &words : bad) {
    // A heap copy of exactly the array's size, so an overrun is a sanitizer error.
    std::vector<int32_t> exact(words);
    exact.shrink_to_fit();
    ValueReader reader(nullptr, exact.data(), exact.size());
    const Value v = reader.readValue();
    EXPECT_TRUE(reader.failed()) << words.size();
    EXPECT_TRUE(v.isEmpty());
    EXPECT_EQ(reader.cursor(), exact.data() + exact.size());
  }

  // Lists nested far deeper than any property stops the reader instead of
  // exhausting the stack.
  Words deep;
  for (int i = 0; i < 100000; ++i) {
    deep.push_back(12);
    deep.push_back(1);
  }
  deep.push_back(0);
  deep.push_back(1);
  ValueReader reader(nullptr, deep.data(), deep.size());
  EXPECT_TRUE(reader.readValue().isEmpty());
  EXPECT_TRUE(reader.failed());
}

// The reader takes 256 levels of lists around a value and no more: the deepest
// array it accepts reads back whole, with the int at the bottom, and the same
// array with one list more around it fails. A limit one level too tight refuses
// the first; one level too loose reads the second.
TEST(ValueWords, NestingStopsOneLevelPastTheDeepestAcceptedList) {
  constexpr int kDeepestAccepted = 256;
  auto nested = [](int lists) {
    Words words;
    for (int i = 0; i < lists; ++i) {
      words.push_back(12);
      words.push_back(1);
    }
    words.push_back(0);
    words.push_back(42);
    return words;
  };

  const Words deepest = nested(kDeepestAccepted);
  ValueReader accepted(nullptr, deepest.data(), deepest.size());
  const Value v = accepted.readValue();
  ASSERT_FALSE(accepted.failed());
  EXPECT_EQ(accepted.cursor(), deepest.data() + deepest.size());
  const Value *level = &v;
  for (int i = 0; i < kDeepestAccepted; ++i) {
    ASSERT_EQ(level->type(), Value::TypeList) << "level " << i;
    ASSERT_EQ(level->getList().size(), 1u) << "level " << i;
    level = &level->getList()[0];
  }
  EXPECT_EQ(level->getInt(), 42);

  const Words tooDeep = nested(kDeepestAccepted + 1);
  ValueReader refused(nullptr, tooDeep.data(), tooDeep.size());
  EXPECT_TRUE(refused.readValue().isEmpty());
  EXPECT_TRUE(refused.failed());
}

// A list whose count is one element more than the array holds: a word of the caller's
// stands right behind the array (as in the library's larger buffers), and the reader
// neither takes it nor passes the end, with or without a sanitizer watching. The same
// array one element shorter in its count reads whole.
TEST(ValueWords, AListOneElementPastTheArrayEndsTheReaderAtItsEnd) {
  constexpr int32_t kBehind = 0x7EADBEEF; // the word behind the array
  struct Case {
    const char *name;
    Words words; // the count claims one element more than follows
  };
  const std::vector<Case> cases = {
      {"int list", {100, 3, 7, 8}}, {"float list", {101, 2, F1}},  {"vector list", {104, 2, F1, F2, F3}},
      {"colour list", {105, 1}},    {"value list", {12, 2, 0, 5}}, {"string", {9, 5, 0x64636261}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Words buffer = c.words;
    buffer.push_back(kBehind);
    buffer.push_back(kBehind);
    buffer.push_back(kBehind);
    ValueReader reader(nullptr, buffer.data(), c.words.size());
    const Value v = reader.readValue();
    EXPECT_TRUE(reader.failed());
    EXPECT_TRUE(v.isEmpty());
    EXPECT_EQ(reader.cursor(), buffer.data() + c.words.size());
    if (c.words[0] == 12) {
      ValueReader lists(nullptr, buffer.data(), c.words.size());
      std::vector<Value> out;
      EXPECT_FALSE(lists.readValueList(out));
      EXPECT_EQ(lists.cursor(), buffer.data() + c.words.size());
    }
  }
  // One element fewer in the count, and every list fits.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    if (c.words[0] == 9) continue; // a string's length is in bytes, not elements
    --c.words[1];
    const size_t perElement = c.words[0] == 104 || c.words[0] == 105 ? 3 : (c.words[0] == 12 ? 2 : 1);
    const size_t used = 2 + size_t(c.words[1]) * perElement;
    ValueReader reader(nullptr, c.words.data(), c.words.size());
    const Value v = reader.readValue();
    EXPECT_FALSE(reader.failed());
    EXPECT_FALSE(v.isEmpty());
    EXPECT_EQ(reader.cursor(), c.words.data() + used);
  }
}

// A value without a form is refused; what was written up to it stays, the type code at
// least (the empty value has none to write).
TEST(ValueWords, WriterRefusesCodesWithoutAFormAndLeavesWhatItWrote) {
  struct Refused {
    const char *what;
    Value value;
    Words words;
  };
  const Refused cases[] = {
      {"code 2", Value::makeUntyped(2), {2}},
      {"code 15", Value::makeUntyped(15), {15}},
      {"code 18", Value::makeUntyped(18), {18}},
      {"code 99", Value::makeUntyped(99), {99}},
      {"code 102", Value::makeUntyped(102), {102}},
      {"code 103", Value::makeUntyped(103), {103}},
      {"code 106", Value::makeUntyped(106), {106}},
      {"empty", Value(), {}},
      {"list with code 2",
       Value(std::vector<Value>{Value(int32_t(1)), Value::makeUntyped(2), Value(true)}),
       {12, 3, 0, 1, 2}},
      {"list with an empty value", Value(std::vector<Value>{Value(int32_t(1)), Value()}), {12, 2, 0, 1}},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.what);
    Words words = {-5};
    EXPECT_FALSE(Kelo::encodeValue(words, c.value));
    Words expected = {-5};
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(words, expected);
  }
  // An untyped value has no payload even when its code is one of a kind.
  Words words;
  EXPECT_FALSE(Kelo::encodeValue(words, Value::makeUntyped(Value::TypeVector)));
  EXPECT_EQ(words, Words{4});
  EXPECT_EQ(Value::makeUntyped(2).type(), 2);
  EXPECT_FALSE(Value::makeUntyped(2).isEmpty());
}

TEST(ValueWords, ValuesKeepTheirPayloadWhenCopied) {
  const AColor c{0.1f, 0.2f, 0.3f, 0.4f};
  const Words words = {6, 0x3DCCCCCD, 0x3E4CCCCD, 0x3E99999A, 0x3ECCCCCD};
  const Value read = ValueReader(nullptr, words.data(), words.size()).readValue();
  EXPECT_EQ(read.getAColor(), c);
  Value copy = read;
  std::vector<Value> list{copy};
  const Value inList = Value(list).getList()[0];
  EXPECT_EQ(inList.getAColor(), c);
  EXPECT_EQ(inList.type(), Value::TypeAColor);

  // A read of another kind gives that kind's empty value; a plugin read gives -1.
  EXPECT_EQ(read.getInt(), 0);
  EXPECT_EQ(read.getString(), "");
  EXPECT_EQ(read.getPluginId(), -1);
  EXPECT_FALSE(read.getPlugin().isValid());
}

TEST(ValueWords, MapChannelAndVectorText) {
  std::vector<Value> channels;
  Kelo::appendMapChannel(channels, {{0, 0, 0}, {1, 0, 0}}, {0, 1, 1}, 1);
  ASSERT_EQ(channels.size(), 1u);
  const std::vector<Value> &channel = channels[0].getList();
  ASSERT_EQ(channel.size(), 3u);
  EXPECT_EQ(channel[0].type(), Value::TypeInt);
  EXPECT_EQ(channel[0].getInt(), 1);
  EXPECT_EQ(channel[1].type(), Value::TypeVectorList);
  EXPECT_EQ(channel[2].type(), Value::TypeIntList);

  EXPECT_EQ((Vector{1, 0.5f, -2}).toString(), "Vector(1, 0.5, -2)");
  EXPECT_EQ((Vector{0.1f, 1e7f, 123456789.0f}).toString(), "Vector(0.1, 1e+07, 1.23457e+08)");
}
