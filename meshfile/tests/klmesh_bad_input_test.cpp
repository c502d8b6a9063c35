// Damaged and hostile .klmesh files: every one is refused through the reader's results
// (0 from init, null from getVoxel or incrementalSave_begin) with a reason, never a
// crash, a hang or an allocation the file cannot back.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "klmesh_test_support.h"
#include "meshfile/def_mesh_file.h"
#include "meshfile/mesh_object_list.h"
#include "meshfile/mesh_sets_data.h"
#include "utils/file_stream.h"

using namespace KUtils;
using namespace klmeshtest;

namespace {

// One channel as the tests describe it: the 16 header bytes and the unpacked data. Nothing ties
// count to the size of data, so a test can make them disagree.
struct RawChannel {
  uint32_t elementSize, count;
  uint16_t id, dep;
  uint32_t flags;
  std::vector<unsigned char> data;
};

template <typename T> std::vector<unsigned char> bytesOf(std::initializer_list<T> values) {
  std::vector<unsigned char> v(values.size() * sizeof(T));
  memcpy(v.data(), values.begin(), v.size());
  return v;
}

// A payload built by hand; compressed channels get a zlib stream, every channel its sum.
Bytes payload(const std::vector<RawChannel> &channels) {
  // Layout: the channel count, a 16-byte header per channel, the data blocks, then one sum per
  // channel. With two channels the data starts at 4 + 2 * 16 = 36.
  Bytes b;
  b.u32(uint32_t(channels.size()));
  for (const RawChannel &c : channels) b.u32(c.elementSize).u32(c.count).u16(c.id).u16(c.dep).u32(c.flags);
  for (const RawChannel &c : channels) {
    if (c.flags & CHANNEL_COMPRESSED) {
      // n goes in as the capacity of the buffer and comes back as the packed size, which is stored
      // ahead of the stream.
      uLongf n = compressBound(uLong(c.data.size()));
      std::vector<unsigned char> packed(n);
      compress(packed.data(), &n, c.data.data(), uLong(c.data.size()));
      b.u32(uint32_t(n)).raw(packed.data(), n);
    } else {
      b.raw(c.data.data(), c.data.size());
    }
  }
  // The sum covers the header fields and the unpacked data. It is computed from whatever the test
  // put in, so a channel damaged before this call still has a matching sum and has to be refused
  // for its content.
  for (const RawChannel &c : channels)
    b.u32(channelChecksum(c.id, c.dep, c.flags, c.elementSize, c.count, c.data.empty() ? nullptr : c.data.data()));
  return b;
}

// A single-frame file around one payload.
Bytes fileWith(const Bytes &voxel, uint32_t flags = VOXEL_MESH) {
  // The header takes 6 + 1 + 4 + 8 = 19 bytes: the version is at 7, the table offset at 11 and the
  // payload at 19. The table is the last 40 bytes: the voxel count, then one 36-byte entry of
  // payload offset, box and flags. Tests patch the file at these distances from either end.
  Bytes b;
  b.text("klmesh").u8(0).u32(0x1000).u64(0);
  b.raw(voxel.v.data(), voxel.size());
  const uint64_t tables = b.size();
  // The table offset is known only once the payload is in place, so the header's zero is
  // overwritten here.
  b.patch64(11, tables);
  b.u32(1).u64(19).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1).u32(flags);
  return b;
}

// The smallest good mesh, which most tests damage in one place. They edit it by position: 0 is the
// vertices, 1 the faces.
std::vector<RawChannel> triangle() {
  const uint32_t z = CHANNEL_COMPRESSED;
  return {
      {12, 3, CH_VERTICES, CH_FACES, CHANNEL_PER_VERTEX | z, bytesOf<float>({0, 0, 0, 1, 0, 0, 0, 1, 0})},
      {12, 1, CH_FACES, 0, CHANNEL_INDEX | z, bytesOf<int32_t>({0, 1, 2})},
  };
}

class BadInput : public ::testing::Test {
protected:
  // Opens the bytes; returns the init result and leaves the reader for inspection.
  int open(const Bytes &bytes) {
    writeBytes(name, bytes.v);
    // A new reader for each file, so that the error and the voxel count can't be left over from
    // the one before.
    file = std::make_unique<DefMeshFile>();
    return file->init(name.c_str(), nullptr);
  }
  int errorCode() const { return file->getLastError().getCode(0); }
  // Opens and loads voxel 0; null when the payload is refused.
  MeshVoxel *load(const Bytes &bytes) {
    // Damage inside a payload must not stop the file from opening; it is to be found by getVoxel.
    // When the open does fail, the voxel count below keeps getVoxel from being called on an empty
    // reader.
    EXPECT_EQ(open(bytes), 1) << file->getLastError().getText().ptr();
    return file->getNumVoxels() ? file->getVoxel(0, nullptr) : nullptr;
  }

