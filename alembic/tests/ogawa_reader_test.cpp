// The Ogawa reader over archives built to show one thing each, and over the test archives.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "alembic/archive_json.h"
#include "alembic/archive_walk.h"
#include "alembic/open_archive.h"
#include "alembic/tests/ogawa_builder.h"

using namespace KAlembic;
using KAlembic::test::OgawaBuilder;

namespace {

// Checks the archive reader against bytes built by OgawaBuilder and against a stored sample
// archive. The damage tests build or patch bytes and pass them to walkBytes, which opens the
// archive and then walks it, so a refusal at either stage comes back as one error whose text names
// the reason. The value tests open an archive, go down from its top object to a property and
// compare samples with numbers worked out by hand. The tests share no state, as each makes its own
// builder and archive. The last test needs no archive and checks the arithmetic of TimeSampling
// alone.
std::string dataPath(const std::string &name) { return std::string(KELO_SOURCE_DIR) + "/alembic/tests/data/" + name; }

// Binary mode keeps the bytes as they are stored. A file that cannot be opened gives an empty
// string and no error, so a caller has to check the size before it relies on the content.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the error of opening alone. Tests that must tell a refusal at open from one during the
// walk call this and not walkBytes.
KUtils::ErrorChain openBytes(const std::string &bytes, std::shared_ptr<const ArchiveReader> &out) {
  return openArchive(copyBytes(bytes.data(), bytes.size()), "test.abc", out);
}

// An opening error is returned before the archive pointer is used, as there may be no archive to
// walk then. The plain ArchiveVisitor adds no work of its own, so the result tells only whether
// the stored data could be read.
KUtils::ErrorChain walkBytes(const std::string &bytes) {
  std::shared_ptr<const ArchiveReader> archive;
  KUtils::ErrorChain error = openBytes(bytes, archive);
  if (error.isError()) return error;
  ArchiveVisitor nothing;
  return walkArchive(*archive, nothing);
}

// Gives success a text too, so that a search for an expected reason fails with a readable "no
// error" and getText is called on real errors only.
std::string text(const KUtils::ErrorChain &error) { return error.isError() ? error.getText().ptr() : "no error"; }

// An archive whose top object has one child "a" holding one property "x" with the given
// header and stored samples.
std::string oneProperty(int kind, int pod, int extent, uint32_t numSamples, uint32_t flags, uint32_t first,
                        uint32_t last, const std::vector<std::string> &stored) {
  // The builder hands out positions as it appends, so everything below is made from the inside
  // out: samples, property, property list, object "a", top.
  OgawaBuilder b;
  std::vector<uint64_t> samples;
  // A scalar sample is one child of the property group, an array sample is two: the data and its
  // dimensions. The empty dimensions block writes no bytes and is just the data bit, which leaves
  // the reader to work out the dimensions from the data.
  for (const std::string &s : stored) {
    samples.push_back(b.data(s));
    if (kind == 2) samples.push_back(b.data(""));
  }
  const uint64_t property = b.group(samples);
  // A compound lists its property groups first and one block with all their headers last, so a
  // single property makes a group of two children.
  const uint64_t properties =
      b.group({property, b.data(OgawaBuilder::propertyHeader(kind, "x", pod, extent, numSamples, flags, first, last))});
  const uint64_t a = b.object(properties, {}, "");
  // The top object has no properties of its own, hence the 0. The name and metadata of "a" are
  // stored here, in its parent's header block, and not in the group of "a" itself.
  const uint64_t top = b.object(0, {a}, OgawaBuilder::objectHeader("a", "schema=Test_v1"));
  return b.finish(b.archive(top));
}

// Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so work only in
// void functions. Index 0 is the one property that oneProperty writes.
std::shared_ptr<const SampledPropertyReader> propertyX(const std::shared_ptr<const ArchiveReader> &archive) {
  std::shared_ptr<const ObjectReader> a;
  EXPECT_FALSE(archive->top()->getChild("a", a).isError());
  std::shared_ptr<const CompoundPropertyReader> properties;
  EXPECT_FALSE(a->getProperties(properties).isError());
  std::shared_ptr<const SampledPropertyReader> x;
  EXPECT_FALSE(properties->getSampled(0, x).isError());
  return x;
}

// The length is given explicitly, since a literal made of zero bytes would end at its first one.
std::string zeros(size_t n) { return std::string(n, '\0'); }

} // namespace

