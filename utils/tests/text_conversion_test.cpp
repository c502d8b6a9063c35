// UTF-8 / UTF-16 conversion with escaped invalid bytes, numbers to and from
// text, substring replacement and environment expansion.

#include <gtest/gtest.h>
#include <iconv.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "utils/text_conversion.h"

using KUtils::CharString;

namespace {

// Converts in two passes: a null buffer of size 0 only yields the unit count, without the
// terminator, and the real call must then return the same count. The 0xFFFF fill makes the zero at
// index n proof that the call wrote a terminator. The text ends at its first zero byte, because it
// is passed as c_str().
std::u16string toUtf16(const std::string &bytes) {
  const int n = KUtils::utf8ToUtf16(bytes.c_str(), nullptr, 0);
  std::u16string out(size_t(n) + 2, u'\xffff');
  const int written = KUtils::utf8ToUtf16(bytes.c_str(), out.data(), n + 2);
  EXPECT_EQ(written, n);
  EXPECT_EQ(out[size_t(n)], 0) << "terminated";
  out.resize(size_t(n));
  return out;
}

// The reverse of toUtf16, with the same two passes. Here the buffer holds exactly n + 1 bytes, so
// the text and its terminator must fit with nothing to spare.
std::string toUtf8(const std::u16string &units) {
  const int n = KUtils::utf16ToUtf8(units.c_str(), nullptr, 0);
  std::string out(size_t(n) + 1, '\xff');
  const int written = KUtils::utf16ToUtf8(units.c_str(), out.data(), n + 1);
  EXPECT_EQ(written, n);
  EXPECT_EQ(out[size_t(n)], 0) << "terminated";
  out.resize(size_t(n));
  return out;
}

// Builds the expected form of bytes that are not valid UTF-8: byte b becomes the surrogate pair
// for U+100000 + b. For example, 0xFF gives DBC0 DCFF, which is U+1000FF.
std::u16string escaped(std::initializer_list<unsigned char> bytes) {
  std::u16string out;
  for (unsigned char b : bytes) {
    out += char16_t(0xDBC0);
    out += char16_t(0xDC00 + b);
  }
  return out;
}

// Each row is checked in both directions, so bytes and units must map to each other without loss.
struct Utf8Case {
  const char *name;
  std::string bytes;
  std::u16string units;
};

TEST(TextConversion, Utf8ToUtf16Cases) {
  // U+100000 to U+1000FF stand for escaped bytes, so real text in that range must be escaped as
  // well. F4 80 80 81 decodes to U+100001; kept as that one character, it would come back as the
  // single byte 01. The rows beside it, U+FFFFF and U+100100, lie just outside the range and
  // convert as ordinary pairs. The literal for the cut sequence is split because a hex escape
  // would otherwise take in the letter A.
  const std::vector<Utf8Case> cases = {
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"overlong", "\xC0\xAF", escaped({0xC0, 0xAF})},
      {"lone FF", "\xFF", escaped({0xFF})},
      {"cut short",
       "\xE2\x82"
       "A",
       escaped({0xE2, 0x82}) + u"A"},
      {"continuation as lead", "\x80x", escaped({0x80}) + u"x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", escaped({0xF4, 0x90, 0x80, 0x80})},
      {"escape range", "\xF4\x80\x80\x81", escaped({0xF4, 0x80, 0x80, 0x81})},
      {"just below escapes", "\xF3\xBF\xBF\xBF", u"\xDBBF\xDFFF"},
      {"just above escapes", "\xF4\x80\x84\x80", u"\xDBC0\xDD00"},
      {"overlong three", "\xE0\x80\x80", escaped({0xE0, 0x80, 0x80})},
      {"five-byte form", "\xF8\x88\x80\x80\x80", escaped({0xF8, 0x88, 0x80, 0x80, 0x80})},
      {"eight-byte form", "\xFF\x80\x80\x80\x80\x80\x80\x80",
       escaped({0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80})},
      {"encoded surrogate", "\xED\xA0\x80", u"\xD800"},
      // A UTF-8 high surrogate right before a low one would come back as one
      // supplementary character; it stays as escaped bytes instead.
      {"encoded surrogate pair", "\xED\xA0\x80\xED\xB0\x80", escaped({0xED, 0xA0, 0x80}) + u"\xDC00"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(toUtf16(c.bytes), c.units) << c.name;
    EXPECT_EQ(toUtf8(c.units), c.bytes) << c.name << " back";
  }
}

TEST(TextConversion, LoneSurrogatesBecomeThreeByteSequences) {
  // Two low surrogates, or a high one followed by a letter, form no pair, so each is written by
  // itself as three bytes.
  EXPECT_EQ(toUtf8(u"\xDC00\xDC00"), "\xED\xB0\x80\xED\xB0\x80");
  EXPECT_EQ(toUtf8(u"\xD800x"), "\xED\xA0\x80x");
  EXPECT_EQ(toUtf16("\xED\xB0\x80\xED\xB0\x80"), u"\xDC00\xDC00");
}

TEST(TextConversion, NullTextsConvertToNothing) {
  // The arrays start out nonzero, so a zero in the first slot shows that null text still produces
  // a terminator.
  char16_t units[4] = {1, 1, 1, 1};
  EXPECT_EQ(KUtils::utf8ToUtf16(nullptr, units, 4), 0);
  EXPECT_EQ(units[0], 0);
  char bytes[4] = {1, 1, 1, 1};
  EXPECT_EQ(KUtils::utf16ToUtf8(nullptr, bytes, 4), 0);
  EXPECT_EQ(bytes[0], 0);
}

// Small buffers: a single unit may take the last slot (no terminator), a pair
// never does, and nothing is written past dstSize.
TEST(TextConversion, Utf8ToUtf16RespectsTheBufferSize) {
  struct Case {
    std::string bytes;
    int size;
    int count;
    std::u16string content; // including the terminator when one is written
  };
  // The count is what was written, not what the whole text needs. A pair goes in only if the
  // terminator fits after it: the letter a plus a pair needs 4 slots, so size 3 stops after the
  // letter and returns 1. An escaped byte is a pair too, which is why a bad byte after the letter
  // is dropped at size 2.
  const std::vector<Case> cases = {
      {"abc", 2, 2, u"ab"},
      {"abc", 3, 3, u"abc"},
      {"abc", 4, 3, std::u16string(u"abc") + u'\0'},
      {"a\xF0\x9F\x98\x80", 3, 1, std::u16string(u"a") + u'\0'},
      {"a\xF0\x9F\x98\x80", 4, 3, std::u16string(u"a\xD83D\xDE00") + u'\0'},
      {"a\xFF", 2, 1, std::u16string(u"a") + u'\0'},
      {"", 1, 0, std::u16string(1, u'\0')},
  };
  for (const auto &c : cases) {
    // Two extra units beyond the stated size keep their fill character unless the conversion
    // writes too far.
    std::u16string buffer(size_t(c.size) + 2, u'#');
    EXPECT_EQ(KUtils::utf8ToUtf16(c.bytes.c_str(), buffer.data(), c.size), c.count) << c.bytes;
    EXPECT_EQ(buffer.substr(0, c.content.size()), c.content) << c.bytes << " size " << c.size;
    for (size_t i = size_t(c.size); i < buffer.size(); ++i)
      EXPECT_EQ(buffer[i], u'#') << "written past the end: " << c.bytes;
  }
}

TEST(TextConversion, Utf16ToUtf8RespectsTheBufferSize) {
  struct Case {
    std::u16string units;
    int size;
    int count;
    std::string content;
  };
  // Unlike a pair in UTF-16, a multi-byte sequence may fill the buffer to its last byte, leaving
  // no terminator: a plus the three bytes of U+20AC fit in size 4. In size 3 the sequence is left
  // out whole, never cut. In the last row the pair DBC0 DC41 is an escaped 0x41, so it takes one
  // byte and leaves room for z.
  const std::vector<Case> cases = {
      {u"ab", 1, 1, "a"},
      {u"a\u00E9", 2, 1, std::string("a") + '\0'},
      {u"a\u00E9", 3, 3, "a\xC3\xA9"},
      {u"a\u20AC", 4, 4, "a\xE2\x82\xAC"},
      {u"a\u20AC", 3, 1, std::string("a") + '\0'},
      {u"\xDBC0\xDC41z", 2, 2, "Az"},
  };
  for (const auto &c : cases) {
    std::string buffer(size_t(c.size) + 2, '#');
    EXPECT_EQ(KUtils::utf16ToUtf8(c.units.c_str(), buffer.data(), c.size), c.count);
    EXPECT_EQ(buffer.substr(0, c.content.size()), c.content);
    for (size_t i = size_t(c.size); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
  }
}

// Any byte string survives the trip to UTF-16 and back.
TEST(TextConversion, RandomBytesRoundTrip) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(5);
  // Bytes drawn from pieces that make valid, cut and invalid sequences.
  const std::vector<std::string> pieces = {"a",    "\xC3", "\xA9", "\x80", "\xBF", "\xE2", "\x82",
                                           "\xAC", "\xED", "\xA0", "\xB0", "\xF0", "\x9F", "\xF4",
                                           "\x90", "\xFF", "\xFE", "\xC0", "\xF8"};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const int length = int(random() % 24);
    for (int i = 0; i < length; ++i) {
      // About a third of the draws are a random byte from 1 to 255. Zero is left out because it
      // would end the text early in toUtf16.
      if (random() % 3 == 0)
        bytes += char(1 + random() % 255);
      else
        bytes += pieces[random() % pieces.size()];
    }
    const std::u16string units = toUtf16(bytes);
    ASSERT_EQ(toUtf8(units), bytes) << ::testing::PrintToString(bytes);
  }
}

