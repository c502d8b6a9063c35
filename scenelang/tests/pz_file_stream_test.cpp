// The compressed stream's own rules; files written and read by other gzip programs are
// covered by pz_file_stream_test.py.

#include "scenelang/pz_file_stream.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "utils/tests/files_test_support.h"

namespace {

using files_test::TempDir;

// The length is given because the header ends in a zero byte, which a plain C string would lose:
// 12 letters plus the zero make 13.
const std::string kHeader("PZFILESTREAM\0", 13);

std::string payload(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += char('a' + i % 26);
  return s;
}

// Returns void, as the ASSERT macros require; a failure leaves this helper but not the calling
// test. The result of close counts too, since data still buffered is written there.
void writeStream(const std::string &name, const std::string &data) {
  PZFileStream out;
  ASSERT_EQ(out.create(name.c_str(), 0), 0);
  int written = 0;
  ASSERT_EQ(out.write(data.data(), int(data.size()), &written), 0);
  EXPECT_EQ(written, int(data.size()));
  ASSERT_EQ(out.close(), Z_OK);
}

// A failed read ends the loop just as the end of the data does, so callers compare the whole text.
std::string readAll(PZFileStream &in) {
  std::string data;
  char chunk[4096];
  int got = 0;
  while (in.read(chunk, sizeof chunk, &got) == 0 && got > 0) data.append(chunk, size_t(got));
  return data;
}

TEST(PZFileStream, WritesAndReadsBackWithPositionsAfterTheHeader) {
  TempDir dir;
  const std::string name = dir / "s.klscene";
  writeStream(name, payload(300));
  EXPECT_TRUE(KUtils::isPZFileStream(name.c_str()));

  PZFileStream in;
  ASSERT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(in.isOpen(), 1);
  EXPECT_EQ(in.tell(), 0);
  ASSERT_EQ(in.seek(100), 0);
  EXPECT_EQ(in.tell(), 100);
  char c = 0;
  int got = 0;
  ASSERT_EQ(in.read(&c, 1, &got), 0);
  EXPECT_EQ(c, payload(300)[100]);
  // Reading one byte moved the position from 100 to 101, so ten more give 111. The 13 header bytes
  // are not counted.
  ASSERT_EQ(in.seekCurrent(10), 0);
  EXPECT_EQ(in.tell(), 111);
  ASSERT_EQ(in.seek(0), 0);
  EXPECT_EQ(readAll(in), payload(300));
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(in.read(&c, 1, &got), 0);
  EXPECT_EQ(got, 0);
}

// A stream cut off inside its compressed data is a failed read, not an early end: the
// reader must not take what came before the cut for the whole file.
TEST(PZFileStream, StreamCutInsideItsDataFailsToRead) {
  TempDir dir;
  const std::string name = dir / "s.klscene";
  std::string data;
  // The multiplier scatters the numbers (0, 7919, 5831 and so on), which keeps the compressed
  // stream long enough to be cut in the middle.
  for (int i = 0; i < 20000; ++i) data += "Node n" + std::to_string(i * 7919 % 10007) + " { }\n";
  writeStream(name, data);
  const std::string bytes = files_test::readFile(name);
  // The second cut takes 3 of the 8 bytes of checksum and length that end a gzip stream: all the
  // data is there, yet the read must fail.
  for (const size_t keep : {bytes.size() / 2, bytes.size() - 3}) {
    SCOPED_TRACE(keep);
    const std::string cut = dir / "cut.klscene";
    files_test::writeFile(cut, bytes.substr(0, keep));
    PZFileStream in;
    ASSERT_EQ(in.open(cut.c_str(), GENERIC_READ, 3, 0), 0);
    // One byte more than the data makes the read go on to the end of the stream, where the cut is
    // noticed.
    std::string got(data.size() + 1, '\0');
    int n = 0;
    EXPECT_EQ(in.read(got.data(), int(got.size()), &n), -1);
  }
  PZFileStream whole;
  ASSERT_EQ(whole.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(readAll(whole), data);
}

TEST(PZFileStream, RefusesWhatAGzipStreamCannotDo) {
  TempDir dir;
  const std::string name = dir / "s.klscene";
  writeStream(name, payload(10));
  PZFileStream in;
  ASSERT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(in.seekFromEnd(0), -1);
  EXPECT_EQ(in.size(), -1);
  EXPECT_EQ(in.fileSize(name.c_str()), -1);
  EXPECT_EQ(in.setEndOfFile(), -1);
  int written = 0;
  EXPECT_EQ(in.write("x", 0, &written), -1);
}

TEST(PZFileStream, PlainFileStartingWithTheHeaderIsAccepted) {
  TempDir dir;
  const std::string name = dir / "plain.klscene";
  // zlib hands over a file that is not gzip as it stands, so the header check sees the same 13
  // bytes.
  files_test::writeFile(name, kHeader + "text");
  EXPECT_TRUE(KUtils::isPZFileStream(name.c_str()));
  PZFileStream in;
  ASSERT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(readAll(in), "text");
}

TEST(PZFileStream, FilesWithoutTheHeaderAreNotStreams) {
  TempDir dir;
  const std::string gz = dir / "other.gz";
  gzFile f = gzopen(gz.c_str(), "wb");
  gzwrite(f, "hello world, no header", 22);
  gzclose(f);
  const std::string shortFile = dir / "short";
  // Six bytes are fewer than the 13 of the header; the gzip file above has enough bytes, 22, but
  // the wrong ones.
  files_test::writeFile(shortFile, "PZFILE");
  for (const std::string &name : {gz, shortFile, dir / "missing"}) {
    EXPECT_FALSE(KUtils::isPZFileStream(name.c_str())) << name;
    PZFileStream in;
    EXPECT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), -1) << name;
    EXPECT_EQ(in.isOpen(), 0);
  }
}

