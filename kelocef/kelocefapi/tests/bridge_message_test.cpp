/*
 * Checks how bridge messages are read from and written to JSON text, how port texts are parsed,
 * and which argument vector starts the interface. Reading is compared with tables of expected
 * results, and a written message is read back. Where escaping or encoding matters, the same text
 * also goes through a Python process, so the bridge's reader and writer are not judged only by
 * each other. The tests share no state.
 */
#include <gtest/gtest.h>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/interface_launch.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {
using namespace kelocef_test;

using KeloCef::Message;
using Args = std::vector<std::string>;

TEST(BridgeMessage, Reading) {
  struct Case {
    const char *text;
    // Empty when the text is refused as a whole, as it is without "msgArgs". A "msgArgs" that is
    // no array keeps the name and gives no arguments.
    const char *name;
    Args args;
  } cases[] = {
      {R"({"msgName":"a","msgArgs":["x","y"]})", "a", {"x", "y"}},
      {R"({"msgArgs":["x","y"],"msgName":"a"})", "a", {"x", "y"}},
      {R"({"msgName":"a","msgArgs":[1,true,null,"x",0.5,-3,1e300,[],{}]})",
       "a",
       {"1", "true", "null", "x", "0.5", "-3", "1.0000000000000001e+300", "array", "object"}},
      {R"({"msgName":"a","msgArgs":"x"})", "a", {}},
      {R"({"msgName":"a"})", "", {}},
      {R"(["msgName","a"])", "", {}},
      {"not json", "", {}},
      {"", "", {}},
      {R"({"msgName":"a","msgArgs":[1e999]})", "", {}},
      {R"({"msgName":7,"msgArgs":[],"extra":1})", "7", {}},
  };
  // A message cut anywhere, or damaged after its name, is no message: nothing read before
  // the damage passes for the whole.
  const std::string whole = R"({"msgName":"a","msgArgs":["x","y"]})";
  // Stops one short of the full length, so the longest cut lacks only the closing brace.
  for (size_t n = 0; n < whole.size(); ++n) {
    const Message m = KeloCef::readMessage(whole.substr(0, n));
    EXPECT_EQ(m.name, "") << whole.substr(0, n);
    EXPECT_EQ(m.args, Args{}) << whole.substr(0, n);
  }
  for (const char *damaged : {R"({"msgName":"a","msgArgs":["x",y]})", R"({"msgName":"a","msgArgs":["x"] "z":1})",
                              R"({"msgName":"a","msgArgs":["x\q"]})"}) {
    EXPECT_EQ(KeloCef::readMessage(damaged).name, "") << damaged;
  }
  for (const Case &c : cases) {
    const Message m = KeloCef::readMessage(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.args, c.args) << c.text;
  }
}

TEST(BridgeMessage, WritingMatchesPythonsReading) {
  const Message m{"n/\x7f", {"a\"b\\c/\n\t\x01", "\xc3\xa9", ""}};
  const std::string text = KeloCef::writeMessage(m);
  // The members come out in alphabetical order, unlike the fields of Message. Slashes and 0x7f are
  // escaped, while the two bytes of the accented letter pass unchanged.
  EXPECT_EQ(text, "{\"msgArgs\":[\"a\\\"b\\\\c\\/\\n\\t\\u0001\",\"\xc3\xa9\",\"\"],\"msgName\":\"n\\/\\u007f\"}");
  EXPECT_EQ(KeloCef::writeMessage(Message{":resp", {}}), "{\"msgArgs\":[],\"msgName\":\":resp\"}");
  const std::string python = runPython("import json,sys\nm=json.loads(sys.stdin.buffer.read())\n"
                                       "sys.stdout.buffer.write(repr((list(m), m['msgName'], m['msgArgs'])).encode())",
                                       text);
  // list(m) gives the keys in the order of the text, so this checks the member order too.
  EXPECT_EQ(python, "(['msgArgs', 'msgName'], 'n/\\x7f', ['a\"b\\\\c/\\n\\t\\x01', '\xc3\xa9', ''])");
  const Message back = KeloCef::readMessage(text);
  EXPECT_EQ(back.name, m.name);
  EXPECT_EQ(back.args, m.args);
}

// Escaped characters at each edge of UTF-8's one- to four-byte forms read as Python's JSON
// reader gives them, encoded as UTF-8.
TEST(BridgeMessage, EscapedCharactersAtTheEdgesOfEachUtf8LengthReadAsPythonReadsThem) {
  const std::string text = R"({"msgName":"e","msgArgs":["\u007f","\u0080","\u07ff","\u0800","\u0801","\uffff",)"
                           R"("\ud800\udc00","\udbff\udfff","a\u00e9\u20acz"]})";
  const Message m = KeloCef::readMessage(text);
  ASSERT_EQ(m.name, "e");
  std::string ours;
  for (const std::string &arg : m.args) ours += arg + '\n';
  const std::string python = runPython("import json,sys\nm=json.loads(sys.stdin.buffer.read())\n"
                                       "sys.stdout.buffer.write(b''.join(a.encode() + b'\\n' for a in m['msgArgs']))",
                                       text);
  EXPECT_EQ(ours, python);
  EXPECT_EQ(m.args.size(), 9u);
}

TEST(BridgeMessage, StrictPort) {
  int port = 0;
  // 65536 is one past the largest port; signs, spaces, a hexadecimal prefix and trailing
  // characters are refused too.
  for (const char *bad : {"", "0", "70000", "65536", "12ab", "1;2", " 1", "+1", "-1", "0x10", "123456"})
    EXPECT_FALSE(KeloCef::parseStrictPort(bad, port)) << bad;
  EXPECT_TRUE(KeloCef::parseStrictPort("65535", port));
  EXPECT_EQ(port, 65535);
  // Leading zeros are accepted and the digits stay decimal.
  EXPECT_TRUE(KeloCef::parseStrictPort("00080", port));
  EXPECT_EQ(port, 80);
}

TEST(InterfaceLaunch, ArgumentVector) {
  // The inner parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(KeloCef::interfaceArguments("/r", nullptr), (Args{"/r/kelozoui-linux-x64/kelozoui", "/r/content"}));
  EXPECT_EQ(KeloCef::interfaceArguments("/r", "true").size(), 2u);
  EXPECT_EQ(KeloCef::interfaceArguments("/r", "").size(), 2u);
}

} // namespace