// Valid text converts as glibc's iconv converts it.
class IconvOracle {
public:
  // iconv_open reports failure as the value -1, which ok() tests and the destructor must not
  // close.
  IconvOracle(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~IconvOracle() {
    if (ok()) iconv_close(cd_);
  }
  bool ok() const { return cd_ != iconv_t(-1); }
  std::string convert(const std::string &input) {
    // Large enough for both directions: UTF-8 to UTF-16 at most doubles the byte count, and the
    // way back turns two bytes into at most three. A failure from iconv therefore can't mean a
    // full buffer.
    std::string out(input.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(input.data());
    size_t inLeft = input.size();
    char *outPtr = out.data();
    size_t outLeft = out.size();
    // The descriptor serves many rounds; this call with null arguments puts it back in its initial
    // state.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    const size_t result = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
    EXPECT_NE(result, size_t(-1)) << "iconv refused valid text";
    // iconv lowers outLeft as it writes, so the difference is the length of the output.
    out.resize(out.size() - outLeft);
    return out;
  }

private:
  iconv_t cd_;
};

// Appends cp in its shortest UTF-8 form, choosing the length by range. U+20AC falls in the
// three-byte branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC. It doesn't check for
// surrogates; the caller replaces them beforehand.
std::string appendUtf8(std::string &s, uint32_t cp) {
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(TextConversion, AgreesWithIconvOnValidText) {
  // Naming the byte order keeps iconv from putting a byte order mark in front. The comparison
  // below reads the units as raw memory, so it expects a little-endian machine.
  IconvOracle toUtf16Le("UTF-16LE", "UTF-8");
  IconvOracle fromUtf16Le("UTF-8", "UTF-16LE");
  ASSERT_TRUE(toUtf16Le.ok() && fromUtf16Le.ok());
  std::mt19937 random(9);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = 1 + int(random() % 20);
    for (int i = 0; i < length; ++i) {
      uint32_t cp;
      // Chooses the encoded length first, so one- to four-byte characters are about equally
      // frequent; a uniform draw over all code points would give mostly four-byte ones. The first
      // range starts at 1 because zero ends the text.
      switch (random() % 4) {
      case 0: cp = 1 + random() % 0x7F; break;
      case 1: cp = 0x80 + random() % (0x800 - 0x80); break;
      case 2: cp = 0x800 + random() % (0x10000 - 0x800); break;
      default: cp = 0x10000 + random() % (0x110000 - 0x10000); break;
      }
      // Surrogates are not characters; U+100000..U+1000FF carry escaped
      // bytes by design.
      if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x100000 && cp <= 0x1000FF)) cp = 'x';
      appendUtf8(text, cp);
    }
    const std::u16string units = toUtf16(text);
    const std::string expected = toUtf16Le.convert(text);
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(units.data()), units.size() * 2), expected)
        << ::testing::PrintToString(text);
    ASSERT_EQ(toUtf8(units), fromUtf16Le.convert(expected));
  }
}

