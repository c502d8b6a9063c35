// Material and option documents read into a scene: the value texts each parameter form
// gives, which Assets a document holds, names and events, documents that are refused
// with the target untouched, file values made absolute against the file's folder.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/xml_scene_reader.h"
#include "sdk/module_dir.h"

namespace {

using kelocef_test::DebugCapture;
using kelocef_test::EventLog;
using kelocef_test::RaisedEvent;
using kelocef_test::TempDir;

// The value goes in unescaped, so a caller can pass plain text or child elements such as
// "<x>1</x>". parameter("n", "float", "2.5") gives a start tag with listType "none", type "float"
// and name "n" around <value>2.5</value>. Text in extra lands inside the start tag right after the
// name, so it has to begin with a space.
std::string parameter(const std::string &name, const std::string &type, const std::string &value,
                      const std::string &listType = "none", const std::string &extra = "") {
  return "<parameter handler=\"default\" listType=\"" + listType + "\" type=\"" + type + "\" name=\"" + name + "\"" +
         extra + "><value>" + value + "</value></parameter>";
}

// params is the joined output of parameter() calls, or "" for an Asset without parameters. The
// default version "8" is the highest one the reader accepts, so the tests that expect a successful
// read leave it alone and the version refusals pass their own.
std::string asset(const std::string &url, const std::string &cls, const std::string &params,
                  const std::string &version = "8") {
  return "<Asset renderer=\"kelo\" url=\"" + url + "\" type=\"material\" layout=\"\"><plugin><keloplugin version=\"" +
         version + "\" type=\"material\" name=\"" + cls + "\"><parameters>" + params +
         "</parameters></keloplugin></plugin></Asset>";
}

// The root name carries no meaning for the reader: another test reads Assets below <anything> just
// as well.
std::string klmat(const std::string &assets) { return "<klmat>" + assets + "</klmat>"; }

// Each test gets its own empty scene from this fixture, while the event log is one instance shared
// by the whole test program.
class XmlReader : public ::testing::Test {
protected:
  void SetUp() override {
    // The log outlives a test, so what earlier tests raised has to be dropped, or the checks for
    // exact or empty event lists would see it.
    EventLog::instance().listenToSceneEvents();
    EventLog::instance().clear();
  }
  // The value starts as "<absent>" and stays so when the getter finds nothing. That keeps a
  // parameter that does not exist apart from one whose value is the empty string, which matters
  // where cleared references are expected to read as "".
  std::string param(const std::string &plugin, const std::string &name, bool userData = false) {
    std::string value = "<absent>";
    if (userData)
      scene.getUserData(plugin, name, value);
    else
      scene.getParam(plugin, name, value);
    return value;
  }
  KeloCef::Scene scene{"xml"};
  // Receives the main plugin's name when a read succeeds and the reason for the refusal when it
  // fails.
  std::string out;
};

TEST_F(XmlReader, ValueFormsGiveTheirTexts) {
  const std::string vec = "<vector><x>1</x><y>0</y><z>0</z></vector><vector><x>0</x><y>1</y><z>0</z></vector>"
                          "<vector><x>0</x><y>0</y><z>1</z></vector>";
  // name selects the parameter of the TestXml class, while type and listType are what the element
  // claims about itself. The expected text shows which form was recognised: numbers keep their
  // spelling ("1.000" stays "1.000"), a missing alpha gives Color instead of AColor, and the ":"
  // in the list entry /B:c becomes "_".
  struct Case {
    std::string name, type, listType, value, expected;
  } cases[] = {
      {"ac", "acolor", "none", "<r>1</r><g>0</g><b>0</b><a>0.5</a>", "AColor(1, 0, 0, 0.5)"},
      {"ac", "acolor", "none", "<r>1.000</r><g>0</g><b>0.25</b>", "Color(1.000, 0, 0.25)"},
      {"ac", "acolor", "none", "<r>1</r><g>0</g>", "AColor(0, 0, 0, 1)"}, // not read: default stays
      {"act", "acolor texture", "none", "<r>1</r><g>0</g><b>0</b>", "Color(1, 0, 0)"},
      {"tex", "texture", "none", "<r>0.5</r><g>0.5</g><b>0.5</b>", "Color(0.5, 0.5, 0.5)"},
      {"tex", "texture", "none", "/Mat/Tex", "/Mat/Tex"},
      {"v", "vector", "none", "<x>0.1</x><y>1</y><z>2</z>", "Vector(0.1, 1, 2)"},
      {"v", "vector", "none", "<x>0.1</x><y>1</y>", "Vector(0, 0, 0)"},
      {"t", "transform", "none", vec + "<vector><x>4</x><y>5</y><z>6</z></vector>",
       "Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)),Vector(4, 5, 6))"},
      {"t", "transform", "none", vec, "Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1))"},
      {"t", "transform", "none", "<vector><x>1</x><y>0</y><z>0</z></vector>", "default"},
      {"ct", "componentTransform", "none", vec, "default"}, // what the writer writes: not read back
      {"refs", "list", "plugin", "<list><entry>/A</entry><entry>/B:c</entry></list>", "List(/A,/B_c)"},
      {"floats", "list", "float", "<list><entry>1.50</entry><entry>-3</entry><entry>2</entry></list>",
       "List(1.50,-3,2)"},
      {"floats", "list", "float", "<list></list>", "List()"},
      {"n", "float", "none", "2.5", "2.5"},
      {"ud", "string", "none", "note", "note"},
      {"undescribed", "float", "none", "1", "<absent>"},
  };
  // A new scene for each row, because several rows share a parameter name. Where a default is
  // expected, as for a color without its b part, a value left by an earlier row would otherwise be
  // read instead.
  for (const Case &c : cases) {
    KeloCef::Scene target("cases");
    // An incomplete value still has to load successfully: a missing part leaves the default in
    // place and is no reason to refuse the document.
    const std::string doc = klmat(asset("/M", "TestXml", parameter(c.name, c.type, c.value, c.listType)));
    ASSERT_TRUE(target.loadXml(doc, out, false)) << doc;
    std::string value = "<absent>";
    // The "ud" row is the one that ends up in the plugin's user data, so the parameter getter
    // would not find it.
    const bool userData = c.name == "ud";
    if (userData)
      target.getUserData("/M", c.name, value);
    else
      target.getParam("/M", c.name, value);
    EXPECT_EQ(value, c.expected) << c.name << " " << c.value;
  }
}

// The document holds rotation, scale, mirror and offset separately. Python computes the expected
// product independently and compares it with the matrix texts that the reader produced.
TEST_F(XmlReader, ComponentValuesMatchTheMatrixProduct) {
  // S x Rx x Ry x Rz with angles negated, computed by numpy in single precision.
  auto component = [](const char *rx, const char *ry, const char *rz, const char *sx, const char *sy, const char *sz,
                      const char *mx, const std::string &offset) {
    // Only the x mirror varies; y and z are fixed at 0. offset is appended as it is, so a caller
    // decides how many of the three offset elements are present.
    std::string text = std::string("<x_rotation>") + rx + "</x_rotation><y_rotation>" + ry +
                       "</y_rotation><z_rotation>" + rz + "</z_rotation><x_scale>" + sx + "</x_scale><y_scale>" + sy +
                       "</y_scale><z_scale>" + sz + "</z_scale><x_mirror>" + mx +
                       "</x_mirror><y_mirror>0</y_mirror><z_mirror>0</z_mirror>" + offset;
    return text;
  };
  const std::string offsets = "<x_offset>1</x_offset><y_offset>2.5</y_offset><z_offset>-3</z_offset>";
  // Three different situations: ct combines rotations, unequal scales and all offsets; cm has no
  // rotation and unit scales, which isolates the mirror; t gives just one offset of the three.
  const std::string doc =
      klmat(asset("/M", "TestXml",
                  parameter("ct", "componentTransform", component("30", "45", "60", "1", "2", "3", "0", offsets)) +
                      parameter("cm", "componentMatrix", component("0", "0", "0", "1", "1", "1", "1", offsets)) +
                      parameter("t", "componentTransform",
                                component("0", "90", "0", "2", "2", "2", "0", "<x_offset>1</x_offset>"))));
  ASSERT_TRUE(scene.loadXml(doc, out, false));
  // The script reads one matrix text per input line and takes its first nine numbers as three
  // column vectors, hence reshape(3, 3).T; offsets after them are ignored. In rot the negated
  // angle and the final transpose cancel out: for 90 degrees about z, a is -90, so c is 0 and s is
  // -1, and the transposed result is [[0,-1,0],[1,0,0],[0,0,1]], the usual turn by +90. Entries
  // may differ by about 1e-5, since both sides round in single precision.
  const std::string script = R"(
import numpy as np, re, sys
def rot(deg, axis):
    a = np.float32(-float(deg) * 0.017453292519944444)
    c, s = np.cos(a, dtype=np.float32), np.sin(a, dtype=np.float32)
    cols = {'x': [[1,0,0],[0,c,-s],[0,s,c]], 'y': [[c,0,s],[0,1,0],[-s,0,c]], 'z': [[c,-s,0],[s,c,0],[0,0,1]]}[axis]
    return np.array(cols, dtype=np.float32).T
def comp(rx, ry, rz, sx, sy, sz, mx):
    S = np.diag(np.array([-sx if mx else sx, sy, sz], dtype=np.float32))
    return S @ rot(rx, 'x') @ rot(ry, 'y') @ rot(rz, 'z')
got = sys.stdin.read().split('\n')
want = [comp(30, 45, 60, 1, 2, 3, 0), comp(0, 0, 0, 1, 1, 1, 1), comp(0, 90, 0, 2, 2, 2, 0)]
for text, m in zip(got, want):
    nums = [float(v) for v in re.findall(r'-?[0-9.]+(?:e[-+]?[0-9]+)?', text)]
    cols = np.array(nums[:9], dtype=np.float32).reshape(3, 3).T
    print('ok' if np.allclose(cols, m, atol=1e-5) else 'bad %s %s' % (text, m.tolist()))
)";
  // The order has to match the want list in the script, because zip pairs the texts with the
  // matrices by position.
  const std::string texts = param("/M", "ct") + "\n" + param("/M", "cm") + "\n" + param("/M", "t");
  // One "ok" for each pair. A missing line would shorten the zip and so fail this comparison as
  // well.
  EXPECT_EQ(kelocef_test::runPython(script, texts), "ok\nok\nok\n") << texts;
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(param("/M", "ct").rfind("Transform(Matrix(Vector(", 0), 0u);
  // This form has a space after the comma before the offset vector, while the plain transform form
  // in the value table has none. The checks compare exact text, so the two spellings must not be
  // unified in the expectations.
  EXPECT_NE(param("/M", "ct").find(")), Vector(1, 2.5, -3))"), std::string::npos) << param("/M", "ct");
  EXPECT_EQ(param("/M", "cm").rfind("Matrix(Vector(-1, ", 0), 0u) << "the x mirror negates the first row";
  EXPECT_EQ(param("/M", "t").rfind("Matrix(", 0), 0u) << "without all offsets a matrix text";
}

