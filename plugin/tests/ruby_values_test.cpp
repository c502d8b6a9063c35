// The value helpers inside an embedded Ruby, with the host stand-in's classes loaded:
// the messages of bad arguments, the integer and float conversions, texts, trims and
// the host transformation.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "plugin/ruby_values.h"
#include "plugin/tests/embedded_ruby_main.h"

using namespace KeloRuby;

namespace {

// Runs the body under rb_protect; returns "" when nothing was raised, else
// "<class>: <message>".
std::string raised(const std::function<void()> &body) {
  // A raise jumps straight out of the body without running C++ destructors, so the bodies passed
  // in here keep no locals that need one.
  int state = 0;
  // rb_protect takes a plain function and a single VALUE, so the address of the body travels as
  // that VALUE and is cast back inside. The body outlives the call, which makes the pointer valid
  // throughout.
  rb_protect(
      [](VALUE data) -> VALUE {
        (*reinterpret_cast<const std::function<void()> *>(data))();
        return Qnil;
      },
      reinterpret_cast<VALUE>(&body), &state);
  if (state == 0) return "";
  const VALUE error = rb_errinfo();
  // Ruby keeps the pending error until it is reset; left in place, it would still be set when the
  // next case runs.
  rb_set_errinfo(Qnil);
  VALUE message = rb_funcall(error, rb_intern("message"), 0);
  return std::string(rb_obj_classname(error)) + ": " + StringValueCStr(message);
}

VALUE eval(const char *code) { return rb_eval_string(code); }

} // namespace

