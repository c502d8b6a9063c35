/*
 * Checks an XML document class that keeps its elements in one table, where a node is named by its
 * index and points to its parent by index. Text is parsed, looked up, edited, written and read
 * back, through files and through streams. Round trips compare a canonical text dump of both
 * trees, and where the tools are installed xmllint and Python's parser judge the written file as
 * well. Failure cases fix the return codes, the error texts and what remains of a partly read
 * document.
 */
#include "utils/xml_document.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "files_test_support.h"
#include "utils/buf_stream.h"
#include "utils/mem_stream.h"

using files_test::quote;
using files_test::TempDir;

namespace {

// Parses to three nodes in document order: a is 0, b is 1 and c is 2. Several tests rely on these
// indexes.
const char *kSmall = "<a x='1' y='2'><b>t&amp;u</b><c/></a>";

// A lens database in the shape the lens calibration program reads, with the
// characters that need escaping and names outside ASCII.
const char *kLenses = R"(<?xml version="1.0" encoding="utf-8"?>
<!-- lenses measured in the lab -->
<lensdatabase version="2">
    <lens>
        <maker>Kelo &amp; S&#246;hne</maker>
        <model lang="de">Weitwinkel 24mm "Pro"</model>
        <mount>K-Bajonett</mount>
        <calibration>
            <distortion model="ptlens" focal="24" a="0.012" b="-0.034" c='0.001'/>
            <distortion model="ptlens" focal="35" a="0.004" b="-0.011" c="0"/>
            <note text='a &lt; b &gt; c, "quoted"'>r&#233;sum&#233; &apos;x&apos; &#x41;</note>
        </calibration>
    </lens>
    <lens>
        <maker>Ölmann</maker>
        <model>Tele 85mm</model>
        <calibration/>
    </lens>
</lensdatabase>
<after>ignored</after>
)";

// Gives one line per element, depth first: depth, name, sorted attributes, leaf text. For kSmall
// the first two lines are "0|a|x=1;y=2;|" and "1|b||t&u". Sorting makes attribute order
// irrelevant, and a null text looks the same as an empty one. It calls itself once per level, so
// it is no use for the very deep trees.
std::string dumpNode(PXML &doc, int i, int depth) {
  PXML::Node &n = doc.nodes[i];
  std::vector<std::pair<std::string, std::string>> attrs;
  // The attribute list may be null, hence the test before count().
  for (int k = 0; n.attrs && k < n.attrs->count(); ++k)
    attrs.emplace_back((*n.attrs)[k].name, (*n.attrs)[k].value ? (*n.attrs)[k].value : "");
  std::sort(attrs.begin(), attrs.end());
  std::string line = std::to_string(depth) + "|" + n.name + "|";
  for (auto &a : attrs) line += a.first + "=" + a.second + ";";
  line += "|";
  PList<int> children(0, 16);
  doc.getChildren(i, children);
  if (children.count() == 0 && n.text) line += n.text;
  line += "\n";
  for (int k = 0; k < children.count(); ++k) line += dumpNode(doc, children[k], depth + 1);
  return line;
}

std::string dump(PXML &doc) {
  std::string out;
  for (int i = 0; i < doc.nodeCount(); ++i)
    if (doc.nodes[i].parent == -1) out += dumpNode(doc, i, 0);
  return out;
}

// The same view of a file, from Python's own XML parser.
std::string pythonDump(const std::string &file) {
  // Must print exactly the format of dumpNode, or the comparisons fail. It strips white space
  // around leaf text, so the documents compared this way must not have text that begins or ends
  // with a space.
  const char *script = R"(
import sys, xml.etree.ElementTree as ET
def dump(e, d):
    s = '%d|%s|' % (d, e.tag) + ''.join('%s=%s;' % kv for kv in sorted(e.attrib.items())) + '|'
    if len(e) == 0: s += (e.text or '').strip()
    out = [s]
    for c in e: out += dump(c, d + 1)
    return out
sys.stdout.write('\n'.join(dump(ET.parse(sys.argv[1]).getroot(), 0)) + '\n')
)";
  // Error output is merged in, so a parse failure in Python shows up in the failed comparison.
  return files_test::run("/usr/bin/python3 -c " + quote(script) + " " + quote(file) + " 2>&1");
}