TEST_F(XmlReader, WhichAssetsADocumentHolds) {
  // The first /A is red and its duplicate below is blue, so the color that is read tells which of
  // the two was kept.
  const std::string a = asset("/A", "TestTex", parameter("color", "color", "<r>1</r><g>0</g><b>0</b>"));
  const std::string b = asset("/B", "TestTex", "");
  // Any root name; Assets below other elements; the first of two Assets of one url.
  ASSERT_TRUE(scene.loadXml("<?xml version=\"1.0\"?>\n<!-- c --><anything>" + a + b +
                                asset("/A", "TestTex", parameter("color", "color", "<r>0</r><g>0</g><b>1</b>")) +
                                "</anything>",
                            out, false));
  EXPECT_EQ(param("/A", "color"), "Color(1, 0, 0)");
  EXPECT_TRUE(scene.hasPlugin("/B"));

  // With "Assets" elements only the Assets inside them are read.
  KeloCef::Scene other("other");
  // b stands beside the two Assets elements, not inside one, and is therefore left out. Both
  // Assets elements are read, not just the first.
  ASSERT_TRUE(other.loadXml("<root><Assets>" + a + "</Assets>" + b + "<Assets>" + asset("/C", "TestTex", "") +
                                "</Assets></root>",
                            out, false));
  EXPECT_TRUE(other.hasPlugin("/A"));
  EXPECT_FALSE(other.hasPlugin("/B"));
  EXPECT_TRUE(other.hasPlugin("/C"));

  // A url without "/" gets one; the class of a renamed channel set is mended.
  KeloCef::Scene third("third");
  // The second Asset changes its name along with its class: given as /x, it is found under
  // /SettingsKFBChannels.
  ASSERT_TRUE(third.loadXml(klmat(asset("T", "TestTex", "") + asset("/x", "SettingsRenderChannels", "")), out, false));
  EXPECT_TRUE(third.hasPlugin("/T"));
  EXPECT_EQ(third.getPlugin("/SettingsKFBChannels")->className, "SettingsKFBChannels");
}