TEST(RubyValues, MessagesOfRefusedArguments) {
  rb_eval_string("class MyString < String; end");
  // Type checks name numbers by the old split into Fixnum and Bignum, while the text checks name
  // the class, hence Integer for 7. The messages with percent signs must come out unchanged, which
  // shows that they are not used as format strings.
  const struct {
    const char *what;
    std::function<void()> body;
    const char *expected;
  } cases[] = {
      {"toInt of 3.0", [] { toInt(eval("3.0")); }, "StandardError: Expected Fixnum but got Float"},
      {"toInt of a big Integer", [] { toInt(eval("2**70")); }, "StandardError: Expected Fixnum but got Bignum"},
      {"toDouble of 3", [] { toDouble(eval("3")); }, "StandardError: Expected Float but got Fixnum"},
      {"toDouble of nil", [] { toDouble(Qnil); }, "StandardError: Expected Float but got Nil"},
      {"text of a Symbol without to_s", [] { textValue(eval(":abc"), false); },
       "StandardError: Expected String but got Symbol"},
      {"text of an Integer without to_s", [] { textValue(eval("7"), false); },
       "StandardError: Expected String but got Integer"},
      {"text of what has no to_s", [] { textValue(eval("BasicObject.new"), true); },
       "StandardError: Could not convert BasicObject to String"},
      {"a subclass is not the class", [] { expectClass(eval("MyString.new('x')"), rb_cString); },
       "StandardError: Expected String but got MyString"},
      {"type of an Array", [] { expectType(eval("[1]"), T_HASH); }, "StandardError: Expected Hash but got Array"},
      {"own message printed as is", [] { expectType(Qnil, T_STRING, "100% %s wrong", rb_eArgError); },
       "ArgumentError: 100% %s wrong"},
      {"no block", [] { requireBlock(); }, "ArgumentError: Block expected"},
      {"ensure", [] { ensure(false, "needs %d things", rb_eTypeError); }, "TypeError: needs %d things"},
      {"ensureTruthy of false", [] { ensureTruthy(Qfalse, "was false"); }, "StandardError: was false"},
      {"transform of another class",
       [] {
         float m[12];
         toTransform(eval("Object.new"), m);
       },
       "StandardError: Expected Geom::Transformation but got Object"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.expected, raised(c.body)) << c.what;

  // What passes raises nothing.
  EXPECT_EQ("", raised([] { expectType(eval("'s'"), T_STRING); }));
  EXPECT_EQ("", raised([] { expectClass(eval("'s'"), rb_cString); }));
  // In Ruby only nil and false are falsy, so 0 passes here, unlike in C.
  EXPECT_EQ("", raised([] { ensureTruthy(eval("0"), "0 is truthy"); }));
}

TEST(RubyValues, NumbersAndTexts) {
  // Only the low 32 bits are kept: 2**33 is a multiple of 2**32, so 5 remains. In the same way
  // 2**31 has just the sign bit set and becomes INT_MIN. Neither raises, since both still fit a
  // 64-bit Fixnum, unlike 2**70 above.
  EXPECT_EQ(5, toInt(eval("2**33 + 5")));
  EXPECT_EQ(-1, toInt(eval("-1")));
  EXPECT_EQ(INT_MIN, toInt(eval("2**31")));
  EXPECT_EQ(2.5, toDouble(eval("2.5")));
  EXPECT_EQ(1e-320, toDouble(eval("1e-320"))); // a heap Float, not a flonum

  VALUE symbol = textValue(eval(":abc"), true);
  EXPECT_STREQ("abc", cText(symbol));
  // An embedded NUL is accepted and the C text simply ends there; Ruby's StringValueCStr would
  // raise for the same string.
  VALUE withNul = eval("\"ab\\0cd\"");
  EXPECT_STREQ("ab", cText(withNul));
  EXPECT_EQ("12", valueToStdString(eval("12"), true));

  const VALUE text = utf8String("\xc3\xa9t\xc3\xa9");
  // The length is in bytes: three characters, of which the two accented ones take two bytes each,
  // 2 + 1 + 2.
  EXPECT_EQ(5, RSTRING_LEN(text));
  EXPECT_EQ(eval(":renderLast"), toSymbol("renderLast"));
  // Bits above the low byte do not count: 0x100 is non-zero but false, and 0x101 is true because
  // of its lowest bit.
  EXPECT_EQ(Qfalse, rubyBool(0x100));
  EXPECT_EQ(Qtrue, rubyBool(0x101));
}

TEST(RubyValues, TypeNames) {
  EXPECT_STREQ("Fixnum", typeName(typeCodeOf(eval("1"))));
  EXPECT_STREQ("Float", typeName(typeCodeOf(eval("1.5"))));
  EXPECT_STREQ("Symbol", typeName(typeCodeOf(eval(":a"))));
  // A Symbol made from a String at run time is a heap object, while the literal above is an
  // immediate value; both must give the same name.
  EXPECT_STREQ("Symbol", typeName(typeCodeOf(eval("'dyn'.to_sym"))));
  EXPECT_STREQ("True", typeName(typeCodeOf(Qtrue)));
  EXPECT_STREQ("Data", typeName(typeCodeOf(eval("Geom::Transformation.new"))));
  EXPECT_STREQ("None", typeName(T_NONE));
  EXPECT_STREQ("Undef", typeName(T_UNDEF));
  EXPECT_STREQ("Mask", typeName(T_MASK));
  // Codes that Ruby uses only internally share one fallback text instead of a name of their own.
  EXPECT_STREQ("Unknown type", typeName(T_IMEMO));
  EXPECT_STREQ("Unknown type", typeName(T_MOVED));
  // The class name is Integer, although the type name of the same value above is Fixnum.
  EXPECT_STREQ("Integer", className(eval("1")));
}

TEST(RubyValues, Trims) {
  // A text made up entirely of trimmed characters comes back unchanged rather than empty, as the
  // cases with two spaces and with a lone line break show. In the last case the leading space is
  // not in the set, so trimming from the left stops at once and the line break behind it stays.
  const struct {
    const char *text;
    const char *set;
    bool right;
    const char *expected;
  } cases[] = {
      {"ab \r\n", " \r\n", true, "ab"},      {"  ", " \r\n", true, "  "},     {"", " \r\n", true, ""},
      {"a b", " \r\n", true, "a b"},         {"\r\nab", "\r\n", false, "ab"}, {"\r\n", "\r\n", false, "\r\n"},
      {" \r\nab", "\r\n", false, " \r\nab"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.expected, c.right ? trimRight(c.text, c.set) : trimLeft(c.text, c.set)) << c.text;
}

TEST(RubyValues, HostTransformations) {
  float m[12];
  toTransform(eval("Geom::Transformation.new"), m);
  // Twelve floats: three axes of three, then the offset. The fourth component of each column of
  // the host's 4x4 matrix has no place here.
  const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(identity[i], m[i]) << i;

  // Reuses the array of the first call, so the offset must be overwritten: 1, 2, 3 land in m[9] to
  // m[11] without any change of unit, while the axes stay those of the identity.
  toTransform(eval("Geom::Transformation.new([1, 2, 3])"), m);
  EXPECT_EQ(1.0f, m[9]);
  EXPECT_EQ(2.0f, m[10]);
  EXPECT_EQ(3.0f, m[11]);
  EXPECT_EQ(1.0f, m[0]);
  EXPECT_EQ(0.0f, m[1]);
}

int main(int argc, char **argv) { return KeloPluginTest::runTestsInRuby(argc, argv, KeloPluginTest::loadHostStandin); }
