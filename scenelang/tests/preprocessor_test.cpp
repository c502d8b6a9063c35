// The preprocessor's include search, repeated and nested includes, time values and skips.
// Directive forms, offsets and line counts are compared with an independent reading in
// klscene_tokens_test.py; the environment switches are tested there too, one process per
// setting.

#include "scenelang/preprocessor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "scenelang/scene_exceptions.h"
#include "scenelang/tokenizer.h"
#include "utils/tests/files_test_support.h"
#include "utils/tests/recording_progress.h"

namespace {

using files_test::TempDir;
using files_test::writeFile;
using KUtils::Preprocessor;

// Every character the preprocessor delivers, or "error: message" when it throws.
std::string readAll(Preprocessor &p) {
  std::string out;
  try {
    // c stays an int until it has been compared with -1; narrowed to char first, the end mark
    // could be taken for a byte.
    for (int c = p.getChar(); c != -1; c = p.getChar()) out += char(c);
  } catch (const KUtils::InvalidSourceFile &e) {
    out += "error: ";
    out += e.message().ptr();
  }
  return out;
}

// A main file that cannot be opened shows up as "begin: ", a failure further in as "error: " after
// the text already delivered. Each call uses a new Preprocessor, so files read by one run are not
// skipped by the next.
std::string run(const std::string &main, const char *paths = nullptr) {
  Preprocessor p;
  p.addIncludePaths(paths);
  if (!p.begin(main.c_str(), nullptr)) return std::string("begin: ") + p.errorInfo().message().ptr();
  return readAll(p);
}

TEST(Preprocessor, IncludePathEntries) {
  Preprocessor p;
  p.addIncludePaths("a;;b;");
  p.addIncludePaths("");
  p.addIncludePaths(nullptr);
  p.addIncludePaths((std::string(600, 'x') + ";c").c_str());
  // The first call gives a, an empty entry and b, its final semicolon adding none; the empty and
  // null lists add nothing; the last gives 600 letters cut to 511, then c. That makes 3 + 2 = 5.
  ASSERT_EQ(p.includePaths().size(), 5u);
  EXPECT_EQ(p.includePaths()[0], "a");
  EXPECT_EQ(p.includePaths()[1], "");
  EXPECT_EQ(p.includePaths()[2], "b");
  EXPECT_EQ(p.includePaths()[3], std::string(511, 'x'));
  EXPECT_EQ(p.includePaths()[4], "c");
}

TEST(Preprocessor, IncludesFoundThroughTheSearchList) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "main").c_str(), 0700), 0);
  writeFile(dir / "lib/shared.klscene", "shared\n");
  writeFile(dir / "main/local.klscene", "local\n");
  // The last two names are absolute and lead nowhere, so they are searched as shared.klscene and
  // local.klscene. Both files have been read by then, so these lines deliver nothing, not even an
  // empty line.
  writeFile(dir / "main/scene.klscene",
            "#include \"shared.klscene\"\n#include \"local.klscene\"\n"
            "#include \"/nowhere/else/shared.klscene\"\n#include \"/elsewhere/local.klscene\"\nend\n");
  const std::string paths = "/does/not/exist;;" + (dir / "lib");
  EXPECT_EQ(run(dir / "main/scene.klscene", paths.c_str()), "shared\nlocal\nend\n");
  // Without the search list the shared file is missing.
  EXPECT_EQ(run(dir / "main/scene.klscene"), "error: No file \"" + (dir / "main/shared.klscene") + "\" exists");
}

TEST(Preprocessor, AbsoluteNameSearchedByItsLastElement) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
  writeFile(dir / "lib/a.klscene", "from_lib\n");
  writeFile(dir / "b.klscene", "beside\n");
  // The drive and server forms need their backslashes taken as separators to yield a.klscene and
  // b.klscene. The third name ends in b.klscene as well, so "beside" appears once.
  writeFile(dir / "s.klscene",
            "#include \"C:\\lib\\a.klscene\"\n#include \"\\\\server\\x\\b.klscene\"\n#include \"/abs/b.klscene\"\n");
  const std::string paths = dir / "lib";
  EXPECT_EQ(run(dir / "s.klscene", paths.c_str()), "from_lib\nbeside\n");
  EXPECT_EQ(run(dir / "s.klscene"), "error: No file \"C:/lib/a.klscene\" exists");
}

