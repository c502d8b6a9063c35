// Lines out of a stream: endings of every system, lines longer than the read chunk, and the
// bound that keeps a file of one endless line from growing a line until memory runs out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshimport/text_line_reader.h"
#include "utils/mem_stream.h"

namespace {

using KUtils::TextLineReader;

struct Read {
  std::vector<std::string> lines;
  bool tooLong = false;
  int64_t counted = 0;
};

Read readAll(const std::string &text, int chunk, int64_t maxLine, bool join = false,
             std::vector<int64_t> *numbers = nullptr) {
  PMemStream stream(7);
  stream.open();
  int written = 0;
  if (!text.empty()) stream.write(text.data(), int(text.size()), &written);
  stream.seek(0);
  TextLineReader reader(&stream, chunk, maxLine);
  reader.setJoinContinuedLines(join);
  Read r;
  while (reader.next()) {
    r.lines.emplace_back(reader.text(), size_t(reader.length()));
    if (numbers) numbers->push_back(reader.lineNumber());
  }
  r.tooLong = reader.tooLong();
  r.counted = reader.lineCount();
  return r;
}

TEST(TextLineReader, EndingsAndLongLinesAcrossChunks) {
  const std::string text = "a\r\nbb\rccc\n" + std::string(100, 'x') + "\n\nlast";
  for (int chunk : {1, 3, 16, 1 << 20}) {
    const Read r = readAll(text, chunk, -1);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"a", "bb", "ccc", std::string(100, 'x'), "", "last"})) << chunk;
    EXPECT_FALSE(r.tooLong);
    EXPECT_EQ(r.counted, 6);
  }
}

TEST(TextLineReader, ALineLongerThanTheBoundEndsTheReading) {
  for (int chunk : {16, 40, 1 << 20}) {
    // A line of exactly the bound is read; one byte more stops before it, also when it
    // is the last line and has no ending.
    Read r = readAll("one\n" + std::string(32, 'y') + "\nthree\n", chunk, 32);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", std::string(32, 'y'), "three"})) << chunk;
    EXPECT_FALSE(r.tooLong);
    r = readAll("one\n" + std::string(33, 'y') + "\nthree\n", chunk, 32);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one"})) << chunk;
    EXPECT_TRUE(r.tooLong);
    EXPECT_EQ(r.counted, 1);
    r = readAll("one\n" + std::string(1000, 'z'), chunk, 32);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one"})) << chunk;
    EXPECT_TRUE(r.tooLong);
  }
}

TEST(TextLineReader, ABackslashAtTheEndContinuesTheLine) {
  // Blanks may follow the backslash; the backslash of the last line continues nothing; a
  // backslash inside a line is text.
  const std::string text = "f 1 2 \\\r\n 3 4\nf 1 \\  \n2 \\\n3\nname a\\b\nlast \\";
  for (int chunk : {1, 3, 16, 1 << 20}) {
    std::vector<int64_t> numbers;
    const Read r = readAll(text, chunk, -1, true, &numbers);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"f 1 2   3 4", "f 1  2  3", "name a\\b", "last  "})) << chunk;
    EXPECT_EQ(numbers, (std::vector<int64_t>{1, 3, 6, 7})) << chunk;
    EXPECT_EQ(r.counted, 7);
  }
  // Without joining they are lines of their own; the bound holds for the joined line.
  EXPECT_EQ(readAll("a \\\nb\n", 16, -1).lines, (std::vector<std::string>{"a \\", "b"}));
  const Read bounded = readAll("one\n" + std::string(20, 'x') + "\\\n" + std::string(20, 'y') + "\n", 16, 32, true);
  EXPECT_EQ(bounded.lines, (std::vector<std::string>{"one"}));
  EXPECT_TRUE(bounded.tooLong);
}

// The bound holds for the joined line as it is returned (the backslash turned into a
// blank): a joined line of exactly the bound reads whole, in any chunk size, and one
// byte more stops the reading before it. A bound that refused a joined line of exactly
// its length would refuse a file that the same text on one line passes.
TEST(TextLineReader, AJoinedLineOfExactlyTheBoundIsRead) {
  const std::string x(15, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    bool tooLong;
  };
  const std::vector<Case> cases = {
      {"one\n" + x + "\\\n" + std::string(16, 'y') + "\nlast\n",
       {"one", x + " " + std::string(16, 'y'), "last"},
       false},
      {"one\n" + x + "\\\n" + std::string(8, 'y') + "\\\n" + std::string(7, 'z') + "\n",
       {"one", x + " " + std::string(8, 'y') + " " + std::string(7, 'z')},
       false},
      {"one\n" + x + "\\\n" + std::string(17, 'y') + "\nlast\n", {"one"}, true},
      {"one\n" + x + "\\\n" + std::string(8, 'y') + "\\\n" + std::string(8, 'z') + "\n", {"one"}, true},
  };
  for (const Case &c : cases)
    for (int chunk : {1, 7, 16, 1 << 20}) {
      const Read r = readAll(c.text, chunk, 32, true);
      EXPECT_EQ(r.lines, c.lines) << c.text << " chunk " << chunk;
      EXPECT_EQ(r.tooLong, c.tooLong) << c.text << " chunk " << chunk;
    }
}

} // namespace