TEST(OgawaReader, RepeatedSamplesMapToTheSampleTheyRepeat) {
  // Five samples; only samples 2 and 3 changed, so 0-1 repeat the first stored one and
  // 4 repeats the last.
  const std::string bytes =
      oneProperty(1, int(PodType::Float64), 1, 5, 0x200, 2, 3,
                  {OgawaBuilder::key() + OgawaBuilder::f64(10), OgawaBuilder::key() + OgawaBuilder::f64(12),
                   OgawaBuilder::key() + OgawaBuilder::f64(13)});
  // With first = 2 and last = 3, sample 2 is stored block 1 and sample 3 is stored block 2.
  // Samples 0 and 1 come before the first change and use block 0, and sample 4 comes after the
  // last change and uses block 2.
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openBytes(bytes, archive).isError());
  auto x = propertyX(archive);
  ASSERT_TRUE(x);
  EXPECT_FALSE(x->header().isConstant());
  const double expected[] = {10, 10, 12, 13, 13};
  for (size_t i = 0; i < 5; ++i) {
    std::shared_ptr<const Sample> sample;
    ASSERT_FALSE(x->getSample(i, sample).isError());
    EXPECT_EQ(sample->valueAsDouble(0), expected[i]) << i;
  }
  std::shared_ptr<const Sample> sample;
  // Five samples have the indices 0 to 4, so 5 is the first index that must be refused and not
  // mapped to the last stored block.
  EXPECT_TRUE(x->getSample(5, sample).isError());
}

TEST(OgawaReader, SampleSizesAreCheckedAgainstTheType) {
  const std::string key = OgawaBuilder::key();
  // Each stored block is a 16-byte key followed by the values. Three floats take 12 bytes, so 16
  // is one float too many for the scalar. In an array with extent 3, 24 bytes make two elements,
  // while 20 leave a part of one. The 8 bytes without a key are shorter than the key alone. The
  // last case holds three strings where a scalar of extent 2 takes exactly two.
  struct Case {
    const char *what;
    int kind, pod, extent;
    std::string stored;
    bool ok;
  } cases[] = {
      {"scalar of the right size", 1, int(PodType::Float32), 3, key + zeros(12), true},
      {"scalar too long", 1, int(PodType::Float32), 3, key + zeros(16), false},
      {"scalar without its key", 1, int(PodType::Uint8), 1, zeros(8), false},
      {"array not whole elements", 2, int(PodType::Float32), 3, key + zeros(20), false},
      {"array of whole elements", 2, int(PodType::Float32), 3, key + zeros(24), true},
      {"strings", 2, int(PodType::String), 1, key + std::string("ab\0\0c\0", 6), true},
      {"unterminated string", 2, int(PodType::String), 1, key + "abc", false},
      {"string pair split", 1, int(PodType::String), 2, key + std::string("a\0b\0c\0", 6), false},
  };
  for (const Case &c : cases) {
    const std::string bytes = oneProperty(c.kind, c.pod, c.extent, 1, 0x800, 0, 0, {c.stored});
    // The second walkBytes call belongs to the failure message, which is evaluated only when the
    // comparison fails.
    EXPECT_EQ(walkBytes(bytes).isError(), !c.ok) << c.what << ": " << text(walkBytes(bytes));
  }
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(
      openBytes(oneProperty(2, int(PodType::String), 1, 1, 0x800, 0, 0, {key + std::string("ab\0\0c\0", 6)}), archive)
          .isError());
  std::shared_ptr<const Sample> sample;
  ASSERT_FALSE(propertyX(archive)->getSample(0, sample).isError());
  // The bytes "ab", 0, 0, "c", 0 hold three strings, because two zero bytes in a row enclose an
  // empty one. Dropping empty strings would shift the later values to wrong indices.
  ASSERT_EQ(sample->strings.size(), 3u);
  EXPECT_EQ(sample->strings[0], "ab");
  EXPECT_EQ(sample->strings[1], "");
  EXPECT_EQ(sample->strings[2], "c");
  // oneProperty stores an empty dimensions block, so the single dimension of 3 has to come from
  // the number of strings found.
  EXPECT_EQ(sample->dims, std::vector<uint64_t>{3});
}

