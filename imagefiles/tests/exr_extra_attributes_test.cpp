// The extra-attribute text: syntax, typed values and error positions.

#include <OpenEXR/ImfBoxAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfVecAttribute.h>
#include <gtest/gtest.h>

#include <clocale>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "imagefiles/exr_extra_attributes.h"
#include "utils/scratch_folder.h"

namespace {

// Keeps the header beside the error chain because a failed parse still leaves attributes behind,
// and the tests look at both.
struct Parsed {
  Imf::Header header;
  KUtils::ErrorChain err;
};

Parsed parse(const char *text) {
  Parsed p;
  // The parser works on a writable copy of the literal. That copy is gone once parse returns, so
  // callers have just the header and the errors.
  std::string copy(text);
  p.err = applyExtraAttributes(p.header, copy.data());
  return p;
}

// "type:value" of an attribute as this test spells it; "-" when absent.
std::string describe(const Imf::Header &h, const char *name) {
  // A null from findTypedAttribute means either that the name is missing or that the attribute has
  // another type, so the types are tried in turn. A type with no branch here would read as "-"
  // too.
  if (auto i = h.findTypedAttribute<Imf::IntAttribute>(name)) return "int:" + std::to_string(i->value());
  if (auto f = h.findTypedAttribute<Imf::FloatAttribute>(name)) {
    char b[64];
    // %g drops trailing zeros and keeps six significant digits: 1.5f prints as 1.5 and 1e5 as
    // 100000.
    std::snprintf(b, sizeof b, "float:%g", f->value());
    return b;
  }
  if (auto s = h.findTypedAttribute<Imf::StringAttribute>(name)) return "string:" + s->value();
  if (auto v = h.findTypedAttribute<Imf::V2iAttribute>(name))
    return "v2i:" + std::to_string(v->value().x) + "," + std::to_string(v->value().y);
  if (auto v = h.findTypedAttribute<Imf::V2fAttribute>(name)) {
    char b[64];
    std::snprintf(b, sizeof b, "v2f:%g,%g", v->value().x, v->value().y);
    return b;
  }
  if (auto v = h.findTypedAttribute<Imf::V3iAttribute>(name))
    return "v3i:" + std::to_string(v->value().x) + "," + std::to_string(v->value().y) + "," +
           std::to_string(v->value().z);
  if (auto b = h.findTypedAttribute<Imf::Box2iAttribute>(name)) {
    const Imath::Box2i &v = b->value();
    return "box2i:" + std::to_string(v.min.x) + "," + std::to_string(v.min.y) + "," + std::to_string(v.max.x) + "," +
           std::to_string(v.max.y);
  }
  if (auto m = h.findTypedAttribute<Imf::M33fAttribute>(name)) {
    char b[64];
    // Three of the nine elements are shown: the first, its right neighbour and the last.
    std::snprintf(b, sizeof b, "m33f:%g,%g,%g", m->value()[0][0], m->value()[0][1], m->value()[2][2]);
    return b;
  }
  if (auto m = h.findTypedAttribute<Imf::M44fAttribute>(name)) {
    char b[64];
    // Element [0][1] shows that the numbers fill the matrix row by row: in (1,2,0,0, ...) the 2
    // lands in row 0, column 1.
    std::snprintf(b, sizeof b, "m44f:%g,%g", m->value()[0][1], m->value()[3][3]);
    return b;
  }
  return "-";
}

// The expected text is in the form that describe gives, type included, so a right value of the
// wrong type fails.
struct ValueCase {
  const char *text;
  const char *name;
  const char *expected;
};

TEST(ExrExtraAttributes, ValuesBecomeTypedAttributes) {
  // Lists of 2, 3, 4, 9 and 16 numbers become vectors, boxes and matrices, and one fraction makes
  // a pair a float vector: (1, 2.5) is v2f. Five numbers, or a member that is no number, leave the
  // text a string with its parentheses.
  const ValueCase cases[] = {
      {"gain=2; label=abc", "gain", "int:2"},
      {"gain=2; label=abc;  ", "label", "string:abc"},
      {"a=1;;; b=2", "b", "int:2"},
      {"x=-5", "x", "int:-5"},
      {"x=+7", "x", "int:7"},
      {"x=-", "x", "int:0"},
      {"x=1.5", "x", "float:1.5"},
      {"x=1e5", "x", "float:100000"},
      {"x=1.2.3", "x", "float:1.2"},
      {"x=--5", "x", "float:0"},
      {"x=1E5", "x", "string:1E5"},
      {"x=.5", "x", "string:.5"},
      {"x=12px", "x", "string:12px"},
      {"v=(1, 2)", "v", "v2i:1,2"},
      {"v=(1, 2.5)", "v", "v2f:1,2.5"},
      {"v=(1,2,3)", "v", "v3i:1,2,3"},
      {"b=(0,0,99,49)", "b", "box2i:0,0,99,49"},
      {"m=(1,0,0,0,1,0,0,0,1)", "m", "m33f:1,0,1"},
      {"m=(1,2,0,0, 0,1,0,0, 0,0,1,0, 0,0,0,3)", "m", "m44f:2,3"},
      {"v=(1,2,3,4,5)", "v", "string:(1,2,3,4,5)"},
      {"v=(1 2, 3)", "v", "string:(1 2, 3)"},
      {"v=(1,x)", "v", "string:(1,x)"},
      {"v=(1,1e999)", "v", "string:(1,1e999)"},
      {"v=(1,2) z", "v", "string:(1,2) z"},
      {"v=()", "v", "string:()"},
      {"v=(1,)", "v", "string:(1,)"},
      {"v=(,1)", "v", "string:(,1)"},
      {"s='two words'", "s", "string:two words"},
      {"s=\"two words\"", "s", "string:two words"},
      {"s='open", "s", "string:'open"},
      {"s='", "s", "string:"},
      {"  name  =  value  ", "name", "string:value"},
  };
  for (const ValueCase &c : cases) {
    Parsed p = parse(c.text);
    // The checks are EXPECTs and print the case's text, so one bad row neither hides the others
    // nor stays anonymous.
    EXPECT_FALSE(p.err.isError()) << c.text << ": " << p.err.getText().ptr();
    EXPECT_EQ(describe(p.header, c.name), c.expected) << c.text;
  }
}

struct ErrorCase {
  const char *text;
  int code;
  const char *message;
};

TEST(ExrExtraAttributes, SyntaxErrorsNameTheirPosition) {
  // Positions count characters from 0: in "a=b=c" the second '=' is number 3. Quotes shield
  // neither '=' nor ';'.
  const ErrorCase cases[] = {
      {";a=1", -4, "Unexpected token ';' at position 0"},
      {"a", -3, "Unexpected end of stream at position 1"},
      {"a;b=1", -4, "Unexpected token ';' at position 1"},
      {"=5", -1, "attribute name expected at position 0"},
      {"a=", -2, "attribute value expected at position 2"},
      {"   ", -3, "Unexpected end of stream at position 0"},
      {"  a", -3, "Unexpected end of stream at position 1"},
      {"a=b=c", -4, "Unexpected token '=' at position 3"},
      {"t='x=y'", -4, "Unexpected token '=' at position 4"},
      {"t='x;y'", -3, "Unexpected end of stream at position 7"},
      {"g=1e999", -5, "attribute \"g\": 1e999 is out of the range of a float at position 2"},
      {"g=-1e39", -5, "attribute \"g\": -1e39 is out of the range of a float at position 2"},
  };
  for (const ErrorCase &c : cases) {
    Parsed p = parse(c.text);
    // The lines below read through first(), so a case without an error must stop here.
    ASSERT_TRUE(p.err.isError()) << c.text;
    EXPECT_EQ(p.err.getCode(0), c.code) << c.text;
    EXPECT_STREQ(p.err.first()->message, c.message) << c.text;
    EXPECT_STREQ(p.err.first()->context, "<unnamed>::AttrParser<<unnamed>::ExrHeaderWrapper>::WriteEXRExtraAttributes");
  }
  // What was parsed before the error stays.
  Parsed p = parse("t='x;y'");
  // The ';' ends the value even between quotes, so t keeps its opening quote. The rest, y', has no
  // '=' and the text runs out at position 7.
  EXPECT_EQ(describe(p.header, "t"), "string:'x");
  p = parse("ok=1; a=b=c");
  EXPECT_EQ(describe(p.header, "ok"), "int:1");
}

TEST(ExrExtraAttributes, StandardAttributesKeepTheirTypes) {
  // The decimal point matters: a plain 2 would make an int, while the header holds this attribute
  // as a float.
  Parsed p = parse("pixelAspectRatio=2.0");
  EXPECT_FALSE(p.err.isError());
  EXPECT_FLOAT_EQ(p.header.pixelAspectRatio(), 2.0f);
  std::string text = "compression=5";
  Imf::Header h;
  // A header already holds a compression attribute of its own type. The int does not fit it, and
  // that mismatch leaves as an exception, not in the returned chain.
  EXPECT_ANY_THROW(applyExtraAttributes(h, text.data()));
}

TEST(ExrExtraAttributes, NumbersIgnoreTheProcessLocale) {
  // Any locale whose decimal point is a comma will do; skip when none is
  // installed (a minimal system has only C and POSIX).
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  const char *set = nullptr;
  std::string tempDir;
  for (const char *n : names)
    if ((set = std::setlocale(LC_NUMERIC, n))) break;
  if (!set && access("/usr/share/i18n/locales/de_DE", R_OK) == 0) {
    // Build one for this test in a folder of its own (the locales package
    // has the sources); glibc looks in LOCPATH first.
    std::string dir = KUtils::scratchPattern("exr_locale");
    if (mkdtemp(dir.data())) {
      tempDir = dir;
      std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 > /dev/null 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        // LOCPATH has to be set before setlocale, which looks for the locale at that moment.
        setenv("LOCPATH", dir.c_str(), 1);
        set = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
      }
    }
  }
  if (!set) {
    // The folder exists even when localedef failed, so it is removed before the skip as well.
    if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
    GTEST_SKIP() << "no locale with a decimal comma";
  }
  // Copied at once, since a later setlocale call may overwrite the string it returned.
  const std::string before = set;
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  Parsed p = parse("x=1.5");
  auto *x = p.header.findTypedAttribute<Imf::FloatAttribute>("x");
  ASSERT_NE(x, nullptr);
  // A conversion that followed the locale would stop at the '.' and give 1.
  EXPECT_EQ(x->value(), 1.5f);
  // A null locale asks without changing anything; the parser must leave the setting as it found
  // it.
  EXPECT_EQ(before, std::setlocale(LC_NUMERIC, nullptr));
  // The locale belongs to the whole process, so later tests need the C one back.
  std::setlocale(LC_NUMERIC, "C");
  if (!tempDir.empty()) std::filesystem::remove_all(tempDir);
}

} // namespace
