// The pieces of the JSON geometry readers: document paths, attribute descriptors in their
// three layouts, group membership, and the binary-JSON token parser with its conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "meshimport/geo/bjson_document.h"
#include "meshimport/geo/ga_document.h"
#include "meshimport/geo/json_value_ops.h"
#include "utils/mem_stream.h"

using namespace KUtils;

namespace {

Json::Value parseJson(const std::string &text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

std::string pathText(const Json::Value &root, const char *path) {
  const Json::Value *v = findValuePath<JsonOps>(root, path);
  return v ? v->toStyledString().substr(0, v->toStyledString().find('\n')) : "none";
}

// A descriptor of `count` elements read from an attribute entry written as JSON text.
struct ReadResult {
  bool read = false;
  std::string error;
  std::vector<float> data;
};

ReadResult readDesc(const std::string &entry, int count, int64_t limit = 1 << 20) {
  const Json::Value root = parseJson(entry);
  GADataDesc<JsonOps> desc(limit);
  ReadResult r;
  try {
    r.read = desc.read(root, GA_POINT, count);
    r.data = desc.data;
  } catch (const FileFormatError &e) {
    r.error = e.what();
  }
  return r;
}

std::string attr(const std::string &definitionExtra, const std::string &values, int size = 3,
                 const char *storage = "fpreal32") {
  return "[[\"name\",\"a\"" + definitionExtra + "],[\"size\"," + std::to_string(size) + ",\"storage\",\"" + storage +
         "\",\"values\",[\"size\"," + std::to_string(size) + ",\"storage\",\"" + storage + "\"," + values + "]]]";
}

std::vector<float> iota(int n, float start = 0.0f) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(start + float(i));
  return v;
}

class ByteDocument {
public:
  explicit ByteDocument(const std::vector<uint8_t> &bytes) : stream(4096) {
    int written = 0;
    stream.write(bytes.data(), int(bytes.size()), &written);
    stream.seek(0);
  }
  // "ok", "false" or the error text.
  std::string parse() {
    try {
      return document.parse(stream) ? "ok" : "false";
    } catch (const FileFormatError &e) {
      return e.what();
    }
  }
  PMemStream stream;
  BJsonDocument document;
};

std::vector<uint8_t> withHeader(const std::vector<uint8_t> &body) {
  static const uint8_t header[5] = {0x7F, 'N', 'S', 'J', 'b'};
  std::vector<uint8_t> out(body.size() + 5);
  std::copy(header, header + 5, out.begin());
  std::copy(body.begin(), body.end(), out.begin() + 5);
  return out;
}

} // namespace

TEST(GADocument, PathSteps) {
  const Json::Value root = parseJson(R"(["a", 1, "b", ["c", 2, "d"], "o", {"x": {"y": 5}}, "last"])");
  const struct {
    const char *path;
    const char *found;
  } cases[] = {
      {">a.", "1"},       {">b>c.", "2"},        {">b>d.", "none"}, // the key is the last element: nothing after it
      {">last.", "none"}, {">missing.", "none"}, {",b.", "\"b\""},  // the key itself
      {"#1.", "1"},       {"#6.", "\"last\""},                      // the last element
      {"#7.", "none"},                                              // one past the end
      {">o:x:y.", "5"},   {">o:z.", "none"},     {">a:x.", "none"}, // a member of a number
      {"#1#0.", "none"},                                            // an element of a number
      {".", "["},
  };
  for (const auto &c : cases) EXPECT_EQ(pathText(root, c.path), c.found) << c.path;
}