  ScratchDir dir;
  std::string name = dir.file("bad.klmesh");
  std::unique_ptr<DefMeshFile> file;
};

// The control for the hand-built layout: because this file loads, a refusal in another test comes
// from the damage made there.
TEST_F(BadInput, HandMadeFileIsGood) {
  MeshVoxel *v = load(fileWith(payload(triangle())));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->getNumFaces(), 1);
  file->releaseVoxel(v, nullptr);
}

TEST_F(BadInput, EveryTruncationOfAWrittenFileIsRefused) {
  MemorySource source;
  fillGridMesh(source.add(0, VOXEL_MESH, boxOf(0, 1)), 3, 0.0f);
  fillHair(source.add(0, VOXEL_HAIR, boxOf(0, 1)), 3, 4);
  ASSERT_EQ(source.saveToFile(name.c_str()), 1);
  const std::vector<unsigned char> whole = readBytes(name);
  // Starts at the empty file and stops one byte short of the whole one.
  for (size_t n = 0; n < whole.size(); ++n) {
    Bytes cut;
    cut.v.assign(whole.begin(), whole.begin() + long(n));
    EXPECT_EQ(open(cut), 0) << "length " << n;
    EXPECT_TRUE(file->getLastError().isError());
    EXPECT_EQ(file->getNumVoxels(), 0);
  }
}

TEST_F(BadInput, EveryTruncationOfAMultiFrameFileIsRefused) {
  // Three frames of two voxels: the tables are 4 + 2 * 36 = 76 bytes each, then the end mark.
  MemorySource source;
  for (int f = 0; f < 3; ++f) {
    fillGridMesh(source.add(f, VOXEL_MESH, boxOf(0, 1)), 2, float(f));
    fillGridMesh(source.add(f, VOXEL_PREVIEW, boxOf(0, 1)), 1, float(f));
  }
  ASSERT_EQ(source.saveIncrementalFile(name, 0), 1);
  const std::vector<unsigned char> whole = readBytes(name);
  Bytes all;
  all.v = whole;
  ASSERT_EQ(open(all), 1);
  ASSERT_EQ(file->getNumFrames(), 3);
  for (size_t n = 0; n < whole.size(); ++n) {
    Bytes cut;
    cut.v.assign(whole.begin(), whole.begin() + long(n));
    ASSERT_EQ(open(cut), 0) << "cut by " << whole.size() - n << " bytes to " << file->getNumFrames() << " frames";
    const std::string why = file->getLastError().getText().ptr();
    // The reason must name the file, not merely exist.
    EXPECT_NE(why.find(name), std::string::npos) << why;
  }
}

TEST_F(BadInput, TablesThatNameOnePayloadTwiceAreRefused) {
  const Bytes good = fileWith(payload(triangle()));
  const Bytes entry = [] {
    Bytes e;
    e.u64(19).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1).u32(VOXEL_MESH);
    return e;
  }();
  // One table listing the voxel 500 times: -info would count its triangles 500 times.
  Bytes repeated = good;
  // Drops the 40-byte table but keeps header and payload, so the header's table offset is still
  // right for the new table written here.
  repeated.v.resize(good.size() - 40);
  repeated.u32(500);
  for (int i = 0; i < 500; ++i) repeated.raw(entry.v.data(), entry.size());
  // Two frames that list one payload.
  Bytes frames = good;
  // Appends a copy of the whole table as a second frame; the zero count after it ends the list of
  // tables.
  frames.raw(good.v.data() + good.size() - 40, 40);
  frames.u32(0);
  for (const Bytes *b : {&repeated, &frames}) {
    EXPECT_EQ(open(*b), 0);
    EXPECT_EQ(errorCode(), -4);
    EXPECT_NE(std::string(file->getLastError().getText().ptr()).find("names the payload of voxel 0 of table 0 again"),
              std::string::npos)
        << file->getLastError().getText().ptr();
  }
}