bool haveTool(const char *name) {
  return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0;
}

// A stream that claims more bytes than it holds, like a file cut while we read it.
class ShortStream : public PBufStream {
public:
  // For kSmall, 37 bytes long, this reports 137, so the reader asks for more than it can get.
  int64_t size() override { return PBufStream::size() + 100; }
};

// Records the nodes in the order walk() visits them and can end the walk: at node stopAt the visit
// returns 5, which walk() must stop on and hand back. With stopAt at -1 no index matches and the
// whole tree is visited.
class Collector : public PXML {
public:
  std::vector<int> seen;
  int stopAt = -1;
  int visit(int root, int node, int user, PList<int> *) override {
    // The walks started on this class pass 77, which must reach every visit unchanged.
    EXPECT_EQ(user, 77);
    (void)root;
    seen.push_back(node);
    return node == stopAt ? 5 : 0;
  }
};

} // namespace

TEST(PXML, ParsesElementsAttributesAndLeafText) {
  PXML doc;
  doc.parse(kSmall);
  ASSERT_EQ(doc.nodeCount(), 3);
  EXPECT_STREQ(doc.nodes[0].name, "a");
  EXPECT_EQ(doc.nodes[0].parent, -1);
  // An element with children has a null text, while the empty leaf c below has an empty string.
  EXPECT_EQ(doc.nodes[0].text, nullptr);
  EXPECT_STREQ(doc.getAttribute(0, "x"), "1");
  EXPECT_STREQ(doc.getAttribute(0, "y"), "2");
  EXPECT_EQ(doc.getAttribute(0, "z"), nullptr);
  EXPECT_STREQ(doc.nodes[1].name, "b");
  EXPECT_EQ(doc.nodes[1].parent, 0);
  EXPECT_STREQ(doc.nodes[1].text, "t&u");
  EXPECT_STREQ(doc.nodes[2].name, "c");
  EXPECT_EQ(doc.nodes[2].parent, 0);
  EXPECT_STREQ(doc.nodes[2].text, "");

  // The last argument is the child to continue after; -1 starts with the first. Continuing after
  // node 1 finds no second b.
  EXPECT_EQ(doc.findChild(0, "b", -1), 1);
  EXPECT_EQ(doc.findChild(0, "b", 1), -1);
  // A leading slash makes no difference to a path.
  EXPECT_EQ(doc.findPath(-1, "/a/c"), 2);
  EXPECT_EQ(doc.findPath(-1, "a/x"), -1);
  EXPECT_EQ(doc.findPath(7, "a"), -1);
  EXPECT_EQ(doc.getAttribute(9, "x"), nullptr);
  EXPECT_EQ(doc.getAttribute(-1, "x"), nullptr);

  // Mixed content: only leaf text is kept.
  PXML mixed;
  mixed.parse("<a>x<b>y</b>z</a>");
  ASSERT_EQ(mixed.nodeCount(), 2);
  EXPECT_EQ(mixed.nodes[0].text, nullptr);
  EXPECT_STREQ(mixed.nodes[1].text, "y");

  // The last of two equal attribute names wins; values keep unknown entities.
  PXML dup;
  dup.parse("<e x=\"1\" x=\"2\" v=\"&amp;&lt;&gt;&apos;&quot;&#65;&bogus;\"/>");
  EXPECT_STREQ(dup.getAttribute(0, "x"), "2");
  // The five named entities are decoded; numeric references such as &#65; stay as written, as does
  // the unknown one.
  EXPECT_STREQ(dup.getAttribute(0, "v"), "&<>'\"&#65;&bogus;");
}

