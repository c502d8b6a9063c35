/*
 * Checks path text handling, frame number patterns, wildcard lists and file operations, mostly
 * against real files in a temporary folder. Expected lists come from find(1), so the matcher is
 * compared with an independent one. Refused access is tried through runUnprivileged, since root is
 * not held back by permission bits. The current folder belongs to the whole process, so tests that
 * change it go back before they end.
 */
#include "utils/file_names.h"
#include "utils/path_utils.h"

#include <cerrno>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files_test_support.h"

using files_test::quote;
using files_test::TempDir;

namespace {

// Turns a null text into an empty one, as std::string must not be built from null.
std::string str(const KUtils::CharString &s) { return s.ptr() ? s.ptr() : ""; }

// Rewinds first, so a list can be read again whatever was taken from it before.
std::vector<std::string> listOf(KUtils::FileNameList &list) {
  std::vector<std::string> names;
  list.rewind();
  while (const char *n = list.next()) names.push_back(n);
  return names;
}

// What find(1) lists for a pattern in a folder, in byte order. '[' and ']' are
// escaped for find, since our patterns take them literally.
std::vector<std::string> findOracle(const std::string &folder, const std::string &mask) {
  std::string escaped;
  for (char c : mask) {
    if (c == '[' || c == ']') escaped += '\\';
    escaped += c;
  }
  // The UTF-8 locale makes '?' match one character and not one byte, while sort runs in the C
  // locale to give byte order. Names starting with two dots are left out of the expected list.
  const std::string out = files_test::run("LC_ALL=C.UTF-8 find " + quote(folder) + " -mindepth 1 -maxdepth 1 -name " +
                                          quote(escaped) + " ! -name '..*' | LC_ALL=C sort");
  std::vector<std::string> names;
  size_t start = 0;
  // Splits at newlines, which works because no file name in these tests contains one.
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    names.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

} // namespace

TEST(ListTokenizer, SplitsSkippingEmptyPieces) {
  KUtils::ListTokenizer t;
  EXPECT_STREQ(t.first("a;;bc;d"), "a");
  EXPECT_STREQ(t.next(), "bc");
  EXPECT_STREQ(t.next(), "d");
  EXPECT_EQ(t.next(), nullptr);
  // Asking again after the end stays at the end.
  EXPECT_EQ(t.next(), nullptr);

  EXPECT_EQ(t.first(";;"), nullptr);
  EXPECT_EQ(t.first(""), nullptr);
  EXPECT_EQ(t.first(nullptr), nullptr);
  EXPECT_STREQ(t.first(";/usr/lib/kelo plugins;"), "/usr/lib/kelo plugins");

  const std::string longPiece(1500, 'x');
  const std::string list = longPiece + ";y"; // the tokenizer keeps the list, not a copy
  EXPECT_STREQ(t.first(list.c_str()), std::string(1023, 'x').c_str());
  // The 477 characters that did not fit are skipped, not handed out as a piece of their own.
  EXPECT_STREQ(t.next(), "y");

  // The list is scanned up to 51200 characters.
  const std::string huge = std::string(51199, 'a') + ";b";
  // The text has 51201 characters. The scan ends right after the semicolon, so "b" is never seen.
  EXPECT_EQ(t.setText(huge.c_str()), 51200);
  EXPECT_STREQ(t.next(), std::string(1023, 'a').c_str());
  EXPECT_EQ(t.next(), nullptr);
}

TEST(FileNameBuffers, AppendAndSeparators) {
  char buf[32] = "dir";
  // The result counts the characters taken from the name, without the separator put in between.
  EXPECT_EQ(KUtils::appendPath(buf, "file", sizeof buf), 4);
  EXPECT_STREQ(buf, "dir/file");
  std::strcpy(buf, "dir\\");
  // One separator remains where both sides bring one, and it is the one already in the buffer.
  EXPECT_EQ(KUtils::appendPath(buf, "/file", sizeof buf), 4);
  EXPECT_STREQ(buf, "dir\\file");
  buf[0] = 0;
  // An empty start gets no separator, which would turn a relative name into an absolute one.
  KUtils::appendPath(buf, "x", sizeof buf);
  EXPECT_STREQ(buf, "x");
  char small[6] = "abc";
  // Six bytes hold "abc", the separator, one character of the name and the terminator, so 1 is
  // returned.
  EXPECT_EQ(KUtils::appendPath(small, "defgh", sizeof small), 1);
  EXPECT_STREQ(small, "abc/d");
  char full[4] = {'a', 'b', 'c', 'd'}; // no terminator within the size: left alone
  EXPECT_EQ(KUtils::appendPath(full, "x", sizeof full), 0);
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);