TEST_F(BadInput, HeaderChecks) {
  const Bytes good = fileWith(payload(triangle()));
  // Code 0 marks the case that changes a letter of the magic instead of patching a number; its
  // expected error is -2, the same as for a version that is too new.
  struct Case {
    const char *what;
    size_t at;
    uint32_t value;
    int code;
  } cases[] = {
      {"wrong magic", 0, 0x656d6c6b /* "klme" kept */, 0},
      {"version above 0x1000", 7, 0x1001, -2},
      {"table offset past the end", 11, 0x7fffffff, -3},
  };
  for (const Case &c : cases) {
    Bytes bad = good;
    if (c.code == 0) {
      // Byte 5 is the last letter of the magic, so a comparison of only the first four would let
      // this through.
      bad.v[5] = 'x';
    } else {
      bad.patch32(c.at, c.value);
    }
    EXPECT_EQ(open(bad), 0) << c.what;
    EXPECT_EQ(errorCode(), c.code == 0 ? -2 : c.code) << c.what;
  }
  Bytes negative = good;
  // As an unsigned number this is close to 2^64, as a signed one it lies before the file; either
  // reading must be refused.
  negative.patch64(11, uint64_t(-5));
  EXPECT_EQ(open(negative), 0);
  EXPECT_EQ(errorCode(), -3);
  // Version 0x1000 and below is accepted.
  Bytes older = good;
  older.patch32(7, 0x0fff);
  EXPECT_EQ(open(older), 1);
}

// This form has a four-letter magic and no version: the table offset is at 4 and the payload
// starts at 4 + 8 = 12.
TEST_F(BadInput, ShortHeaderFormIsAccepted) {
  Bytes b;
  b.text("kelo").u64(0);
  const Bytes voxel = payload(triangle());
  b.raw(voxel.v.data(), voxel.size());
  const uint64_t tables = b.size();
  b.patch64(4, tables);
  b.u32(1).u64(12).f32(0).f32(0).f32(0).f32(1).f32(1).f32(1).u32(VOXEL_MESH);
  MeshVoxel *v = load(b);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->getNumFaces(), 1);
  file->releaseVoxel(v, nullptr);
}

TEST_F(BadInput, TableCountsAndOffsetsMustFitTheFile) {
  const Bytes good = fileWith(payload(triangle()));
  const size_t tables = good.size() - 40;
  Bytes huge = good;
  // At 36 bytes an entry this count would need about 154 GB of table.
  huge.patch32(tables, 0xffffffffu);
  EXPECT_EQ(open(huge), 0);
  EXPECT_EQ(errorCode(), -4);
  Bytes beyond = good;
  // The entry's payload offset follows the 4-byte count.
  beyond.patch64(tables + 4, 1u << 30);
  EXPECT_EQ(open(beyond), 0);
  EXPECT_EQ(errorCode(), -4);
  // A second table that the data does not hold.
  Bytes second = good;
  // Promises two entries, 72 bytes, and supplies only the 8 bytes of one offset.
  second.u32(2).u64(19);
  EXPECT_EQ(open(second), 0);
  // A file whose first count is 0 opens with no frames.
  Bytes none = good;
  // A zero count ends the list of tables at once, and the entry bytes left behind it do no harm.
  none.patch32(tables, 0);
  EXPECT_EQ(open(none), 1);
  EXPECT_EQ(file->getNumFrames(), 0);
}

// Sizes, streams and sums are all consistent here, so only checks on the meaning of the channels
// can refuse these payloads, with -6.
TEST_F(BadInput, DamagedPayloadsAreRefusedAtLoad) {
  const uint32_t z = CHANNEL_COMPRESSED;
  struct Case {
    const char *what;
    std::vector<RawChannel> channels;
  };
  std::vector<Case> cases;
  auto withFaces = [&](std::vector<int32_t> indices) {
    auto t = triangle();
    t[1].data = bytesOf<int32_t>({indices[0], indices[1], indices[2]});
    return t;
  };
  cases.push_back({"face index past the vertices", withFaces({0, 1, 3})});
  cases.push_back({"negative face index", withFaces({0, -1, 2})});
  {
    auto t = triangle();
    // The two strands claim 2 + 2 = 4 vertices while the next channel holds 3.
    t.push_back({4, 2, CH_HAIR_STRANDS, 0, CHANNEL_INDEX | z, bytesOf<int32_t>({2, 2})});
    t.push_back({12, 3, CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHANNEL_PER_VERTEX | z,
                 bytesOf<float>({0, 0, 0, 1, 1, 1, 2, 2, 2})});
    cases.push_back({"strand counts that do not add up", t});
  }
  {
    auto t = triangle();
    t.push_back({12, 2, CH_VELOCITIES, CH_FACES, CHANNEL_PER_VERTEX | z, bytesOf<float>({0, 0, 0, 1, 1, 1})});
    cases.push_back({"fewer velocities than vertices", t});
  }
  {
    auto t = triangle();
    // 8 * 4 = 32 bytes agrees with the data, which leaves the element size as the only fault.
    t[0].elementSize = 8;
    t[0].count = 4;
    t[0].data.resize(32);
    cases.push_back({"vertices of the wrong element size", t});
  }
  {
    auto t = triangle();
    // Two records of 12 bytes for a mesh with one face.
    t.push_back({12, 2, CH_FACE_INFO, 0, CHANNEL_FACE_INFO | z, std::vector<unsigned char>(24)});
    cases.push_back({"more face records than faces", t});
  }
  for (const Case &c : cases) {
    EXPECT_EQ(load(fileWith(payload(c.channels))), nullptr) << c.what;
    EXPECT_EQ(errorCode(), -6) << c.what;
  }
}

