// Damaged and hostile render images: each must end the read with its code
// (a negative one for real damage), never with a crash, a hang or a huge
// allocation. Files are built byte by byte so that every field can lie.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imagefiles/ri_file.h"
#include "imagefiles/ri_file_mt.h"
#include "ri_test_support.h"
#include "utils/buf_stream.h"

using namespace RIFormat;

namespace {

// A render image under construction, as raw bytes.
struct Bytes {
  std::vector<unsigned char> data;

  // The zeroed header leaves the eight bytes at offset 12, the place of the tag table, at 0, which
  // marks a file that was not closed; tests that need a closed file patch those bytes afterwards.
  // With flags 0 the region payload is stored raw, with 1 it is a zlib stream.
  explicit Bytes(uint32_t flags = 1, const char *magic = "PMKL") {
    RIFileHeader h{};
    std::memcpy(&h.magic, magic, 4);
    h.version1 = 1;
    h.version2 = 3;
    h.flags = flags;
    put(&h, sizeof h);
  }
  // The old length is kept as an offset, not a pointer, because resize may move the storage. The
  // check on n keeps an empty payload away from memcpy.
  void put(const void *p, size_t n) {
    size_t at = data.size();
    data.resize(at + n);
    if (n) std::memcpy(data.data() + at, p, n);
  }
  // Appends a 40-byte tag header and its payload. A size of -1 stands for the honest one, so a
  // payload of 80 bytes gives 120; a value from 0 up is stored as given, which is how a tag lies
  // about its length. The parameter is 64 bits wide so that 0xFFFFFFFF stays distinct from -1. The
  // params fill p0 and the fields after it, at most eight, and the rest stay 0.
  Bytes &tag(uint32_t type, const std::string &payload, std::vector<uint32_t> params = {}, int64_t size = -1) {
    TAGHEADER t{};
    t.type = type;
    t.size = static_cast<uint32_t>(size >= 0 ? size : 40 + static_cast<int64_t>(payload.size()));
    uint32_t *p = &t.p0;
    for (size_t i = 0; i < params.size() && i < 8; ++i) p[i] = params[i];
    put(&t, sizeof t);
    put(payload.data(), payload.size());
    return *this;
  }
  // Shortens the file without touching the sizes and offsets stored in it, so they go on
  // describing bytes that are gone. A length above the present one would pad with zeros instead.
  Bytes &cut(size_t n) {
    data.resize(n);
    return *this;
  }
  size_t size() const { return data.size(); }
};

// compressBound gives the worst-case length, compress2 overwrites n with the length it really
// used, and the last resize drops the unused tail. Without that trim the region would carry stray
// bytes after its stream.
std::string zipped(const std::string &raw) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(raw.data()), raw.size(), 9);
  out.resize(n);
  return out;
}

// The cases that use this depend on its length, not its values: 16 floats are 64 bytes, just what
// a 4 x 4 region of one float per pixel needs, while 10 floats fall short of it.
std::string floats(int count) { return std::string(static_cast<size_t>(count) * 4, '\x3f'); }

// Counts calls; every answer is yes.
struct Counting : RIFileCallback {
  int calls = 0;
  int filterTag(const TAGHEADER *) override { return ++calls, 1; }
  bool resolution(int, int, float) override { return ++calls, true; }
  bool channelCount(int) override { return ++calls, true; }
  // The length test makes the reader prove that it ends the name itself: the case with 80 bytes of
  // 'N' holds no terminator, and strlen would run on through whatever follows if the reader passed
  // the raw entry.
  bool channelInfo(int, int, int, const char *name) override {
    ++calls;
    return std::strlen(name) < 64;
  }
  bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return ++calls, true; }
};

// Reads the file from memory with a new stream and reader, so no state carries over between cases.
// Open is expected to succeed even for a short file or a wrong magic; the damage shows in the code
// from readTags. The stream is declared before the reader and therefore outlives it.
int readWith(const Bytes &file, int threads) {
  PBufStream stream;
  stream.setBuffer(const_cast<unsigned char *>(file.data.data()), static_cast<int>(file.size()));
  stream.open();
  RIFileMT reader(nullptr, threads);
  EXPECT_FALSE(reader.Open(nullptr, &stream).isError());
  Counting callback;
  return reader.readTags(&callback);
}

