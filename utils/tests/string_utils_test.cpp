/*
 * Tests helpers for plain C strings, mostly through tables of inputs with the result each must
 * give. Functions that change text in place get a fresh std::string copy, and both the text and
 * the return value are checked; returned CharStrings mostly go through str, which keeps null apart
 * from empty. The integer parsers write through a pointer to a preset number, which shows whether
 * a failed call touched it.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>
#include <vector>

#include "utils/string_utils.h"

using KUtils::CharString;
using KUtils::CharStringPair;
using KUtils::Table;

namespace {

std::string str(const CharString &s) { return s.ptr() ? s.ptr() : "(null)"; }

std::vector<std::string> strings(const Table<CharString> &table) {
  std::vector<std::string> out;
  for (int i = 0; i < table.count(); ++i) out.push_back(str(table[i]));
  return out;
}

// The result runs from the first open to the last close, so "a(b(c)d)e" gives "b(c)d". A missing
// open means from the start, a missing close up to the end. It fails when the close comes first,
// or when both are the same character and it occurs just once, as in "|a".
TEST(StringUtils, BetweenChars) {
  struct Case {
    const char *text;
    char open, close;
    int result;
    const char *expected;
  };
  const std::vector<Case> cases = {
      {"x[ab]y", '[', ']', 1, "ab"},       {"x[ab]y", ']', '[', 0, ""},   {"plain", '[', ']', 1, "plain"},
      {"a(b(c)d)e", '(', ')', 1, "b(c)d"}, {"|a|b|", '|', '|', 1, "a|b"}, {"|a", '|', '|', 0, ""},
      {"[ab", '[', ']', 1, "ab"},          {"ab]", '[', ']', 1, "ab"},    {"[]", '[', ']', 1, ""},
  };
  for (const auto &c : cases) {
    char out[16] = "unchanged";
    EXPECT_EQ(KUtils::copyBetweenChars(c.text, c.open, c.close, out, sizeof out), c.result) << c.text;
    if (c.result) {
      EXPECT_STREQ(out, c.expected) << c.text;
    }
    const CharString between = KUtils::textBetweenChars(c.text, c.open, c.close);
    EXPECT_EQ(std::string(between.ptr() ? between.ptr() : ""), c.result ? c.expected : "") << c.text;
  }
  char small[3];
  EXPECT_EQ(KUtils::copyBetweenChars("[abcdef]", '[', ']', small, 3), 1);
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(KUtils::copyBetweenChars(nullptr, '[', ']', small, 3), 0);
  EXPECT_EQ(KUtils::copyBetweenChars("[a]", '[', ']', small, 0), 0);
  EXPECT_EQ(str(KUtils::textBetweenChars(nullptr, '[', ']')), "(null)");
}

// A null start marker means the beginning of the text and a null end marker its end, while a
// marker that is given but not found makes the result null.
TEST(StringUtils, TextBetweenAndSplitAtFirst) {
  EXPECT_EQ(str(KUtils::textBetween("key=value;", "key=", nullptr)), "value;");
  EXPECT_EQ(str(KUtils::textBetween("key=value;", "key=", ";")), "value");
  EXPECT_EQ(str(KUtils::textBetween("key=value;", nullptr, "=")), "key");
  EXPECT_EQ(str(KUtils::textBetween("key=value;", "nope", nullptr)), "(null)");
  EXPECT_EQ(str(KUtils::textBetween("key=value;", "key=", "#")), "(null)");
  EXPECT_EQ(str(KUtils::textBetween("a;b=c;", "=", ";")), "c") << "the end marker is looked for after the start";
  EXPECT_EQ(str(KUtils::textBetween(nullptr, "a", "b")), "(null)");

  CharStringPair pair = KUtils::splitAtFirst("name=a=b", '=');
  EXPECT_EQ(str(pair.first), "name");
  EXPECT_EQ(str(pair.second), "a=b");
  pair = KUtils::splitAtFirst("name", '=');
  EXPECT_EQ(str(pair.first), "name");
  EXPECT_EQ(str(pair.second), "(null)");
  for (const char *empty : {static_cast<const char *>(nullptr), ""}) {
    pair = KUtils::splitAtFirst(empty, '=');
    EXPECT_EQ(pair.first.length() + pair.second.length(), 0);
  }
  // The terminator isn't taken as a match: both halves stay empty rather than the first being
  // "abc".
  pair = KUtils::splitAtFirst("abc", '\0');
  EXPECT_EQ(pair.first.length() + pair.second.length(), 0);
}

// splitString takes a set of separators and drops empty pieces; splitAtChar takes one and keeps
// them, so the four commas of ",a,,b," give five pieces.
TEST(StringUtils, Splitting) {
  Table<CharString> out;
  EXPECT_EQ(KUtils::splitString(",a,,b,", ",", out), 2);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(KUtils::splitAtChar(",a,,b,", ',', out), 5);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(KUtils::splitString("a b\tc", " \t", out), 3);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(KUtils::splitString(",,,", ",", out), 0);
  EXPECT_EQ(out.count(), 0) << "emptied first";
  EXPECT_EQ(KUtils::splitAtChar("abc", ',', out), 1);
  EXPECT_EQ(strings(out), (std::vector<std::string>{"abc"}));

  // A null or empty text, or no separators, leaves the table as it was.
  out.append(CharString("kept"));
  // Two by now: "abc" and "kept". The calls below return before the table is emptied, unlike the
  // one with ",,,", which finds no pieces but does empty it.
  const int before = out.count();
  EXPECT_EQ(KUtils::splitString("", ",", out), 0);
  EXPECT_EQ(KUtils::splitString("a,b", "", out), 0);
  EXPECT_EQ(KUtils::splitString("a,b", nullptr, out), 0);
  EXPECT_EQ(KUtils::splitAtChar(nullptr, ',', out), 0);
  EXPECT_EQ(out.count(), before);

  Table<KUtils::StringPiece> pieces;
  EXPECT_EQ(KUtils::splitAtCharWithLengths("ab;;cde;", ';', pieces), 4);
  const int lengths[] = {2, 0, 3, 0};
  const char *texts[] = {"ab", "", "cde", ""};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pieces[i].length, lengths[i]);
    EXPECT_EQ(str(pieces[i].text), texts[i]);
  }

  // The last argument limits how much of the set is looked at: with 1 only ';' is. The zero byte
  // is a separator even for an empty set.
  EXPECT_TRUE(KUtils::isSeparator(',', ";,", 2));
  EXPECT_FALSE(KUtils::isSeparator(',', ";,", 1));
  EXPECT_TRUE(KUtils::isSeparator('\0', "", 0));
  EXPECT_FALSE(KUtils::isSeparator('x', nullptr, 3));
}

// For functions that only shorten a text: result is how many characters they removed.
struct InPlaceCase {
  const char *text;
  const char *expected;
  int result;
};

TEST(StringUtils, TrimSpaces) {
  const std::vector<InPlaceCase> cases = {
      {"  x\t", "x", 3}, {"x", "x", 0}, {" \r\n\v\f", "", 5}, {"", "", 0}, {" a b ", "a b", 2},
  };
  for (const auto &c : cases) {
    // The literal can't be written to. The check uses c_str, since the call moves the terminator
    // while the string's own size stays as it was.
    std::string text(c.text);
    EXPECT_EQ(KUtils::trimSpaces(text.data()), c.result) << c.text;
    EXPECT_STREQ(text.c_str(), c.expected);
  }
  EXPECT_EQ(KUtils::trimSpaces(nullptr), 0);
}

// Takes off a mixed run of \r and \n at the end, but neither a blank before it nor a \r inside the
// text.
TEST(StringUtils, StripLineEnd) {
  const std::vector<InPlaceCase> cases = {
      {"a\r\n", "a", 2}, {"a\n\r\n", "a", 3}, {"a \n", "a ", 1}, {"\r", "", 1}, {"a\rb", "a\rb", 0}, {"", "", 0},
  };
  for (const auto &c : cases) {
    std::string text(c.text);
    EXPECT_EQ(KUtils::stripLineEnd(text.data()), c.result) << c.text;
    EXPECT_STREQ(text.c_str(), c.expected);
  }
  EXPECT_EQ(KUtils::stripLineEnd(nullptr), 0);
}

// Removes from the left until maxCount is used up, so "aXbXcX" with 2 keeps its last X; -1 means
// no limit.
TEST(StringUtils, RemoveChar) {
  struct Case {
    const char *text;
    char c;
    int maxCount;
    const char *expected;
    int result;
  };
  const std::vector<Case> cases = {
      {"aXbXcX", 'X', 2, "abcX", 2}, {"aXbXcX", 'X', -1, "abc", 3}, {"aXbXcX", 'X', 0, "aXbXcX", 0},
      {"abc", 'X', -1, "abc", 0},    {"XXX", 'X', 5, "", 3},
  };
  for (const auto &c : cases) {
    std::string text(c.text);
    EXPECT_EQ(KUtils::removeChar(text.data(), c.c, c.maxCount), c.result) << c.text;
    EXPECT_STREQ(text.c_str(), c.expected);
  }
  EXPECT_EQ(KUtils::removeChar(nullptr, 'x', 1), -1);
}

// An escape is dropped only before a character of the set, so one before an x or at the very end
// stays. The character behind it isn't looked at again: three backslashes and a comma become one
// backslash and a comma, with two removed.
TEST(StringUtils, UnescapeChars) {
  const std::vector<InPlaceCase> cases = {
      {"a\\,b\\\\c", "a,b\\c", 2}, {"a\\xb", "a\\xb", 0}, {"end\\", "end\\", 0},
      {"\\\\\\,", "\\,", 2},       {"\\,\\,", ",,", 2},
  };
  for (const auto &c : cases) {
    std::string text(c.text);
    EXPECT_EQ(KUtils::unescapeChars(text.data(), '\\', ",\\"), c.result) << c.text;
    EXPECT_STREQ(text.c_str(), c.expected);
  }
  std::string text("x");
  EXPECT_EQ(KUtils::unescapeChars(nullptr, '\\', ","), -1);
  EXPECT_EQ(KUtils::unescapeChars(text.data(), '\\', nullptr), -1);
}

// Runs of c shrink to one. With a set, its characters next to c go too: those in front of it when
// fromEnd is 1, those behind it when 0. With c as zero, a run of any character shrinks, so
// "aabbbcd" becomes "abcd" with three removed.
TEST(StringUtils, SqueezeChars) {
  struct Case {
    const char *text;
    char c;
    const char *set;
    int fromEnd;
    const char *expected;
    int result;
  };
  const char *blanks = " \t\n\v\f\r";
  const std::vector<Case> cases = {
      {"a\\\\\\b", '\\', nullptr, 0, "a\\b", 2},
      {"a\\\\\\b", '\\', nullptr, 1, "a\\b", 2},
      {"\\\\a\\\\", '\\', nullptr, 0, "\\a\\", 2},
      {"dir \t\\file  \\x", '\\', blanks, 1, "dir\\file\\x", 4},
      {"dir \t\\file", '\\', blanks, 0, "dir \t\\file", 0},
      {"a\\  b", '\\', blanks, 0, "a\\b", 2},
      {"aabbbcd", '\0', nullptr, 0, "abcd", 3},
      {"aabbbcd", '\0', nullptr, 1, "abcd", 3},
      {"aa  b", '\0', " ", 0, "ab", 3},
      {"x", '\\', nullptr, 0, "x", 0},
  };
  for (const auto &c : cases) {
    std::string text(c.text);
    EXPECT_EQ(KUtils::squeezeChars(text.data(), c.c, c.set, c.fromEnd), c.result) << c.text << " fromEnd " << c.fromEnd;
    EXPECT_STREQ(text.c_str(), c.expected) << c.text << " fromEnd " << c.fromEnd;
  }
  std::string empty;
  EXPECT_EQ(KUtils::squeezeChars(empty.data(), 'a', nullptr, 0), -1);
  EXPECT_EQ(KUtils::squeezeChars(nullptr, 'a', nullptr, 0), -1);
}

TEST(StringUtils, EscapeChar) {
  EXPECT_EQ(str(KUtils::escapeChar("a,b,", ',', '\\')), "a\\,b\\,");
  EXPECT_EQ(str(KUtils::escapeChar("ab", ',', '\\')), "ab");
  EXPECT_EQ(str(KUtils::escapeChar("ab", '\0', '\\')), "ab");
  EXPECT_EQ(str(KUtils::escapeChar("", ',', '\\')), "");
  EXPECT_EQ(str(KUtils::escapeChar(nullptr, ',', '\\')), "(null)");
}

// Matches are looked for in the original text, not in what was put in: "a-b_c" gives "a_b-c",
// where one pair after the other would end at "a-b-c". Overlapping matches each put in their
// replacement, so "abc" gives X for "ab" and Y for "bc".
TEST(StringUtils, ReplaceAll) {
  struct Case {
    const char *text;
    std::vector<std::pair<const char *, const char *>> pairs;
    const char *expected;
  };
  const std::vector<Case> cases = {
      {"abc", {{"ab", "X"}, {"bc", "Y"}}, "XY"},
      {"aaa", {{"a", "bb"}}, "bbbbbb"},
      {"a-b_c", {{"-", "_"}, {"_", "-"}}, "a_b-c"},
      {"aaaa", {{"aa", "b"}}, "bb"},
      {"hello", {{"x", "y"}}, "hello"},
      {"x", {{"", "y"}, {"x", "z"}}, "z"},
      {"<p>", {{"<", "&lt;"}, {">", "&gt;"}}, "&lt;p&gt;"},
      // A match inside another: the text after the inner one comes again.
      {"abcdef", {{"bcde", "1"}, {"cd", "2"}}, "a12ef"},
  };
  for (const auto &c : cases) {
    Table<CharStringPair> pairs;
    for (const auto &p : c.pairs) pairs.append(CharStringPair(CharString(p.first), CharString(p.second)));
    EXPECT_EQ(str(KUtils::replaceAll(c.text, pairs)), c.expected) << c.text;
  }
  Table<CharStringPair> pairs;
  pairs.append(CharStringPair(CharString("a"), CharString()));
  EXPECT_EQ(KUtils::replaceAll("aa", pairs).length(), 0);
  EXPECT_EQ(str(KUtils::replaceAll(nullptr, pairs)), "(null)");
}

// The last argument picks the question: 0 whether a and b share a character, 1 whether a contains
// the whole of b, 2 whether they share none; 3 is unknown and answers false.
TEST(StringUtils, CharSetTest) {
  struct Case {
    const char *a, *b;
    bool shares, contains, disjoint;
  };
  const std::vector<Case> cases = {
      {"abc", "cx", true, false, false}, {"abc", "ba", true, true, false},   {"abc", "xyz", false, false, true},
      {"", "a", false, false, true},     {"a", nullptr, false, false, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KUtils::charSetTest(c.a, c.b, 0), c.shares);
    EXPECT_EQ(KUtils::charSetTest(c.a, c.b, 1), c.contains);
    EXPECT_EQ(KUtils::charSetTest(c.a, c.b, 2), c.disjoint);
    EXPECT_FALSE(KUtils::charSetTest(c.a, c.b, 3));
  }
  EXPECT_TRUE(KUtils::charSetTest("\xC3\xA9", "\xA9", 1)) << "bytes, not characters";
}

// Gives the length of the first character, or 0 if it is cut off or malformed. Overlong forms
// aren't refused: C0 AF still gives 2. The last literal is in two parts because the a would
// otherwise be read as a further hex digit.
TEST(StringUtils, Utf8CharLength) {
  const struct {
    const char *text;
    int length;
  } cases[] = {{"\xE2\x82\xAC", 3},
               {"\xE2\x82", 0},
               {"a", 1},
               {"", 0},
               {"\xC3\xA9x", 2},
               {"\x80", 0},
               {"\xF8\x80\x80\x80\x80", 0},
               {"\xF0\x9F\x98\x80", 4},
               {"\xC0\xAF", 2},
               {"\xE2"
                "a\xAC",
                0}};
  for (const auto &c : cases)
    EXPECT_EQ(KUtils::utf8CharLength(c.text), c.length) << ::testing::PrintToString(std::string(c.text));
  EXPECT_EQ(KUtils::utf8CharLength(nullptr), 0);
}

// The whole text must be a decimal number that fits an int; after a failure out must still hold
// 12345.
TEST(StringUtils, ParseInt) {
  const struct {
    const char *text;
    bool ok;
    int value;
  } cases[] = {{"12", true, 12},
               {" 12", false, 0},
               {"12x", false, 0},
               {"-7", true, -7},
               {"+7", true, 7},
               {"", false, 0},
               {"2147483647", true, INT_MAX},
               {"2147483648", false, 0},
               {"-2147483648", true, INT_MIN},
               {"99999999999999999999", false, 0},
               {"0x10", false, 0}};
  for (const auto &c : cases) {
    int out = 12345;
    EXPECT_EQ(KUtils::parseInt(&out, c.text), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
  }
}

// Base 0 goes by the prefix: "0x1F" is 31 and "017" is octal, 8 + 7 = 15. Bases 1 and 37 are
// refused while 36 works. out is an int, so 4294967295 has to be cast back to unsigned to compare.
TEST(StringUtils, ParseUnsigned) {
  const struct {
    const char *text;
    int base;
    bool ok;
    unsigned value;
  } cases[] = {{"0x1F", 0, true, 31},        {"017", 0, true, 15},  {"17", 0, true, 17},
               {"ff", 16, true, 255},        {"ff", 10, false, 0},  {"4294967295", 10, true, 4294967295u},
               {"4294967296", 10, false, 0}, {"12 ", 10, false, 0}, {"", 10, false, 0},
               {"10", 37, false, 0},         {"1", 1, false, 0},    {"z", 36, true, 35},
               {" 5", 10, false, 0}};
  for (const auto &c : cases) {
    int out = 777;
    EXPECT_EQ(KUtils::parseUnsigned(&out, c.text, c.base), c.ok) << c.text << " base " << c.base;
    EXPECT_EQ(unsigned(out), c.ok ? c.value : 777u) << c.text;
  }
}

TEST(StringUtils, ParseFloat) {
  float out = 0;
  EXPECT_TRUE(KUtils::parseFloat(&out, "1.5e3"));
  EXPECT_EQ(out, 1500.0f);
  EXPECT_TRUE(KUtils::parseFloat(&out, "-0.25"));
  EXPECT_EQ(out, -0.25f);
  EXPECT_FALSE(KUtils::parseFloat(&out, ".5"));
  EXPECT_FALSE(KUtils::parseFloat(&out, " 1"));
  EXPECT_FALSE(KUtils::parseFloat(&out, "2x"));
  // Must come right after "2x": unlike the integer parsers, this one leaves the number it read
  // even when it answers false, and a later call may overwrite it.
  EXPECT_EQ(out, 2.0f) << "stored before the checks";
  EXPECT_FALSE(KUtils::parseFloat(&out, "1e999"));
  EXPECT_FALSE(KUtils::parseFloat(&out, "1e300")) << "out of the float range";
  EXPECT_FALSE(KUtils::parseFloat(&out, "+"));

  // The number must end exactly at the given length or at the end of the text. "1.5e3" runs past a
  // field of 3, and "2.5;rest" stops at the ';' inside a field of 4, so both fail.
  EXPECT_FALSE(KUtils::parseFloatN(&out, "1.5e3", 3));
  EXPECT_TRUE(KUtils::parseFloatN(&out, "1.5e3", 5));
  EXPECT_EQ(out, 1500.0f);
  EXPECT_TRUE(KUtils::parseFloatN(&out, "2.5", 8)) << "followed by the end of the text";
  EXPECT_TRUE(KUtils::parseFloatN(&out, "2.5;rest", 3)) << "fills its field";
  EXPECT_FALSE(KUtils::parseFloatN(&out, "2.5;rest", 4));
}

} // namespace