TEST_F(XmlReader, MainNameAndEvents) {
  std::string first;
  // Occupies the name /Mat beforehand, so the document's own /Mat collides with it and has to be
  // renamed on loading.
  ASSERT_TRUE(scene.createPlugin("TestAll", "/Mat", first, false, false, true));
  const std::string before = param("/Mat", "f");
  // The texture is a child of /Mat by its name and comes first in the document, yet the main name
  // reported is that of the material.
  const std::string doc =
      klmat(asset("/Mat/Tex", "TestTex", "") +
            asset("/Mat", "TestAll", parameter("tex", "Texture", "/Mat/Tex") + parameter("f", "float", "0.25")));
  // The last argument asks for events; the update further down passes false and expects none.
  ASSERT_TRUE(scene.loadXml(doc, out, true));
  EXPECT_EQ(out, "/Mat#1");
  EXPECT_EQ(param("/Mat#1", "tex"), "/Mat#1/Tex") << "the reference follows the new name";
  EXPECT_EQ(param("/Mat#1", "f"), "0.25");
  EXPECT_EQ(param("/Mat", "f"), before) << "the plugin already there is unchanged";
  // One event for the main plugin and none for the texture loaded along with it.
  EXPECT_EQ(EventLog::instance().events(), (std::vector<RaisedEvent>{{"pluginUpdated", {"/Mat#1"}, false}}));

  // An update replaces the values of the plugin of that name.
  EventLog::instance().clear();
  // updateXml keeps the name /Mat where loadXml made /Mat#1 from the same collision.
  ASSERT_TRUE(scene.updateXml(klmat(asset("/Mat", "TestAll", parameter("f", "float", "0.75"))), out, false));
  EXPECT_EQ(out, "/Mat");
  EXPECT_EQ(param("/Mat", "f"), "0.75");
  EXPECT_TRUE(EventLog::instance().events().empty()) << "no events asked for";
}