// Two results are kept because damage found while a region inflates has its own code when a worker
// finds it, for instance -14 against -102. Damage found from the tags alone, such as a size of 0,
// gives the same code in both readers.
struct BadCase {
  const char *name;
  Bytes file;
  int plain; // RIFile's result
  int multi; // RIFileMT's result with several workers
};

// Limits the address space so that a reader that trusted a huge size would
// fail its allocation instead of passing by luck.
class BadInput : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite. The sanitizer builds are left out because their
  // shadow memory reserves far more address space than this limit would allow.
  static void SetUpTestSuite() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    struct rlimit limit {
      1ull << 32, 1ull << 32
    };
    // Soft and hard limit are both 4 GiB, so an ordinary process cannot raise them again, and they
    // stay in force for tests that run later in the same process.
    setrlimit(RLIMIT_AS, &limit);
#endif
  }
};

TEST_F(BadInput, EveryDamageEndsWithItsCode) {
  // A sound payload for a 4 x 4 region of three floats: 16 pixels of 12 bytes, 192 bytes before
  // compression. Cases that use it unchanged therefore fail on their tag fields and not on their
  // pixels.
  const std::string region12 = zipped(std::string(4 * 4 * 12, 'a'));
  std::string badChecksum = region12;
  badChecksum.back() ^= 1; // the stream's last byte is the low byte of its Adler-32
  // Region params run type, x, y, width, height, two further values, channel index. The sums given
  // to cut read from the front of the file: 32 + 40 + 17 keeps the file header, one tag without
  // payload and 17 bytes of the next tag header. A fourth argument to tag is a false size.
  std::vector<BadCase> cases = {
      {"shorter than a header", Bytes().cut(20), -2, -107},
      {"wrong magic", Bytes(1, "PMKX"), -3, -108},
      {"header only", Bytes(), 0, 0},
      {"cut inside a tag header",
       Bytes().tag(TAG_RESOLUTION, "", {4, 4}).tag(TAG_RESOLUTION, "", {4, 4}).cut(32 + 40 + 17), -27, -27},
      {"tag size 0", Bytes().tag(TAG_RESOLUTION, "", {4, 4}, 0), -6, -6},
      {"tag size 39", Bytes().tag(0x200, "", {}, 39), -6, -6},
      {"region size 0", Bytes().tag(TAG_REGION_3F, "", {2, 0, 0, 4, 4, 0, 0, 0}, 0), -6, -6},
      {"compressed region cut", Bytes().tag(TAG_REGION_3F, region12, {2, 0, 0, 4, 4}).cut(32 + 40 + 10), -13, -13},
      {"uncompressed region cut", Bytes(0).tag(TAG_REGION_1F, floats(16), {1, 0, 0, 4, 4}).cut(32 + 40 + 10), -16, -16},
      {"region claims 4 GiB from a tiny stream", Bytes().tag(TAG_REGION_4F, zipped("x"), {6, 0, 0, 65535, 65535}), -8,
       -8},
      {"region claims more than its data can inflate to",
       Bytes().tag(TAG_REGION_4F, zipped("x"), {6, 0, 0, 4000, 4000}), -15, -15},
      {"region inflates short", Bytes().tag(TAG_REGION_3F, zipped(std::string(10, 'a')), {2, 0, 0, 4, 4}), -15, -103},
      {"region inflates long", Bytes().tag(TAG_REGION_3F, zipped(std::string(1000, 'a')), {2, 0, 0, 4, 4}), -14, -102},
      {"region data is not zlib", Bytes().tag(TAG_REGION_3F, std::string(50, 'z'), {2, 0, 0, 4, 4}), -14, -102},
      {"region whose checksum is wrong", Bytes().tag(TAG_REGION_3F, badChecksum, {2, 0, 0, 4, 4}), -14, -102},
      // as zlib's uncompress has always read such a region
      {"region with bytes after its stream", Bytes().tag(TAG_REGION_3F, region12 + "tail", {2, 0, 0, 4, 4}), 0, 0},
      {"uncompressed region shorter than its pixels", Bytes(0).tag(TAG_REGION_1F, floats(10), {1, 0, 0, 4, 4}), -16,
       -16},
      {"region outside the resolution",
       Bytes().tag(TAG_RESOLUTION, "", {4, 4}).tag(TAG_REGION_3F, region12, {2, 1, 0, 4, 4}), -7, -7},
      {"region below the resolution",
       Bytes().tag(TAG_RESOLUTION, "", {4, 4}).tag(TAG_REGION_3F, region12, {2, 0, 1, 4, 4}), -7, -7},
      {"region of a channel beyond the list",
       Bytes()
           .tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1, 80})
           .tag(TAG_REGION_3F, region12, {2, 0, 0, 4, 4, 0, 0, 1}),
       -29, -29},
      {"a second resolution that differs from the first",
       Bytes().tag(TAG_RESOLUTION, "", {4, 4}).tag(TAG_RESOLUTION, "", {8, 8}), -30, -30},
      {"the same resolution twice", Bytes().tag(TAG_RESOLUTION, "", {4, 4}).tag(TAG_RESOLUTION, "", {4, 4}), 0, 0},
      {"a second channel list",
       Bytes()
           .tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1, 80})
           .tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1, 80}),
       -31, -31},
      {"a frame its data cannot fill",
       Bytes().tag(TAG_RESOLUTION, "", {4096, 4096}).tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1, 80}), -32, -32},
      {"channel count beyond the tag", Bytes().tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {0x7FFFFFFF, 80}), -8, -8},
      {"channel count that the tag claims but the file does not hold",
       Bytes().tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1000000, 80}, 40 + 80 * 1000000), -8, -8},
      {"channel name without a terminator", Bytes().tag(TAG_CHANNEL_LIST, std::string(80, 'N'), {1, 80}), 0, 0},
      {"channel list of entry size 64 is passed over", Bytes().tag(TAG_CHANNEL_LIST, "", {1000, 64}), 0, 0},
      {"region whose pixel count overflows 64 bits",
       Bytes().tag(TAG_REGION_3F, zipped("x"), {2, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF}), -8, -8},
      {"preview larger than its tag", Bytes().tag(TAG_PREVIEW, "abc", {1000, 1000}), -20, -20},
      {"resolution beyond an int", Bytes().tag(TAG_RESOLUTION, "", {0x80000000, 4}), -8, -8},
      {"region at a position beyond an int", Bytes().tag(TAG_REGION_3F, region12, {2, 0xFFFFFFF0, 0, 4, 4}), -8, -8},
      {"region of a channel index beyond an int",
       Bytes().tag(TAG_REGION_3F, region12, {2, 0, 0, 4, 4, 0, 0, 0x80000000}), -29, -29},
      {"preview whose size overflows", Bytes().tag(TAG_PREVIEW, "abc", {0xFFFFFFFF, 0xFFFFFFFF}), -20, -20},
      {"blob larger than its tag", Bytes().tag(TAG_KELO_SETTINGS, "abc", {0xFFFFFFF0}), -22, -22},
      {"colour corrections larger than the file", Bytes().tag(TAG_COLOR_CORRECTIONS, "abc", {3960}, 4000), -24, -24},
      {"camera tag too small", Bytes().tag(TAG_CAMERA, std::string(20, 'c')), -1, -1},
      {"render region tag too small", Bytes().tag(TAG_RENDER_REGION, "abc"), -1, -1},
      {"scene info below its minimum", Bytes().tag(TAG_SCENE_INFO, "ab"), -1, -1},
      {"scene info of the render time alone", Bytes().tag(TAG_SCENE_INFO, std::string(4, '\0')), 0, 0},
      {"scene info past the end", Bytes().tag(TAG_SCENE_INFO, "abcdef", {}, 0x7FFFFFF0), -1, -1},
      {"info pairs past the end", Bytes().tag(TAG_INFO_PAIRS, "a\0b", {}, 0xFFFFFFFF), -1, -1},
      {"uncompressed region tag far larger than its pixels",
       Bytes(0).tag(TAG_REGION_1F, floats(16), {1, 0, 0, 4, 4}, 0x80000028), -27, -27},
      {"empty info pairs as the last tag", Bytes().tag(TAG_INFO_PAIRS, ""), 0, 0},
      {"info pairs without terminators", Bytes().tag(TAG_INFO_PAIRS, std::string(600, 'k')), 0, 0},
      // read as far as the file goes, then refused: the file was cut inside the tag
      {"note past the end", Bytes().tag(TAG_NOTE, "short", {}, 1064), -27, -27},
      {"unknown tag past the end", Bytes().tag(0x300, "", {}, 0xFFFFFFFF), -27, -27},
      {"tile info cut", Bytes().tag(TAG_TILE_INFO, "tile").cut(32 + 40 + 2), -27, -27},
  };
  // One thread gives the plain reader's codes and three use the workers. EXPECT rather than ASSERT
  // lets the remaining cases run after a mismatch, and the name tells which one it was.
  for (const auto &c : cases) {
    EXPECT_EQ(readWith(c.file, 1), c.plain) << c.name;
    EXPECT_EQ(readWith(c.file, 3), c.multi) << c.name;
  }
}

