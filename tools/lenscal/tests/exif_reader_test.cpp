// The EXIF reader on TIFF blocks and files built here byte by byte: byte
// orders, directory chains and loops, counts that do not fit, and the
// focal-length rules.

#include <gtest/gtest.h>
// GCC 12 sees a false overflow in vector<uint8_t>::push_back here.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lenscal/exif_reader.h"
#include "utils/scratch_folder.h"

namespace {

struct Tag {
  int tag, type;
  unsigned count;
  std::vector<uint8_t> value; // in the block's byte order
};

// A TIFF block: header, then each directory with its out-of-line values after it.
class TiffBuilder {
public:
  explicit TiffBuilder(bool big) : big_(big) {
    put(big ? "MM" : "II");
    put16(42);
    put32(8);
  }
  void put(const char *s) { bytes.insert(bytes.end(), s, s + std::strlen(s)); }
  void put16(unsigned v) {
    if (big_) {
      bytes.push_back(v >> 8);
      bytes.push_back(v & 0xFF);
    } else {
      bytes.push_back(v & 0xFF);
      bytes.push_back(v >> 8);
    }
  }
  void put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(big_ ? (v >> (24 - 8 * i)) & 0xFF : (v >> (8 * i)) & 0xFF);
  }
  std::vector<uint8_t> u16(unsigned v) {
    return big_ ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)} : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)};
  }
  std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b;
    for (int i = 0; i < 4; ++i) b.push_back(big_ ? (v >> (24 - 8 * i)) & 0xFF : (v >> (8 * i)) & 0xFF);
    return b;
  }
  std::vector<uint8_t> rational(uint32_t n, uint32_t d) {
    std::vector<uint8_t> b = u32(n), c = u32(d);
    b.insert(b.end(), c.begin(), c.end());
    return b;
  }
  // Writes a directory at the current end; returns its offset. next: the
  // following directory's offset, patched later with setNext.
  uint32_t directory(const std::vector<Tag> &tags, uint32_t next = 0) {
    const uint32_t at = static_cast<uint32_t>(bytes.size());
    put16(static_cast<unsigned>(tags.size()));
    std::vector<size_t> patch;
    for (const Tag &t : tags) {
      put16(t.tag);
      put16(t.type);
      put32(t.count);
      if (t.value.size() <= 4) {
        std::vector<uint8_t> v = t.value;
        v.resize(4, 0);
        bytes.insert(bytes.end(), v.begin(), v.end());
        patch.push_back(0);
      } else {
        patch.push_back(bytes.size());
        put32(0);
      }
    }
    nextAt_ = bytes.size();
    put32(next);
    for (size_t i = 0; i < tags.size(); ++i)
      if (patch[i]) {
        const std::vector<uint8_t> off = u32(static_cast<uint32_t>(bytes.size()));
        std::copy(off.begin(), off.end(), bytes.begin() + patch[i]);
        bytes.insert(bytes.end(), tags[i].value.begin(), tags[i].value.end());
      }
    return at;
  }
  void setNext(uint32_t target) {
    const std::vector<uint8_t> off = u32(target);
    std::copy(off.begin(), off.end(), bytes.begin() + nextAt_);
  }
  std::vector<uint8_t> bytes;

private:
  bool big_;
  size_t nextAt_ = 0;
};

std::vector<Tag> lensTags(TiffBuilder &b, uint32_t resolution, unsigned unit) {
  return {{0xA002, 4, 1, b.u32(4000)},
          {0x920A, 5, 1, b.rational(18, 1)},
          {0xA20E, 5, 1, b.rational(resolution, 1)},
          {0xA210, 3, 1, b.u16(unit)}};
}

TEST(ExifReader, FocalLengthRules) {
  struct Case {
    uint32_t resolution;
    unsigned unit;
    int flags;
    float computed;
  };
  const Case cases[] = {
      {4000, 2, 5, 18 * 36 / 25.4f}, // 25.4 mm: no standard width within 5 %
      {4375, 2, 5, 18 * 36 / 22.2f}, // 23.22 mm: near 22.2 and 23.6, the first wins
      {4000, 1, 1, -1.0f},           // no absolute unit
      {0, 2, 1, -1.0f},              // resolution below 1
  };
  for (bool big : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << big << " " << c.resolution << " " << c.unit);
      TiffBuilder b(big);
      b.directory(lensTags(b, c.resolution, c.unit));
      ExifReader r;
      r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
      float focal = -1, f35 = -1, computed = -1;
      EXPECT_EQ(r.readExifLensInfo(focal, f35, computed), c.flags);
      EXPECT_EQ(focal, 18.0f);
      EXPECT_EQ(f35, -1.0f);
      EXPECT_FLOAT_EQ(computed, c.computed);
    }
  TiffBuilder b(false);
  b.directory({{0x920A, 5, 1, b.rational(50, 1)}, {0xA405, 3, 1, b.u16(75)}});
  ExifReader r;
  r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
  float focal = 0, f35 = 0, computed = -1;
  EXPECT_EQ(r.readExifLensInfo(focal, f35, computed), 3);
  EXPECT_EQ(focal, 50.0f);
  EXPECT_EQ(f35, 75.0f);
  EXPECT_EQ(computed, -1.0f);
}