TEST(PXML, SkipsDeclarationsCommentsAndWhatFollowsTheRoot) {
  PXML doc;
  doc.parse("<?xml version=\"1.0\"?>\n<!-- a -- comment --->still comment -->"
            "<root><k>v</k></root><second/>");
  ASSERT_EQ(doc.nodeCount(), 2);
  EXPECT_STREQ(doc.nodes[0].name, "root");
  EXPECT_STREQ(doc.nodes[1].text, "v");

  EXPECT_STREQ(doc.parseError(), "");

  // Unfinished constructs end the parse, keep what was built and say why the text is not
  // a whole document.
  struct Case {
    const char *text, *reason;
    int nodes;
  } cases[] = {
      {"<a><b>x</b><!-- open", "the text ends inside a comment begun on line 1", 2},
      {"<a>\n<?pi", "the text ends inside a processing instruction begun on line 2", 1},
      {"<a>\n\n<b", "the text ends inside a tag begun on line 3", 1},
      {"<a>\n<b>x</b>\n", "the text ends inside element <a> begun on line 1", 2},
      {"<a><b>x</b><c>", "the text ends inside element <c> begun on line 1", 3},
      {"</a>", "an end tag that closes no element on line 1", 0},
      {"<a><b></a>", "the end tag </a> in element <b> on line 1", 2},
      {"<a x=1/>", "attribute \"x\" of <a> without a quoted value on line 1", 1},
      {"<a x/>", "attribute \"x/\" of <a> without a quoted value on line 1", 1},
      {"", "no element", 0},
      {"plain text", "no element", 0},
      {"<!-- only a comment -->", "no element", 0},
  };
  for (const Case &c : cases) {
    PXML partial;
    EXPECT_EQ(partial.parse(c.text), PXML::kNotWhole) << c.text;
    EXPECT_STREQ(partial.parseError(), c.reason) << c.text;
    EXPECT_EQ(partial.nodeCount(), c.nodes) << c.text;
  }
  PXML none;
  EXPECT_EQ(none.parse(nullptr), PXML::kNotWhole);
  EXPECT_EQ(none.nodeCount(), 0);
  // What follows the closed root is not read, whole or not.
  PXML after;
  // The unfinished "<b" would be an error inside the root; after it, the result is still 0.
  EXPECT_EQ(after.parse("<a/><b"), 0);
  EXPECT_STREQ(after.parseError(), "");
}

TEST(PXML, ManyAndLongAttributes) {
  std::string text = "<m";
  for (int i = 0; i < 45; ++i) text += " a" + std::to_string(i) + "='value number " + std::to_string(i) + "'";
  const std::string longValue(700, 'v');
  text += " long=\"" + longValue + "\" after=\"ok\"/>";
  PXML doc;
  doc.parse(text.c_str());
  ASSERT_EQ(doc.nodeCount(), 1);
  // 45 numbered attributes plus long and after make 47.
  ASSERT_EQ(doc.nodes[0].attrs->count(), 47);
  for (int i = 0; i < 45; ++i)
    EXPECT_EQ(std::string(doc.getAttribute(0, ("a" + std::to_string(i)).c_str())), "value number " + std::to_string(i));
  EXPECT_EQ(std::string(doc.getAttribute(0, "long")), longValue);
  EXPECT_STREQ(doc.getAttribute(0, "after"), "ok");
  // A broken attribute ends the parse: the text is not a whole document.
  PXML broken;
  // The quote opened before 2 is never closed in the rest of the text, so b has no usable value.
  // The attribute read before it stays on the node, and <u/> is not reached.
  EXPECT_EQ(broken.parse("<r><t a='1' b=\"2 c='3'></t><u/></r>"), PXML::kNotWhole);
  EXPECT_STREQ(broken.parseError(), "attribute \"b\" of <t> without a quoted value on line 1");
  ASSERT_EQ(broken.nodeCount(), 2);
  EXPECT_STREQ(broken.getAttribute(1, "a"), "1");
  EXPECT_EQ(broken.getAttribute(1, "b"), nullptr);
}