TEST(PZFileStream, AppendNeverCreatesAndAddsAMemberWithoutHeader) {
  TempDir dir;
  const std::string name = dir / "s.klscene";
  PZFileStream out;
  // Mode 1 appends, and with no file there it must fail without making one.
  EXPECT_EQ(out.create(name.c_str(), 1), -1);
  EXPECT_EQ(out.isOpen(), 0);
  EXPECT_FALSE(files_test::readFile(name).size());
  EXPECT_EQ(out.create((dir / "no/such/folder/x").c_str(), 0), -1);
  EXPECT_EQ(out.isOpen(), 0);

  writeStream(name, "first ");
  PZFileStream more;
  ASSERT_EQ(more.open(name.c_str(), GENERIC_WRITE, 0, 0), 0); // mode & 3 == 0: append
  int written = 0;
  ASSERT_EQ(more.write("second", 6, &written), 0);
  more.close();
  PZFileStream in;
  ASSERT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  // gzip members placed one after another read as one text. A second header would turn up between
  // the two words.
  EXPECT_EQ(readAll(in), "first second");
}

// A new stream goes beside the file and takes its place only whole: by create or by an
// open for writing, a run out of room keeps the old file and leaves nothing behind,
// and a target that is no regular file is refused at once, for appending too.
TEST(PZFileStream, ANewStreamReplacesTheFileOnlyWhole) {
  TempDir dir;
  const std::string name = dir / "s.klscene";
  writeStream(name, "old");
  ASSERT_EQ(chmod(name.c_str(), 0640), 0);
  const std::string old = files_test::readFile(name);
  // The bytes and the folder listing are taken before the failing runs: the first shows that the
  // old file is untouched, the second that no temporary file stays.
  const std::set<std::string> names = files_test::folderNames(dir.path());
  // Bytes that do not compress, well past the limit.
  std::string noise(256 * 1024, 0);
  uint32_t x = 12345;
  for (char &c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);

  // Both ways of starting a new stream; the last argument 2 makes open replace the file, where 0
  // in the append test adds to it.
  const std::function<int(PZFileStream &)> opens[] = {
      [&](PZFileStream &out) { return out.create(name.c_str(), 0); },
      [&](PZFileStream &out) { return out.open(name.c_str(), GENERIC_WRITE, 0, 2); },
  };
  for (const auto &start : opens) {
    const int rc = files_test::runWithFileSizeLimit(16 * 1024, [&] {
      PZFileStream out;
      if (start(out) != 0) return 1;
      int written = 0;
      const bool wrote = out.write(noise.data(), int(noise.size()), &written) == 0;
      // close runs whatever write returned, because buffered data can fail as late as there. Code
      // 1 means the stream never started, 2 that success was reported although the limit was
      // passed, and 0 that write or close reported the failure.
      return out.close() == Z_OK && wrote ? 2 : 0;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(files_test::readFile(name) == old) << "the old stream was changed";
    EXPECT_EQ(files_test::folderNames(dir.path()), names);
  }

  // Without the limit the new stream replaces the file and keeps its permissions.
  writeStream(name, "new");
  PZFileStream in;
  ASSERT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(readAll(in), "new");
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(files_test::folderNames(dir.path()), names);

  const std::vector<std::string> targets = files_test::nonRegularTargets(dir.path());
  for (const std::string &target : targets) {
    for (unsigned mode : {0u, 1u}) {
      PZFileStream out;
      EXPECT_EQ(out.create(target.c_str(), mode), -1) << target << " mode " << mode;
      EXPECT_EQ(out.isOpen(), 0);
    }
    EXPECT_EQ(PZFileStream().open(target.c_str(), GENERIC_WRITE, 0, 0), -1) << target;
    // A rename over the target would have left a regular file here, so its type shows that it was
    // not replaced.
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << target;
  }
}

TEST(PZFileStream, KeepsTheWholeLongName) {
  TempDir dir;
  std::string folder = dir.path();
  // Built from nested folders of 40 letters, 41 with the slash, because one path element may hold
  // only 255 bytes on common systems. The whole name has at least 250 + 1 + 60 + 8 = 319
  // characters.
  while (folder.size() < 250) {
    folder += "/" + std::string(40, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  const std::string name = folder + "/" + std::string(60, 'n') + ".klscene";
  ASSERT_GT(name.size(), 300u);
  writeStream(name, "long");
  PZFileStream in;
  ASSERT_EQ(in.open(name.c_str(), GENERIC_READ, 3, 0), 0);
  EXPECT_EQ(in.name(), name);
  EXPECT_EQ(readAll(in), "long");
}

} // namespace
