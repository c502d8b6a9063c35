/*
 * Pins down the path helpers in two ways: tables of input and expected text for the pure string
 * functions, and real files in a scratch folder for those that ask the system. String results come
 * back through a CharString out parameter, which the two small helpers turn into std::string so
 * that a null result compares as empty. The file tests check against stat, touch and realpath
 * rather than trusting one helper to confirm another. Two pieces of process-wide state need care:
 * errno, cleared before calls whose reason for failing is checked, and the current folder, which
 * the last test changes and restores.
 */
#include "utils/path_utils.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "files_test_support.h"

using files_test::TempDir;
using KUtils::CharString;

namespace {

// A CharString may hold a null pointer, and building a std::string from null is undefined, so null
// reads as "". The comparisons therefore can't tell a null result from an empty one.
std::string str(const CharString &s) { return s.ptr() ? s.ptr() : ""; }

std::string normalize(const char *path) {
  CharString out;
  KUtils::normalizePath(out, path);
  return str(out);
}

} // namespace

// Each ".." takes away the component before it: in "a/b/c/../../d" the first removes c, the second
// b, leaving "a/d". Leading ".." of a relative path have nothing to remove and stay, so "../../x"
// is unchanged.
TEST(PathUtils, NormalizeResolvesDotsAndSeparators) {
  struct Case {
    const char *in;
    const char *out;
  } cases[] = {
      {"a\\b\\..\\c", "a/c"},
      {"a/b/c/../../d", "a/d"},
      {"a\\..\\c", "a/c"}, // ".." never removes the first component of a relative path
      {"/a/../b", "/b"},
      {"/../b", "/b"},       // nothing above the root
      {"C:\\..\\b", "C:/b"}, // a drive is just a first component here
      {"\\\\srv\\share\\..\\x", "//srv/x"},
      {"../x", "../x"},
      {"../../x", "../../x"},
      {"../a/../../b", "../b"},
      {"a/./b", "a/b"},
      {"./b", "b"},
      {"a/b/././c", "a/b/c"},
      {"a/b/..", "a/b"}, // a trailing ".." only drops itself
      {"/x/.", "/x"},
      {"a/.", "a/."}, // three characters stay
      {"a/b//c", "a/b/c"},
      {"//srv/x", "//srv/x"},
      {"a\\..x\\..\\b", "a/..x/b"}, // a component starting with two dots is a name
      {"a\\b/c", "a/b/c"},
      {"dir with space/\xC3\xBC/../na\xC3\xAFve file.txt", "dir with space/na\xC3\xAFve file.txt"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(normalize(c.in), c.out) << "input: " << c.in;
  // Null takes the same way out as "": an empty result, no crash.
  EXPECT_EQ(normalize(nullptr), "");
}

// The extension is looked for in the last component only, so the dot in "a.b/name" doesn't count,
// and a dot with nothing after it gives an empty extension. "/file" yields no directory, so
// directory plus name can't rebuild every path.
TEST(PathUtils, FileNameDirectoryAndExtension) {
  struct Case {
    const char *path, *dir, *name, *ext;
  } cases[] = {
      {"/dir/file.txt", "/dir", "file.txt", "txt"},
      {"C:\\dir\\file.txt", "C:/dir", "file.txt", "txt"},
      {"file.txt", "", "file.txt", "txt"},
      {"/file", "", "file", ""}, // a separator in first place gives no directory
      {"a.b/name", "a.b", "name", ""},
      {"a/name.", "a", "name.", ""},
      {"r\xC3\xA9sum\xC3\xA9 v2/pic ture.\xC3\xA9xr", "r\xC3\xA9sum\xC3\xA9 v2", "pic ture.\xC3\xA9xr", "\xC3\xA9xr"},
  };
  for (const Case &c : cases) {
    CharString dir, name, ext;
    KUtils::getDirectory(dir, c.path);
    KUtils::getFileName(name, c.path);
    KUtils::getExtension(ext, c.path);
    EXPECT_EQ(str(dir), c.dir) << c.path;
    EXPECT_EQ(str(name), c.name) << c.path;
    EXPECT_EQ(str(ext), c.ext) << c.path;
  }
}

// The joined text is normalised again: "/dir" and "../x" become "/dir/../x", then "/x". A path
// that starts with either separator ignores the base, and a null path gives the normalised base
// alone.
TEST(PathUtils, MakeAbsolutePathJoinsRelativeOnly) {
  struct Case {
    const char *base, *path, *out;
  } cases[] = {
      {"/dir", "../x", "/x"},
      {"/dir", "/y", "/y"},
      {"/dir", "\\y", "/y"},
      {"/dir/", "x", "/dir//x"}, // a base with its own trailing separator keeps it
      {nullptr, "a/./b", "a/b"},
      {"", "a/./b", "a/b"},
      {"/base/./b", nullptr, "/base/b"},
      {"/data/scenes", "maps/./w\xC3\xA4ll.png", "/data/scenes/maps/w\xC3\xA4ll.png"},
      // The relative path is normalised on its own first, where ".." keeps the first component.
      {"/data/scenes", "tex/../maps/x.png", "/data/scenes/tex/maps/x.png"},
      {"/data/scenes", "../maps/x.png", "/data/maps/x.png"},
      {"C:\\dir", "D:\\y", "C:/dir/D:/y"}, // drive letters mean nothing here
  };
  for (const Case &c : cases) {
    CharString out;
    KUtils::makeAbsolutePath(out, c.base, c.path);
    EXPECT_EQ(str(out), c.out) << (c.base ? c.base : "(null)") << " + " << (c.path ? c.path : "(null)");
  }
}

TEST(PathUtils, PathsEqualAndAbsolute) {
  EXPECT_TRUE(KUtils::pathsEqual("/Dir/File", "\\dir\\file"));
  // Both sides are compared in cleaned form, so "./" and a doubled separator make no difference,
  // just as case and separator style don't above.
  EXPECT_TRUE(KUtils::pathsEqual("a/./b", "a//b"));
  EXPECT_FALSE(KUtils::pathsEqual("a/b", "a/c"));
  // Null equals only null here, although normalizePath turns both null and "" into empty text.
  EXPECT_FALSE(KUtils::pathsEqual(nullptr, ""));
  EXPECT_FALSE(KUtils::pathsEqual("", "a"));
  EXPECT_TRUE(KUtils::pathsEqual(nullptr, nullptr));
  EXPECT_TRUE(KUtils::pathsEqual("", ""));

  EXPECT_TRUE(KUtils::isAbsolutePath("/dir"));
  EXPECT_TRUE(KUtils::isAbsolutePath("\\dir"));
  EXPECT_TRUE(KUtils::isAbsolutePath("//srv/x"));
  EXPECT_FALSE(KUtils::isAbsolutePath("C:dir"));
  EXPECT_FALSE(KUtils::isAbsolutePath("C:\\dir"));
  EXPECT_FALSE(KUtils::isAbsolutePath("a"));
  EXPECT_FALSE(KUtils::isAbsolutePath(""));
  EXPECT_FALSE(KUtils::isAbsolutePath(nullptr));
  EXPECT_TRUE(KUtils::isRelativePath("a/b"));
  // Null counts as relative, the exact opposite of isAbsolutePath, so a caller needs its own null
  // check before using the path.
  EXPECT_TRUE(KUtils::isRelativePath(nullptr));
  EXPECT_FALSE(KUtils::isRelativePath("/a"));
}

TEST(PathUtils, InPlaceCleanUp) {
  struct Case {
    const char *in;
    char sep;
    const char *out;
    int count;
  } unify[] = {
      {"a\\b//c", 0, "a/b/c", 2},
      {"//a\\\\b", '\\', "\\\\a\\b", 3}, // two changed, one removed; the leading pair stays
      {"///x", '/', "//x", 1},
      {"plain", 0, "plain", 0},
  };
  for (const Case &c : unify) {
    // The functions edit the text in place, so each literal is copied to a writable buffer first;
    // a new case must fit its 64 bytes with the terminator.
    char buf[64];
    std::strcpy(buf, c.in);
    // The result counts characters turned plus characters removed: "a\b//c" has one of each, so 2.
    // A separator of 0 means '/'.
    EXPECT_EQ(KUtils::unifyPathSeparators(buf, c.sep), c.count) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  EXPECT_EQ(KUtils::unifyPathSeparators(nullptr, 0), 0);

  char path[64] = "  a \\ b//c \t";
  // Four blanks at the ends, one '\\' turned, one '/' of a pair, the blank before a separator.
  EXPECT_EQ(KUtils::cleanPath(path), 7);
  // The blank after a separator stays. Twelve characters shrink to six, and with the one turned
  // separator that makes the 7 above.
  EXPECT_STREQ(path, "a/ b/c");
  char empty[4] = "";
  EXPECT_EQ(KUtils::cleanPath(empty), 0);
  EXPECT_EQ(KUtils::cleanPath(nullptr), 0);
}

TEST(PathUtils, FilesWithSpacesAndUtf8Names) {
  TempDir tmp;
  const std::string name = tmp / "d\xC3\xA9j\xC3\xA0 vu file.txt";
  FILE *f = KUtils::fopenUtf8(name.c_str(), "wt");
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  std::fclose(f);
  EXPECT_EQ(files_test::readFile(name), "hello");
  EXPECT_TRUE(KUtils::fileExists(name.c_str()));
  EXPECT_EQ(KUtils::getFileSize(name.c_str()), 5);

  // Times, checked against stat(1) and touch(1).
  ASSERT_TRUE(KUtils::setFileModificationTime(name.c_str(), 0));
  // Asked of stat because getFileModificationTime also returns 0 for a missing file, so its 0
  // would prove nothing.
  EXPECT_EQ(files_test::run("stat -c %Y " + files_test::quote(name)), "0\n");
  ASSERT_EQ(std::system(("touch -m -d @1489000000 " + files_test::quote(name)).c_str()), 0);
  EXPECT_EQ(KUtils::getFileModificationTime(name.c_str()), 1489000000);
  ASSERT_EQ(std::system(("touch -a -d @1234567 " + files_test::quote(name)).c_str()), 0);
  EXPECT_EQ(KUtils::getFileAccessTime(name.c_str()), 1234567);
  EXPECT_EQ(KUtils::getFileModificationTime(name.c_str()), 1489000000); // untouched by -a

  // Folders take a modification time too.
  const std::string folder = tmp / "f\xC3\xB6lder with space";
  EXPECT_EQ(KUtils::createDirectory(folder.c_str()), 1);
  EXPECT_EQ(KUtils::createDirectory(folder.c_str()), 1); // already there
  EXPECT_TRUE(KUtils::fileExists(folder.c_str()));
  EXPECT_TRUE(KUtils::setFileModificationTime(folder.c_str(), 86400));
  EXPECT_EQ(KUtils::getFileModificationTime(folder.c_str()), 86400);
}

TEST(PathUtils, FileSystemFailures) {
  TempDir tmp;
  const std::string missing = tmp / "missing";
  EXPECT_FALSE(KUtils::fileExists(missing.c_str()));
  // Zero is also the size of an empty file; only fileExists tells the two apart.
  EXPECT_EQ(KUtils::getFileSize(missing.c_str()), 0);
  EXPECT_EQ(KUtils::getFileModificationTime(missing.c_str()), 0);
  EXPECT_EQ(KUtils::getFileAccessTime(missing.c_str()), 0);
  EXPECT_FALSE(KUtils::setFileModificationTime(missing.c_str(), 5));
  // Only the last component is made: a missing parent is a failure and isn't created on the way.
  EXPECT_EQ(KUtils::createDirectory((missing + "/child").c_str()), 0);
  EXPECT_EQ(KUtils::createDirectory(nullptr), 0);
  EXPECT_FALSE(KUtils::fileExists(nullptr));

  errno = 0;
  EXPECT_EQ(KUtils::fopenUtf8(missing.c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // A folder where a file is expected.
  errno = 0;
  // On Linux a plain fopen for reading succeeds on a folder and only the first read fails, so the
  // helper has to refuse it itself and set errno.
  EXPECT_EQ(KUtils::fopenUtf8(tmp.path().c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(KUtils::fopenUtf8(nullptr, "rb"), nullptr);

  // Unreadable file and read-only folder: as another user when we are root.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  const std::string secret = tmp / "secret";
  files_test::writeFile(secret, "x");
  ASSERT_EQ(chmod(secret.c_str(), 0), 0);
  const std::string ro = tmp / "read only";
  // Mode 0555 still lets names be looked up, so what fails below is the creation of an entry, not
  // the way to it.
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  const std::string target = ro + "/new.txt";
  // Each step returns its own number, so a failing rc names the step: 1 the unreadable file, 2 the
  // new file, 3 the subfolder.
  const int rc = files_test::runUnprivileged([&] {
    FILE *f = KUtils::fopenUtf8(secret.c_str(), "rb");
    if (f || errno != EACCES) return 1;
    f = KUtils::fopenUtf8(target.c_str(), "w");
    if (f || errno != EACCES) return 2;
    if (KUtils::createDirectory((ro + "/sub").c_str()) != 0) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(PathUtils, LargeFileSizeSaturates) {
  TempDir tmp;
  const std::string name = tmp / "sparse";
  const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // The cast comes before the shift because 3 << 30 is 3221225472, more than an int holds.
  ASSERT_EQ(ftruncate(fd, off_t(3) << 30), 0); // sparse: no disk space used
  ::close(fd);
  // The size is returned as an int, so anything above 2147483647 is reported as that limit instead
  // of wrapping to a negative number.
  EXPECT_EQ(KUtils::getFileSize(name.c_str()), INT_MAX);
}

// The call creates the file as well as naming it, which keeps the name taken until the caller
// writes to it.
TEST(PathUtils, TempFileNamesAreCreatedPrivately) {
  TempDir tmp;
  const std::string prefix = tmp / "pre fix \xC3\xA9_";
  CharString a, b;
  KUtils::makeTempFileName(a, prefix.c_str(), ".exr");
  KUtils::makeTempFileName(b, prefix.c_str(), ".exr");
  ASSERT_FALSE(a.isEmpty());
  ASSERT_FALSE(b.isEmpty());
  EXPECT_NE(str(a), str(b));
  for (const CharString *s : {&a, &b}) {
    const std::string name = str(*s);
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    // Six generated characters stand between the prefix and the four of ".exr".
    EXPECT_EQ(name.size(), prefix.size() + 6 + 4) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".exr");
    struct stat st;
    // lstat doesn't follow a symbolic link, so the checks below are on the entry itself.
    ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }

  // No folder for the name: no name.
  CharString none("stale");
  // The old content must go on failure, since an empty name is how the caller learns of it.
  KUtils::makeTempFileName(none, (tmp / "no/such/").c_str(), nullptr);
  EXPECT_TRUE(none.isEmpty());

  // Null prefix and suffix: a name in the current folder.
  CharString cwdBefore;
  KUtils::getCurrentDirectory(cwdBefore);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  CharString bare;
  KUtils::makeTempFileName(bare, nullptr, nullptr);
  EXPECT_EQ(bare.length(), 6);
  EXPECT_TRUE(KUtils::fileExists((tmp / str(bare)).c_str()));
  CharString here;
  KUtils::getCurrentDirectory(here);
  char real[PATH_MAX];
  // The scratch path may lead through symbolic links while the current folder is reported
  // resolved, so the expected path is resolved too.
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(str(here), real);
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  ASSERT_EQ(chdir(cwdBefore.ptr()), 0);
}