TEST(OgawaReader, HalfFloatsAndWideStrings) {
  // Halves 1, -2 and 0.33325195 (0x3555); no reference archive holds either type.
  const uint16_t halves[3] = {0x3c00, 0xc000, 0x3555};
  // A half has 5 exponent bits with a bias of 15 and 10 mantissa bits. For 0x3555 the exponent is
  // 13 and the mantissa 341, so the value is (1 + 341/1024) / 4 = 0.333251953125. The key and
  // three halves give a block of 22 bytes.
  std::string stored = OgawaBuilder::key() + std::string(reinterpret_cast<const char *>(halves), 6);
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openBytes(oneProperty(1, int(PodType::Float16), 3, 1, 0x800, 0, 0, {stored}), archive).isError());
  std::shared_ptr<const Sample> sample;
  ASSERT_FALSE(propertyX(archive)->getSample(0, sample).isError());
  EXPECT_EQ(sample->valueAsFloat(0), 1.0f);
  EXPECT_EQ(sample->valueAsFloat(1), -2.0f);
  EXPECT_EQ(sample->valueAsFloat(2), 0.33325195f);
  std::string json;
  ASSERT_FALSE(writeArchiveJson(*archive, "h.abc", json).isError());
  // The JSON has to show the half with the few digits that still read back as the same float, not
  // with its full decimal expansion.
  EXPECT_NE(json.find("\"value\": [1, -2, 0.33325195]"), std::string::npos) << json;

  // Wide strings are 32-bit code points, each string ended by a zero one.
  const uint32_t wide[] = {0xe9, 0x2603, 0, 'a', 0};
  // The array holds five 32-bit units, 20 bytes after the key. The zeros at positions 2 and 4 end
  // the strings, so the first has two code points and the second has one.
  stored = OgawaBuilder::key() + std::string(reinterpret_cast<const char *>(wide), sizeof wide);
  ASSERT_FALSE(openBytes(oneProperty(2, int(PodType::Wstring), 1, 1, 0x800, 0, 0, {stored}), archive).isError());
  // Empties the text of the half-float archive, so that the search below looks only at the second
  // one.
  json.clear();
  ASSERT_FALSE(writeArchiveJson(*archive, "w.abc", json).isError());
  // The code points must come out as UTF-8: 0xe9 becomes the bytes c3 a9 and 0x2603 becomes e2 98
  // 83.
  EXPECT_NE(json.find("\"values\": [\"\xc3\xa9\xe2\x98\x83\", \"a\"]"), std::string::npos) << json;
}

TEST(OgawaReader, ArrayDimensionsMustCoverTheValues) {
  // The data is the same in both rounds, 16 zero bytes or four Int32 values. Dimensions of 2 x 2
  // cover them exactly, while 3 x 2 would need six values, so only the first round may pass.
  for (uint64_t rows : {2u, 3u}) {
    OgawaBuilder b;
    const uint64_t cols = 2;
    // The dimensions block is one 64-bit number per dimension with no key in front, here rows and
    // then columns.
    std::string dims = zeros(16);
    std::memcpy(&dims[0], &rows, 8);
    std::memcpy(&dims[8], &cols, 8);
    const uint64_t property = b.group({b.data(OgawaBuilder::key() + zeros(16)), b.data(dims)});
    const uint64_t properties =
        b.group({property, b.data(OgawaBuilder::propertyHeader(2, "x", int(PodType::Int32), 1))});
    // The property hangs on the top object itself, which is enough here because walkBytes visits
    // the top's properties as well.
    const uint64_t top = b.object(properties, {}, "");
    const KUtils::ErrorChain error = walkBytes(b.finish(b.archive(top)));
    if (rows == 2)
      EXPECT_FALSE(error.isError()) << text(error);
    else
      EXPECT_NE(text(error).find("dimensions do not match"), std::string::npos) << text(error);
  }
}