TEST(ExifReader, BigEndianValuesComeOutInTheirOwnUnits) {
  TiffBuilder b(true);
  b.directory({{0x011A, 5, 1, b.rational(300, 7)},
               {0x0102, 3, 2, {0x00, 0x08, 0x00, 0x10}}, // two SHORTs inline: 8, 16
               {0x010F, 2, 4, {'A', 'b', 'c', 0}},
               {0x0111, 4, 2, {0, 0, 1, 0, 0, 0, 0, 2}}});
  ExifReader r;
  r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
  ASSERT_EQ(r.entryCount(), 4);
  EXPECT_STREQ(r.entries[0].text().ptr(), "300/7 (42.85714)");
  EXPECT_STREQ(r.entries[1].text().ptr(), "{ 8, 16 }");
  EXPECT_STREQ(r.findText(0x010F), "Abc");
  EXPECT_STREQ(r.entries[3].text().ptr(), "{ 256, 2 }");
}

TEST(ExifReader, DirectoryChainsLoopsAndBadCounts) {
  { // IFD0 of 10 entries, then IFD1 of 3 with its own next pointer (0).
    TiffBuilder b(false);
    std::vector<Tag> ten, three;
    for (int i = 0; i < 10; ++i) ten.push_back({0x0100 + i, 3, 1, b.u16(i)});
    for (int i = 0; i < 3; ++i) three.push_back({0x0200 + i, 4, 1, b.u32(100 + i)});
    b.directory(ten);
    const uint32_t second = static_cast<uint32_t>(b.bytes.size());
    b.setNext(second);
    b.directory(three);
    ExifReader r;
    r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    ASSERT_EQ(r.entryCount(), 13);
    EXPECT_EQ(r.entries[12].tag, 0x0202);
    EXPECT_STREQ(r.entries[12].text().ptr(), "102");
  }
  { // Two directories pointing at each other: each read once.
    TiffBuilder b(false);
    b.directory({{0x0100, 3, 1, b.u16(1)}});
    const uint32_t second = static_cast<uint32_t>(b.bytes.size());
    b.setNext(second);
    b.directory({{0x0101, 3, 1, b.u16(2)}});
    b.setNext(8);
    ExifReader r;
    r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    EXPECT_EQ(r.entryCount(), 2);
  }
  { // An entry count reaching past the block: that directory is not read.
    TiffBuilder b(false);
    b.directory({{0x0100, 3, 1, b.u16(1)}});
    b.bytes[8] = 0xFF;
    b.bytes[9] = 0x7F;
    ExifReader r;
    r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    EXPECT_EQ(r.entryCount(), 0);
  }
  { // A value count larger than the block stops the walk before any allocation;
    // an out-of-line value outside the block reads as zeros.
    TiffBuilder b(false);
    b.directory({{0x0110, 2, 8, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}},
                 {0x0111, 4, 0xFFFFFFF0u, b.u32(0)},
                 {0x0112, 3, 1, b.u16(1)}});
    // Move the first value's offset past the end of the block... but not past
    // the walk's limit: point it at the last 4 bytes, so 8 bytes do not fit.
    const uint32_t late = static_cast<uint32_t>(b.bytes.size() - 4);
    std::memcpy(&b.bytes[8 + 2 + 8], &late, 4);
    ExifReader r;
    r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    ASSERT_EQ(r.entryCount(), 1);
    EXPECT_EQ(r.findText(0x0110), std::string()); // zeros
  }
}