TEST(Preprocessor, SelfIncludeThroughTheSearchListEndsCleanly) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "lib").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "main").c_str(), 0700), 0);
  // Found only through the search list, so the candidate never names it.
  writeFile(dir / "lib/loop.klscene", "#include \"loop.klscene\"\nloop\n#include \"../lib/loop.klscene\"\n");
  // loop.klscene is asked for four times: twice here, once by itself under the same name and once
  // through "../lib/". Only the first request delivers text, which also ends the nesting.
  writeFile(dir / "main/s.klscene", "#include \"loop.klscene\"\n#include \"loop.klscene\"\nend\n");
  const std::string paths = dir / "lib";
  EXPECT_EQ(run(dir / "main/s.klscene", paths.c_str()), "loop\nend\n");
}

TEST(Preprocessor, FileReachedThroughALinkIsReadOnce) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  writeFile(dir / "real/a.klscene", "#include \"../link/a.klscene\"\na\n");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // link/a.klscene and real/a.klscene differ as paths but lead to the same file, so recognising
  // repeats by the spelling of the path would deliver a more than once.
  writeFile(dir / "s.klscene", "#include \"real/a.klscene\"\n#include \"link/a.klscene\"\nend\n");
  EXPECT_EQ(run(dir / "s.klscene"), "a\nend\n");
}

TEST(Preprocessor, NestingDeeperThanTheLimitIsAnError) {
  TempDir dir;
  // chain(2) writes n0 including n1, n1 including n2, and n2 holding the text: two levels of
  // include below the main file.
  auto chain = [&](int depth) {
    for (int i = 0; i < depth; ++i)
      writeFile(dir / ("n" + std::to_string(i) + ".klscene"), "#include \"n" + std::to_string(i + 1) + ".klscene\"\n");
    writeFile(dir / ("n" + std::to_string(depth) + ".klscene"), "bottom\n");
  };
  chain(Preprocessor::kMaxIncludeDepth);
  EXPECT_EQ(run(dir / "n0.klscene"), "bottom\n");
  // One level more: the file that held "bottom" is overwritten with an include and the text moves
  // to the next one. Only includes come before it, so the error stands alone in the result.
  chain(Preprocessor::kMaxIncludeDepth + 1);
  EXPECT_EQ(run(dir / "n0.klscene"), "error: Include nesting too deep");
}

TEST(Preprocessor, TimeValues) {
  TempDir dir;
  writeFile(dir / "inc.klscene", "i\n#time 7\n");
  // Times pass into the include and back: 1.5 and 2 at x, 3 and 3 on entering, 7 inside, then 5.25
  // after the return with 7 as the previous value. The last directive has no space before its
  // number, and its time is lower than the one before.
  writeFile(dir / "s.klscene", "#time 1.5\n#time 2\nx\n#time 3\n#include \"inc.klscene\"\n#time5.25\ny\n");
  Preprocessor p;
  ASSERT_TRUE(p.begin((dir / "s.klscene").c_str(), nullptr));
  // The waiting loops have no test for -1, so each awaited letter must be delivered. Directive
  // lines are not, so the i of "#include" does not stop the second loop.
  while (p.getChar() != 'x') {
  }
  EXPECT_EQ(p.previousTime(), 1.5);
  EXPECT_EQ(p.currentTime(), 2.0);
  while (p.getChar() != 'i') {
  }
  // Entering the included file: previous = current (3), current = the time at include.
  EXPECT_EQ(p.previousTime(), 3.0);
  EXPECT_EQ(p.currentTime(), 3.0);
  while (p.getChar() != 'y') {
  }
  EXPECT_EQ(p.previousTime(), 7.0);
  EXPECT_EQ(p.currentTime(), 5.25);
}

TEST(Preprocessor, SkipsInsideAndAcrossTheBuffer) {
  TempDir dir;
  // Larger than one buffer, so a skip crosses its end and the stream seeks.
  std::string text(KUtils::SourceFile::kBufferSize + 100000, '.');
  for (size_t i = 0; i < text.size(); i += 1000) text[i] = char('a' + (i / 1000) % 26);
  writeFile(dir / "big.klscene", text);
  Preprocessor p;
  ASSERT_TRUE(p.begin((dir / "big.klscene").c_str(), nullptr));
  EXPECT_EQ(p.getChar(), 'a');
  p.skip(999);
  EXPECT_EQ(p.getChar(), 'b');
  // One character read plus 999 skipped puts the next read at 1000; the location names the
  // character just delivered, not the one to come.
  EXPECT_EQ(p.currentLocation().offset, 1000);
  const int64_t far = KUtils::SourceFile::kBufferSize + 50000;
  // After the read at 1000 the position is 1001, so this skip lands exactly on far.
  p.skip(far - 1001);
  EXPECT_EQ(p.getChar(), text[size_t(far)]);
  EXPECT_EQ(p.currentLocation().offset, far);
  p.skip(int64_t(1) << 40); // far past the end
  EXPECT_EQ(p.getChar(), -1);
}