TEST(OgawaReader, DamagedContainersAreRefusedWithTheirReason) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *reason;
  };
  // Each block below uses a fresh builder, because positions only have a meaning within the bytes
  // of the builder that returned them. The reason is a part of the expected error text, so a case
  // cannot pass by failing for something else.
  std::vector<Case> cases;
  {
    // A compound whose first child points back at the compound's own group: a loop.
    OgawaBuilder b;
    const uint64_t inner = b.group({b.data(OgawaBuilder::propertyHeader(0, "d"))});
    (void)inner;
    // The 0 stands for an empty compound for now. The loop cannot be built directly, as a group's
    // position is known only once it has been written, so the child value is patched afterwards.
    const uint64_t properties = b.group({0, b.data(OgawaBuilder::propertyHeader(0, "c"))});
    std::string bytes = b.finish(b.archive(b.object(properties, {}, "")));
    // A group starts with its 8-byte child count, so its first child value lies 8 bytes after its
    // position. Children are written before their groups, which means that a child position not
    // below the group's own can be refused without following it.
    std::memcpy(&bytes[properties + 8], &properties, 8);
    cases.push_back({"group loop", bytes, "points forward"});
  }
  {
    OgawaBuilder b;
    std::string bytes = b.finish(b.archive(b.object(0, {}, "")));
    // With 8 bytes per child, 2^60 children would take 2^63 bytes. The count has to be compared
    // with the file size before anything is allocated or read for it.
    const uint64_t absurd = uint64_t(1) << 60;
    uint64_t root;
    // Bytes 8 to 15 of the file hold the position of the root group, and the first 8 bytes of that
    // group are its child count, which is overwritten next.
    std::memcpy(&root, &bytes[8], 8);
    std::memcpy(&bytes[root], &absurd, 8);
    cases.push_back({"absurd child count", bytes, "more than the file holds"});
  }
  // Differs from what finish writes in the sixth byte, 0 and not 0xff, which marks an archive
  // whose writer did not complete it. The explicit length 8 keeps the zero bytes in the string.
  cases.push_back({"not frozen", std::string("Ogawa\0\0\1", 8) + zeros(8), "not finished"});
  cases.push_back({"unknown", "PK\3\4 zip archive", "not an Alembic archive"});
  // The first 8 bytes are the HDF5 signature. Such a file must be named as HDF5 and not fall under
  // the general "not an Alembic archive" message of the case above.
  cases.push_back({"hdf5", std::string("\x89HDF\r\n\x1a\n", 8) + zeros(100), "HDF5"});
  {
    OgawaBuilder b;
    // Announces one million stored times and then ends. They would need 8 million bytes, so the
    // count must be checked against the bytes left in the block.
    const std::string times = OgawaBuilder::u32(1) + OgawaBuilder::f64(1) + OgawaBuilder::u32(1000000);
    cases.push_back({"time sampling count", b.finish(b.archive(b.object(0, {}, ""), times)), "truncated"});
  }
  {
    OgawaBuilder b;
    // The second time, 0.5, is smaller than the first, 1. Finding the sample at a given time
    // depends on increasing times, so such a list has to be refused when it is read.
    const std::string times = OgawaBuilder::u32(1) + OgawaBuilder::f64(TimeSampling::kAcyclicTimePerCycle) +
                              OgawaBuilder::u32(2) + OgawaBuilder::f64(1) + OgawaBuilder::f64(0.5);
    cases.push_back({"times that go back", b.finish(b.archive(b.object(0, {}, ""), times)), "do not increase"});
  }
  {
    OgawaBuilder b;
    // The header block names a child "a" while the group lists no child object, so the two counts
    // are 1 and 0.
    const uint64_t top = b.object(0, {}, OgawaBuilder::objectHeader("a"));
    cases.push_back({"header without its object", b.finish(b.archive(top)), "1 child headers for 0 children"});
  }
  for (const Case &c : cases) {
    const KUtils::ErrorChain error = walkBytes(c.bytes);
    // Stops the test at the first archive that is accepted, since there would be no error text to
    // search.
    ASSERT_TRUE(error.isError()) << c.what;
    EXPECT_NE(text(error).find(c.reason), std::string::npos) << c.what << ": " << text(error);
  }
}

// A data block at the end of the file whose size claims from one to eight bytes more than
// follow it: the eight bytes of the size itself are no part of its content.
TEST(OgawaReader, ADataBlockThatRunsPastTheEndOfTheFileIsRefused) {
  const std::string metadata = "_ai_Application=builder";
  // The round with 0 is the control: the moved block is valid there, which shows that the patching
  // itself does no harm. At 8 the claimed 31 bytes, counted from the start of the block, end
  // exactly at the end of the file, so a check that forgot the 8-byte size field would still
  // accept it.
  for (uint64_t over = 0; over <= 8; ++over) {
    SCOPED_TRACE(over);
    OgawaBuilder b;
    std::string bytes = b.finish(b.archive(b.object(0, {}, "")));
    uint64_t root;
    std::memcpy(&root, &bytes[8], 8);
    // The archive's metadata moved to a block of its own at the very end.
    const uint64_t at = bytes.size(), child = at | OgawaBuilder::kDataBit, claimed = metadata.size() + over;
    bytes += std::string(reinterpret_cast<const char *>(&claimed), 8) + metadata;
    // The metadata is the fourth child of the root group, so its child value comes after the
    // 8-byte count and three other child values.
    std::memcpy(&bytes[root + 8 + 3 * 8], &child, 8);
    const KUtils::ErrorChain error = walkBytes(bytes);
    if (over == 0) {
      EXPECT_FALSE(error.isError()) << text(error);
    } else {
      EXPECT_NE(text(error).find("more than the file holds"), std::string::npos) << text(error);
    }
  }
}