// A walk started at a directory of a block: it reads that directory's chain, follows the
// Exif pointer only when asked (without storing the pointer), and an offset that is not
// inside the block reads nothing.
TEST(ExifReader, ADirectoryWalkFromAGivenOffset) {
  TiffBuilder b(false);
  b.directory({{0x0100, 3, 1, b.u16(7)}, {0x8769, 4, 1, b.u32(0)}});
  const uint32_t sub = b.directory({{0x920A, 5, 1, b.rational(35, 1)}});
  const uint32_t pointerValue = 8 + 2 + 12 + 8; // the value field of IFD0's second entry
  std::memcpy(&b.bytes[pointerValue], &sub, 4);
  const int size = int(b.bytes.size());

  struct Case {
    const char *name;
    int offset;
    bool followExif;
    std::vector<int> tags;
  };
  for (const Case &c :
       {Case{"followed", 8, true, {0x0100, 0x920A}}, Case{"not followed", 8, false, {0x0100}},
        Case{"the sub-directory alone", int(sub), false, {0x920A}}, Case{"offset 0", 0, true, {}},
        Case{"offset at the end", size - 1, true, {}}, Case{"offset past the end", size + 12, true, {}}}) {
    SCOPED_TRACE(c.name);
    ExifReader r;
    r.parseIfd(b.bytes.data(), size, c.offset, c.followExif);
    std::vector<int> tags;
    for (int i = 0; i < r.entryCount(); ++i) tags.push_back(r.entries[i].tag);
    EXPECT_EQ(tags, c.tags);
  }
  ExifReader r;
  r.parseIfd(b.bytes.data(), size, 8, true);
  EXPECT_STREQ(r.entries[0].text().ptr(), "7");
  float focal = 0, focal35 = 0, computed = 0;
  EXPECT_EQ(r.readExifLensInfo(focal, focal35, computed), ExifReader::kFocalLength);
  EXPECT_EQ(focal, 35.0f);
}

// Directories whose entries all name one long stretch of the block (or more than it
// holds): the values read take at most four times the block, not once per entry.
TEST(ExifReader, RepeatedValuesCostWhatTheBlockHolds) {
  for (unsigned count : {200000u, 262000u}) {
    TiffBuilder b(false);
    std::vector<Tag> same;
    for (int i = 0; i < 21000; ++i) same.push_back({0x9000 + i % 100, 1, count, b.u32(0)});
    b.directory(same);
    b.bytes.resize(262144, 0);
    ExifReader r;
    r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    unsigned long long copied = 0;
    for (int i = 0; i < r.entryCount(); ++i)
      if (r.entries[i].byteSize() > 4) copied += r.entries[i].byteSize();
    EXPECT_LE(copied, 4ull * b.bytes.size()) << count;
    EXPECT_GT(r.entryCount(), 0) << count;
  }
}

// Directories that overlap, each starting 12 bytes after the last and so sharing all
// but one of its entries: every entry of the block is read once, so a block gives at
// most one entry per 12 bytes (a 256 KiB block once gave 119 million entries).
TEST(ExifReader, OverlappingDirectoriesReadEachEntryOnce) {
  const unsigned size = 65536, perDirectory = 200;
  std::vector<uint8_t> block(size, 0);
  const uint8_t header[] = {'I', 'I', 42, 0, 8, 0, 0, 0};
  std::memcpy(block.data(), header, 8);
  // Directory k at 8 + 12k: its count is the top half of the value of the entry before
  // it, and its next pointer (after perDirectory entries) is the tag and type of a later
  // entry, which names directory k + 1. Tags differ, so each entry read shows once.
  for (unsigned m = 0; 8 + 12 * m + 14 <= size; ++m) {
    uint8_t *e = block.data() + 8 + 12 * m + 2;
    // (Odd tags for the first entries, which no directory's pointer reads.)
    const unsigned tag = m >= perDirectory ? 8 + 12 * (m - perDirectory + 1) : 2 * m + 1;
    e[0] = uint8_t(tag), e[1] = uint8_t(tag >> 8); // type 0: one byte per value
    e[4] = 1;                                      // count
    e[10] = uint8_t(perDirectory), e[11] = uint8_t(perDirectory >> 8);
  }
  block[8] = uint8_t(perDirectory);
  ExifReader r;
  r.parseTiff(block.data(), size);
  EXPECT_LE(r.entryCount(), static_cast<int>(size / 12));
  EXPECT_GT(r.entryCount(), static_cast<int>(perDirectory));
  std::vector<int> seen(65536, 0);
  for (int i = 0; i < r.entryCount(); ++i) EXPECT_EQ(seen[r.entries[i].tag]++, 0) << r.entries[i].tag;
}