// A render image whose header names its table (one that was closed) is refused when it
// was cut anywhere, also exactly between two tags, and when its tags do not lead to the
// table; one never closed is read up to a cut only where the cut falls between tags.
TEST_F(BadInput, CutFilesAreRefusedAtEveryLength) {
  const std::string region12 = zipped(std::string(4 * 4 * 12, 'a'));
  std::string index;
  // This file keeps table offset 0 and so counts as never closed; the closed variant is made from
  // a copy of it below.
  Bytes open;
  open.tag(TAG_RESOLUTION, "", {4, 4})
      .tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1, 80})
      .tag(TAG_TILE_INFO, "", {16, 16})
      .tag(TAG_REGION_3F, region12, {2, 0, 0, 4, 4})
      .tag(TAG_NOTE, std::string(1024, 'n'))
      .tag(TAG_INFO_PAIRS, std::string("a\0b\0", 4));
  // Offsets at which a tag starts, plus the end of the last one. The first three steps are 32, 72
  // and 192: a resolution tag of 40 bytes, then a channel list of 40 + 80. Index 4 is the start of
  // the note, which the end of this test relies on.
  std::vector<size_t> boundaries = {32};
  for (size_t at = 32; at < open.size();) {
    uint32_t size;
    // The size field sits 4 bytes into a tag header. It is copied out because the compressed
    // region may have any length, so later tags need not be aligned for a uint32_t. The walk ends
    // because the sizes here are honest and at least 40.
    std::memcpy(&size, &open.data[at + 4], 4);
    at += size;
    boundaries.push_back(at);
  }
  Bytes closed = open;
  // Taken before the table is appended, since the old end of the file is where the table will
  // start. Bytes 12 to 19 of the header then receive it.
  const uint64_t tableOffset = closed.size();
  closed.tag(TAG_INFO_TABLE, std::string(48, '\0'), {1});
  std::memcpy(&closed.data[12], &tableOffset, 8);
  // Every length with the plain reader; with workers (each read starts its threads) the
  // lengths at and around the boundaries.
  std::vector<size_t> everyLength, nearBoundaries;
  // Starts at 32 because a shorter file fails on its header, with another code. The full length is
  // left out, as that file is whole and must read with 0.
  for (size_t n = 32; n < closed.size(); ++n) everyLength.push_back(n);
  for (size_t b : boundaries)
    for (size_t n : {b - 1, b, b + 1})
      if (n >= 32 && n < closed.size()) nearBoundaries.push_back(n);
  for (int threads : {1, 3}) {
    // Both files must read cleanly while whole, or the failures below would prove nothing about
    // the cuts.
    EXPECT_EQ(readWith(open, threads), 0);
    EXPECT_EQ(readWith(closed, threads), 0);
    for (size_t n : threads == 1 ? everyLength : nearBoundaries) {
      Bytes cut = closed;
      cut.cut(n);
      // This includes the cut at exactly open.size(), where the tags before the table are all
      // complete and just the table is lost.
      EXPECT_EQ(readWith(cut, threads), kCodeTableNotLast) << "closed file cut to " << n << " bytes";
      // From this length on the unclosed file would not be cut: cut would return it whole or pad
      // it with zeros.
      if (n >= open.size()) continue;
      cut = open;
      cut.cut(n);
      const bool between = std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end();
      const int rc = readWith(cut, threads);
      if (between)
        EXPECT_EQ(rc, 0) << "unclosed file cut between tags at " << n;
      else
        EXPECT_LT(rc, 0) << "unclosed file cut to " << n; // the tag's own code, or kCodeFileCut
    }
  }
  // Tags that disagree with the table's place: one that runs over it, and a header that
  // names a tag that is not the table.
  Bytes over = closed;
  // The note's true size is 40 + 1024. The extra 50 bytes pass over the info pairs tag of 44 bytes
  // and end 6 bytes inside the table, so a walk by tag sizes misses the table's start.
  uint32_t longer = 40 + 1024 + 50;
  std::memcpy(&over.data[boundaries[4] + 4], &longer, 4);
  Bytes notTable = closed;
  // The note is a complete, readable tag at a valid offset, so the refusal has to come from what
  // stands there and not from the offset's range.
  uint64_t noteOffset = boundaries[4];
  std::memcpy(&notTable.data[12], &noteOffset, 8);
  for (const Bytes *file : {&over, &notTable})
    for (int threads : {1, 3}) EXPECT_EQ(readWith(*file, threads), kCodeTableNotLast);
}