TEST(OgawaReader, NestingIsBounded) {
  // Objects and compounds nested far deeper than any real archive.
  const int depth = 300;
  {
    OgawaBuilder b;
    uint64_t inner = b.object(0, {}, "");
    // Each round wraps the object so far in a new parent, giving a chain of 300 levels with one
    // child each. The reader must stop at its own limit, as recursion this deep could otherwise be
    // driven on until the stack runs out.
    for (int i = 0; i < depth; ++i) inner = b.object(0, {inner}, OgawaBuilder::objectHeader("o"));
    const KUtils::ErrorChain error = walkBytes(b.finish(b.archive(inner)));
    // Only the first 300 characters are printed on failure, while the search covers the whole
    // text.
    EXPECT_NE(text(error).find("objects nested more than"), std::string::npos) << text(error).substr(0, 300);
  }
  {
    OgawaBuilder b;
    uint64_t inner = 0;
    // The same chain made of compounds. The innermost one is position 0, an empty compound, and
    // every round adds a group whose header block names its single child.
    for (int i = 0; i < depth; ++i) inner = b.group({inner, b.data(OgawaBuilder::propertyHeader(0, "c"))});
    const KUtils::ErrorChain error = walkBytes(b.finish(b.archive(b.object(inner, {}, ""))));
    EXPECT_NE(text(error).find("compounds nested more than"), std::string::npos) << text(error).substr(0, 300);
  }
}

TEST(OgawaReader, GroupsListedTwiceAreRefusedAtOpen) {
  // 40 levels each listing the level below twice would be 2^40 paths to one object.
  struct Case {
    const char *what;
    std::string bytes;
  };
  // All groups here point backwards and have matching header counts, so the checks for loops and
  // counts do not catch them. Only noticing that a position was already listed does.
  std::vector<Case> cases;
  {
    OgawaBuilder b;
    uint64_t inner = b.object(0, {}, "");
    for (int i = 0; i < 40; ++i)
      inner = b.object(0, {inner, inner}, OgawaBuilder::objectHeader("a") + OgawaBuilder::objectHeader("b"));
    cases.push_back({"objects sharing their children", b.finish(b.archive(inner))});
  }
  {
    OgawaBuilder b;
    // The smallest form of the fault: the leaf is listed once by "p" and once by the top, at
    // different depths, so comparing the children within one group would miss it.
    const uint64_t leaf = b.object(0, {}, "");
    const uint64_t parent = b.object(0, {leaf}, OgawaBuilder::objectHeader("a"));
    cases.push_back({"two parents of one object",
                     b.finish(b.archive(b.object(0, {parent, leaf},
                                                 OgawaBuilder::objectHeader("p") + OgawaBuilder::objectHeader("q"))))});
  }
  {
    OgawaBuilder b;
    uint64_t inner = b.group({b.data(OgawaBuilder::propertyHeader(0, "c"))});
    for (int i = 0; i < 40; ++i)
      inner =
          b.group({inner, inner, b.data(OgawaBuilder::propertyHeader(0, "a") + OgawaBuilder::propertyHeader(0, "b"))});
    cases.push_back({"compounds sharing their children", b.finish(b.archive(b.object(inner, {}, "")))});
  }
  for (const Case &c : cases) {
    std::shared_ptr<const ArchiveReader> archive;
    // Calls openBytes and not walkBytes because the refusal has to come before any walk, which
    // would otherwise follow the doubled paths.
    const KUtils::ErrorChain error = openBytes(c.bytes, archive);
    EXPECT_TRUE(error.isError()) << c.what;
    EXPECT_NE(text(error).find("listed by more than one parent"), std::string::npos) << c.what << ": " << text(error);
  }
}