TEST(GADocument, LayoutsAndTypes) {
  // Tuples, arrays, a plain definition, hpoint and fpreal64.
  ReadResult r = readDesc(attr("", R"("tuples",[[1,2,3],[4,5,6]])"), 2);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.data, iota(6, 1.0f));
  r = readDesc(attr("", R"("arrays",[[1,4],[2,5],[3,6]])"), 2);
  EXPECT_EQ(r.data, iota(6, 1.0f));
  r = readDesc(attr("", R"("tuples",[[0.1,2,3]])", 3, "fpreal64"), 1);
  EXPECT_EQ(r.data[0], 0.1f);

  const Json::Value hpoint =
      parseJson(attr(R"(,"options",{"type":{"type":"string","value":"hpoint"}})", R"("tuples",[[1,2,3,2]])", 4));
  GADataDesc<JsonOps> desc(1 << 20);
  ASSERT_TRUE(desc.read(hpoint, GA_POINT, 1));
  EXPECT_EQ(desc.type, 3);
  LockedSequencePool<Vector> pool(10);
  desc.appendVectors(pool, nullptr, false, 1.0f);
  ASSERT_EQ(pool.count(), 1);
  const Vector v = *pool.getItem(0);
  EXPECT_EQ(std::vector<float>({v.x, v.y, v.z}), std::vector<float>({2.0f, 4.0f, 6.0f}));

  // Skipped without a message: an unknown type name or storage.
  EXPECT_FALSE(
      readDesc(attr(R"(,"options",{"type":{"type":"string","value":"quaternion"}})", R"("tuples",[[1,2,3]])"), 1).read);
  EXPECT_FALSE(readDesc(attr("", R"("tuples",[[1,2,3]])", 3, "int32"), 1).read);
  EXPECT_FALSE(readDesc(attr("", R"("tuples",[[1,2,3]])", 3, "fpreal16"), 1).read);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(readDesc(attr("", R"("strings",[[1,2,3]])"), 1).read);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Skipping attribute 'a' unknown data storage!\n");
}

TEST(GADocument, PagedLayouts) {
  // Count 10, page size 4, packing [3]: pages of 4, 4 and 2; page 1 is constant.
  std::vector<float> raw;
  for (int e = 0; e < 4; ++e) raw.insert(raw.end(), {float(e), 10.0f + e, 20.0f + e});
  raw.insert(raw.end(), {7, 8, 9});
  for (int e = 8; e < 10; ++e) raw.insert(raw.end(), {float(e), 10.0f + e, 20.0f + e});
  std::string rawText;
  for (float f : raw) rawText += (rawText.empty() ? "" : ",") + std::to_string(f);
  ReadResult r = readDesc(
      attr("", R"("packing",[3],"pagesize",4,"constantpageflags",[[0,1,0]],"rawpagedata",[)" + rawText + "]"), 10);
  ASSERT_TRUE(r.read) << r.error;
  for (int e = 0; e < 10; ++e) {
    const bool constant = e >= 4 && e < 8;
    EXPECT_EQ(r.data[size_t(3 * e)], constant ? 7.0f : float(e)) << e;
    EXPECT_EQ(r.data[size_t(3 * e + 2)], constant ? 9.0f : 20.0f + e) << e;
  }

  // Packing [2, 1], only the second sub-tuple constant (on both pages): per element
  // pairs, then one value per page.
  r = readDesc(
      attr("", R"("packing",[2,1],"pagesize",2,"constantpageflags",[[],[1,1]],"rawpagedata",[1,2,3,4,50,5,6,7,8,60])"),
      4);
  ASSERT_TRUE(r.read) << r.error;
  EXPECT_EQ(r.data, (std::vector<float>{1, 2, 50, 3, 4, 50, 5, 6, 60, 7, 8, 60}));

  // A page larger than the count is one page of count elements.
  r = readDesc(attr("", R"("pagesize",1024,"rawpagedata",[1,2,3,4,5,6])"), 2);
  EXPECT_EQ(r.data, iota(6, 1.0f));
  // Uniform data without packing or flags.
  r = readDesc(attr("", R"("pagesize",1,"rawpagedata",[1,2,3,4,5,6])"), 2);
  EXPECT_EQ(r.data, iota(6, 1.0f));
}