TEST_F(XmlReader, AReplacingUpdateClearsReferencesIntoWhatItReplaced) {
  // /O lies outside /A but refers to the child /A/x, which gives a reference that crosses into the
  // part replaced below.
  ASSERT_TRUE(scene.loadXml(klmat(asset("/A/x", "TestTex", "") + asset("/A", "TestTex", "") +
                                  asset("/O", "TestAll", parameter("tex", "Texture", "/A/x"))),
                            out, false))
      << out;
  ASSERT_TRUE(scene.getPlugin("/O") != nullptr);
  // Put straight into the map as a second kind of reference, held in user data. No plugin /A/gone
  // exists; the name merely lies below /A, and that is enough for it to be cleared.
  scene.getPlugin("/O")->userData["ud_ref"] = "/A/gone";
  // The new /A has another class than the old one, TestAll in place of TestTex, and the document
  // does not mention /A/x, so the old child has to go with its parent.
  ASSERT_TRUE(scene.updateXml(klmat(asset("/A", "TestAll", parameter("tex", "Texture", "/Nowhere"))), out, false))
      << out;
  EXPECT_EQ(scene.getPlugin("/A")->className, "TestAll");
  EXPECT_FALSE(scene.hasPlugin("/A/x"));
  // Empty, not "<absent>": the parameter remains on /O and just loses its value.
  EXPECT_EQ(param("/O", "tex"), "");
  EXPECT_EQ(param("/O", "ud_ref", true), "");
  EXPECT_EQ(param("/A", "tex"), "/Nowhere") << "a dangling name in the document is kept as written";
}