TEST(OgawaReader, InstanceReferencesShowABoundedNumberOfObjects) {
  // /l0 .. /l15, each holding four references to the next: 4^16 paths through 64 references.
  const int levels = 16, fanOut = 4;
  OgawaBuilder b;
  std::vector<uint64_t> objects;
  std::string headers;
  // Each level names the next one by its path and not by its position, so a target need not be
  // written yet. The last level, /l15, refers to /leaf.
  for (int level = 0; level < levels; ++level) {
    const std::string target = level + 1 < levels ? "/l" + std::to_string(level + 1) : "/leaf";
    std::vector<uint64_t> references;
    std::string names;
    for (int r = 0; r < fanOut; ++r) {
      // The source is a scalar string sample: the key, the path and a closing zero byte. The
      // property that holds it must be called ".instanceSource".
      const uint64_t source = b.group({b.data(OgawaBuilder::key() + target + '\0')});
      const uint64_t props =
          b.group({source, b.data(OgawaBuilder::propertyHeader(1, ".instanceSource", int(PodType::String)))});
      references.push_back(b.object(props, {}, ""));
      // The metadata isInstance=1 in the parent's header block marks the child as a reference.
      // Without it the object would be an ordinary one with a string property.
      names += OgawaBuilder::objectHeader("r" + std::to_string(r), "isInstance=1");
    }
    objects.push_back(b.object(0, references, names));
    headers += OgawaBuilder::objectHeader("l" + std::to_string(level));
  }
  objects.push_back(b.object(0, {}, ""));
  headers += OgawaBuilder::objectHeader("leaf");
  const std::string bytes = b.finish(b.archive(b.object(0, objects, headers)));
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openBytes(bytes, archive).isError());
  // Counts an object each time the walk shows it, so one stored object reached by many paths is
  // counted many times.
  struct Counter : ArchiveVisitor {
    void beginObject(const ObjectReader &, const ObjectReader *) override { ++objects; }
    uint64_t objects = 0;
  } counter;
  WalkLimits limits;
  // A small limit keeps the test fast. The walk may then show at most 5000 objects through
  // references besides the 18 stored ones: the top, 16 levels and the leaf.
  limits.maxInstancedObjects = 5000;
  const KUtils::ErrorChain error = walkArchive(*archive, counter, limits);
  EXPECT_NE(text(error).find("instance references show more than 5000 objects"), std::string::npos) << text(error);
  // The top, the levels and the leaf are stored; the rest came through references.
  EXPECT_LE(counter.objects, 5000u + 1 + levels + 1);
}

TEST(OgawaReader, InstanceReferences) {
  // /a holds a property; /b/ref shows the object named by target.
  auto build = [](const std::string &target, bool withSource) {
    OgawaBuilder b;
    const uint64_t aProps = b.group({b.group({b.data(OgawaBuilder::key() + OgawaBuilder::f64(7))}),
                                     b.data(OgawaBuilder::propertyHeader(1, "p", int(PodType::Float64)))});
    const uint64_t a = b.object(aProps, {}, "");
    uint64_t refProps = 0;
    // Without a source the object keeps its isInstance=1 mark but has no properties, which is the
    // broken reference checked at the end.
    if (withSource) {
      const uint64_t source = b.group({b.data(OgawaBuilder::key() + target + '\0')});
      refProps = b.group({source, b.data(OgawaBuilder::propertyHeader(1, ".instanceSource", int(PodType::String)))});
    }
    const uint64_t ref = b.object(refProps, {}, "");
    const uint64_t parent = b.object(0, {ref}, OgawaBuilder::objectHeader("ref", "isInstance=1"));
    const uint64_t top =
        b.object(0, {a, parent}, OgawaBuilder::objectHeader("a", "schema=Test_v1") + OgawaBuilder::objectHeader("b"));
    return b.finish(b.archive(top));
  };
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openBytes(build("/a", true), archive).isError());
  std::shared_ptr<const ObjectReader> b, ref;
  ASSERT_FALSE(archive->top()->getChild("b", b).isError());
  ASSERT_FALSE(b->getChild("ref", ref).isError());
  ASSERT_TRUE(ref);
  // A reference keeps its own name and place in the tree, while its metadata and properties come
  // from the object it shows. The schema below is stored only in the header of "a", so finding it
  // proves that the header was taken from the source.
  EXPECT_EQ(ref->fullName(), "/b/ref");
  EXPECT_EQ(ref->name(), "ref");
  EXPECT_TRUE(ref->isInstanceRoot());
  EXPECT_TRUE(ref->isInstanceDescendant());
  EXPECT_EQ(ref->instanceSourcePath(), "/a");
  EXPECT_EQ(ref->header().metaData.get("schema"), "Test_v1");
  std::shared_ptr<const CompoundPropertyReader> properties;
  ASSERT_FALSE(ref->getProperties(properties).isError());
  // The reference itself stores only ".instanceSource", so "p" can be found only among the
  // properties of /a. A name that is not there gives a null pointer.
  ASSERT_NE(properties->propertyHeader("p"), nullptr);
  EXPECT_EQ(properties->propertyHeader("missing"), nullptr);

  // A reference to its own parent would show itself without end.
  EXPECT_NE(text(walkBytes(build("/b", true))).find("instance references nested more than"), std::string::npos);
  // A path that leads nowhere and a reference with no source at all are two different faults, each
  // with its own message.
  EXPECT_NE(text(walkBytes(build("/nowhere", true))).find("does not exist"), std::string::npos);
  EXPECT_NE(text(walkBytes(build("/a", false))).find("without its source"), std::string::npos);
}