TEST(TextConversion, IntToString) {
  struct Case {
    int64_t value;
    int base;
    int size;
    const char *expected;
  };
  // A minus sign appears only in the base 10 rows; -255 in base 16 gives the digits of 255. The
  // size includes the terminator, and when it is too small the front is lost: 12345 in size 3
  // keeps 45, and -5 in size 2 loses its sign. Bases 1 and 17 give an empty string.
  const std::vector<Case> cases = {
      {-255, 16, 34, "FF"},
      {-255, 10, 34, "-255"},
      {12345, 10, 3, "45"},
      {INT_MIN, 10, 34, "-2147483648"},
      {INT_MIN, 2, 34, "10000000000000000000000000000000"},
      {0, 10, 2, "0"},
      {0, 10, 1, ""},
      {255, 1, 34, ""},
      {255, 17, 34, ""},
      {-5, 10, 2, "5"},
      {-5, 10, 3, "-5"},
      {3054, 16, 34, "BEE"},
  };
  for (const auto &c : cases) {
    char buffer[40];
    memset(buffer, '#', sizeof buffer);
    EXPECT_STREQ(KUtils::intToString(int(c.value), buffer, c.base, c.size), c.expected)
        << c.value << " base " << c.base << " size " << c.size;
  }
  char buffer[70];
  // INT64_MIN has no positive counterpart in its own type, so a plain negation would overflow
  // before the digits are made.
  EXPECT_STREQ(KUtils::int64ToString(INT64_MIN, buffer, 10, 70), "-9223372036854775808");
  EXPECT_STREQ(KUtils::int64ToString(-1, buffer, 16, 70), "1");
  EXPECT_STREQ(KUtils::int64ToString(int64_t(1) << 40, buffer, 16, 70), "10000000000");
  // The base is invalid as well, and size 0 must still win: even an empty result would need one
  // byte for its terminator.
  char untouched = '#';
  KUtils::intToString(5, &untouched, 99, 0);
  EXPECT_EQ(untouched, '#') << "size 0 writes nothing";
}