TEST_F(XmlReader, RefusedDocumentsLeaveTheTargetUntouched) {
  std::string first;
  // The one plugin in the scene. A count that is still 1 after each refusal shows that nothing was
  // added or removed.
  ASSERT_TRUE(scene.createPlugin("TestTex", "/Keep", first, false, false, true));
  // debug: what goes to the debugger output (the start of it where a parser's message
  // follows); reason: what the read answers in place of the main name.
  struct Case {
    // debugIsPrefix applies to debug and reason alike. Structural refusals, such as a missing
    // Asset or an unknown class, write nothing to the debugger output. The version messages
    // already end in "\n", so their debug text ends in "\n\r\n".
    std::string doc, debug, reason;
    bool debugIsPrefix;
  } cases[] = {
      {"<klmat><Asset></klmat", "Failed parsing xml with error:\r\n", "Failed parsing xml: ", true},
      {"", "", "No element in the document", false},
      {"   ", "", "No element in the document", false},
      {"<klmat/>", "", "No Asset in the document", false},
      {"<klmat><Asset url=\"/A\"/></klmat>", "", "An Asset without a url or a keloplugin with a class name", false},
      {klmat("<Asset><plugin><keloplugin name=\"TestTex\"/></plugin></Asset>"), "",
       "An Asset without a url or a keloplugin with a class name", false},
      {klmat("<Asset url=\"/A\"><plugin><keloplugin version=\"8\"/></plugin></Asset>"), "",
       "An Asset without a url or a keloplugin with a class name", false},
      {klmat(asset("/A", "NoSuchClass", "")), "", "Unable to create plugin /A of type NoSuchClass", false},
      {klmat(asset("/Ok", "TestTex", "") + asset("/A", "TestTex", "", "9")),
       "Invalid JSON version \"9\" -- expected to be no higher than 8\n\r\n",
       "Invalid JSON version \"9\" -- expected to be no higher than 8\n", false},
      // Beyond any int is newer than the descriptions, not the version of old files.
      {klmat(asset("/A", "TestTex", "", "99999999999999")),
       "Invalid JSON version \"99999999999999\" -- expected to be no higher than 8\n\r\n",
       "Invalid JSON version \"99999999999999\" -- expected to be no higher than 8\n", false},
      {klmat(asset("/A", "TestTex", "", " 99999999999999 ")),
       "Invalid JSON version \"99999999999999\" -- expected to be no higher than 8\n\r\n",
       "Invalid JSON version \"99999999999999\" -- expected to be no higher than 8\n", false},
      // Not a plain whole number: neither an old version nor a new one.
      {klmat(asset("/A", "TestTex", "", "99999999999999.0")),
       "Invalid JSON version \"99999999999999.0\" -- expected a whole number of 0 or more\n\r\n",
       "Invalid JSON version \"99999999999999.0\" -- expected a whole number of 0 or more\n", false},
      {std::string(2000, '<'), "Failed parsing xml with error:\r\n", "Failed parsing xml: ", true},
      {std::string(100000, ' ') + "<a>" + std::string(3000, 'x'), "Failed parsing xml with error:\r\n",
       "Failed parsing xml: ", true},
  };
  // 5000 start tags that are never closed. The depth is reported, not the missing end tags, so the
  // nesting check comes first.
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  for (const Case &c : cases) {
    // Created anew in the loop so that the text compared below belongs to this document alone.
    DebugCapture capture;
    // A preset that no row expects, so the comparisons below prove that the read wrote its reason.
    out = "unchanged";
    EXPECT_FALSE(scene.loadXml(c.doc, out, true)) << c.doc.substr(0, 80);
    if (c.debugIsPrefix) {
      EXPECT_EQ(capture.text().substr(0, c.debug.size()), c.debug) << c.doc.substr(0, 80);
      EXPECT_GT(capture.text().size(), c.debug.size()) << "the parser's message follows";
      EXPECT_EQ(out.substr(0, c.reason.size()), c.reason) << c.doc.substr(0, 80);
      EXPECT_GT(out.size(), c.reason.size());
    } else {
      EXPECT_EQ(capture.text(), c.debug) << c.doc.substr(0, 80);
      EXPECT_EQ(out, c.reason) << c.doc.substr(0, 80);
    }
    // This matters most for the row with /Ok followed by a version 9 Asset: the valid first Asset
    // must not stay behind when the second is refused.
    EXPECT_EQ(scene.plugins().size(), 1u);
  }
  DebugCapture capture;
  EXPECT_FALSE(scene.loadXml(nested, out, true)) << "nesting beyond what a document holds";
  EXPECT_NE(capture.text().find("nested too deeply"), std::string::npos);
  EXPECT_EQ(out, "Failed parsing xml: elements nested too deeply");
  // The reads above asked for events, so an empty log shows that a refused document raises none.
  EXPECT_TRUE(EventLog::instance().events().empty());
  EXPECT_FALSE(scene.loadXmlFromFile("/nonexistent/x.klmat", out, true));
  EXPECT_EQ(out, "\"/nonexistent/x.klmat\": No such file or directory");
}