TEST(OgawaReader, EveryByteChangeOfAnArchiveIsReadOrRefused) {
  // Each byte of a small archive, set to values that make counts and positions absurd,
  // must give a clean read or an error; the sanitizers watch the reads.
  const std::string original = readFile(dataPath("polymesh_anim.abc"));
  // An unreadable file gives an empty string, and without this check both loops below would run
  // zero times and test nothing.
  ASSERT_GT(original.size(), 1000u);
  int refused = 0;
  for (size_t at = 0; at < original.size(); ++at)
    for (char value : {'\xff', '\x7f'}) {
      std::string bytes = original;
      // Skips a byte that already has the value, because the archive would be unchanged and the
      // round would prove nothing.
      if (bytes[at] == value) continue;
      bytes[at] = value;
      refused += walkBytes(bytes).isError();
    }
  // Many changes only alter a stored number and are read without an error. The lower bound makes
  // sure that a fair number of the damaged archives are noticed.
  EXPECT_GT(refused, 100);
  // Cuts the archive at every seventh length, starting with no bytes at all. Unlike a changed
  // byte, a missing end must be refused at each of these lengths.
  for (size_t size = 0; size < original.size(); size += 7)
    EXPECT_TRUE(walkBytes(original.substr(0, size)).isError()) << size;
}

TEST(OgawaReader, ValuesOfAnAnimatedMesh) {
  std::shared_ptr<const ArchiveReader> archive;
  ASSERT_FALSE(openArchive(dataPath("polymesh_anim.abc").c_str(), archive).isError());
  EXPECT_EQ(archive->archiveVersion(), 10808);
  EXPECT_EQ(archive->metaData().get("_ai_DCC_FPS"), "24");
  ASSERT_EQ(archive->numTimeSamplings(), 2u);
  EXPECT_EQ(archive->maxNumSamples(1), 5);
  std::shared_ptr<const ObjectReader> xform, wave;
  ASSERT_FALSE(archive->top()->getChild("anim_xf", xform).isError());
  ASSERT_FALSE(xform->getChild("wave", wave).isError());
  ASSERT_TRUE(wave);
  EXPECT_EQ(wave->fullName(), "/anim_xf/wave");
  std::shared_ptr<const ObjectReader> none;
  // A child that does not exist is not an error: the call succeeds and leaves the pointer null, so
  // callers have to test the pointer too.
  EXPECT_FALSE(xform->getChild("nothing", none).isError());
  EXPECT_FALSE(none);

  std::shared_ptr<const CompoundPropertyReader> properties, geom;
  ASSERT_FALSE(wave->getProperties(properties).isError());
  ASSERT_FALSE(properties->getCompound(size_t(properties->propertyIndex(".geom")), geom).isError());
  std::shared_ptr<const SampledPropertyReader> p;
  ASSERT_FALSE(geom->getSampled(size_t(geom->propertyIndex("P")), p).isError());
  EXPECT_EQ(p->header().interpretation(), "point");
  EXPECT_EQ(p->header().dataType, (DataType{PodType::Float32, 3}));
  ASSERT_EQ(p->numSamples(), 5u);
  // The samples start at 1/24 s and are 1/24 s apart, so sample 2 lies at 3/24 s and sample 3,
  // read below, at 4/24 s.
  EXPECT_EQ(p->timeSampling().sampleTime(2), 3.0 / 24);
  std::shared_ptr<const Sample> sample;
  ASSERT_FALSE(p->getSample(3, sample).isError());
  ASSERT_EQ(sample->numElements, 9u);
  // Point 3·(z+1) + (x+1) lies at y = 0.25·sin(4π·t + x), computed in float.
  const float t = float(4.0 / 24), x = 1.0f;
  // Values are numbered across all elements, as element times extent plus component. Point 5 is
  // the one with z = 0 and x = 1, so its y is value 16, its x value 15 and its z value 17.
  EXPECT_FLOAT_EQ(sample->valueAsFloat(5 * 3 + 1), 0.25f * std::sin(4.0f * float(M_PI) * t + x));
  EXPECT_EQ(sample->valueAsFloat(5 * 3 + 0), 1.0f);
  // The sample keeps the archive's bytes alive on its own.
  archive.reset(), xform.reset(), wave.reset(), properties.reset(), geom.reset(), p.reset();
  EXPECT_EQ(sample->valueAsFloat(5 * 3 + 2), 0.0f);
}

