// A save's new content is on the disk before it takes the old one's place: the temporary
// file is flushed (fsync) before the rename that puts it there, and a content copied into
// the file itself (a file with other hard links) is flushed before the save reports
// success. Without it a power failure right after the save can leave an empty file where
// the old content was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/file_access.h"
#include "utils/file_replacement.h"
#include "utils/file_stream.h"
#include "utils/tests/files_test_support.h"
#include "utils/tests/system_calls_seen.h"

namespace {

using files_test::readFile;
using files_test::TempDir;
using files_test::writeFile;

// The first call that starts with what and names a file ending with end, or -1.
long indexOf(const std::vector<std::string> &calls, const std::string &what, const std::string &end) {
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].compare(0, what.size(), what) == 0 && systemcalls::endsWith(calls[i], end)) return long(i);
  return -1;
}

std::string listed(const std::vector<std::string> &calls) {
  std::string text;
  for (const std::string &c : calls) text += c + "\n";
  return text;
}

struct SaveCase {
  const char *name;
  bool oldFile;     // a file is at the name before the save
  bool newFileOnly; // the save may only make a new file
};

TEST(SaveIsOnTheDisk, TheTemporaryIsFlushedBeforeItIsRenamedIntoPlace) {
  const SaveCase cases[] = {{"a new file", false, false},
                            {"a file written over", true, false},
                            {"a new file that must not replace one", false, true}};
  for (const SaveCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    char *real = realpath(dir.path().c_str(), nullptr);
    const std::string target = std::string(real) + "/saved.dat";
    std::free(real);
    if (c.oldFile) writeFile(target, "old content");
    std::vector<std::string> calls;
    {
      SystemCallsSeen seen;
      KUtils::FileReplacement save;
      int code = 0;
      FILE *f = save.openFile(target.c_str(), &code, c.newFileOnly);
      ASSERT_TRUE(f) << code;
      ASSERT_EQ(std::fputs("new content", f) >= 0, true);
      ASSERT_EQ(save.commit(), 0);
      calls = seen.calls();
    }
    EXPECT_EQ(readFile(target), "new content");
    const long renamed = indexOf(calls, "rename ", " " + target);
    ASSERT_GE(renamed, 0) << listed(calls);
    const std::string temporary = calls[size_t(renamed)].substr(7, calls[size_t(renamed)].find(' ', 7) - 7);
    const long flushed = indexOf(calls, "fsync ", temporary);
    EXPECT_GE(flushed, 0) << listed(calls);
    EXPECT_LT(flushed, renamed) << listed(calls);
  }
}

TEST(SaveIsOnTheDisk, AContentCopiedIntoTheFileIsFlushedBeforeTheSaveEnds) {
  TempDir dir;
  char *real = realpath(dir.path().c_str(), nullptr);
  const std::string target = std::string(real) + "/linked.dat", other = std::string(real) + "/other-name.dat";
  std::free(real);
  writeFile(target, "old content");
  ASSERT_EQ(link(target.c_str(), other.c_str()), 0);
  std::vector<std::string> calls;
  {
    SystemCallsSeen seen;
    ASSERT_EQ(KUtils::replaceFileContent(target.c_str(), "new content", 11), 0);
    calls = seen.calls();
  }
  EXPECT_EQ(readFile(other), "new content");
  EXPECT_EQ(indexOf(calls, "rename ", target), -1) << listed(calls);
  EXPECT_GE(indexOf(calls, "fsync ", "/linked.dat"), 0) << listed(calls);
}

// A file stream's flush puts what was written on the disk, not only into the page cache:
// the mesh writers flush before they report a file complete.
TEST(SaveIsOnTheDisk, AFileStreamsFlushSyncsTheFile) {
  TempDir dir;
  char *real = realpath(dir.path().c_str(), nullptr);
  const std::string name = std::string(real) + "/streamed.dat";
  std::free(real);
  std::vector<std::string> calls;
  {
    PFileStream file;
    ASSERT_EQ(file.open(name.c_str(), GENERIC_WRITE, 0, KFILE_CREATE_ALWAYS), 0);
    int written = 0;
    ASSERT_EQ(file.write("bytes", 5, &written), 0);
    SystemCallsSeen seen;
    EXPECT_EQ(file.flush(), 0);
    calls = seen.calls();
    file.close();
  }
  EXPECT_GE(indexOf(calls, "fsync ", "/streamed.dat"), 0) << listed(calls);
  EXPECT_EQ(readFile(name), "bytes");
}

} // namespace