// A value that cannot be what its entry holds refuses the document, naming the entry and
// the text, and the scene is left as it was; an entry the descriptions do not know is
// passed over.
TEST_F(XmlReader, ValuesThatDoNotReadRefuseTheDocument) {
  // bad is the text the message quotes and what is the end of its sentence. The first row gives:
  // Parameter "n" of /M: "abc" is not a number. Long texts are cut, so 100 asterisks are quoted as
  // 40 followed by "...".
  struct Case {
    std::string name, type, listType, value, bad, what;
  } cases[] = {
      {"n", "float", "none", "abc", "abc", "a number"},
      {"n", "float", "none", "nan", "nan", "a number"},
      {"n", "float", "none", "1e999", "1e999", "a number"},
      {"n", "float", "none", "", "", "a number"},
      {"n", "float", "none", std::string(100, '*'), std::string(40, '*') + "...", "a number"},
      // the element's own type says text, the description says float
      {"n", "string", "none", "inf", "inf", "a value of type float"},
      {"floats", "list", "float", "<list><entry>1</entry><entry>x</entry></list>", "x", "a number"},
      {"ac", "acolor", "none", "<r>1</r><g>abc</g><b>0</b>", "abc", "a number"},
      {"ac", "acolor", "none", "<r>1</r><g>0</g><b>0</b><a></a>", "", "a number"},
      {"act", "acolor texture", "none", "<r>1</r><g>0</g><b>nan</b>", "nan", "a number"},
      {"v", "vector", "none", "<x>0.1</x><y>1</y><z>zz</z>", "zz", "a number"},
      {"t", "transform", "none",
       "<vector><x>1</x><y>0</y><z>0</z></vector><vector><x>0</x><y>q</y><z>0</z></vector>"
       "<vector><x>0</x><y>0</y><z>1</z></vector>",
       "q", "a number"},
      {"cm", "componentMatrix", "none",
       "<x_rotation>0</x_rotation><x_scale>1</x_scale><x_mirror>0</x_mirror><y_rotation>r</y_rotation>"
       "<y_scale>1</y_scale><y_mirror>0</y_mirror><z_rotation>0</z_rotation><z_scale>1</z_scale>"
       "<z_mirror>0</z_mirror>",
       "r", "a number"},
  };
  std::string first;
  ASSERT_TRUE(scene.createPlugin("TestTex", "/Keep", first, false, false, true));
  for (const Case &c : cases) {
    DebugCapture capture;
    // The valid /Ok comes before the faulty /M. A reader that added plugins as it went along would
    // leave two in the scene instead of one.
    const std::string doc =
        klmat(asset("/Ok", "TestTex", "") + asset("/M", "TestXml", parameter(c.name, c.type, c.value, c.listType)));
    EXPECT_FALSE(scene.loadXml(doc, out, true)) << doc;
    EXPECT_EQ(out, "Parameter \"" + c.name + "\" of /M: \"" + c.bad + "\" is not " + c.what) << doc;
    EXPECT_EQ(capture.text(), out + "\r\n");
    EXPECT_EQ(scene.plugins().size(), 1u) << "nothing of the document is kept";
  }
  EXPECT_TRUE(EventLog::instance().events().empty());
  // The same text "abc" that is refused for n passes here, because TestXml describes no parameter
  // named gone.
  ASSERT_TRUE(scene.loadXml(klmat(asset("/M", "TestXml", parameter("gone", "float", "abc"))), out, false)) << out;
}