TEST(TimeSampling, FloorAndCeilingSamples) {
  TimeSampling uniform, cyclic, acyclic;
  // The three samplings give these times: uniform 1/24, 2/24, 3/24 and so on; cyclic 0.75, 1.25,
  // 1.75, 2.25, two times repeated every second; acyclic just 0, 0.5 and 1.25.
  ASSERT_FALSE(TimeSampling::make(1.0 / 24, {1.0 / 24}, uniform).isError());
  ASSERT_FALSE(TimeSampling::make(1.0, {0.75, 1.25}, cyclic).isError());
  ASSERT_FALSE(TimeSampling::make(TimeSampling::kAcyclicTimePerCycle, {0, 0.5, 1.25}, acyclic).isError());
  EXPECT_EQ(cyclic.kind(), TimeSamplingKind::Cyclic);
  EXPECT_EQ(cyclic.sampleTime(2), 1.75);
  EXPECT_EQ(cyclic.sampleTime(3), 2.25);
  EXPECT_EQ(acyclic.kind(), TimeSamplingKind::Acyclic);
  EXPECT_EQ(acyclic.samplesPerCycle(), 0u);
  // n is the number of samples the property has, which limits the result to 0 to n - 1. For
  // example, t = 0.1 lies between the uniform samples 1 (0.0833) and 2 (0.125), and t = 9 in the
  // cyclic sampling with n = 3 stays at the last index, 2.
  struct Case {
    const TimeSampling *sampling;
    double t;
    uint64_t n, floor, ceil;
  } cases[] = {
      {&uniform, 0.0, 5, 0, 0},              // before the first sample
      {&uniform, 3.0 / 24, 5, 2, 2},         // on a sample
      {&uniform, 0.1, 5, 1, 2},              // between samples
      {&uniform, 1.0, 5, 4, 4},              // past the last
      {&uniform, 0.5, 0, 0, 0},              // no samples counts as one
      {&uniform, 2.0 / 24 + 1e-12, 5, 1, 1}, // rounding noise on a sample
      {&cyclic, 1.5, 3, 1, 2},
      {&cyclic, 1.75, 3, 2, 2},
      {&cyclic, 9.0, 3, 2, 2},
      {&acyclic, 0.6, 3, 1, 2},
      {&acyclic, 5.0, 10, 2, 2}, // an acyclic sampling ends with its times
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.sampling->floorIndex(c.t, c.n).first, c.floor) << c.t;
    EXPECT_EQ(c.sampling->ceilIndex(c.t, c.n).first, c.ceil) << c.t;
  }
  // 0.3 is 0.2 away from the time 0.5 and 0.3 away from the time 0, so the nearest index is 1.
  EXPECT_EQ(acyclic.nearIndex(0.3, 3).first, 1u);
  TimeSampling bad;
  // A sampling needs at least one time, a cycle at least as long as the span of its times, and a
  // cycle length above zero; each of the three calls breaks one of these rules.
  EXPECT_TRUE(TimeSampling::make(1.0, {}, bad).isError());
  EXPECT_TRUE(TimeSampling::make(1.0, {0.0, 2.0}, bad).isError()); // cycle shorter than its times
  EXPECT_TRUE(TimeSampling::make(0.0, {0.0}, bad).isError());
}
