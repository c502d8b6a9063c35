/*
 * Parses command-line parameters from a list of arguments, from one string and from a whole
 * command line, and compares the resulting name and value pairs. The store keeps its entries in
 * order and adds to them on every parse, so the table tests use a new store for each row. Further
 * tests look entries up by name, read them as typed values with error messages, and convert
 * argument text between UTF-8 and UTF-16.
 */
#include "utils/command_line_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/argument_string.h"
#include "utils/tests/recording_progress.h"

namespace {

// The entries of a store as "name=value" joined by "|".
std::string entries(const CommandLineParams &p) {
  std::string all;
  for (int i = 0; i < p.count(); ++i) {
    if (i) all += "|";
    all += std::string(p.param(i)->getName()) + "=" + p.param(i)->getValue();
  }
  return all;
}

// Converts the arguments to the string table the parser takes and returns the parser's result.
// Entries are added to whatever p already holds.
int parseList(CommandLineParams &p, const std::vector<const char *> &args) {
  KUtils::Table<KUtils::CharString> table(100);
  for (const char *a : args) table.append(ArgumentString(a).toCharString());
  return p.parseArguments(table);
}

TEST(CommandLineParamsTest, ArgumentListForms) {
  // A name without a value waits for the next argument. In the first row -a gets an empty value
  // because -b=1 starts a new parameter, and c then fails because no name is waiting. Empty
  // arguments are skipped without ending the wait.
  struct Case {
    std::vector<const char *> args;
    int result;
    const char *entries;
  } cases[] = {
      {{"-a", "-b=1", "c"}, -1, "a=|b=1"},
      {{"x"}, -1, ""},
      {{}, 0, ""},
      {{"-inputFile", "", "scene.exr"}, 0, "inputFile=scene.exr"},
      {{"--display=0"}, 0, "display=0"},
      {{"-"}, 0, "="},
      {{"--"}, 0, "="},
      {{"-=5"}, 0, "=5"},
      {{"-name=", "\"a b\""}, 0, "name=a b"},
      {{"-name=", "\""}, 0, "name=\""},
      {{"-radius", "5"}, 0, "radius=5"},
      {{"-radius=", "5"}, 0, "radius=5"},
      {{"-radius", "=", "5"}, 0, "radius=5"},
      {{"-a==b"}, 0, "a==b"},
      {{"-a=\"q\"x\""}, 0, "a=q\"x"}, // only the outer quotes go
      {{"-a b=c"}, 0, "a b=c"},       // blanks belong to the name
      {{"-a=1", "2"}, -1, "a=1"},     // a value takes no second one
      {{"-a", "-b"}, 0, "a=|b="},     // pending to the end: empty value
      {{"-x^=\"y\""}, 0, "x^=y"},     // no escape character in this form
  };
  for (const Case &c : cases) {
    CommandLineParams p;
    EXPECT_EQ(parseList(p, c.args), c.result) << c.entries;
    // Checked for failing rows too: parameters completed before the error stay in the store.
    EXPECT_EQ(entries(p), c.entries);
  }
}

TEST(CommandLineParamsTest, TextForms) {
  // Escape 0 means no escape character. Result -1 stands for text that belongs to no parameter, -2
  // for a quote that is never closed; the parameter with the open quote is not stored. Unlike in
  // the list form, a blank ends a name without a value, so in "-name value" the second word is an
  // error. A tab inside a name or value is kept as part of it.
  struct Case {
    const char *text;
    char escape;
    int result;
    const char *entries;
  } cases[] = {
      {nullptr, 0, 0, ""},
      {"", 0, 0, ""},
      {"   \t ", 0, 0, ""},
      {"  -a=1   --b = 2 -c", 0, 0, "a=1|b=2|c="},
      {"-name=\"abc", 0, -2, ""},
      {"-a=1 -name=\"abc", 0, -2, "a=1"},
      {"\"-path=C:\\a b\\c.exr\"", 0, 0, "path=C:\\a b\\c.exr"},
      {"-a=\"x^\"y^\"\"", '^', 0, "a=x\"y\""},
      {"-a=x^y", '^', 0, "a=xy"},
      {"-a=x^y", 0, 0, "a=x^y"},
      {"-a=\"x^^\" -b=^^^\"", '^', 0, "a=x^|b=^\""}, // a doubled escape is the byte itself
      {"-a=\"^\"\"", '^', 0, "a=\""},
      {"-a\tb=1", 0, 0, "a\tb=1"},
      {"-a=x\ty z", 0, -1, "a=x\ty"},
      {"-name value", 0, -1, "name="},
      {"value", 0, -1, ""},
      {"-a==  =b", 0, 0, "a=b"},
      {"-a=\"b c\" -d", 0, 0, "a=b c|d="},
      {"-", 0, 0, "="},
      {"-a=", 0, 0, "a="},
  };
  for (const Case &c : cases) {
    CommandLineParams p;
    EXPECT_EQ(p.parseString(c.text, c.escape), c.result) << (c.text ? c.text : "(null)");
    EXPECT_EQ(entries(p), c.entries) << (c.text ? c.text : "(null)");
  }
}

TEST(CommandLineParamsTest, WholeCommandLine) {
  CommandLineParams p;
  // The program name is dropped first; its quotes keep the blank in the path from ending it.
  // Without quotes a blank or a tab ends it, as the third case shows.
  EXPECT_EQ(p.parseCommandLine("  \"C:/Program Files/kelodr_check\" -host=h -port=1", 0), 0);
  EXPECT_EQ(entries(p), "host=h|port=1");
  CommandLineParams alone;
  EXPECT_EQ(alone.parseCommandLine("kelodr_check", 0), 0);
  EXPECT_EQ(alone.count(), 0);
  CommandLineParams unquoted;
  EXPECT_EQ(unquoted.parseCommandLine("prog\t-a=1", 0), 0);
  EXPECT_EQ(entries(unquoted), "a=1");
  CommandLineParams openQuote;
  // The unclosed quote makes the whole line the program name, so -a=1 is lost without an error.
  EXPECT_EQ(openQuote.parseCommandLine("\"prog -a=1", 0), 0);
  EXPECT_EQ(openQuote.count(), 0);
  // Parsing twice appends.
  EXPECT_EQ(unquoted.parseString("-b", 0), 0);
  EXPECT_EQ(entries(unquoted), "a=1|b=");
}

TEST(CommandLineParamsTest, Lookups) {
  CommandLineParams p;
  // Names differing only in case are both stored, and a plain lookup returns the first.
  ASSERT_EQ(parseList(p, {"-radius=3", "-Radius=5", "-n=12x", "-m= -4", "-e"}), 0);
  EXPECT_STREQ(p.getValue("RADIUS"), "3");
  EXPECT_EQ(p.findParam("radius", -1), 0);
  // The second argument is the index after which the search starts, so -1 covers the whole store
  // and passing the last hit finds the next one.
  EXPECT_EQ(p.findParam("radius", 0), 1);
  EXPECT_EQ(p.findParam("radius", 1), -1);
  EXPECT_EQ(p.findParam("radius", -2), -1);
  // Index 4 is the last entry, so nothing follows it. The largest int checks that stepping to the
  // next index does not overflow.
  EXPECT_EQ(p.findParam("radius", 4), -1);
  EXPECT_EQ(p.findParam("radius", 2147483647), -1);
  EXPECT_EQ(p.findParam("radiu", -1), -1);
  EXPECT_EQ(p.getValue("nothing"), nullptr);
  const char *value = "untouched";
  EXPECT_FALSE(p.findValue("nothing", &value));
  EXPECT_STREQ(value, "untouched");
  EXPECT_TRUE(p.findValue("e", &value));
  EXPECT_STREQ(value, "");
  // A null target is allowed and turns the call into a test for presence.
  EXPECT_TRUE(p.findValue("e", nullptr));
  int n = 99;
  // The store's getInt is lenient: it skips leading blanks, stops at the first character that is
  // no digit and takes an empty value as 0. Only a missing name makes it fail, and then n stays
  // unchanged.
  EXPECT_TRUE(p.getInt("n", &n));
  EXPECT_EQ(n, 12);
  EXPECT_TRUE(p.getInt("m", &n));
  EXPECT_EQ(n, -4);
  EXPECT_TRUE(p.getInt("e", &n));
  EXPECT_EQ(n, 0);
  n = 99;
  EXPECT_FALSE(p.getInt("x", &n));
  EXPECT_EQ(n, 99);
  bool found = false;
  EXPECT_EQ(p.intValue("radius", &found), 3);
  EXPECT_TRUE(found);
  EXPECT_EQ(p.intValue("x", &found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(p.intValue("x", nullptr), 0);
  CommandLineParams big;
  ASSERT_EQ(parseList(big, {"-v=99999999999"}), 0);
  // A number that is too large is held at the largest int.
  EXPECT_EQ(big.intValue("v", nullptr), 2147483647);
  CommandLineParams empty;
  EXPECT_EQ(empty.getValue("a"), nullptr);
  EXPECT_EQ(empty.findParam("a", -1), -1);
  p.clear();
  EXPECT_EQ(p.count(), 0);
}

TEST(CommandLineParamsTest, NamesIgnoreAsciiCaseOnly) {
  CommandLineParams p;
  ASSERT_EQ(parseList(p, {"-\xC3\x89t\xC3\xA9=1"}), 0);
  // The bytes C3 89 and C3 A9 are the UTF-8 forms of É and é. Only the t may differ in case; the
  // accented letters have to match byte for byte.
  EXPECT_TRUE(p.param(0)->nameIs("\xC3\x89T\xC3\xA9"));
  EXPECT_FALSE(p.param(0)->nameIs("\xC3\xA9t\xC3\xA9"));
  EXPECT_FALSE(p.param(0)->nameIs(nullptr));
}

TEST(CommandLineParamsTest, TypedGettersAndMessages) {
  CommandLineParams p;
  // The checks below address these by index, from b at 0 to k at 6.
  ASSERT_EQ(parseList(p, {"-b=2", "-one=1", "-i=12x", "-f=.5", "-g=-1.5", "-s=abcdef", "-k=42"}), 0);
  RecordingProgress log;
  unsigned int flag = 7;
  EXPECT_FALSE(p.param(0)->getBool(&flag, &log));
  EXPECT_EQ(flag, 2u); // stored before the range is checked
  EXPECT_TRUE(p.param(1)->getBool(&flag, &log));
  EXPECT_EQ(flag, 1u);
  int i = 5;
  // Unlike the lookup by name in the store, this getter rejects trailing text such as the x in
  // 12x.
  EXPECT_FALSE(p.param(2)->getInt(&i, &log));
  EXPECT_TRUE(p.param(6)->getInt(&i, &log));
  EXPECT_EQ(i, 42);
  float f = 0;
  // A digit is required before the decimal point, so .5 fails while -1.5 passes.
  EXPECT_FALSE(p.param(3)->getFloat(&f, &log));
  EXPECT_TRUE(p.param(4)->getFloat(&f, &log));
  EXPECT_FLOAT_EQ(f, -1.5f);
  // Only the three failed reads leave a message; the successful ones add none.
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_ERROR), "Integer value of 0 or 1 expected for parameter 'b', but got '2'|"
                                              "Integer value expected for parameter 'i', but got '12x'|"
                                              "Floating point value expected for parameter 'f', but got '.5'");
  // Without a callback only the result tells.
  EXPECT_FALSE(p.param(2)->getInt(&i, nullptr));
  EXPECT_FALSE(p.param(0)->getBool(&flag, nullptr));

  char buffer[8] = "zzzzzzz";
  EXPECT_FALSE(p.param(5)->getString("t", buffer, 8));
  EXPECT_STREQ(buffer, "zzzzzzz");
  // The result tells whether the name matched, not whether the text fitted. Size 0 writes nothing,
  // size 1 only the terminator, and size 4 three characters plus the terminator.
  EXPECT_TRUE(p.param(5)->getString("S", buffer, 0));
  EXPECT_STREQ(buffer, "zzzzzzz");
  EXPECT_TRUE(p.param(5)->getString("s", buffer, 1));
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(p.param(5)->getString("s", buffer, 4));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_TRUE(p.param(5)->getString("s", buffer, 8));
  EXPECT_STREQ(buffer, "abcdef");
}

TEST(CommandLineParamsTest, RemoveChar) {
  // The text is changed in place, so it has to be a writable array and not a literal.
  char text[] = "^a^^b^";
  removeChar(text, '^');
  EXPECT_STREQ(text, "ab");
  removeChar(nullptr, 'a');
}

TEST(ArgumentStringTest, ConversionsAndSizes) {
  ArgumentString narrow("\xC3\xA9t\xC3\xA9"); // "été"
  // Sizes include the terminator: 2 + 1 + 2 bytes plus 1 is 6, and three UTF-16 units plus 1 is 4.
  EXPECT_EQ(narrow.narrowSize(), 6u);
  EXPECT_EQ(narrow.wideSize(), 4u);
  EXPECT_EQ(std::u16string(narrow.wide()), u"\u00E9t\u00E9");
  EXPECT_EQ(narrow.wideSize(), 4u);

  ArgumentString wide(u"\u00E9t\u00E9");
  EXPECT_EQ(wide.narrowSize(), 6u);
  EXPECT_STREQ(wide.narrow(), "\xC3\xA9t\xC3\xA9");
  EXPECT_STREQ(wide.toCharString().ptr(), "\xC3\xA9t\xC3\xA9");

  // Copies get their own converted copies.
  ArgumentString copy(wide);
  ArgumentString assigned(static_cast<const char *>(nullptr));
  assigned = wide;
  // Self-assignment must not free the text before copying it.
  assigned = assigned;
  EXPECT_NE(copy.narrow(), wide.narrow());
  EXPECT_STREQ(copy.narrow(), wide.narrow());
  EXPECT_STREQ(assigned.narrow(), "\xC3\xA9t\xC3\xA9");

  ArgumentString none(static_cast<const char *>(nullptr));
  EXPECT_EQ(none.narrow(), nullptr);
  EXPECT_EQ(none.wide(), nullptr);
  // Null text has size 0, without even a terminator, and copying it leaves the target untouched.
  EXPECT_EQ(none.narrowSize(), 0u);
  EXPECT_EQ(none.wideSize(), 0u);
  EXPECT_TRUE(none.toCharString().isEmpty());
  char untouched[4] = "abc";
  none.copyNarrow(untouched, 4);
  EXPECT_STREQ(untouched, "abc");

  KUtils::CharString empty;
  EXPECT_EQ(ArgumentString(empty).narrowSize(), 0u);
  KUtils::CharString text("xy");
  EXPECT_STREQ(ArgumentString(text).narrow(), "xy");
}

TEST(ArgumentStringTest, BoundedCopies) {
  ArgumentString a("abcdef");
  char buffer[10];
  std::memset(buffer, 'z', sizeof buffer);
  a.copyNarrow(buffer, 8);
  // The rest of the given size is filled with zeros, and the byte after it stays as it was.
  EXPECT_EQ(std::string(buffer, 8), std::string("abcdef\0\0", 8));
  EXPECT_EQ(buffer[8], 'z');
  std::memset(buffer, 'z', sizeof buffer);
  a.copyNarrow(buffer, 6); // exactly the text: no terminator
  EXPECT_EQ(std::string(buffer, 7), "abcdefz");

  char16_t wide[10];
  for (char16_t &c : wide) c = u'z';
  // The size counts UTF-16 units, not bytes: 8 units hold the six letters and the zero after them.
  a.copyWide(wide, 8);
  EXPECT_EQ(std::u16string(wide, 6), u"abcdef");
  EXPECT_EQ(wide[6], 0);

  ArgumentString w(u"abc");
  for (char16_t &c : wide) c = u'z';
  w.copyWide(wide, 3);
  // Three units hold just the text, so no terminator is written and the fourth keeps its z.
  EXPECT_EQ(std::u16string(wide, 4), u"abcz");
  char narrow[8] = {};
  w.copyNarrow(narrow, 8);
  EXPECT_STREQ(narrow, "abc");
}

} // namespace