TEST_F(BadInput, InfoTagTableIsBoundedByItsTagAndTheFile) {
  struct TableCase {
    const char *name;
    Bytes file;
    uint64_t offset;
    int result;
    int entries;
  };
  // A table entry takes 48 bytes: a copy of the 40-byte tag header and an 8-byte file offset. The
  // case cut at 32 + 40 + 60 thus keeps one whole entry and 12 bytes of the second, and still must
  // report no entries.
  std::string entry(48, '\0');
  std::vector<TableCase> cases = {
      {"table offset past the end", Bytes().tag(TAG_RESOLUTION, "", {4, 4}), 5000, -5, 0},
      {"table offset inside the header", Bytes().tag(TAG_RESOLUTION, "", {4, 4}), 8, -5, 0},
      {"offset not at a table", Bytes().tag(TAG_RESOLUTION, "", {4, 4}), 32, -5, 0},
      {"count far beyond the tag", Bytes().tag(TAG_INFO_TABLE, entry + entry, {0x7FFFFFFF}), 32, -5, 0},
      {"table cut inside its entries", Bytes().tag(TAG_INFO_TABLE, entry + entry, {2}).cut(32 + 40 + 60), 32, -5, 0},
      {"table followed by more bytes", Bytes().tag(TAG_INFO_TABLE, entry, {1}).tag(0x300, ""), 32, -5, 0},
      {"whole table", Bytes().tag(TAG_INFO_TABLE, entry + entry, {2}), 32, 0, 2},
      {"unclosed, cut inside its last tag", Bytes().tag(TAG_RESOLUTION, "", {4, 4}).tag(0x300, "abc").cut(32 + 40 + 41),
       0, -3, 0},
      {"unclosed with a zero tag size", Bytes().tag(TAG_RESOLUTION, "", {4, 4}, 0), 0, -6, 0},
  };
  // The reference is not const because the case's offset is written into its own file, which has
  // to happen before the stream gets the buffer. Offset 0 makes the file an unclosed one, and its
  // codes then come from the tags themselves: -3 for the cut one, -6 for the zero size.
  for (auto &c : cases) {
    std::memcpy(&c.file.data[12], &c.offset, 8);
    PBufStream stream;
    stream.setBuffer(c.file.data.data(), static_cast<int>(c.file.size()));
    stream.open();
    RIFile reader;
    ASSERT_FALSE(reader.Open(nullptr, &stream).isError());
    EXPECT_EQ(reader.readInfoTags(), c.result) << c.name;
    EXPECT_EQ(reader.getNumInfoTags(), c.entries) << c.name;
  }
}