// Each value read as its type says: SHORT and LONG are unsigned (the 35 mm focal length
// 65535 once read as -1), SRATIONAL signed, RATIONAL unsigned.
TEST(ExifReader, ValuesReadWithTheirTypesSign) {
  for (bool big : {false, true}) {
    SCOPED_TRACE(big);
    TiffBuilder b(big);
    b.directory({{0x920A, 5, 1, b.rational(0xFFFFFFF0u, 0xFFFFFFF0u / 50)},
                 {0xA405, 3, 1, b.u16(65535)},
                 {0xA002, 4, 1, b.u32(0x80000000u)},
                 {0xA20E, 5, 1, b.rational(0x80000000u, 0x80000000u / 4000)},
                 {0xA210, 3, 1, b.u16(2)},
                 {0x829D, 10, 1, b.rational(static_cast<uint32_t>(-28), 10)}});
    ExifReader r;
    r.parseTiff(b.bytes.data(), static_cast<unsigned>(b.bytes.size()));
    float focal = 0, f35 = 0, computed = -1;
    EXPECT_EQ(r.readExifLensInfo(focal, f35, computed), 7);
    EXPECT_EQ(f35, 65535.0f);
    EXPECT_NEAR(focal, 50.0f, 0.01f);
    // 2^31 pixels at 4000 per inch: far wider than any known sensor.
    EXPECT_NEAR(computed, 50.0f * 36.0f / (2147483648.0f * 25.4f / 4000.0f), 1e-6f);
    float aperture = 0;
    EXPECT_TRUE(r.readAperture(aperture));
    EXPECT_FLOAT_EQ(aperture, -2.8f);
  }
}

TEST(ExifReader, ExifSubDirectoryAndJpegFiles) {
  TiffBuilder b(false);
  b.directory({{0x010F, 2, 6, {'M', 'a', 'k', 'e', 'r', 0}}, {0x8769, 4, 1, b.u32(0)}});
  const uint32_t sub = static_cast<uint32_t>(b.bytes.size());
  std::memcpy(&b.bytes[8 + 2 + 12 + 8], &sub, 4);
  b.directory({{0x920A, 5, 1, b.rational(35, 1)}, {0x8769, 4, 1, b.u32(sub)}}); // not followed again
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE1};
  const size_t length = b.bytes.size() + 8;
  jpeg.push_back(static_cast<uint8_t>(length >> 8));
  jpeg.push_back(static_cast<uint8_t>(length & 0xFF));
  for (char c : std::string("Exif", 4)) jpeg.push_back(static_cast<uint8_t>(c));
  jpeg.push_back(0);
  jpeg.push_back(0);
  jpeg.insert(jpeg.end(), b.bytes.begin(), b.bytes.end());
  std::string name = KUtils::scratchPattern("lenscal-exif");
  const int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  close(fd);
  auto write = [&](const std::vector<uint8_t> &data) {
    FILE *f = std::fopen(name.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  };
  write(jpeg); // no end-of-image marker
  ExifReader r;
  EXPECT_FALSE(r.open(name.c_str()));
  EXPECT_EQ(r.entryCount(), 2);
  jpeg.push_back(0xFF);
  jpeg.push_back(0xD9);
  write(jpeg);
  EXPECT_TRUE(r.open(name.c_str()));
  ASSERT_EQ(r.entryCount(), 2);
  EXPECT_STREQ(r.findText(0x010F), "Maker");
  float focal = 0, f35 = -1, computed = -1;
  EXPECT_EQ(r.readExifLensInfo(focal, f35, computed), 1);
  EXPECT_EQ(focal, 35.0f);
  write({0xFF, 0xD8});
  EXPECT_FALSE(r.open(name.c_str()));
  write({1, 2, 3});
  EXPECT_FALSE(r.open(name.c_str()));
  unlink(name.c_str());
  EXPECT_FALSE(r.open(name.c_str()));
  // A pipe nobody writes to is refused at once, and so is a device read without end.
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  EXPECT_FALSE(r.open(name.c_str()));
  unlink(name.c_str());
  EXPECT_FALSE(r.open("/dev/zero"));
}

TEST(ExifReader, Rationals) {
  ExifRational a(6, 8);
  a.reduce();
  EXPECT_EQ(a.num, 3);
  EXPECT_EQ(a.den, 4);
  EXPECT_TRUE(ExifRational(1, 2) == ExifRational(2, 4));
  EXPECT_TRUE(ExifRational(1, 3) < ExifRational(1, 2));
  EXPECT_EQ((ExifRational(1, 2) + ExifRational(1, 3)).num, 5);
  EXPECT_EQ(ExifRational(7, 2).toInt(), 4);
  EXPECT_EQ(ExifRational(7, 0).toInt(), 0);
  EXPECT_EQ(ExifRational(7, 0).toFloat(), 0.0f);
  ExifEntry e;
  EXPECT_STREQ(e.text().ptr(), "<cannot get value, count = 0>");
}

} // namespace
