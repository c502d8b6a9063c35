// Value texts both ways: the tolerant readings and the one written form of each kind.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/value_text.h"

using namespace KeloCef;

namespace {

// Each reader fills an output and tells whether the text was accepted; the tests preset outputs
// with marker values to see what a reading really wrote. Numbers are read from the front of the
// text, after white space, up to the first character that does not fit, so "12abc" gives 12 and
// "0x10" gives 0. Written forms are compared character by character, and matrices and transforms
// also go back through their readers. The last test lets Python judge the float format on random
// values.
TEST(ValueText, IntegerReadings) {
  struct Case {
    const char *text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"12abc", true, 12},
      {" 7", true, 7},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"", false, 0},
      {"abc", false, 0},
      {"1,5", true, 1},
      {"\t\n42", true, 42},
      {"+3", true, 3},
      {"0x10", true, 0},
      {"- 1", false, 0},
  };
  for (const Case &c : cases) {
    // No case expects -99, so finding it afterwards proves that a failed reading left the output
    // alone. A number out of range, such as 2147483648, counts as a failure and is not clamped.
    int32_t value = -99;
    EXPECT_EQ(readInt(c.text, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : -99) << c.text;
  }
}

TEST(ValueText, FloatAndBoolReadings) {
  struct FloatCase {
    const char *text;
    bool ok;
    float value;
  } floats[] = {{"1.5e3", true, 1500}, {".5", true, 0.5f}, {"1,5", true, 1},  {"12abc", true, 12},
                {" 7", true, 7},       {"", false, 0},     {"abc", false, 0}, {"-0.25x", true, -0.25f}};
  for (const FloatCase &c : floats) {
    float value = -99;
    EXPECT_EQ(readFloat(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  // The text is judged by its number, which must be 0 or 1: "01" is true, while "2" and the word
  // "true" are refused.
  struct BoolCase {
    const char *text;
    bool ok;
    bool value;
  } bools[] = {{"1", true, true},   {"0", true, false},     {"01", true, true},   {" 1", true, true},
               {"2", false, false}, {"true", false, false}, {"-1", false, false}, {"", false, false}};
  for (const BoolCase &c : bools) {
    bool value = false;
    EXPECT_EQ(readBool(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  std::string text;
  ASSERT_TRUE(writeInt(-42, text));
  EXPECT_EQ(text, "-42");
  // Too large for 32 bits: writeInt takes wider numbers than readInt can give back.
  ASSERT_TRUE(writeInt(9000000000LL, text));
  EXPECT_EQ(text, "9000000000");
}

TEST(ValueText, ColourReadings) {
  float rgba[4] = {9, 9, 9, 9};
  ASSERT_TRUE(readColorAlpha("AColor(0.1, 0.2, 0.3, 0.4)", rgba));
  EXPECT_FLOAT_EQ(rgba[3], 0.4f);
  ASSERT_TRUE(readColorAlpha("Color(1, 0.5, 0)", rgba));
  EXPECT_FLOAT_EQ(rgba[0], 1);
  EXPECT_FLOAT_EQ(rgba[1], 0.5f);
  // Three numbers set alpha to 1; the 0.4 of the reading before does not stay.
  EXPECT_FLOAT_EQ(rgba[3], 1.0f);
  // Two numbers fail, but alpha was already set once the text passed the "Color(" test.
  rgba[3] = 9;
  EXPECT_FALSE(readColorAlpha("Color(1, 2)", rgba));
  EXPECT_FLOAT_EQ(rgba[3], 1.0f);
  rgba[3] = 9;
  EXPECT_FALSE(readColorAlpha("Vector(1, 2, 3)", rgba));
  // This text fails the "Color(" test itself, so alpha is not touched, unlike in the case above.
  EXPECT_FLOAT_EQ(rgba[3], 9);

  float rgb[3] = {9, 9, 9};
  ASSERT_TRUE(readColor("AColor(0.25, 0.5, 0.75, 0.1)", rgb)); // four numbers give their first three
  EXPECT_FLOAT_EQ(rgb[0], 0.25f);
  EXPECT_FLOAT_EQ(rgb[2], 0.75f);
  EXPECT_FALSE(readColor("", rgb));
  EXPECT_FALSE(readColor("red", rgb));
  EXPECT_FALSE(readColor("Color(1, 2, 3, 4, 5)", rgb));
}

TEST(ValueText, CompositeReadings) {
  // Twelve floats are the most these readers fill: nine for a matrix and three for an offset.
  float v[12];
  EXPECT_TRUE(readVector("Vector(1, 2, 3)", v));
  EXPECT_FALSE(readVector("Vector(1, 2)", v));
  EXPECT_FALSE(readVector("(1, 2, 3)", v));

  const float m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::string matrix = formatMatrix(m);
  EXPECT_EQ(matrix, "Matrix(Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9))");
  float back[12];
  ASSERT_TRUE(readMatrix(matrix, back));
  // Comparing bytes works because these values need no more than six digits, so nothing is lost in
  // the text.
  EXPECT_EQ(0, std::memcmp(back, m, sizeof m));

  const float t[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 20, 30.5f};
  const std::string transform = formatTransform(t);
  EXPECT_EQ(transform, "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(10, 20, 30.5))");
  ASSERT_TRUE(readTransform(transform, back));
  EXPECT_EQ(0, std::memcmp(back, t, sizeof t));                   // matrix first, then the offset
  EXPECT_FALSE(readTransform("Transform(" + matrix + ")", back)); // nine numbers are not a transform
}

TEST(ValueText, Lists) {
  std::vector<std::string> items;
  // The space between the commas is trimmed to an empty item and kept, whereas two commas side by
  // side give no item at all, as the next reading shows.
  ASSERT_TRUE(readList("List(/a, ,/b)", items));
  EXPECT_EQ(items, (std::vector<std::string>{"/a", "", "/b"}));
  // Empty items are left out on writing, so the three items read above come back as two.
  EXPECT_EQ(formatList(items), "List(/a,/b)");
  ASSERT_TRUE(readList("List(,,a,,b,)", items));
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
  // The list still holds "a" and "b" here, so the empty result shows that a reading replaces the
  // old content.
  ASSERT_TRUE(readList("List()", items));
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(readList("List( x (1) , y )", items)); // the first "(" and the last ")"
  EXPECT_EQ(items, (std::vector<std::string>{"x (1)", "y"}));
  EXPECT_FALSE(readList("a,b", items));
  EXPECT_EQ(formatList({}), "List()");

  std::vector<std::string> pieces{"first"};
  // Pieces are added behind what the vector holds, unlike in readList, and empty pieces are
  // skipped.
  splitAtChars(",,a,,b,", ",", pieces);
  EXPECT_EQ(pieces, (std::vector<std::string>{"first", "a", "b"}));
}

TEST(ValueText, WrittenForms) {
  const float rgb[3] = {1, 0.5f, 1.0f / 3};
  EXPECT_EQ(formatColor(rgb), "Color(1, 0.5, 0.333333)");
  const float xyz[3] = {-1, 1e-7f, 123456789.0f};
  // Six digits do not keep every float: 123456789 is written as 1.23457e+08 and reads back as
  // 123457000.
  EXPECT_EQ(formatVector(xyz), "Vector(-1, 1e-07, 1.23457e+08)");
  EXPECT_EQ(formatBool(true), "1");
  EXPECT_EQ(formatBool(false), "0");
}

// Floats are written with six significant digits, the shorter of fixed and exponent
// form: exactly what Python's "%g" gives for the same single-precision value.
TEST(ValueText, FloatsAgreeWithPythonPercentG) {
  // The fixed seed gives the same values in each run, so a mismatch can be repeated.
  std::mt19937 rng(12345);
  std::ostringstream input;
  int count = 0;
  for (int i = 0; i < 20000; ++i) {
    uint32_t bits = rng();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // Also values of everyday sizes, which raw bit patterns rarely give.
    if (i % 2 == 0)
      value = std::ldexp(static_cast<float>(rng() % 1000000) / 1000.0f, static_cast<int>(rng() % 40) - 20);
    // Random bits also produce infinities and NaNs, which are left out of the comparison and of
    // the count.
    if (!std::isfinite(value)) continue;
    // The bits are taken again because every second value was replaced after they were drawn.
    std::memcpy(&bits, &value, sizeof bits);
    // Python gets the bits as an integer and rebuilds the very same float from them, so no second
    // decimal text can blur the comparison.
    input << bits << ' ' << formatFloat(value) << '\n';
    ++count;
  }
  int status = -1;
  const std::string script = "import struct, sys\n"
                             "bad = 0\n"
                             "n = 0\n"
                             "for line in sys.stdin:\n"
                             "    bits, text = line.split()\n"
                             "    value = struct.unpack('<f', struct.pack('<I', int(bits)))[0]\n"
                             "    n += 1\n"
                             "    if '%g' % value != text:\n"
                             "        bad += 1\n"
                             "        if bad < 5:\n"
                             "            print('mismatch', bits, '%g' % value, text)\n"
                             "print('checked', n, 'bad', bad)\n";
  const std::string out = kelocef_test::runPython(script, input.str(), &status);
  ASSERT_EQ(status, 0) << out;
  // The count shows that Python saw every line sent, and a printed mismatch would also make the
  // text differ.
  EXPECT_EQ(out, "checked " + std::to_string(count) + " bad 0\n");
}

} // namespace