TEST_F(BadInput, EntriesThatPointOutsideTheFileAreNotReadable) {
  Bytes file;
  file.tag(TAG_NOTE, std::string(1024, 'n'));
  INFOTAG good{}, bad{}, tiny{};
  // Copies the note's real tag header, so the good entry has size 1064 and a data size of 1064 -
  // 40 = 1024. The other two differ from it in the size alone: one runs far past the end of the
  // file, the other is smaller than a tag header, which would make its data size negative.
  std::memcpy(&good.tag, &file.data[32], 40);
  good.offset = 32;
  bad = good;
  bad.tag.size = 0x7FFFFFFF;
  tiny = good;
  tiny.tag.size = 12;
  std::string entries;
  for (const INFOTAG *e : {&good, &bad, &tiny}) entries.append(reinterpret_cast<const char *>(e), sizeof *e);
  uint64_t offset = file.size();
  file.tag(TAG_INFO_TABLE, entries, {3});
  std::memcpy(&file.data[12], &offset, 8);

  PBufStream stream;
  stream.setBuffer(file.data.data(), static_cast<int>(file.size()));
  stream.open();
  RIFile reader;
  ASSERT_FALSE(reader.Open(nullptr, &stream).isError());
  // The table itself is intact, so reading it succeeds and keeps all three entries; a bad one is
  // refused when its data or data size is asked for.
  ASSERT_EQ(reader.readInfoTags(), 0);
  ASSERT_EQ(reader.getNumInfoTags(), 3);
  EXPECT_EQ(reader.getInfoTagDataSize(0), 1024);
  EXPECT_EQ(reader.getInfoTagDataSize(1), -1);
  EXPECT_EQ(reader.getInfoTagDataSize(2), -1);
  // Exactly the size reported for entry 0, with no room to spare.
  char buffer[1024];
  EXPECT_EQ(reader.readInfoTagData(0, buffer), 0);
  EXPECT_EQ(reader.readInfoTagData(1, buffer), -1);
}