TEST(GADocument, DescriptorErrors) {
  const struct {
    std::string entry;
    int count;
    const char *message;
  } cases[] = {
      {attr("", R"("tuples",[[1,2,3]])"), 2, "Provided attribute element count doesn't match the actual vlaue!"},
      {attr("", R"("arrays",[[1],[2]])"), 1, "Unknown array type storage!"},
      {attr("", R"("tuples",[[1,2]])"), 1, "Attribute a: tuple 0 has 2 of 3 components"},
      {attr("", R"("arrays",[[1],[2],[]])"), 1, "Attribute a: component array 2 has 0 of 1 values"},
      {attr("", R"("pagesize",0,"rawpagedata",[1,2,3])"), 1, "Attribute a has the page size 0"},
      {attr("", R"("rawpagedata",[1,2,3])"), 1, "Attribute a has the page size 0"},
      {attr("", R"("pagesize",4,"packing",[2,2],"rawpagedata",[1,2,3,4])"), 1,
       "The packing of attribute a adds up to more than its 3 components"},
      {attr("", R"("pagesize",4,"packing",[-1],"rawpagedata",[])"), 1, "Attribute a has the packing entry -1"},
      {attr("", R"("pagesize",4,"rawpagedata",[1,2,3,4,5])"), 2,
       "Attribute a has 5 raw values of the 6 its pages need"},
      {attr("", R"("tuples",[])", 0), 0, "Attribute a has the size 0"},
      {attr("", R"("tuples",[[1,2,3]])"), 100000000, "is larger than the file can hold"},
      {attr("", R"("tuples",[[1,2,3]])", 3, "defaults"), 1, "Attribute a has the unknown storage \"defaults\""},
  };
  for (const auto &c : cases) {
    const ReadResult r = readDesc(c.entry, c.count);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << c.entry << " -> " << r.error;
  }
  // A descriptor without "size".
  EXPECT_EQ(readDesc(R"([["name","b"],["storage","fpreal32","values",["tuples",[[1,2,3]]]]])", 1).error,
            "Attribute b has no size");
  // Appending: an attribute of two components, and an hpoint of three.
  for (const char *options : {"", R"(,"options",{"type":{"type":"string","value":"hpoint"}})"}) {
    const int size = options[0] ? 3 : 2;
    const Json::Value entry =
        parseJson(attr(options, size == 3 ? R"("tuples",[[1,2,3]])" : R"("tuples",[[1,2]])", size));
    GADataDesc<JsonOps> desc(1 << 20);
    ASSERT_TRUE(desc.read(entry, GA_POINT, 1));
    LockedSequencePool<Vector> pool(10);
    try {
      desc.appendVectors(pool, nullptr, false, 1.0f);
      ADD_FAILURE() << "no error for " << options;
    } catch (const FileFormatError &e) {
      EXPECT_STREQ(e.what(), "Unexpected data storage-type or airty!");
    }
  }
}