TEST(PXML, LookupsAndWalks) {
  PXML doc;
  doc.parse(kLenses);
  const int root = doc.findPath(-1, "lensdatabase");
  ASSERT_EQ(root, 0);
  EXPECT_EQ(doc.findPath(-1, "after"), -1); // after the closed root: ignored
  std::vector<int> lenses;
  // Each match is the starting point for the next search, until -1 ends the loop.
  for (int l = doc.findChild(root, "lens", -1); l >= 0; l = doc.findChild(root, "lens", l)) lenses.push_back(l);
  ASSERT_EQ(lenses.size(), 2u);
  // The numeric reference is kept as text here as well, whereas the raw UTF-8 bytes of the next
  // maker pass through unchanged.
  EXPECT_STREQ(doc.nodes[doc.findChild(lenses[0], "maker", -1)].text, "Kelo & S&#246;hne");
  EXPECT_STREQ(doc.nodes[doc.findChild(lenses[1], "maker", -1)].text, "\xC3\x96lmann");
  const int calibration = doc.findChild(lenses[0], "calibration", -1);
  PList<int> children(0, 8);
  EXPECT_EQ(doc.getChildren(calibration, children), 0);
  ASSERT_EQ(children.count(), 3);
  EXPECT_STREQ(doc.getAttribute(children[0], "focal"), "24");
  EXPECT_STREQ(doc.getAttribute(children[1], "b"), "-0.011");
  EXPECT_STREQ(doc.getAttribute(children[0], "c"), "0.001");
  EXPECT_STREQ(doc.getAttribute(children[2], "text"), "a < b > c, \"quoted\"");

  // findNext walks siblings of the same name; the trail records each match.
  PList<int> trail(0, 8);
  const int second = doc.findNext("distortion", children[0], &trail);
  EXPECT_EQ(second, children[1]);
  EXPECT_EQ(doc.findNext("distortion", second, nullptr), -1);
  // Emptied so that the path built from the trail holds just the steps of the next search.
  trail.setCapacity(0);
  const int model = doc.findNext("lensdatabase/lens/model", -1, &trail);
  EXPECT_EQ(model, doc.findChild(lenses[0], "model", -1));
  char path[64];
  EXPECT_EQ(doc.getPathString(trail, path, sizeof path), 0);
  EXPECT_STREQ(path, "lensdatabase/lens/model");
  // The full path needs 23 characters and a terminator. In 20 bytes "lensdatabase/lens" takes 18,
  // and "/model" no longer fits, so the whole last name is dropped, not cut, and -2 reports it.
  EXPECT_EQ(doc.getPathString(trail, path, 20), -2);
  EXPECT_STREQ(path, "lensdatabase/lens");
  EXPECT_EQ(doc.findNext("lens/nothing", -1, nullptr), -1);
  EXPECT_EQ(doc.findNext("x", 1000, nullptr), -1);

  EXPECT_EQ(doc.findNode("mount", -1), doc.findChild(lenses[0], "mount", -1));
  // Just the first lens has a mount, so a search that continues after it finds nothing.
  EXPECT_EQ(doc.findNode("mount", doc.findNode("mount", -1)), -1);

  // Key lookups: the section must exist somewhere, the key is the first of its name.
  PXML settings;
  settings.parse("<cfg><render><threads>12</threads><name>fast run</name><big>-42</big><empty/></render></cfg>");
  int value = 0;
  int64_t big = 0;
  EXPECT_TRUE(settings.getInt("threads", "render", &value));
  EXPECT_EQ(value, 12);
  EXPECT_TRUE(settings.getInt64("big", "render", &big));
  EXPECT_EQ(big, -42);
  // An empty element counts as present and reads as 0; a missing key or section returns false
  // instead.
  EXPECT_TRUE(settings.getInt("empty", "render", &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(settings.getInt("threads", "nosection", &value));
  EXPECT_FALSE(settings.getInt("nokey", "render", &value));
  char out[6] = "xxxxx";
  EXPECT_TRUE(settings.getString("name", "render", out, sizeof out));
  // Five characters and the terminator fill the buffer; cutting a string still counts as success.
  EXPECT_STREQ(out, "fast ");
  // The key sits under render, not directly under cfg, and is found all the same because cfg
  // exists.
  EXPECT_TRUE(settings.getString("empty", "cfg", out, sizeof out));
  EXPECT_STREQ(out, "");

  // walk: depth first, children in table order, stopping at the first non-zero visit.
  Collector walker;
  walker.parse("<r><a><a1/><a2/></a><b/></r>");
  PList<int> walked(0, 8);
  EXPECT_EQ(walker.walk(0, 77, &walked), 0);
  EXPECT_EQ(walker.seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(walked.count(), 5);
  walker.seen.clear();
  walker.stopAt = 2;
  // Nodes 3 and 4 come after the stop and must not be visited.
  EXPECT_EQ(walker.walk(0, 77, nullptr), 5);
  EXPECT_EQ(walker.seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(walker.walk(99, 77, nullptr), 0);
}

TEST(PXML, WritesTheSpecifiedLayout) {
  TempDir tmp;
  PXML doc;
  doc.parse(kSmall);
  const std::string file = tmp / "sm\xC3\xA4ll doc.xml";
  ASSERT_EQ(doc.writeFile(file.c_str()), 0);
  // One space of indent per level, leaf text on the line of its tags, double quotes whatever the
  // source used, and an empty element as a pair of tags.
  EXPECT_EQ(files_test::readFile(file), "<a x=\"1\" y=\"2\">\n <b>t&amp;u</b>\n <c></c>\n</a>\n");

  char dst[16];
  // The pieces add up as 1 + 4 + 6 + 4 = 15, which with the terminator fills all 16 bytes. An
  // entity is written whole or not at all.
  EXPECT_EQ(PXML::escape(dst, sizeof dst, "a<'>\"&b", 7), 15);
  EXPECT_STREQ(dst, "a&lt;&apos;&gt;"); // "&quot;" would not fit any more
  // The last argument limits how much of the source is read, here two of three characters.
  EXPECT_EQ(PXML::escape(dst, sizeof dst, "abc", 2), 2);
  EXPECT_STREQ(dst, "ab");
}

TEST(PXML, EditRoundTripCheckedByXmllintAndPython) {
  TempDir tmp;
  PXML doc;
  // Creates each missing step of the path and returns the index of the last one: lensdatabase
  // becomes 0 and lens 1.
  const int lens = doc.addPath(-1, "/lensdatabase/lens", nullptr, false);
  ASSERT_EQ(lens, 1);
  EXPECT_EQ(doc.findPath(-1, "lensdatabase/lens"), lens);
  EXPECT_EQ(doc.nodes[0].parent, -1);
  // A step created on the way gets an empty text, not a null one.
  EXPECT_STREQ(doc.nodes[0].text, "");
  EXPECT_EQ(doc.addPath(-1, "lensdatabase/lens/maker", "Kelo & S\xC3\xB6hne <AG>", false), 2);
  // With false as the last argument an existing element is reused and its text replaced, so the
  // index stays 2. With true a new last element is added each time, while the steps before it are
  // shared: d1 and d2 have one calibration parent.
  EXPECT_EQ(doc.addPath(lens, "maker", "Kelo & Partner", false), 2); // replaced
  EXPECT_STREQ(doc.nodes[2].text, "Kelo & Partner");
  const int d1 = doc.addPath(lens, "calibration/distortion", "", true);
  const int d2 = doc.addPath(lens, "calibration/distortion", "", true);
  EXPECT_NE(d1, d2);
  EXPECT_EQ(doc.nodes[d1].parent, doc.nodes[d2].parent);
  EXPECT_EQ(doc.setAttribute(d1, "focal", "24"), 0);
  EXPECT_EQ(doc.setAttribute(d1, "a", "0.5"), 0);
  EXPECT_EQ(doc.setAttribute(d1, "focal", "28"), 0); // replaced, order kept
  EXPECT_EQ(doc.nodes[d1].attrs->count(), 2);
  EXPECT_EQ(doc.setAttribute(d2, "note", "it's \"x\" < y & z > w"), 0);
  EXPECT_EQ(doc.setAttribute(d2, "gone", "1"), 0);
  // A null value removes the attribute.
  EXPECT_EQ(doc.setAttribute(d2, "gone", nullptr), 0);
  EXPECT_EQ(doc.getAttribute(d2, "gone"), nullptr);
  EXPECT_EQ(doc.setAttribute(42, "x", "y"), -1);
  EXPECT_EQ(doc.addPath(99, "x", "y", false), -1);
  EXPECT_EQ(doc.addPath(-1, "", "y", false), -1);
  // Enough nodes to move the table a few times: names, texts and attributes survive.
  for (int i = 0; i < 300; ++i) {
    // Nodes are held by index here, because a reference into the table would not survive its move.
    const int n = doc.addPath(lens, "tag", ("text " + std::to_string(i) + " \xE2\x82\xAC").c_str(), true);
    doc.setAttribute(n, "i", std::to_string(i).c_str());
  }
  doc.nodes[2].setName("manufacturer");
  // The null text comes back from the file as an empty one; the dumps treat both alike.
  doc.addPath(lens, "model", nullptr, false); // no text at all

  const std::string file = tmp / "out put \xC3\xA9.xml";
  ASSERT_EQ(doc.writeFile(file.c_str()), 0);
  if (haveTool("xmllint")) {
    int status = -1;
    const std::string msg = files_test::run("xmllint --noout " + quote(file) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << msg;
  }
  PXML back;
  ASSERT_EQ(back.readFile(file.c_str()), 0);
  EXPECT_EQ(dump(back), dump(doc));
  if (haveTool("/usr/bin/python3")) {
    EXPECT_EQ(pythonDump(file), dump(doc));
  }

  // The parsed fixture passes the same checks after a write.
  PXML lenses;
  lenses.parse(kLenses);
  const std::string lensFile = tmp / "lenses.xml";
  ASSERT_EQ(lenses.writeFile(lensFile.c_str()), 0);
  if (haveTool("xmllint")) {
    int status = -1;
    const std::string msg = files_test::run("xmllint --noout " + quote(lensFile) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << msg;
  }
  PXML lensesBack;
  ASSERT_EQ(lensesBack.readFile(lensFile.c_str()), 0);
  // Kept character references must survive the write: an ampersand escaped a second time would
  // change the text on reading.
  EXPECT_EQ(dump(lensesBack), dump(lenses));
  // Python resolves character references that we keep as text: compare only where none occur.
  PXML plain;
  plain.parse(kSmall);
  const std::string plainFile = tmp / "plain.xml";
  ASSERT_EQ(plain.writeFile(plainFile.c_str()), 0);
  if (haveTool("/usr/bin/python3")) {
    EXPECT_EQ(pythonDump(plainFile), dump(plain));
  }
}

TEST(PXML, StreamsReadAndWrite) {
  PXML doc;
  doc.parse(kLenses);
  PMemStream mem(100);
  ASSERT_EQ(doc.writeStream(&mem), 0);
  // The writer leaves the stream closed, and readStream below takes it in that state and reads
  // from the beginning.
  EXPECT_FALSE(mem.isOpen());
  PXML back;
  ASSERT_EQ(back.readStream(&mem), 0);
  EXPECT_EQ(dump(back), dump(doc));

  // A buffer too small for the text: the write fails instead of cutting quietly.
  PBufStream small;
  small.allocBuffer(64);
  EXPECT_EQ(doc.writeStream(&small), 1);

  // A stream that delivers fewer bytes than its size: -3, nothing added.
  ShortStream shortStream;
  shortStream.setBuffer(const_cast<char *>(kSmall), int(std::strlen(kSmall)));
  PXML partial;
  // The bytes that did arrive form a complete document, yet it is refused because the size does
  // not match.
  EXPECT_EQ(partial.readStream(&shortStream), -3);
  EXPECT_EQ(partial.nodeCount(), 0);
  EXPECT_EQ(partial.readStream(nullptr), 1);
}

TEST(PXML, BadFilesGiveErrorsNotCrashes) {
  TempDir tmp;
  PXML doc;
  EXPECT_EQ(doc.readFile((tmp / "missing.xml").c_str()), ENOENT);
  EXPECT_EQ(doc.readFile(tmp.path().c_str()), EISDIR);
  EXPECT_EQ(doc.readFile(nullptr), EINVAL);
  EXPECT_EQ(doc.nodeCount(), 0);

  const std::string empty = tmp / "empty.xml";
  files_test::writeFile(empty, "");
  EXPECT_EQ(doc.readFile(empty.c_str()), PXML::kNotWhole);
  // For this code the text comes from the last parse; for an errno value it is the system's
  // message.
  EXPECT_EQ(doc.readErrorText(PXML::kNotWhole), "no element");
  EXPECT_EQ(doc.nodeCount(), 0);
  EXPECT_EQ(doc.readErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(doc.readErrorText(-3), "the file could not be read whole");

  // A file cut at any length before its root element closes is not a whole document.
  const std::string text = kLenses;
  // The first length that holds the whole root. From there on the result is 0, since the rest,
  // even a cut "<after>", is not read.
  const size_t rootEnd = text.find("</lensdatabase>") + std::strlen("</lensdatabase>");
  const std::string cut = tmp / "cut.xml";
  for (size_t len = 0; len <= text.size(); ++len) {
    files_test::writeFile(cut, text.substr(0, len));
    PXML part;
    EXPECT_EQ(part.readFile(cut.c_str()), len < rootEnd ? PXML::kNotWhole : 0) << len;
    // The text has 14 elements with <after> counted, so no cut can give more.
    EXPECT_LE(part.nodeCount(), 14);
  }

  // Writing: a folder, a full disk, a missing folder.
  EXPECT_EQ(doc.writeFile(tmp.path().c_str()), -1);
  EXPECT_EQ(doc.writeFile((tmp / "no/such/file.xml").c_str()), -1);
  // A full disk (a file-size limit in a child) keeps the document that was there.
  PXML full;
  full.parse(kLenses);
  const std::string old = tmp / "old.xml";
  files_test::writeFile(old, "<old/>\n");
  // 1 means the writing itself failed, as with the small buffer; -1 above means the target could
  // not be written to at all. The old content must survive, so the target may not be emptied
  // before the new text is complete.
  EXPECT_EQ(files_test::runWithFileSizeLimit(16, [&] { return full.writeFile(old.c_str()); }), 1);
  EXPECT_EQ(files_test::readFile(old), "<old/>\n");

  // Unreadable input and read-only target, as another user.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string secret = tmp / "secret.xml";
  files_test::writeFile(secret, kSmall);
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  const std::string readOnly = tmp / "read only.xml";
  files_test::writeFile(readOnly, kSmall);
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  const std::string ro = tmp / "read only";
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  // Permission bits do not stop root, so the checks run as a user they do apply to. The number
  // returned tells which check failed, and 0 means that all held.
  const int rc = files_test::runUnprivileged([&] {
    PXML x;
    if (x.readFile(secret.c_str()) != EACCES) return 1;
    if (x.nodeCount() != 0) return 2;
    x.parse(kSmall);
    if (x.writeFile(readOnly.c_str()) != -1) return 3;
    if (x.writeFile((ro + "/new.xml").c_str()) != -1) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(files_test::readFile(readOnly), kSmall);
}

TEST(PXML, DeepNestingStaysOffTheStack) {
  const int depth = 200000;
  std::string text;
  // A level takes 7 bytes, 3 to open and 4 to close; 8 leaves room for the leaf text.
  text.reserve(size_t(depth) * 8);
  for (int i = 0; i < depth; ++i) text += "<d>";
  text += "leaf";
  for (int i = 0; i < depth; ++i) text += "</d>";
  PXML doc;
  doc.parse(text.c_str());
  // A parser or walk that called itself per level would risk running out of stack at this depth.
  // The dump helpers do just that, so this test looks at single nodes instead.
  ASSERT_EQ(doc.nodeCount(), depth);
  EXPECT_STREQ(doc.nodes[depth - 1].text, "leaf");
  EXPECT_EQ(doc.walk(0, 0, nullptr), 0);

  // Written text grows with the square of the depth (one space per level), so
  // the writer gets a smaller tree; it is still far deeper than any real file.
  const int writeDepth = 4000;
  // At 4000 levels the indents of the start tags alone come to 0 + 1 + ... + 3999 = 7998000
  // spaces; at 200000 levels they would be about 20 billion.
  PXML deep;
  int parent = -1;
  // Each new node is the parent of the next, so the indexes follow the depth and the last one
  // holds the leaf text.
  for (int i = 0; i < writeDepth; ++i) parent = deep.addPath(parent, "d", i + 1 == writeDepth ? "leaf" : "", true);
  // 1 MiB is less than the text needs, so the stream has to grow while it is written.
  PMemStream mem(1 << 20);
  EXPECT_EQ(deep.writeStream(&mem), 0);
  PXML back;
  ASSERT_EQ(back.readStream(&mem), 0);
  ASSERT_EQ(back.nodeCount(), writeDepth);
  EXPECT_STREQ(back.nodes[writeDepth - 1].text, "leaf");
}