TEST_F(BadInput, FailingCallbacksStopWithTheirCodes) {
  // One region tag and a channel list; the callback refuses or filters.
  Bytes file;
  file.tag(TAG_CHANNEL_LIST, std::string(80, '\0'), {1, 80});
  std::string raw(4 * 4 * 12, 'r');
  file.tag(TAG_REGION_3F, zipped(raw), {2, 0, 0, 4, 4});
  // The filter's answer decides the region tag's fate: 0 stops the read, 1 delivers the region and
  // 2 skips it, which is no error. Other tags get 1, so the channel list is taken in before the
  // region is reached.
  struct Refusing : Counting {
    int filterAnswer = 1;
    bool regionAnswer = true;
    int filterTag(const TAGHEADER *t) override { return t->type == TAG_REGION_3F ? filterAnswer : 1; }
    bool region(KUtils::PagedBuffer &, int, int, int, int, int, int, int, int) override { return regionAnswer; }
  };
  for (int threads : {1, 4}) {
    PBufStream stream;
    stream.setBuffer(file.data.data(), static_cast<int>(file.size()));
    stream.open();
    // The same reader serves three reads in a row, so this also checks that a stopped or failed
    // read leaves nothing behind that changes the next one; each has to start again at the first
    // tag to reach the region.
    RIFileMT reader(nullptr, threads);
    ASSERT_FALSE(reader.Open(nullptr, &stream).isError());
    Refusing filterStops;
    filterStops.filterAnswer = 0;
    EXPECT_EQ(reader.readTags(&filterStops), threads == 1 ? -9 : -101);
    Refusing regionFails;
    regionFails.regionAnswer = false;
    EXPECT_EQ(reader.readTags(&regionFails), threads == 1 ? -17 : -105);
    Refusing skips;
    skips.filterAnswer = 2;
    EXPECT_EQ(reader.readTags(&skips), 0);
  }
  // A stream that is not open.
  PBufStream closed;
  // These readers get a stream that has neither a buffer nor an open call. The result of Open is
  // not looked at, because the codes of readTags are what is tested.
  RIFileMT plain(nullptr, 1), multi(nullptr, 2);
  plain.Open(nullptr, &closed);
  multi.Open(nullptr, &closed);
  Counting callback;
  EXPECT_EQ(plain.readTags(&callback), -1);
  EXPECT_EQ(multi.readTags(&callback), -106);
  // The callback is shared by both readers, so a count of 0 shows that neither made a call before
  // it gave up.
  EXPECT_EQ(callback.calls, 0);
}

} // namespace
