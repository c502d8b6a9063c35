// The console classes: line prefixes, the ring of PBufConsole and the
// destinations that are files and standard streams.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net/console.h"
#include "utils/scratch_folder.h"

namespace {

// Keeps every write as one piece.
struct Capture : PConsole {
  void write(const char *text, int length) override { pieces.push_back(std::string(text, size_t(length))); }
  std::string all() const {
    std::string s;
    for (const auto &p : pieces) s += p;
    return s;
  }
  std::vector<std::string> pieces;
};

std::vector<std::string> readAll(PBufConsole &console) {
  std::vector<std::string> lines;
  ConsoleIterator it = console.begin();
  while (const char *line = console.next(it)) lines.push_back(line);
  return lines;
}

} // namespace

TEST(Console, PrefixWithLineNumberAndTimeStamp) {
  Capture c;
  c.println("one");
  c.println("two");
  c.pieces.clear();
  c.println("three");
  ASSERT_EQ(c.pieces.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      c.pieces[0],
      std::regex(R"(   2:  \[\d{4}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{1,2}\|\d\d:\d\d:\d\d\]    )")))
      << c.pieces[0];
  EXPECT_EQ(c.pieces[1], "three");
  EXPECT_EQ(c.pieces[2], "\r\n");
  EXPECT_EQ(c.lineCounter(), 3u);
}

TEST(Console, DisabledPrintsNothingAndKeepsItsCounter) {
  Capture c;
  c.setFlags(PConsole::kLineNumbers);
  c.setEnabled(false);
  c.println("x");
  c.printf("%d", 5);
  c.printInt(3);
  c.alert("boom");
  EXPECT_TRUE(c.pieces.empty());
  EXPECT_EQ(c.lineCounter(), 0u);
  c.setEnabled(true);
  c.printInt(42);
  c.printlnInt(7);
  c.alert("%s!", "boom");
  EXPECT_EQ(c.all(), "0:  421:  7\r\n   2:  *** ALERT! boom!\r\n");
}

// A character goes out alone, without a prefix, and not while the console is off; only
// a console that keeps its lines can be read back.
TEST(Console, PutCharAndReadableConsoles) {
  Capture c;
  c.setFlags(PConsole::kLineNumbers);
  c.putChar('a');
  c.setEnabled(false);
  c.putChar('b');
  c.setEnabled(true);
  c.putChar('\n');
  EXPECT_EQ(c.pieces, (std::vector<std::string>{"a", "\n"}));
  EXPECT_EQ(c.lineCounter(), 0u);
  EXPECT_EQ(c.getReadable(), nullptr);
  PBufConsole ring(4096);
  PConsole &asConsole = ring;
  EXPECT_EQ(asConsole.getReadable(), static_cast<PReadableConsole *>(&ring));
  // An edit console has no dialog to sit in: the call fails and the text stays in memory.
  PEditConsole edit;
  EXPECT_EQ(edit.createInDialog(nullptr, nullptr, 7), -1);
  edit.putChar('z');
  EXPECT_EQ(edit.contents(), "z");
}

TEST(Console, PrintJoinedCutsAt1023) {
  Capture c;
  c.setFlags(0);
  c.printf("%s", std::string(2000, 'a').c_str());
  ASSERT_EQ(c.pieces.size(), 1u);
  EXPECT_EQ(c.pieces[0].size(), 1023u);
}

TEST(BufConsole, RingDropsTheOldestLines) {
  PBufConsole ring(64);
  ring.setFlags(0);
  // Six lines of 6 characters take 10 bytes each: the write offset is 60.
  for (int i = 1; i <= 6; ++i) ring.write(("line:" + std::to_string(i)).c_str(), 6);
  EXPECT_EQ(ring.lineCount(), 6);
  ring.write("line:7", 6);
  EXPECT_EQ(ring.lineCount(), 5);
  EXPECT_EQ(readAll(ring), (std::vector<std::string>{"line:3", "line:4", "line:5", "line:6", "line:7"}));
  // And backwards from the end.
  ConsoleIterator it = ring.end();
  EXPECT_TRUE(ring.isEnd(it));
  std::vector<std::string> back;
  while (const char *line = ring.prev(it)) back.push_back(line);
  EXPECT_EQ(back, (std::vector<std::string>{"line:7", "line:6", "line:5", "line:4", "line:3"}));
  EXPECT_TRUE(ring.isBegin(it));
}

TEST(BufConsole, TooLongLineIsNotStoredAndBytesAreCleaned) {
  PBufConsole ring(64);
  const std::string sixty(60, 'z');
  ring.write(sixty.c_str(), 60);
  EXPECT_EQ(ring.lineCount(), 0);
  const char text[] = "a\tb\nc\rd\xE9"
                      "e\x1F"
                      "f\x7F";
  ring.write(text, int(sizeof text - 1));
  EXPECT_EQ(readAll(ring), std::vector<std::string>{"a b c d e\x1F"
                                                    "f\x7F"});
}

TEST(StdConsoles, StandardOutputStopsAtTheNul) {
  fflush(stdout);
  const KUtils::ScratchFolder scratch("net_console");
  const std::string path = scratch.file("out");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const int saved = dup(1);
  dup2(fd, 1);
  PStdOutConsole out;
  out.write("abc\0def", 7);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "abc");
}

TEST(FileConsole, WritesOnlyWhenOpen) {
  const KUtils::ScratchFolder scratch("net_fileconsole");
  ASSERT_FALSE(scratch.path().empty());
  const std::string folder = scratch.path();
  const std::string path = folder + "/log.txt";
  PFileConsole file;
  file.setFlags(0);
  file.println("before open");
  file.flush(); // nothing to flush yet
  EXPECT_FALSE(file.isOpen());
  ASSERT_EQ(file.open(path.c_str(), 2), 0);
  file.println("first");
  // Flushing keeps the log open and what it holds readable by others.
  file.flush();
  EXPECT_TRUE(file.isOpen());
  {
    std::ifstream early(path);
    std::stringstream s;
    s << early.rdbuf();
    EXPECT_EQ(s.str(), "first\r\n");
  }
  file.close();
  file.flush();                             // closed again: nothing to flush
  ASSERT_EQ(file.open(path.c_str(), 1), 0); // appends
  file.println("second");
  file.close();
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "first\r\nsecond\r\n");
  unlink(path.c_str());

  // A log opens only a regular file: a pipe would hold the open until a reader came.
  const std::string pipe = std::string(folder) + "/pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (int mode : {1, 2}) {
    EXPECT_NE(file.open(pipe.c_str(), mode), 0) << mode;
    EXPECT_FALSE(file.isOpen());
    file.println("lost");
    file.close();
  }
  unlink(pipe.c_str());
}

TEST(MultiConsole, WritesToEveryMember) {
  Capture a, b;
  PMultiConsole multi;
  multi.setFlags(0);
  multi.add(&a);
  multi.add(&b);
  multi.println("both");
  EXPECT_EQ(a.all(), "both\r\n");
  EXPECT_EQ(b.all(), "both\r\n");
  EXPECT_EQ(multi.get(1), &b);
  EXPECT_EQ(multi.get(2), nullptr);
  PEditConsole edit;
  EXPECT_EQ(edit.createWindow(nullptr), -1);
  edit.setFlags(0);
  edit.println("kept");
  EXPECT_EQ(edit.contents(), "kept\r\n");
}
