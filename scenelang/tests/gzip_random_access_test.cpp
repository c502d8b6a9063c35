// Ranges of compressed files read in any order against the bytes written: one and two
// gzip members, ranges across block boundaries and access points, the end of the data,
// plain files, damaged data, and what a run of reads in file order costs.

#include "scenelang/gzip_random_access.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "scenelang/pz_file_stream.h"
#include "utils/tests/files_test_support.h"

namespace {

using files_test::TempDir;
using KUtils::GzipRandomAccess;

// Text that compresses, with enough variety that deflate makes many blocks.
std::string sample(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size);
  while (out.size() < size)
    out += "Node n" + std::to_string(rng() % 100000) + " { p = " + std::to_string(rng()) + "; }\n";
  out.resize(size);
  return out;
}

void writeGzip(const std::string &path, const std::vector<std::string> &members) {
  FILE *f = fopen(path.c_str(), "wb");
  fclose(f);
  for (const std::string &m : members) {
    gzFile gz = gzopen(path.c_str(), "ab");
    gzwrite(gz, m.data(), unsigned(m.size()));
    gzclose(gz);
  }
}

class Reader {
public:
  explicit Reader(const std::string &path) : fd_(open(path.c_str(), O_RDONLY)), random(fd_) {}
  ~Reader() { close(fd_); }
  std::string read(int64_t offset, int64_t n) {
    std::string out(size_t(n), '\0');
    const int64_t got = random.read(offset, reinterpret_cast<uint8_t *>(out.data()), n);
    if (got < 0) return "<error>";
    out.resize(size_t(got));
    return out;
  }

private:
  int fd_;

public:
  GzipRandomAccess random;
};

TEST(GzipRandomAccess, RangesInAnyOrderAcrossMembersAndAccessPoints) {
  TempDir dir;
  const std::string a = sample(3'500'000, 1), b = sample(1'700'000, 2);
  const std::string all = a + b;
  const std::string path = dir / "two.gz";
  writeGzip(path, {a, b});
  Reader reader(path);
  std::mt19937 rng(5);
  // Backwards first, from the end of the data.
  for (int64_t offset : {int64_t(all.size()) - 10, int64_t(3'400'000), int64_t(1'000'000), int64_t(0)})
    EXPECT_EQ(reader.read(offset, 10), all.substr(size_t(offset), 10)) << offset;
  EXPECT_GE(reader.random.pointCount(), 4);
  for (int i = 0; i < 300; ++i) {
    const int64_t offset = int64_t(rng() % all.size());
    const int64_t n = int64_t(rng() % 70000);
    ASSERT_EQ(reader.read(offset, n), all.substr(size_t(offset), size_t(n))) << offset << " " << n;
  }
  // Across the boundary of the two members, and past the end.
  EXPECT_EQ(reader.read(int64_t(a.size()) - 5, 10), all.substr(a.size() - 5, 10));
  EXPECT_EQ(reader.read(int64_t(all.size()) - 3, 10), all.substr(all.size() - 3));
  EXPECT_EQ(reader.read(int64_t(all.size()) + 100, 10), "");
}

TEST(GzipRandomAccess, ReadsInFileOrderCostAboutOneDecompression) {
  TempDir dir;
  const std::string data = sample(6'000'000, 3);
  const std::string path = dir / "one.gz";
  writeGzip(path, {data});
  Reader reader(path);
  // Lists read in file order, each twice (as a property evaluated at two times).
  for (int64_t offset = 0; offset + 1000 < int64_t(data.size()); offset += 50'000) {
    ASSERT_EQ(reader.read(offset, 1000), data.substr(size_t(offset), 1000));
    ASSERT_EQ(reader.read(offset, 1000), data.substr(size_t(offset), 1000));
  }
  EXPECT_LT(reader.random.inflated(), int64_t(data.size()) * 2);
  // Once the points are known, a jump anywhere costs at most the spacing of the points.
  const int64_t before = reader.random.inflated();
  ASSERT_EQ(reader.read(10, 10), data.substr(10, 10));
  ASSERT_EQ(reader.read(5'900'000, 10), data.substr(5'900'000, 10));
  EXPECT_LE(reader.random.inflated() - before, 2 * (GzipRandomAccess::kSpacing + 65536));
}