// Nesting hidden behind constructs that the parser ends sooner than a loose scan would
// (an unknown "<!" ends at its first '>', whatever brackets it holds), and nesting that
// only looks deep: inside comments, character data, declarations and attribute values
// the parser descends into nothing.
TEST_F(XmlReader, NestingIsCountedWhereTheParserDescends) {
  // Opens levels without closing them, so the result is never a complete document by itself.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a>";
    return text;
  };
  // Far beyond the limit of 512, so the few levels that some prefixes open themselves make no
  // difference.
  const std::string deep = nested(100000);
  // After each of these the parser is back to reading elements. A scan that waited for a "]" after
  // "<!x[>" would take the tags that follow for skipped text and miss their depth.
  const char *const hiding[] = {
      "<!x[>",  "<!x[[[>", "<!DOCTYPE d [ ]>", "<!DOCTYPE d [ [ ] ]>", "<!-- -- >-->",
      "<?p ?>", "<?>?>",   "<r><![CDATA[ ]]>", "<r a='>' b=\"'>\">",   "<r\n a = \"[\" >",
  };
  for (const char *prefix : hiding) {
    DebugCapture capture;
    EXPECT_FALSE(scene.loadXml(prefix + deep, out, true)) << prefix;
    EXPECT_EQ(out, "Failed parsing xml: elements nested too deeply") << prefix;
  }
  // 600 start tags that the parser skips, around a document of three levels.
  const std::string inert = nested(600);
  const std::string doc = klmat(asset("/A", "TestTex", ""));
  // The "<!x" entry takes just the two characters "<a" from inert. Such a construct ends at its
  // first ">", so with the whole text the second tag onwards would be real elements.
  const std::string skipped[] = {
      "<!-- " + inert + " -->" + doc,
      "<?p " + inert + " ?>" + doc,
      "<!DOCTYPE d [ " + inert + " ]>" + doc,
      "<!x " + inert.substr(0, 2) + ">" + doc,
      "<klmat><![CDATA[" + inert + "]]>" + asset("/A", "TestTex", "") + "</klmat>",
      "<klmat note=\"" + std::string(600, '<') + "\">" + asset("/A", "TestTex", "") + "</klmat>",
  };
  for (const std::string &text : skipped) {
    // A scene of its own for each text, since they all load a plugin named /A.
    KeloCef::Scene fresh("fresh");
    EXPECT_TRUE(fresh.loadXml(text, out, false)) << text.substr(0, 40) << ": " << out;
  }
  // The limit itself: 512 levels are read, 513 refused.
  for (int levels : {512, 513}) {
    DebugCapture capture;
    // The result is not looked at, because both documents fail: their tags are never closed. Only
    // the reason tells the limit apart from an ordinary parse error.
    scene.loadXml(nested(levels), out, false);
    EXPECT_EQ(out == "Failed parsing xml: elements nested too deeply", levels > 512) << levels << ": " << out;
  }
}

TEST_F(XmlReader, FilesAndTheirFolders) {
  TempDir dir;
  const std::string doc = klmat(
      asset("/M", "TestAll", parameter("file", "string", "maps/wood.png") + parameter("s", "string", "maps/x.png")));
  // The whitespace in front shows that a file is still taken for XML when "<" is not its first
  // character.
  kelocef_test::writeFile(dir / "m.klmat", "\n\t  " + doc);
  const std::string cwd = getCurrentDir();
  // Both flags are shared with the watcher thread, so they have to be atomic.
  std::atomic<bool> done{false};
  std::atomic<bool> moved{false};
  // Polls the working folder for as long as the reads below run. It samples, so a very short
  // change could slip between two looks; repeating the read 20 times gives it more chances to see
  // one.
  std::thread watcher([&] {
    while (!done)
      if (getCurrentDir() != cwd) moved = true;
  });
  for (int i = 0; i < 20; ++i) {
    // In a scene that already held /M, the next load would store its plugin under another name and
    // the lookups below would read the old one.
    KeloCef::Scene target("files");
    ASSERT_TRUE(target.loadXmlFromFile(dir / "m.klmat", out, false));
    std::string value;
    target.getParam("/M", "file", value);
    EXPECT_EQ(value, dir / "maps/wood.png") << "a file value against the file's own folder";
    target.getParam("/M", "s", value);
    EXPECT_EQ(value, "maps/x.png") << "other strings as they stand";
    // Reading from a file also enters the file's folder in the scene's search paths.
    EXPECT_EQ(target.getSearchPaths().count(dir.path()), 1u);
  }
  // Has to come before the join, as the watcher loops until it sees this flag.
  done = true;
  watcher.join();
  EXPECT_FALSE(moved) << "the working folder never changes during a file read";
  EXPECT_EQ(getCurrentDir(), cwd);

  // A text read takes relative file values against the working folder.
  ASSERT_TRUE(scene.loadXml(doc, out, false));
  // The same document as in the file, but a text has no folder of its own, so "maps/wood.png" is
  // completed with the current folder instead of the temporary one.
  EXPECT_EQ(param("/M", "file"), cwd + "/maps/wood.png");

  // Not XML and no converter bound: false.
  kelocef_test::writeFile(dir / "old.klmat", "KLMAT\x01\x02");
  EXPECT_FALSE(scene.loadXmlFromFile(dir / "old.klmat", out, false));
}

} // namespace