  std::strcpy(buf, "a");
  KUtils::ensureTrailingSeparator(buf, sizeof buf);
  EXPECT_STREQ(buf, "a/");
  KUtils::ensureTrailingSeparator(buf, sizeof buf);
  EXPECT_STREQ(buf, "a/");
  char two[2] = "a";
  // There is no room for a separator and the terminator, so the text stays as it was.
  KUtils::ensureTrailingSeparator(two, sizeof two);
  EXPECT_STREQ(two, "a");

  std::strcpy(buf, "a//b\\/c");
  KUtils::collapseSeparators(buf);
  // A run of mixed separators becomes a single '/'.
  EXPECT_STREQ(buf, "a/b/c");

  std::strcpy(buf, "/data\\//");
  EXPECT_EQ(KUtils::stripTrailingSeparators(buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "/data");
  std::strcpy(buf, "/");
  // The root folder keeps its separator, since stripping it would leave an empty name.
  EXPECT_EQ(KUtils::stripTrailingSeparators(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/");
  // Without a terminator the length is taken to be the full size.
  EXPECT_EQ(KUtils::stripTrailingSeparators(full, sizeof full), 4);
}

TEST(FileNameBuffers, ExtensionFrameAndIdentifierTexts) {
  // The dot is added just where an extension follows: "img" gives "img0001". A dot in a folder
  // name starts no extension, and "img..exr" shows that a dot already there is not doubled.
  struct Case {
    const char *name, *text;
    bool addDot;
    const char *out;
  } inserts[] = {
      {"img.exr", "0001", true, "img.0001.exr"},
      {"img.exr", "0001", false, "img0001.exr"},
      {"img", "0001", true, "img0001"},
      {"a.b/img", "0001", true, "a.b/img0001"},
      {"a.b\\img", "0001", true, "a.b\\img0001"},
      {".exr", "0001", true, ".exr0001"}, // the first character is never the extension's dot
      {"img..exr", "0001", true, "img.0001.exr"},
      {"r\xC3\xA9nder out.exr", "_denoised", false, "r\xC3\xA9nder out_denoised.exr"},
  };
  char out[64];
  for (const Case &c : inserts) {
    KUtils::insertBeforeExtension(c.name, c.text, out, sizeof out, c.addDot);
    EXPECT_STREQ(out, c.out) << c.name;
  }
  // Eight bytes hold seven characters, so the inserted text is cut and the extension is lost.
  KUtils::insertBeforeExtension("img.exr", "0001", out, 8, true);
  EXPECT_STREQ(out, "img.000");

  // The padding is a minimum width that includes the sign: -3 with 3 gives "-03", while 12345 with
  // 2 keeps all its digits. Without a '#' the number goes before the extension, and padding 0
  // removes the mark without writing a number.
  struct Frame {
    const char *pattern;
    int padding, frame;
    const char *out;
  } frames[] = {
      {"out_#.png", 3, 7, "out_007.png"},
      {"out.png", 3, 7, "out.007.png"},
      {"out_#.png", 0, 7, "out_.png"},
      {"f####", 2, 5, "f05050505"}, // every '#' takes the whole number
      {"f#", 3, -3, "f-03"},
      {"f#", 2, 12345, "f12345"},
  };
  for (const Frame &f : frames) {
    KUtils::makeFrameFileName(f.pattern, f.padding, f.frame, out, sizeof out, true);
    EXPECT_STREQ(out, f.out) << f.pattern;
  }
  KUtils::makeFrameFileName(nullptr, 3, 1, out, sizeof out, true);
  EXPECT_STREQ(out, "");
  KUtils::makeFrameFileName("x#", 1000000, 1, out, sizeof out, true); // absurd padding stays bounded
  EXPECT_EQ(std::strlen(out), sizeof out - 1);

  // The literal is split because a 9 directly after \xA9 would be read as part of the hex escape.
  // The accented letter is two bytes and becomes two underscores.
  KUtils::makeIdentifier("a-b c\xC3\xA9"
                         "9",
                         out);
  EXPECT_STREQ(out, "a_b_c__9");
  KUtils::makeIdentifier("a-b c", out, 3);
  EXPECT_STREQ(out, "a_");

  // In these cases the result is 1 when the output differs from the input, be it by a replacement
  // or by a cut, and 0 when the text was copied unchanged.
  EXPECT_EQ(KUtils::replaceText(out, sizeof out, "abcabc", "b", "XY", false), 1);
  EXPECT_STREQ(out, "aXYcaXYc");
  EXPECT_EQ(KUtils::replaceText(out, sizeof out, "ab", "abc", "X", false), 0);
  EXPECT_STREQ(out, "ab");
  // With the last argument true a dot is put before the replacement, unless it starts the name or
  // a dot is already there.
  EXPECT_EQ(KUtils::replaceText(out, sizeof out, "imgFRAME.exr", "FRAME", "0001", true), 1);
  EXPECT_STREQ(out, "img.0001.exr");
  EXPECT_EQ(KUtils::replaceText(out, sizeof out, "FRAMEx", "FRAME", "1", true), 1);
  EXPECT_STREQ(out, "1x");
  EXPECT_EQ(KUtils::replaceText(out, sizeof out, "a.FRAME", "FRAME", "1", true), 1);
  EXPECT_STREQ(out, "a.1");
  // An empty search text matches nothing; the input is copied.
  EXPECT_EQ(KUtils::replaceText(out, sizeof out, "abc", "", "X", false), 0);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(KUtils::replaceText(out, 3, "abcdef", "z", "X", false), 1); // cut
  EXPECT_STREQ(out, "ab");
}

TEST(FramePatterns, ExpandAndConvert) {
  // Both spellings, %04d and <frame04>, give the same number. Width includes the sign, so -3 in
  // %05d is "-0003". Unlike makeFrameFileName, a number wider than its field loses its leading
  // digits. What is no complete placeholder stays as it stands, including "%%".
  struct Case {
    const char *pattern;
    int frame;
    const char *out;
  } cases[] = {
      {"img.%04d.exr", 7, "img.0007.exr"},
      {"img.<frame04>.exr", 7, "img.0007.exr"},
      {"img.<frame>.exr", 1234, "img.1234.exr"},
      {"100%%", 5, "100%%"},
      {"%d", -3, "-3"},
      {"[%5d]", -3, "[   -3]"},
      {"[%05d]", -3, "[-0003]"},
      {"%u", -1, "4294967295"},
      {"%2d", 1234, "34"}, // the last digits of a number wider than its field
      {"%I-%D-%i-%U", 9, "9-9-9-9"},
      {"%020d", 5, "000000000005"}, // width capped at 12
      {"%x <fram <frame5 %", 1, "%x <fram <frame5 %"},
      {"a%04db%dc", 42, "a0042b42c"},
  };
  for (const Case &c : cases) EXPECT_EQ(str(KUtils::expandFramePattern(c.pattern, c.frame)), c.out) << c.pattern;
  EXPECT_TRUE(KUtils::expandFramePattern(nullptr, 1).isEmpty());

  EXPECT_EQ(str(KUtils::toFramePattern("img.%04d.exr")), "img.<frame04>.exr");
  // The letter of the placeholder is not kept: signed and unsigned forms both become <frame>.
  EXPECT_EQ(str(KUtils::toFramePattern("%d_%U")), "<frame>_<frame>");
  // "%%" is taken as a pair, so the d after it does not make a placeholder.
  EXPECT_EQ(str(KUtils::toFramePattern("%s %x 100%%d")), "%s %x 100%%d");
  // The two forms agree.
  for (int frame : {0, 7, 123456, -5})
    EXPECT_EQ(str(KUtils::expandFramePattern(str(KUtils::toFramePattern("a.%06d.b")).c_str(), frame)),
              str(KUtils::expandFramePattern("a.%06d.b", frame)));
}

TEST(FileNameList, MatchesWildcardsLikeFind) {
  TempDir tmp;
  for (const char *name : {"a.exr", "b.exr", "c.png", "[x].exr", "x.exr", "sp ace.exr", "\xC3\xBC.exr", ".hidden.exr",
                           "..weird.exr", "A.EXR", "img.0001.exr", "img.0002.exr"})
    files_test::writeFile(tmp / name, "x");
  // A folder whose name fits is listed like a file; the find command does not filter by type
  // either.
  ASSERT_EQ(mkdir((tmp / "sub.exr").c_str(), 0755), 0);

  // "[x].exr" has to find the file with the brackets and not x.exr, "?.exr" has to take the
  // two-byte letter as one character, and "*.EXR" shows that case matters.
  for (const char *mask : {"*.exr", "?.exr", "*", "[x].exr", "sp*", "*.EXR", "img.000?.exr", "*e*"}) {
    KUtils::FileNameList list((tmp / mask).c_str());
    const std::vector<std::string> expected = findOracle(tmp.path(), mask);
    EXPECT_EQ(listOf(list), expected) << mask;
    EXPECT_EQ(list.count(), int(expected.size()));
  }

  KUtils::FileNameList none;
  EXPECT_EQ(none.find((tmp / "nomatch*").c_str()), 0);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.find((tmp / "missing/*").c_str()), 0);
  EXPECT_EQ(none.find((tmp / "").c_str()), 0);
  EXPECT_EQ(none.find(nullptr), 0);
  EXPECT_EQ(none.find((tmp / "a.exr/*").c_str()), 0); // a file where a folder is expected
  // Lets other users into the temporary folder, so that the refusal below comes from "locked"
  // itself.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp / "locked").c_str(), 0), 0);
  EXPECT_EQ(files_test::runUnprivileged([&] { // a folder we may not read
              KUtils::FileNameList secret((tmp / "locked/*").c_str());
              return secret.empty() ? 0 : 1;
            }),
            0);
  EXPECT_EQ(none[0], nullptr);
  EXPECT_EQ(none.next(), nullptr);

  // A backslash separates too; '/' is what the names carry.
  KUtils::FileNameList back((tmp.path() + "\\*.png").c_str());
  ASSERT_EQ(back.count(), 1);
  EXPECT_EQ(std::string(back[0]), tmp / "c.png");
  EXPECT_EQ(back[1], nullptr);
  EXPECT_EQ(back[-1], nullptr);

  // A second find adds to the list; sort orders all of it by bytes.
  EXPECT_EQ(back.find((tmp / "?.exr").c_str()), 1);
  EXPECT_EQ(back.count(), 5);
  back.sort();
  // The accented name sorts last because its first byte, 0xC3, is larger than that of any ASCII
  // letter.
  EXPECT_EQ(listOf(back), (std::vector<std::string>{tmp / "a.exr", tmp / "b.exr", tmp / "c.png", tmp / "x.exr",
                                                    tmp / "\xC3\xBC.exr"}));
  back.freeMem();
  EXPECT_TRUE(back.empty());

  // Without a folder part: names relative to the current folder.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  KUtils::FileNameList here("*.png");
  // Changed back before the next assertion, which could otherwise leave the test with the wrong
  // current folder. The names were already collected by the constructor.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_EQ(here.count(), 1);
  EXPECT_STREQ(here[0], "c.png");

  // The temporary file of a save that a killed process left is no input of a pattern;
  // named as it is, it is found. Names of other forms stay.
  for (const char *name : {"a.exr.Ab12Cd.part", "a.exr.Ab-2Cd.part", "notes.part", "a.exr.Ab12C.part"})
    files_test::writeFile(tmp / name, "x");
  // Of the four names the first alone is left out: six letters or digits stand before ".part".
  // "Ab-2Cd" has a hyphen, "Ab12C" is one character short and "notes.part" has no such piece.
  KUtils::FileNameList parts((tmp / "*.part").c_str());
  EXPECT_EQ(listOf(parts),
            (std::vector<std::string>{tmp / "a.exr.Ab-2Cd.part", tmp / "a.exr.Ab12C.part", tmp / "notes.part"}));
  KUtils::FileNameList exrs((tmp / "a.exr*").c_str());
  EXPECT_EQ(listOf(exrs),
            (std::vector<std::string>{tmp / "a.exr", tmp / "a.exr.Ab-2Cd.part", tmp / "a.exr.Ab12C.part"}));
  KUtils::FileNameList named((tmp / "a.exr.Ab12Cd.part").c_str());
  EXPECT_EQ(listOf(named), std::vector<std::string>{tmp / "a.exr.Ab12Cd.part"});
}

TEST(FileOperations, CreateFoldersAndChangeDir) {
  TempDir tmp;
  // What follows the last separator is taken as a file name, so a/b is created and c.txt is not.
  EXPECT_EQ(KUtils::createFolders((tmp / "a/b/c.txt").c_str()), 1);
  EXPECT_TRUE(KUtils::isDirectory((tmp / "a/b").c_str()));
  EXPECT_FALSE(KUtils::fileExists((tmp / "a/b/c.txt").c_str()));
  // The backslash at the end makes the last piece a folder too, and the doubled one does not
  // produce an empty name.
  EXPECT_EQ(KUtils::createFolders((tmp.path() + "\\x y\\\xC3\xA9\\\\z\\").c_str()), 1);
  EXPECT_TRUE(KUtils::isDirectory((tmp / "x y/\xC3\xA9/z").c_str()));
  EXPECT_EQ(KUtils::createFolders((tmp / "a/b/c.txt").c_str()), 1); // all there already
  files_test::writeFile(tmp / "file", "x");
  // A plain file in the middle of the path cannot become a folder, so the call fails.
  EXPECT_EQ(KUtils::createFolders((tmp / "file/sub/x").c_str()), 0);
  EXPECT_EQ(KUtils::createFolders(""), 0);
  EXPECT_EQ(KUtils::createFolders(nullptr), 0);
  EXPECT_EQ(KUtils::createFolders(std::string(PATH_MAX + 10, 'a').c_str()), 0);
  EXPECT_FALSE(KUtils::isDirectory((tmp / "file").c_str()));
  EXPECT_FALSE(KUtils::isDirectory(nullptr));

  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char real[PATH_MAX];
  // getcwd reports a path without symbolic links, so the expected paths must be resolved in the
  // same way.
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  char out[PATH_MAX];
  EXPECT_EQ(KUtils::changeDirToFile((std::string(real) + "/a/b/../b/c.txt").c_str(), out, sizeof out), 1);
  // The ".." is resolved and a separator is appended.
  EXPECT_EQ(std::string(out), std::string(real) + "/a/b/");
  char now[PATH_MAX];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), std::string(real) + "/a/b");
  // Relative to the new current folder.
  EXPECT_EQ(KUtils::changeDirToFile("../../x y/name", out, sizeof out), 1);
  EXPECT_EQ(std::string(out), std::string(real) + "/x y/");
  EXPECT_EQ(KUtils::changeDirToFile((tmp / "nowhere/f").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  // Old content shows that a failing call clears the buffer instead of leaving it alone.
  std::strcpy(out, "stale");
  EXPECT_EQ(KUtils::changeDirToFile(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(FileOperations, CopyMoveDelete) {
  TempDir tmp;
  std::string data;
  // Since 7 and 256 have no common factor, each byte value occurs, zero and newline included, so a
  // copy that treated the data as text would fail.
  for (int i = 0; i < 5000; ++i) data += char(i * 7);
  const std::string src = tmp / "s\xC3\xB6urce file.bin";
  files_test::writeFile(src, data);
  ASSERT_EQ(chmod(src.c_str(), 0640), 0);
  // A fixed time long past, so a copy that just got the current time is noticed below.
  ASSERT_EQ(std::system(("touch -m -d @1500000000 " + quote(src)).c_str()), 0);

  const std::string copy1 = tmp / "copy data.bin";
  EXPECT_EQ(KUtils::copyFileData(src.c_str(), copy1.c_str()), 1);
  int status = -1;
  files_test::run("cmp -s " + quote(src) + " " + quote(copy1), &status);
  EXPECT_EQ(status, 0);

  const std::string copy2 = tmp / "copy.bin";
  files_test::writeFile(copy2, std::string(20000, 'z')); // longer: must be replaced, not patched
  ASSERT_EQ(chmod(copy2.c_str(), 0600), 0);
  EXPECT_NE(KUtils::copyFile(src.c_str(), copy2.c_str()), 0);
  EXPECT_EQ(files_test::readFile(copy2), data);
  struct stat st;
  ASSERT_EQ(stat(copy2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u); // a file written over keeps its permissions
  EXPECT_EQ(st.st_mtime, 1500000000);
  const std::string copy3 = tmp / "new copy.bin";
  EXPECT_NE(KUtils::copyFile(src.c_str(), copy3.c_str()), 0);
  ASSERT_EQ(stat(copy3.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u); // a new one takes the source's
  EXPECT_EQ(files_test::readFile(copy3), data);

  // Never over the source itself.
  EXPECT_EQ(KUtils::copyFile(src.c_str(), src.c_str()), 0);
  // The same file under another spelling, so comparing the two names would not be enough to
  // protect it.
  EXPECT_EQ(KUtils::copyFileData(src.c_str(), (tmp.path() + "/./" + "s\xC3\xB6urce file.bin").c_str()), 0);
  EXPECT_EQ(files_test::readFile(src), data);

  // A folder where a file is expected, a missing source, no target.
  errno = 0;
  EXPECT_EQ(KUtils::copyFile(tmp.path().c_str(), (tmp / "d").c_str()), 0);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(KUtils::copyFileData(tmp.path().c_str(), (tmp / "d").c_str()), 0);
  EXPECT_EQ(KUtils::copyFileData((tmp / "missing").c_str(), (tmp / "d").c_str()), 0);
  EXPECT_EQ(KUtils::copyFile((tmp / "missing").c_str(), (tmp / "d").c_str()), 0);
  EXPECT_EQ(KUtils::copyFileData(src.c_str(), nullptr), 0);

  // A target that is no regular file is refused before it is opened: a pipe would
  // wait for a reader, a device would be written to or replaced.
  const std::string pipe = tmp / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Cleared so that the EINVAL checked below must come from this call.
  errno = 0;
  EXPECT_EQ(KUtils::copyFile(src.c_str(), pipe.c_str()), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(KUtils::copyFileData(src.c_str(), pipe.c_str()), 0);
  ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(unlink(pipe.c_str()), 0);

  // A copy that runs out of room keeps the file that was there and leaves nothing beside it.
  const std::string old = tmp / "old.bin";
  files_test::writeFile(old, std::string(3000, 'o'));
  const std::set<std::string> before = files_test::folderNames(tmp.path());
  // The limit of 1000 bytes lies below the 5000 of the source, so writing fails midway with EFBIG.
  // The codes 1 and 2 tell which of the two functions misbehaved.
  const int cut = files_test::runWithFileSizeLimit(1000, [&] {
    errno = 0;
    if (KUtils::copyFile(src.c_str(), old.c_str()) != 0 || errno != EFBIG) return 1;
    return KUtils::copyFileData(src.c_str(), old.c_str()) == 0 ? 0 : 2;
  });
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(files_test::readFile(old), std::string(3000, 'o'));
  // Comparing the sets of names would reveal a partial or temporary file left in the folder.
  EXPECT_EQ(files_test::folderNames(tmp.path()), before);

  // Move: no replacing of an existing target.
  const std::string moved = tmp / "moved \xC3\xA9.bin";
  EXPECT_NE(KUtils::moveFile(copy1.c_str(), moved.c_str()), 0);
  EXPECT_FALSE(KUtils::fileExists(copy1.c_str()));
  EXPECT_EQ(files_test::readFile(moved), data);
  errno = 0;
  EXPECT_EQ(KUtils::moveFile(copy2.c_str(), moved.c_str()), 0);
  EXPECT_EQ(errno, EEXIST);
  // A refused move must leave its source in place, or the data would be gone.
  EXPECT_TRUE(KUtils::fileExists(copy2.c_str()));
  EXPECT_EQ(KUtils::moveFile((tmp / "missing").c_str(), (tmp / "m2").c_str()), 0);

  // Delete: files only.
  EXPECT_NE(KUtils::deleteFile(moved.c_str()), 0);
  EXPECT_FALSE(KUtils::fileExists(moved.c_str()));
  errno = 0;
  EXPECT_EQ(KUtils::deleteFile(moved.c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KUtils::deleteFile(tmp.path().c_str()), 0);
  EXPECT_TRUE(KUtils::isDirectory(tmp.path().c_str()));

  // Unreadable source and read-only target folder, as another user.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string secret = tmp / "secret";
  files_test::writeFile(secret, "s");
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  // Readable by all from here on, so that copies into the read-only folder fail because of the
  // target and not the source.
  ASSERT_EQ(chmod(src.c_str(), 0644), 0);
  const std::string ro = tmp / "read only";
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  const std::string kept = ro + "/kept";
  files_test::writeFile(kept, "k");
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  // Each step returns its own number, so a wrong rc names the step that failed; the numbers do not
  // follow the order of the steps.
  const int rc = files_test::runUnprivileged([&] {
    if (KUtils::copyFileData(secret.c_str(), (tmp / "from secret").c_str()) != 0) return 1;
    if (KUtils::copyFile(secret.c_str(), (tmp / "from secret").c_str()) != 0 || errno != EACCES) return 2;
    if (KUtils::copyFile(src.c_str(), (ro + "/new").c_str()) != 0 || errno != EACCES) return 3;
    if (KUtils::copyFileData(src.c_str(), (ro + "/new").c_str()) != 0) return 4;
    if (KUtils::fileExists((ro + "/new").c_str())) return 7;
    if (KUtils::moveFile(copy2.c_str(), (ro + "/new").c_str()) != 0) return 5;
    if (KUtils::moveFile(kept.c_str(), (tmp / "out").c_str()) != 0) return 8;
    if (KUtils::deleteFile(kept.c_str()) != 0 || errno != EACCES) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  // Both files were sources of moves that had to fail, so they must still be there.
  EXPECT_TRUE(KUtils::fileExists(copy2.c_str()));
  EXPECT_TRUE(KUtils::fileExists(kept.c_str()));
}

TEST(FileOperations, MoveAcrossFileSystems) {
  TempDir tmp;
  struct stat a, b;
  // A rename cannot cross file systems, so the move has to copy the data and delete the source.
  // That needs two different devices, and the test is skipped where there is just one.
  if (stat(tmp.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  char shmName[] = "/dev/shm/kelo-move-XXXXXX";
  // mkstemp is used to get an unused name. The file it creates is removed again, because moveFile
  // refuses a target that exists.
  const int fd = mkstemp(shmName);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::unlink(shmName);
  const std::string src = tmp / "big file";
  files_test::writeFile(src, std::string(100000, 'q'));
  EXPECT_NE(KUtils::moveFile(src.c_str(), shmName), 0);
  EXPECT_FALSE(KUtils::fileExists(src.c_str()));
  EXPECT_EQ(files_test::readFile(shmName), std::string(100000, 'q'));
  // Back again onto an existing name: refused, nothing lost.
  files_test::writeFile(src, "other");
  // The existing target must be noticed on this path too, before the source is deleted.
  EXPECT_EQ(KUtils::moveFile(shmName, src.c_str()), 0);
  EXPECT_EQ(files_test::readFile(src), "other");
  EXPECT_TRUE(KUtils::fileExists(shmName));
  ::unlink(shmName);
}