TEST(GzipRandomAccess, PlainAndDamagedFiles) {
  TempDir dir;
  const std::string plain = dir / "plain.txt";
  files_test::writeFile(plain, "just some text");
  Reader reader(plain);
  EXPECT_EQ(reader.read(5, 4), "some");
  EXPECT_EQ(reader.read(10, 100), "text");

  const std::string data = sample(200'000, 4);
  const std::string good = dir / "good.gz";
  writeGzip(good, {data});
  std::string bytes;
  {
    FILE *f = fopen(good.c_str(), "rb");
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
  }
  // Garbage in the middle of the deflate data: an error, never a crash, and the data
  // before the damage still reads.
  std::string broken = bytes;
  for (size_t i = broken.size() / 3; i < broken.size() / 3 + 200; ++i) broken[i] = char(0xFF);
  const std::string bad = dir / "bad.gz";
  files_test::writeFile(bad, broken);
  Reader badReader(bad);
  // (Asked for far more than the file holds: damaged data may decode to any length.)
  EXPECT_TRUE(badReader.read(0, 4 * int64_t(data.size())) == "<error>");
  EXPECT_EQ(badReader.read(0, 10), data.substr(0, 10));
}

// Data that stops inside a member is damaged, as gzip -t says, not a shorter file: a
// range reaching the cut is an error, also when the decoder resumed from a point inside
// the member (where zlib sees no trailer) or the cut falls in a later member.
TEST(GzipRandomAccess, DataCutInsideAMemberIsAnError) {
  TempDir dir;
  const std::string data = sample(3'000'000, 4);
  const std::string second = sample(50'000, 5);
  const std::string good = dir / "good.gz";
  writeGzip(good, {data, second});
  const std::string bytes = files_test::readFile(good);
  const std::string oneMember = dir / "one.gz";
  writeGzip(oneMember, {data});
  const size_t firstSize = files_test::readFile(oneMember).size();
  const std::string whole = data + second;
  struct Cut {
    const char *where;
    size_t keep;
  };
  const Cut cuts[] = {{"in the first member's deflate data", firstSize / 2},
                      {"in the first member's trailer", firstSize - 3},
                      {"in the second member's header", firstSize + 5},
                      {"in the second member's trailer", bytes.size() - 1}};
  for (const Cut &cut : cuts) {
    SCOPED_TRACE(cut.where);
    const std::string path = dir / "cut.gz";
    files_test::writeFile(path, bytes.substr(0, cut.keep));
    Reader reader(path);
    EXPECT_EQ(reader.read(0, 100), whole.substr(0, 100));
    // Asked for one byte more than the data holds, so that the reader must reach the end.
    EXPECT_TRUE(reader.read(0, int64_t(whole.size()) + 1) == "<error>");
    // Again from an access point inside the first member.
    EXPECT_TRUE(reader.read(int64_t(data.size()) - 2'000'000, int64_t(whole.size())) == "<error>");
  }
  Reader full(good);
  EXPECT_TRUE(full.read(int64_t(data.size()) - 2'000'000, int64_t(whole.size())) ==
              whole.substr(data.size() - 2'000'000));
}

TEST(PZFileStream, ReadAtLeavesTheStreamWhereItWas) {
  TempDir dir;
  const std::string path = dir / "scene.klscene";
  const std::string data = sample(2'500'000, 6);
  {
    PZFileStream out;
    ASSERT_EQ(out.create(path.c_str(), 0), 0);
    int written = 0;
    ASSERT_EQ(out.write(data.data(), int(data.size()), &written), 0);
    out.close();
  }
  PZFileStream in;
  ASSERT_EQ(in.open(path.c_str(), GENERIC_READ, FILE_SHARE_READ, KFILE_OPEN_EXISTING), 0);
  std::string head(100, '\0');
  int got = 0;
  ASSERT_EQ(in.read(head.data(), 100, &got), 0);
  EXPECT_EQ(head, data.substr(0, 100));
  std::string range(50, '\0');
  ASSERT_EQ(in.readAt(2'000'000, range.data(), 50, &got), 0);
  EXPECT_EQ(got, 50);
  EXPECT_EQ(range, data.substr(2'000'000, 50));
  EXPECT_EQ(in.tell(), 100);
  ASSERT_EQ(in.read(head.data(), 100, &got), 0);
  EXPECT_EQ(head, data.substr(100, 100));
  EXPECT_EQ(in.readAt(-1, range.data(), 5, &got), -1);

  PZFileStream writer;
  ASSERT_EQ(writer.create((dir / "w.klscene").c_str(), 0), 0);
  EXPECT_EQ(writer.readAt(0, range.data(), 5, &got), -1);
}

} // namespace