TEST(Preprocessor, MissingMainFileAndProgress) {
  TempDir dir;
  Preprocessor p;
  // begin reports a missing main file by returning false and filling errorInfo; a missing include
  // is thrown from getChar instead.
  EXPECT_FALSE(p.begin((dir / "absent.klscene").c_str(), nullptr));
  EXPECT_EQ(std::string(p.errorInfo().message().ptr()), "No file \"" + (dir / "absent.klscene") + "\" exists");
  EXPECT_EQ(std::string(p.errorInfo().fileName().ptr()), dir / "absent.klscene");
  EXPECT_STREQ(p.currentFileName().ptr(), "<nofile>");
  EXPECT_EQ(p.getChar(), -1);

  writeFile(dir / "s.klscene", std::string(3000, ' '));
  RecordingProgress progress;
  Preprocessor q;
  ASSERT_TRUE(q.begin((dir / "s.klscene").c_str(), &progress));
  EXPECT_EQ(readAll(q), std::string(3000, ' '));
  EXPECT_EQ(progress.getTotal(), 2);
  EXPECT_EQ(progress.progressValues, (std::vector<int>{1, 2}));
}

TEST(Preprocessor, ARunDoesNotReopenFilesUntilCloseAll) {
  TempDir dir;
  writeFile(dir / "s.klscene", "abc");
  Preprocessor p;
  ASSERT_TRUE(p.begin((dir / "s.klscene").c_str(), nullptr));
  EXPECT_EQ(readAll(p), "abc");
  // begin succeeds again but the file still counts as read, so nothing is delivered until closeAll
  // makes the preprocessor forget it.
  ASSERT_TRUE(p.begin((dir / "s.klscene").c_str(), nullptr));
  EXPECT_EQ(readAll(p), "");
  p.closeAll();
  ASSERT_TRUE(p.begin((dir / "s.klscene").c_str(), nullptr));
  EXPECT_EQ(readAll(p), "abc");
}

TEST(Preprocessor, StreamsStayReadableAfterTheRun) {
  TempDir dir;
  writeFile(dir / "inc.klscene", "ListIntHex(\"0A0B\")\n");
  writeFile(dir / "s.klscene", "#include \"inc.klscene\"\n");
  Preprocessor p;
  ASSERT_TRUE(p.begin((dir / "s.klscene").c_str(), nullptr));
  KUtils::Tokenizer tokenizer(p);
  KUtils::Token token;
  tokenizer.nextToken(token);
  tokenizer.nextToken(token);
  // The name and the bracket are taken as ordinary tokens; the quoted payload is then asked for as
  // a buffer token, whose length of 4 counts the digits without the quotes.
  tokenizer.nextBufferToken(token);
  ASSERT_EQ(token.length, 4);
  const KUtils::SourceLocation where = token.location;
  do tokenizer.nextToken(token);
  while (token.kind != KUtils::Token::End);
  // The included file has ended: its descriptor is closed, and its stream is kept for late
  // reads of the list, which open it again.
  EXPECT_EQ(std::string(p.streamFileName(where.stream).ptr()), dir / "inc.klscene");
  EXPECT_FALSE(where.stream->isOpen());
  char text[5] = {};
  int got = 0;
  // The stream must be reopened before the seek, and the offset leads to the first digit after the
  // quote. The fifth, zeroed char ends the text for the comparison.
  ASSERT_TRUE(p.reopen(where.stream));
  ASSERT_EQ(where.stream->seek(where.offset), 0);
  ASSERT_EQ(where.stream->read(text, 4, &got), 0);
  EXPECT_STREQ(text, "0A0B");
}

// Every byte from 128 up belongs to a name, so a name in UTF-8 is one token whatever its
// continuation bytes are (U+0100 is C4 80, U+00FF is C3 BF).
TEST(Preprocessor, NamesTakeEveryByteFromOneHundredTwentyEightUp) {
  TempDir dir;
  writeFile(dir / "s.klscene", "\xC4\x80x1 a\xC3\xBF\n");
  Preprocessor p;
  ASSERT_TRUE(p.begin((dir / "s.klscene").c_str(), nullptr));
  KUtils::Tokenizer tokenizer(p);
  KUtils::Token token;
  tokenizer.nextToken(token);
  EXPECT_EQ(token.kind, KUtils::Token::Identifier);
  EXPECT_EQ(token.text, "\xC4\x80x1");
  tokenizer.nextToken(token);
  EXPECT_EQ(token.kind, KUtils::Token::Identifier);
  EXPECT_EQ(token.text, "a\xC3\xBF");
  tokenizer.nextToken(token);
  EXPECT_EQ(token.kind, KUtils::Token::End);
}

} // namespace