TEST_F(BadInput, SizesThatOverflowOrExceedTheFileAreRefused) {
  const Bytes good = payload(triangle());
  // Byte positions inside the payload: count at 0, headers from 4, data after 36.
  struct Case {
    const char *what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"channel count of four billion", 0, 0xffffffffu},
      {"more channels than bytes", 0, 1000},
      {"element count that wraps the 32-bit size", 8, 0x40000000u}, // 12 * 2^30
      {"size above the 2 GiB limit", 4 + 16 + 4, 0x0aaaaaabu},      // 12 * that > 2^31 - 1
      {"packed size past the end", 36, 0x7fffff00u},
      {"packed size that cannot hold the data", 36, 1},
      {"inflated size that is not the declared one", 8, 4},
  };
  // Offset 8 is the count of the first channel, 4 + 16 + 4 = 24 that of the second, and 36 the
  // packed size of the first. 12 * 2^30 is 3 * 2^32, which is 0 in 32 bits; 12 * 0x0aaaaaab is
  // 2^31 + 4, just over the limit. A count of 4 declares 48 bytes where the stream inflates to 36.
  for (const Case &c : cases) {
    Bytes bad = good;
    bad.patch32(c.at, c.value);
    MeshVoxel *v = load(fileWith(bad));
    EXPECT_EQ(v, nullptr) << c.what;
    if (v) file->releaseVoxel(v, nullptr);
  }
}

TEST_F(BadInput, SizeFieldsWhoseProductOverflows64BitsAreRefused) {
  Bytes bad = payload(triangle());
  // Both factors are 3 * 2^30, so the product is 9 * 2^60: beyond the signed 64-bit range, where
  // it would turn negative and pass a plain upper limit.
  bad.patch32(4, 0xc0000000u);
  bad.patch32(8, 0xc0000000u);
  EXPECT_EQ(load(fileWith(bad)), nullptr);
  MeshChannel huge;
  // (2^32 - 1)^2 still fits in unsigned 64 bits, but cut to 32 bits it would be 1.
  huge.elementSize = huge.numElements = 0xffffffffu;
  EXPECT_GT(huge.byteSize(), kMaxChannelBytes);
}

TEST_F(BadInput, ChannelSumsAreChecked) {
  Bytes bad = payload(triangle());
  // The last byte belongs to the sum of the last channel, so the data itself is intact and only
  // the comparison can fail.
  bad.v[bad.size() - 1] ^= 0x40;
  EXPECT_EQ(load(fileWith(bad)), nullptr);
  EXPECT_EQ(errorCode(), -6);
}

TEST_F(BadInput, RawChannelsAndStoredOwnershipBitAreRead) {
  auto t = triangle();
  // Without this bit payload() writes the bytes as they are, with no packed size before them.
  t[0].flags &= ~uint32_t(CHANNEL_COMPRESSED); // stored raw
  t[1].flags |= CHANNEL_OWNED;                 // a writer's in-memory bit
  MeshVoxel *v = load(fileWith(payload(t)));
  ASSERT_NE(v, nullptr) << file->getLastError().getText().ptr();
  EXPECT_FLOAT_EQ(v->getVertices()[3], 1.0f);
  // The ownership bit must not survive loading, as it describes memory and not the file; the
  // compressed bit is kept.
  EXPECT_EQ(v->getChannel(CH_FACES)->flags, uint32_t(CHANNEL_INDEX | CHANNEL_COMPRESSED));
  file->releaseVoxel(v, nullptr);
}

TEST_F(BadInput, PayloadOffsetOutsideTheFileIsRefusedAtOpen) {
  // The first offset past the last byte is as far outside as any other.
  const Bytes good = fileWith(payload(triangle()));
  for (const uint64_t offset : {uint64_t(good.size()), uint64_t(good.size() + 100), uint64_t(1) << 62}) {
    SCOPED_TRACE(offset);
    Bytes bad = good;
    // 36 bytes from the end is the payload offset of the only entry.
    bad.patch64(bad.size() - 36, offset);
    EXPECT_EQ(open(bad), 0);
    EXPECT_EQ(errorCode(), -4);
  }
}