TEST(TextConversion, ParseDecimal) {
  struct Case {
    const char *text;
    int expected;
  };
  // Leading white space is skipped, but any other stray character, even a trailing space, makes
  // the result 0. A plus may follow a minus and then cancels it, while the opposite order is
  // refused. Values too large keep their low 32 bits: 4294967297 is 2^32 + 1 and gives 1.
  const std::vector<Case> cases = {
      {nullptr, 0},
      {"", 0},
      {"-+5", 5},
      {"+-5", 0},
      {"12 ", 0},
      {"  7", 7},
      {"\t\n-42", -42},
      {"+9", 9},
      {"--5", 0},
      {"1x", 0},
      {"-", 0},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MIN},
      {"4294967297", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(KUtils::parseDecimal(c.text), c.expected) << (c.text ? c.text : "(null)");
  EXPECT_EQ(KUtils::parseDecimal64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(KUtils::parseDecimal64("12345678901"), 12345678901ll);
  EXPECT_EQ(KUtils::parseDecimal64("1 2"), 0);
}

TEST(TextConversion, ReplaceSubstringsInBuffer) {
  struct Case {
    const char *text;
    int size;
    const char *from;
    const char *to;
    const char *expected;
  };
  // Inserted text is not searched again, so xa becomes xaa and the replacing ends. Matches are
  // taken from the left without overlap. The size includes the terminator: a--b--c needs 8 bytes,
  // size 7 loses the c, and size 6 cuts into the inserted dashes.
  const std::vector<Case> cases = {
      {"xa", 16, "a", "aa", "xaa"},     {"abcabc", 16, "b", "X", "aXcaXc"},     {"abcabc", 16, "bc", "", "aa"},
      {"aaaa", 16, "aa", "b", "bb"},    {"a.b.c", 8, ".", "--", "a--b--c"},     {"a.b.c", 7, ".", "--", "a--b--"},
      {"a.b.c", 6, ".", "--", "a--b-"}, {"abcdef", 7, "b", "123456", "a12345"}, {"abc", 16, "", "x", "abc"},
      {"", 16, "a", "b", ""},
  };
  for (const auto &c : cases) {
    std::string buffer(c.text);
    // Pads the text to exactly c.size bytes, so the guard byte sits at the first index the call
    // must not touch.
    buffer.resize(size_t(c.size), '\0');
    buffer.push_back('#'); // guard byte
    KUtils::replaceSubstringsInBuffer(buffer.data(), c.size, c.from, c.to);
    EXPECT_STREQ(buffer.c_str(), c.expected) << c.text << " " << c.from << "->" << c.to;
    EXPECT_EQ(buffer.back(), '#');
  }
}

TEST(TextConversion, ReplaceSubstrings) {
  CharString text("one two one");
  KUtils::replaceSubstrings(text, CharString("one"), CharString("1"));
  EXPECT_TRUE(text == "1 two 1");
  KUtils::replaceSubstrings(text, CharString("two"), CharString());
  EXPECT_TRUE(text == "1  1");
  KUtils::replaceSubstrings(text, CharString(""), CharString("x"));
  EXPECT_TRUE(text == "1  1") << "an empty text to find changes nothing";
  CharString all("aa");
  KUtils::replaceSubstrings(all, CharString("a"), CharString(""));
  EXPECT_TRUE(all == "");
  CharString self("ab");
  // The text and the search text are the same object, so the search must not be upset by changes
  // to the text. The result contains ab again, which must not be replaced a second time.
  KUtils::replaceSubstrings(self, self, CharString("<ab>"));
  EXPECT_TRUE(self == "<ab>");
}

class EnvironmentExpansion : public ::testing::Test {
protected:
  void TearDown() override {
    // The environment belongs to the whole process, so variables left set would reach later tests.
    for (const char *name : {"KT_A", "KT_B", "KT_AB", "KT_SELF", "KT_LOOP1", "KT_LOOP2", "KT_DOUBLE"}) unsetenv(name);
  }
  static std::string expand(const char *text) {
    CharString s(text);
    KUtils::expandEnvironmentVariables(s);
    // Building a std::string from a null pointer is undefined; the marker also keeps a null result
    // apart from an empty one.
    return s.ptr() ? s.ptr() : "(null)";
  }
};

TEST_F(EnvironmentExpansion, Cases) {
  setenv("KT_A", "alpha", 1);
  setenv("KT_B", "B", 1);
  setenv("KT_AB", "nested", 1);
  unsetenv("KT_UNSET");
  EXPECT_EQ(expand("a${KT_UNSET}b"), "ab");
  EXPECT_EQ(expand("${KT_A}/${KT_A}/x"), "alpha/alpha/x");
  // The inner reference is resolved first: KT_B gives B, which completes the name KT_AB, whose
  // value is the result.
  EXPECT_EQ(expand("${KT_A${KT_B}}"), "nested");
  EXPECT_EQ(expand("}${KT_A}"), "}${KT_A}") << "a '}' before the first reference ends it";
  EXPECT_EQ(expand("no references"), "no references");
  EXPECT_EQ(expand("${KT_A"), "${KT_A");
}

TEST_F(EnvironmentExpansion, SelfReferencesEnd) {
  // Each expansion puts the same reference back with one more x before it, so only a limit in the
  // expansion can end it.
  setenv("KT_SELF", "x${KT_SELF}", 1);
  const std::string grown = expand("${KT_SELF}");
  EXPECT_LT(grown.size(), 1000u);
  // These two replace each other without the text growing, so a limit on length alone would not
  // stop them.
  setenv("KT_LOOP1", "${KT_LOOP2}", 1);
  setenv("KT_LOOP2", "${KT_LOOP1}", 1);
  EXPECT_FALSE(expand("${KT_LOOP1}").empty());
  // Each replacement turns one 12-character reference into two, so the text keeps growing; the
  // result may not exceed 4 << 20, that is 4194304 bytes.
  setenv("KT_DOUBLE", "${KT_DOUBLE}${KT_DOUBLE}", 1);
  EXPECT_LE(expand("${KT_DOUBLE}").size(), size_t(4 << 20));
}

} // namespace