TEST(GADocument, GroupMembership) {
  auto members = [](const char *selection, bool ordered, int n) {
    const Json::Value sel = parseJson(selection);
    GAGroupDesc<JsonOps> group;
    group.selection = &sel;
    group.ordered = ordered;
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
      if (group.contains(i)) out.push_back(i);
    return out;
  };
  EXPECT_EQ(members(R"(["boolRLE",[3,0,2,1]])", false, 10), (std::vector<int>{3, 4}));
  EXPECT_EQ(members(R"(["boolRLE",[1,1,0,0,2,1]])", false, 10), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(members(R"(["i8",[0,1,1,0,1]])", false, 10), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(members("[7,2,2,9]", true, 10), (std::vector<int>{2, 7, 9}));

  auto error = [](const char *selection, bool withSelection) {
    const Json::Value sel = parseJson(selection);
    GAGroupDesc<JsonOps> group;
    group.name = "g";
    if (withSelection) group.selection = &sel;
    try {
      group.contains(0);
    } catch (const FileFormatError &e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error(R"(["bits",[1]])", true), "Unknown unordered primitive group data representation!");
  EXPECT_EQ(error("[]", false), "Unknown primitive group storage topology!");
  EXPECT_EQ(error(R"(["boolRLE",[-2,1]])", true), "Group g has a run of -2 elements");
  // A count without its value: a cut pair.
  EXPECT_EQ(error(R"(["boolRLE",[1,1,0,0,2,1,5]])", true),
            "Group g has 7 run-length numbers, not whole pairs of count and value");
}

TEST(BJsonDocument, TokensLengthsAndStrings) {
  // An empty root array; the reversed mark is no document of this reader.
  ByteDocument empty(withHeader({0x5B, 0x5D}));
  EXPECT_EQ(empty.parse(), "ok");
  EXPECT_EQ(empty.document.getRoot().size(), 0);
  ByteDocument reversed({0x7F, 'b', 'J', 'S', 'N', 0x5B, 0x5D});
  EXPECT_EQ(reversed.parse(), "false");

  // Lengths: F2 10 27 is 10000, F0 is 240, F1 is 0 and reads nothing more.
  std::vector<uint8_t> body = {0x5B, 0x40, 0x21, 0xF2, 0x10, 0x27};
  body.insert(body.end(), 10000, 7);
  body.insert(body.end(), {0x40, 0x21, 0xF0});
  body.insert(body.end(), 240, 1);
  body.insert(body.end(), {0x40, 0x21, 0xF1, 0x5D});
  ByteDocument lengths(withHeader(body));
  ASSERT_EQ(lengths.parse(), "ok");
  const BJsonValue &root = lengths.document.getRoot();
  ASSERT_EQ(root.size(), 3);
  EXPECT_EQ(root.at(0).size(), 10000);
  EXPECT_EQ(root.at(0).elementInt(9999), 7);
  EXPECT_EQ(root.at(1).size(), 240);
  EXPECT_EQ(root.at(2).size(), 0);

  // A definition of id 5 and a reference to it; two definitions of one id find the first,
  // and after one removal the second; a 0 byte between elements is passed over.
  ByteDocument strings(
      withHeader({0x5B, 0x2B, 0x05, 0x03, 'a',  'b',  'c',  0x26, 0x05, 0x00, 0x2B, 0x06, 0x01, 'x', 0x2B,
                  0x06, 0x01, 'y',  0x26, 0x06, 0x2D, 0x06, 0x26, 0x06, 0x27, 0x02, 'h',  'i',  0x5D}));
  ASSERT_EQ(strings.parse(), "ok");
  const BJsonValue &s = strings.document.getRoot();
  ASSERT_EQ(s.size(), 4);
  EXPECT_EQ(s.at(0).text(), "abc");
  EXPECT_EQ(s.at(1).text(), "x");
  EXPECT_EQ(s.at(2).text(), "y");
  EXPECT_EQ(s.at(3).text(), "hi");
  // A reference after the removal of the only definition finds no text: the name the
  // document meant is lost, which is an error rather than an empty name.
  ByteDocument removed(withHeader({0x5B, 0x2B, 0x05, 0x03, 'a', 'b', 'c', 0x2D, 0x05, 0x26, 0x05, 0x5D}));
  EXPECT_EQ(removed.parse(), "The string id 5 is used but not defined");

  // A map with two equal keys: the first wins.
  ByteDocument map(withHeader({0x7B, 0x27, 0x01, 'k', 0x11, 0x01, 0x27, 0x01, 'k', 0x11, 0x02, 0x7D}));
  ASSERT_EQ(map.parse(), "ok");
  EXPECT_EQ(map.document.getRoot().member("k").asInt(), 1);
  EXPECT_TRUE(map.document.getRoot().member("z").kind == BJsonValue::NONE);
}

TEST(BJsonDocument, NumbersAndConversions) {
  std::vector<uint8_t> body = {0x5B, 0x40, 0x10, 40};
  // 40 booleans: bits 0..31 of the first word, 0..7 of the second.
  body.insert(body.end(), {0x01, 0x00, 0x00, 0x80, 0x81, 0xFF, 0xFF, 0xFF});
  // Halves 1.0, the smallest subnormal, infinity and -2.5.
  body.insert(body.end(), {0x40, 0x18, 4, 0x00, 0x3C, 0x01, 0x00, 0x00, 0x7C, 0x00, 0xC1});
  // An int64 of 2^32 + 1, then 0x12 -2, 0x22 65535, 0x19 -1.75, 0x30, 0x31, 0x1A 1e10.
  body.insert(body.end(), {0x14, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
  body.insert(body.end(), {0x12, 0xFE, 0xFF, 0x22, 0xFF, 0xFF, 0x19, 0x00, 0x00, 0xE0, 0xBF, 0x30, 0x31});
  const double big = 1e10;
  body.push_back(0x1A);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&big);
  body.insert(body.end(), b, b + 8);
  body.push_back(0x5D);
  ByteDocument doc(withHeader(body));
  ASSERT_EQ(doc.parse(), "ok");
  const BJsonValue &root = doc.document.getRoot();
  ASSERT_EQ(root.size(), 9);
  const BJsonValue &bools = root.at(0);
  ASSERT_EQ(bools.size(), 40);
  std::vector<int> set;
  for (int i = 0; i < 40; ++i)
    if (bools.elementBool(i)) set.push_back(i);
  EXPECT_EQ(set, (std::vector<int>{0, 31, 32, 39}));
  const BJsonValue &halves = root.at(1);
  EXPECT_EQ(halves.elementFloat(0), 1.0f);
  EXPECT_EQ(halves.elementFloat(1), 0.0f);
  EXPECT_EQ(halves.elementFloat(2), std::numeric_limits<float>::infinity());
  EXPECT_EQ(halves.elementFloat(3), -2.5f);
  EXPECT_EQ(halves.elementInt(3), -2);
  EXPECT_EQ(halves.elementInt(2), INT32_MAX); // saturated, not undefined
  EXPECT_EQ(root.at(2).asInt(), INT32_MAX);   // held to the range: 2^32 + 1 is no 1
  EXPECT_EQ(root.at(2).asInt64(), (int64_t(1) << 32) + 1);
  EXPECT_EQ(root.at(3).asInt(), -2);
  EXPECT_EQ(root.at(4).asInt(), 65535);
  EXPECT_EQ(root.at(5).asFloat(), -1.75f);
  EXPECT_EQ(root.at(5).asInt(), -1);
  EXPECT_FALSE(root.at(6).asBool());
  EXPECT_TRUE(root.at(7).asBool());
  EXPECT_EQ(root.at(8).asInt64(), int64_t(1e10));
  EXPECT_EQ(root.at(8).asInt(), INT32_MAX);
  // Other kinds convert to 0; past a uniform array is an error, past an array null.
  EXPECT_EQ(root.asInt(), 0);
  EXPECT_EQ(root.elementInt(99), 0);
  EXPECT_THROW(halves.elementFloat(4), FileFormatError);
}

TEST(BJsonDocument, DamagedStreamsEndInErrors) {
  const struct {
    std::vector<uint8_t> body;
    const char *message;
  } cases[] = {
      {{0x5B, 0x11, 0x01}, "Unexpected end of file"},
      {{0x7B, 0x27, 0x01, 'k'}, "Unexpected end of file"},
      {{0x27, 0xF4, 0xFF, 0xFF, 0xFF, 0x7F}, "A string of 2147483647 bytes is longer than the 0 bytes left"},
      {{0x40, 0x13, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0x40}, "A uniform array of 4611686018427387904 elements is longer"},
      {{0x40, 0x10, 0xF4, 0xFF, 0xFF, 0xFF, 0xFF}, "A uniform array of 4294967295 booleans is longer"},
      {{0x40, 0x27, 0x02, 'a', 'b'}, "Unknown uniform array element kind 0x27"},
      {{0x7B, 0x99, 0x11, 0x01, 0x7D}, "A map key starts with the byte 0x99, which starts no value"},
      {{0x7B, 0x27, 0x01, 'k', 0x5D, 0x7D}, "The value of the map key \"k\" is missing"},
      {{0x99}, "The document starts with no value"},
      {{0x5B, 0x2B, 0x01, 0x01, 'a', 0x5D}, "Unexpected end of file"}, // a prefix right before the end
  };
  for (const auto &c : cases) {
    ByteDocument doc(withHeader(c.body));
    const std::string got = doc.parse();
    EXPECT_NE(got.find(c.message), std::string::npos) << got;
  }
  // Nesting is bounded.
  std::vector<uint8_t> deep(100000, 0x5B);
  ByteDocument nested(withHeader(deep));
  EXPECT_EQ(nested.parse(), "The document nests deeper than 512 levels");
  // A byte that starts nothing inside an array is dropped.
  ByteDocument dropped(withHeader({0x5B, 0x99, 0x11, 0x05, 0x5D}));
  ASSERT_EQ(dropped.parse(), "ok");
  EXPECT_EQ(dropped.document.getRoot().size(), 1);
  // Short headers are no document.
  ByteDocument shortHeader({0x7F, 'N', 'S'});
  EXPECT_EQ(shortHeader.parse(), "false");
}