TEST_F(BadInput, AppendRefusesFilesThatAreNotProxyMeshes) {
  const Bytes good = fileWith(payload(triangle()));
  Bytes wrongMagic = good;
  wrongMagic.v[0] = 'X';
  Bytes newer = good;
  newer.patch32(7, 0x1001);
  Bytes cutTable = good;
  // Cuts into the last entry: its flags and one byte of its box are gone.
  cutTable.v.resize(cutTable.size() - 5);
  Bytes hugeTable = good;
  hugeTable.patch32(good.size() - 40, 100000);
  Bytes offsetPastEnd = good;
  offsetPastEnd.patch64(11, 1u << 20);
  // Two frames without their end mark: the file lost its last bytes.
  Bytes cutFrames = good;
  cutFrames.raw(good.v.data() + good.size() - 40, 40);
  Bytes repeated = good;
  // Two entries in one table that name the same payload.
  repeated.patch32(good.size() - 40, 2);
  repeated.raw(good.v.data() + good.size() - 36, 36);
  for (const Bytes *b : std::vector<const Bytes *>{&wrongMagic, &newer, &cutTable, &hugeTable, &offsetPastEnd,
                                                   &cutFrames, &repeated, nullptr}) {
    // The null entry stands for an empty file.
    writeBytes(name, b ? b->v : std::vector<unsigned char>());
    PFileStream stream;
    // Opened for writing too, as an append needs, so a refused file could have been altered; the
    // comparison below shows that it was not. Here 0 means success, unlike the reader's calls.
    ASSERT_EQ(stream.open(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, KFILE_OPEN_EXISTING), 0);
    MemorySource source;
    EXPECT_EQ(source.incrementalSave_begin(&stream, 1), nullptr);
    stream.close();
    // The refused file is left as it was.
    EXPECT_EQ(readBytes(name), b ? b->v : std::vector<unsigned char>());
  }
}

TEST(BadBlobs, MeshSetsNeverReadPastTheirSize) {
  DefaultMeshSetsData sets;
  sets.addUVSets(3);
  sets.addColorSet("colour");
  sets.addShaderSet(0, "a");
  sets.addShaderSet(1, "b");
  int size = 0;
  // With a null buffer the call only reports the size; the second call fills a buffer of that
  // size.
  sets.writeToBuffer(nullptr, &size);
  std::vector<char> blob(static_cast<size_t>(size));
  sets.writeToBuffer(blob.data(), &size);
  for (int n = 0; n < size; ++n) {
    std::vector<char> cut(blob.begin(), blob.begin() + n); // a buffer of exactly n bytes
    DefaultMeshSetsData back;
    EXPECT_TRUE(back.readFromBuffer(cut.data(), n).isError()) << n;
  }
  DefaultMeshSetsData back;
  EXPECT_FALSE(back.readFromBuffer(blob.data(), size).isError());
  // A count far beyond the blob is refused before any set is made.
  Bytes huge;
  // The blob is nothing but this count, so not even one set could follow it.
  huge.u32(0x7fffffff);
  EXPECT_TRUE(back.readFromBuffer(reinterpret_cast<const char *>(huge.v.data()), int(huge.size())).isError());
}

TEST(BadBlobs, ObjectListsNeverReadPastTheirSize) {
  MeshObjectList list;
  list.addObject(MeshObjectInfo(1, "one"));
  list.addObject(MeshObjectInfo(2, "two"));
  int size = 0;
  list.writeToBuffer(nullptr, &size);
  // A 24-byte header, then 35 bytes per object: 4 for the id, 4 for the name length, 3 letters and
  // 24 more.
  ASSERT_EQ(size, 24 + 35 + 35);
  std::vector<char> blob(static_cast<size_t>(size));
  list.writeToBuffer(blob.data(), &size);
  for (int n = 0; n < size; ++n) {
    std::vector<char> cut(blob.begin(), blob.begin() + n);
    MeshObjectList back;
    EXPECT_TRUE(back.readFromBuffer(cut.data(), n).isError()) << n;
    EXPECT_EQ(back.getNumObjects(), 0);
  }
  Bytes longName;
  // Six header words, the last being the object count 1, then id 5 and a name length of 2000. All
  // the bytes it promises are there, so the refusal must come from the length of the name and not
  // from a short buffer.
  longName.u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).u32(5).u32(2000);
  longName.v.resize(longName.size() + 2000 + 24, 'a');
  MeshObjectList back;
  EXPECT_TRUE(back.readFromBuffer(reinterpret_cast<const char *>(longName.v.data()), int(longName.size())).isError());
}

} // namespace
