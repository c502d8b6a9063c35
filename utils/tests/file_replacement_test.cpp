// What a save through FileReplacement leaves: the file that was there keeps its links,
// owner, group, permissions, ACL, extended attributes and other hard links; a folder that
// takes no new file and a name as long as the system allows still save; a save that
// fails (a full disk, a size limit) keeps the old bytes; two saves at once leave one
// whole content; and nothing is left beside the file or in the private temporary folder.
// The cases about other users run in a child as "nobody" when the test runs as root,
// and the full disk is a small file system of the child's own; each is skipped where
// the system does not allow it.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/file_replacement.h"
#include "utils/pending_writes.h"
#include "utils/process_start.h"
#include "utils/save_leftovers.h"
#include "utils/tests/files_test_support.h"

namespace {

using files_test::folderNames;
using files_test::quote;
using files_test::readFile;
using files_test::run;
using files_test::TempDir;
using files_test::writeFile;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// A user and a group other than root and nobody, present on every Debian system.
constexpr uid_t kDaemon = 1;
constexpr gid_t kUsers = 100;

struct stat statOf(const std::string &name) {
  struct stat st {};
  EXPECT_EQ(stat(name.c_str(), &st), 0) << name;
  return st;
}

int save(const std::string &name, const std::string &content) {
  return KUtils::replaceFileContent(name.c_str(), content.data(), content.size());
}

// The ACL as getfacl prints it (without its comment lines), or empty without the tool.
std::string aclOf(const std::string &name) { return run("getfacl -cp " + quote(name) + " 2>/dev/null"); }

bool haveAclTools() { return !run("command -v setfacl getfacl").empty(); }

std::string attribute(const std::string &name, const char *key) {
  char value[256];
  const ssize_t n = getxattr(name.c_str(), key, value, sizeof value);
  return n < 0 ? std::string("<none>") : std::string(value, size_t(n));
}

// Becomes nobody (with the extra groups given) in a child that runs as root.
bool becomeNobody(std::vector<gid_t> groups = {}) {
  if (groups.empty()) groups.push_back(kNoGroup);
  return setgroups(groups.size(), groups.data()) == 0 && setgid(kNoGroup) == 0 && setuid(kNobody) == 0;
}

class FileReplacementTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Other users reach the folders of the cases; their private temporary folders go
    // into a folder of the test, where a leftover shows.
    chmod(dir.path().c_str(), 0755);
    privateBase = dir / "tmp";
    mkdir(privateBase.c_str(), 01777);
    chmod(privateBase.c_str(), 01777);
    const char *old = std::getenv("TMPDIR");
    if (old) oldTmp = old;
    hadTmp = old != nullptr;
    setenv("TMPDIR", privateBase.c_str(), 1);
  }
  // The run's own TMPDIR again, for the cases after this one.
  void TearDown() override {
    if (hadTmp)
      setenv("TMPDIR", oldTmp.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::string oldTmp;
  bool hadTmp = false;

  // Everything in the private temporary folders of every user.
  std::set<std::string> privateLeftovers() {
    std::set<std::string> names;
    for (const std::string &folder : folderNames(privateBase))
      for (const std::string &name : folderNames(privateBase + "/" + folder)) names.insert(folder + "/" + name);
    return names;
  }

  TempDir dir;
  std::string privateBase;
};

TEST_F(FileReplacementTest, LinksPermissionsAndOtherNamesOfTheFileStay) {
  mkdir((dir / "store").c_str(), 0755);
  writeFile(dir / "store/old.txt", "old");
  chmod((dir / "store/old.txt").c_str(), 0604);
  ASSERT_EQ(symlink("store/old.txt", (dir / "link.txt").c_str()), 0);
  ASSERT_EQ(symlink("link.txt", (dir / "chain.txt").c_str()), 0);
  ASSERT_EQ(save(dir / "chain.txt", "new through links"), 0);
  char target[256] = {};
  ASSERT_GT(readlink((dir / "chain.txt").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "link.txt");
  EXPECT_EQ(readFile(dir / "store/old.txt"), "new through links");
  EXPECT_EQ(statOf(dir / "store/old.txt").st_mode & 07777, 0604u);

  // A file with a second name keeps it: the new content is in both names, one inode.
  writeFile(dir / "linked.txt", "old content of two names");
  ASSERT_EQ(link((dir / "linked.txt").c_str(), (dir / "store/other-name.txt").c_str()), 0);
  const ino_t inode = statOf(dir / "linked.txt").st_ino;
  ASSERT_EQ(save(dir / "linked.txt", "new"), 0);
  EXPECT_EQ(readFile(dir / "store/other-name.txt"), "new");
  EXPECT_EQ(statOf(dir / "linked.txt").st_ino, inode);
  EXPECT_EQ(statOf(dir / "linked.txt").st_nlink, 2u);
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"chain.txt", "link.txt", "linked.txt", "store", "tmp"}));
  EXPECT_EQ(folderNames(dir / "store"), (std::set<std::string>{"old.txt", "other-name.txt"}));
  EXPECT_EQ(privateLeftovers(), std::set<std::string>());
}

TEST_F(FileReplacementTest, NamesAsLongAsTheSystemAllows) {
  const long nameMax = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 20);
  // Plain bytes, and two-byte characters whose cut would fall inside one.
  for (const std::string &unit : {std::string("n"), std::string("\xC3\xA9")}) {
    std::string name;
    while (long(name.size() + unit.size()) <= nameMax) name += unit;
    const std::string path = dir / name;
    SCOPED_TRACE(name.size());
    ASSERT_EQ(save(path, "first"), 0) << "a new file";
    ASSERT_EQ(save(path, "second"), 0) << "a replaced file";
    EXPECT_EQ(readFile(path), "second");
    KUtils::FileReplacement replacement;
    ASSERT_EQ(replacement.prepare(path.c_str()), 0);
    const std::string temporary = replacement.temporary().substr(dir.path().size() + 1);
    EXPECT_LE(long(temporary.size()), nameMax);
    EXPECT_EQ(temporary.substr(temporary.size() - 5), ".part");
    EXPECT_EQ(name.compare(0, temporary.size() - 12, temporary, 0, temporary.size() - 12), 0) << temporary;
    replacement.discard();
    unlink(path.c_str());
  }
  EXPECT_EQ(folderNames(dir.path()), std::set<std::string>{"tmp"});
}

// The owner's own save goes through a new file: it must take the ACL, the extended
// attributes and the permissions over from the old one.
TEST_F(FileReplacementTest, AclAndExtendedAttributesOfTheOwnersFile) {
  const std::string file = dir / "shared.txt";
  writeFile(file, "old");
  chmod(file.c_str(), 0640);
  if (setxattr(file.c_str(), "user.kelo.note", "kept", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
  // A file system without ACLs still keeps the attribute.
  const bool acl = haveAclTools() && run("setfacl -m u:nobody:rw,g:users:r " + quote(file) + " && echo ok") == "ok\n";
  const std::string aclBefore = aclOf(file);
  const ino_t inode = statOf(file).st_ino;
  ASSERT_EQ(save(file, "new"), 0);
  EXPECT_EQ(readFile(file), "new");
  EXPECT_NE(statOf(file).st_ino, inode) << "the owner's save was expected to replace the file";
  EXPECT_EQ(attribute(file, "user.kelo.note"), "kept");
  EXPECT_EQ(aclOf(file), aclBefore);
  if (acl) {
    EXPECT_NE(aclBefore.find("user:nobody:rw-"), std::string::npos) << aclBefore;
    EXPECT_EQ(statOf(file).st_mode & 07777, 0660u) << "the ACL's mask shows as the group's bits";
  }

  // A folder's default ACL does not end up on a file that had none.
  mkdir((dir / "defaults").c_str(), 0755);
  if (acl && run("setfacl -d -m u:nobody:rwx " + quote(dir / "defaults") + " && echo ok") == "ok\n") {
    writeFile(dir / "defaults/plain.txt", "old");
    ASSERT_EQ(run("setfacl -b " + quote(dir / "defaults/plain.txt") + " && echo ok"), "ok\n");
    chmod((dir / "defaults/plain.txt").c_str(), 0644);
    const std::string plain = aclOf(dir / "defaults/plain.txt");
    ASSERT_EQ(save(dir / "defaults/plain.txt", "new"), 0);
    EXPECT_EQ(aclOf(dir / "defaults/plain.txt"), plain);
    EXPECT_EQ(statOf(dir / "defaults/plain.txt").st_mode & 07777, 0644u);

    // A new file there gets what creating it would give it: the default ACL's entries,
    // which the umask does not narrow (the named user keeps rw- of its rwx).
    const mode_t mask = umask(022);
    const int made = open((dir / "defaults/created.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    umask(mask);
    ASSERT_GE(made, 0);
    close(made);
    const mode_t before = umask(022);
    const int saved = save(dir / "defaults/saved.txt", "new");
    umask(before);
    ASSERT_EQ(saved, 0);
    EXPECT_EQ(aclOf(dir / "defaults/saved.txt"), aclOf(dir / "defaults/created.txt"));
    EXPECT_EQ(statOf(dir / "defaults/saved.txt").st_mode & 07777, statOf(dir / "defaults/created.txt").st_mode & 07777);
    EXPECT_NE(aclOf(dir / "defaults/saved.txt").find("user:nobody:rwx\t#effective:rw-"), std::string::npos)
        << aclOf(dir / "defaults/saved.txt");
  }
}

// A group member saves a file that another user owns: a new file would be the saver's,
// so the new content goes into the file itself, which keeps all it had.
TEST_F(FileReplacementTest, AnotherUsersFileKeepsItsOwnerGroupAclAndAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  mkdir((dir / "team").c_str(), 0777);
  chmod((dir / "team").c_str(), 0777);
  const std::string file = dir / "team/plan.txt";
  writeFile(file, "the old plan, longer than the new one");
  ASSERT_EQ(chown(file.c_str(), kDaemon, kUsers), 0);
  chmod(file.c_str(), 0660);
  const bool attributes = setxattr(file.c_str(), "user.kelo.note", "kept", 4, 0) == 0;
  const bool acl = haveAclTools() && run("setfacl -m u:nobody:rw " + quote(file) + " && echo ok") == "ok\n";
  const std::string aclBefore = aclOf(file);
  const ino_t inode = statOf(file).st_ino;

  const int rc = files_test::runInChild([] { return becomeNobody({kUsers}); }, [&] { return save(file, "new plan"); });
  ASSERT_EQ(rc, 0) << "errno " << rc;
  EXPECT_EQ(readFile(file), "new plan");
  const struct stat st = statOf(file);
  EXPECT_EQ(st.st_uid, kDaemon);
  EXPECT_EQ(st.st_gid, kUsers);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (attributes) {
    EXPECT_EQ(attribute(file, "user.kelo.note"), "kept");
  }
  if (acl) {
    EXPECT_EQ(aclOf(file), aclBefore);
  }
  EXPECT_EQ(folderNames(dir / "team"), std::set<std::string>{"plan.txt"});
  EXPECT_EQ(privateLeftovers(), std::set<std::string>());

  // A root's save gives the new file the owner and group back.
  ASSERT_EQ(save(file, "root's plan"), 0);
  EXPECT_EQ(statOf(file).st_uid, kDaemon);
  EXPECT_EQ(statOf(file).st_gid, kUsers);
  if (attributes) {
    EXPECT_EQ(attribute(file, "user.kelo.note"), "kept");
  }
  if (acl) {
    EXPECT_EQ(aclOf(file), aclBefore);
  }
}

// A folder the user may not add files to: the writable file in it is saved through the
// private temporary folder; a new file there is refused at once; a size limit keeps the
// old content; nothing is left in either folder.
TEST_F(FileReplacementTest, FolderThatTakesNoNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  mkdir((dir / "closed").c_str(), 0755);
  chmod((dir / "closed").c_str(), 0755);
  const std::string file = dir / "closed/mine.txt";
  writeFile(file, "old");
  ASSERT_EQ(chown(file.c_str(), kNobody, kNoGroup), 0);
  const ino_t inode = statOf(file).st_ino;
  const std::string content(20000, 'n');

  EXPECT_EQ(files_test::runInChild([] { return becomeNobody(); }, [&] { return save(file, content); }), 0);
  EXPECT_EQ(readFile(file), content);
  EXPECT_EQ(statOf(file).st_ino, inode);

  EXPECT_EQ(files_test::runInChild([] { return becomeNobody(); },
                                   [&] {
                                     signal(SIGXFSZ, SIG_IGN);
                                     const struct rlimit cap = {1000, 1000};
                                     setrlimit(RLIMIT_FSIZE, &cap);
                                     return save(file, std::string(30000, 'x'));
                                   }),
            EFBIG);
  EXPECT_EQ(readFile(file), content);

  EXPECT_EQ(files_test::runInChild([] { return becomeNobody(); }, [&] { return save(dir / "closed/new.txt", "x"); }),
            EACCES);
  EXPECT_EQ(folderNames(dir / "closed"), std::set<std::string>{"mine.txt"});
  EXPECT_EQ(privateLeftovers(), std::set<std::string>());
}

// The same folder on a file system with less room than the new content: the copy is
// refused before the old bytes change.
TEST_F(FileReplacementTest, FullDiskUnderAFolderThatTakesNoNewFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system and run as another user";
  const std::string small = dir / "small";
  mkdir(small.c_str(), 0755);
  const std::string file = small + "/mine.txt";
  const std::string old(10000, 'o');
  // 0: saved, 1: refused with ENOSPC and the old bytes kept, 2: wrong, 125: no mount.
  const int rc = files_test::runInChild(
      [&] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("tmpfs", small.c_str(), "tmpfs", 0, "size=128k,mode=0755") == 0;
      },
      [&] {
        writeFile(file, old);
        if (chown(file.c_str(), kNobody, kNoGroup) != 0) return 2;
        // Fills the rest of the file system.
        writeFile(small + "/filler", std::string(128 * 1024, 'f'));
        const int code =
            files_test::runInChild([] { return becomeNobody(); }, [&] { return save(file, std::string(60000, 'n')); });
        if (code != ENOSPC) return 2;
        if (readFile(file) != old) return 3;
        return folderNames(small) == std::set<std::string>{"filler", "mine.txt"} ? 1 : 4;
      });
  if (rc == 125) GTEST_SKIP() << "the system does not let the test mount a file system";
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(privateLeftovers(), std::set<std::string>());
}

// Two saves at once, through a rename and copied into the file: one whole content wins.
TEST_F(FileReplacementTest, TwoSavesAtOnceLeaveOneWholeContent) {
  writeFile(dir / "plain.bin", "old");
  writeFile(dir / "linked.bin", "old");
  ASSERT_EQ(link((dir / "linked.bin").c_str(), (dir / "second-name.bin").c_str()), 0);
  for (const std::string name : {"plain.bin", "linked.bin"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    std::vector<std::thread> savers;
    std::vector<int> codes(4, -1);
    for (int i = 0; i < 4; ++i)
      savers.emplace_back([&, i] {
        for (int round = 0; round < 5 && codes[size_t(i)] <= 0; ++round)
          codes[size_t(i)] = save(path, std::string(size_t(300000 + 1000 * i), char('a' + i)));
      });
    for (std::thread &t : savers) t.join();
    EXPECT_EQ(codes, std::vector<int>(4, 0));
    const std::string content = readFile(path);
    ASSERT_FALSE(content.empty());
    const int i = content[0] - 'a';
    ASSERT_TRUE(i >= 0 && i < 4);
    EXPECT_EQ(content, std::string(size_t(300000 + 1000 * i), content[0]));
  }
  EXPECT_EQ(readFile(dir / "second-name.bin"), readFile(dir / "linked.bin"));
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"linked.bin", "plain.bin", "second-name.bin", "tmp"}));
}

// A writer that names its outputs itself, held to new files: a name already taken (a
// whole file, a dangling link) is refused with EEXIST and stays as it was; a free one
// takes the whole content. The hold is this thread's alone.
TEST_F(FileReplacementTest, NewFilesOnlyHoldNeverReplaces) {
  writeFile(dir / "taken.bin", "old");
  ASSERT_EQ(symlink("nowhere", (dir / "dangling.bin").c_str()), 0);
  {
    const KUtils::NewFilesOnlyHold hold;
    EXPECT_EQ(save(dir / "taken.bin", "new"), EEXIST);
    EXPECT_EQ(save(dir / "dangling.bin", "new"), EEXIST);
    EXPECT_EQ(save(dir / "free.bin", "new"), 0);
    int other = -1;
    std::thread([&] { other = save(dir / "taken.bin", "other"); }).join();
    EXPECT_EQ(other, 0);
  }
  EXPECT_EQ(readFile(dir / "taken.bin"), "other");
  EXPECT_EQ(readFile(dir / "free.bin"), "new");
  EXPECT_EQ(save(dir / "free.bin", "again"), 0); // the hold ended
  EXPECT_EQ(readFile(dir / "free.bin"), "again");
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"dangling.bin", "free.bin", "taken.bin", "tmp"}));
}

// New files saved on several threads at once, while another thread makes folders: each
// file gets what creating it gives under the process's umask, and the umask stays. The
// umask was once read by setting it to 0 and back, which two saves at once could leave at
// 0 for good (and any file or folder made between the two calls got 0666 or 0777).
TEST_F(FileReplacementTest, NewFilesOnSeveralThreadsKeepTheUmask) {
  const mode_t before = umask(022);
  constexpr int kThreads = 4, kFiles = 400;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  // A folder made and looked at over and over while the saves run.
  std::thread maker([&] {
    const std::string folder = dir / "folder";
    while (!stop.load()) {
      if (mkdir(folder.c_str(), 0777) != 0) continue;
      if ((statOf(folder).st_mode & 07777) != 0755) ++wrong;
      rmdir(folder.c_str());
    }
  });
  std::vector<std::thread> savers;
  std::vector<int> codes(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < kFiles && codes[size_t(t)] == 0; ++i)
        codes[size_t(t)] = save(dir / ("new" + std::to_string(t) + "_" + std::to_string(i)), "x");
    });
  for (std::thread &s : savers) s.join();
  stop.store(true);
  maker.join();
  EXPECT_EQ(umask(before), mode_t(022));
  EXPECT_EQ(codes, std::vector<int>(kThreads, 0));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kFiles; ++i)
      if ((statOf(dir / ("new" + std::to_string(t) + "_" + std::to_string(i))).st_mode & 07777) != 0644) ++wrong;
  EXPECT_EQ(wrong.load(), 0);
}

// In a sticky folder that everybody writes to (/tmp), a link of a third user may be laid
// to make the user's save replace a file of the user's own: it is not followed, as the
// system's fs.protected_symlinks would not follow it. The user's own link is.
TEST_F(FileReplacementTest, ALinkOfAnotherUserInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string shared = dir / "shared";
  mkdir(shared.c_str(), 01777);
  chmod(shared.c_str(), 01777);
  writeFile(dir / "victim.txt", "precious");
  ASSERT_EQ(symlink((dir / "victim.txt").c_str(), (shared + "/trap.txt").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/trap.txt").c_str(), kNobody, kNoGroup), 0);
  EXPECT_EQ(save(shared + "/trap.txt", "new"), EACCES);
  EXPECT_EQ(readFile(dir / "victim.txt"), "precious");
  EXPECT_EQ(folderNames(shared), (std::set<std::string>{"trap.txt"}));

  ASSERT_EQ(symlink((dir / "victim.txt").c_str(), (shared + "/mine.txt").c_str()), 0);
  EXPECT_EQ(save(shared + "/mine.txt", "new"), 0);
  EXPECT_EQ(readFile(dir / "victim.txt"), "new");
  EXPECT_EQ(folderNames(shared), (std::set<std::string>{"mine.txt", "trap.txt"}));
}

TEST_F(FileReplacementTest, RefusedAtOnceWithTheReason) {
  mkdir((dir / "folder").c_str(), 0755);
  writeFile(dir / "readonly.txt", "old");
  chmod((dir / "readonly.txt").c_str(), 0444);
  chown((dir / "readonly.txt").c_str(), kNobody, kNoGroup);
  struct Case {
    const char *name;
    int code;
  } const cases[] = {{"folder", EISDIR}, {"missing/x.txt", ENOENT}, {"readonly.txt", EACCES}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    EXPECT_EQ(files_test::runUnprivileged([&] { return save(path, "new"); }), c.code);
  }
  EXPECT_EQ(readFile(dir / "readonly.txt"), "old");
  EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"folder", "readonly.txt", "tmp"}));
}

// A save whose folder loses its write permission after the temporary was made (a user's
// chmod while a batch runs) fails at the rename, and the folder refuses the temporary's
// removal too: the temporary stays, held, only until the folder lets it go. Each way it goes
// runs in a child of its own (as nobody under root, which no permission stops); the folder
// takes its permission back before the step that removes it.
TEST_F(FileReplacementTest, ATemporaryTheFolderWouldNotLetGoIsRemovedOnceItMay) {
  const std::string folder = dir / "refusing";
  mkdir(folder.c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNoGroup), 0);
  }
  const std::string elsewhere = dir / "elsewhere";
  mkdir(elsewhere.c_str(), 0755);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(elsewhere.c_str(), kNobody, kNoGroup), 0);
  }
  const std::string target = folder + "/b01_UnDistorted.jpg";
  // 0 once the temporary is stranded, with its name in *temporary; else the step that failed.
  // The folder lets it go again unless kept refusing.
  const auto strand = [&](std::string *temporary, bool keepRefusing = false) {
    KUtils::FileReplacement replacement;
    FILE *f = replacement.openFile(target.c_str(), nullptr, true);
    if (!f || std::fputs("image", f) < 0) return 2;
    *temporary = replacement.temporary();
    chmod(folder.c_str(), 0555);
    if (replacement.commit() != EACCES) return 3;
    struct stat st {};
    if (lstat(temporary->c_str(), &st) != 0) return 4; // nothing stranded: no case
    // Still refused: it stays, and is counted.
    if (KUtils::retryStrandedRemovals() != 1 || lstat(temporary->c_str(), &st) != 0) return 5;
    if (!keepRefusing) chmod(folder.c_str(), 0755);
    return 0;
  };
  const auto gone = [](const std::string &name) {
    struct stat st {};
    return lstat(name.c_str(), &st) != 0 && errno == ENOENT;
  };
  struct Way {
    const char *what;
    std::function<int(const std::string &temporary)> removes; // 0 when the case holds
  } const ways[] = {
      {"retried", [&](const std::string &t) { return KUtils::retryStrandedRemovals() == 0 && gone(t) ? 0 : 10; }},
      {"by the next save into the folder",
       [&](const std::string &t) { return save(folder + "/b02_UnDistorted.jpg", "next") == 0 && gone(t) ? 0 : 11; }},
      {"by a program's exit",
       [&](const std::string &) {
         std::exit(0);
         return 0;
       }},
      {"in a program's background, once the folder lets it",
       [&](const std::string &t) {
         for (int i = 0; i < 600 && !gone(t); ++i) usleep(100000);
         return gone(t) ? 0 : 12;
       }},
      // Saves elsewhere go on meanwhile, each trying the retry too, beside the thread's: while
      // the folder refuses a while longer, then once it lets the temporary go.
      {"in a program's background while saves go on elsewhere",
       [&](const std::string &t) {
         chmod(folder.c_str(), 0555);
         int saved = 0;
         for (int i = 0; i < 600 && !gone(t); ++i) {
           if (i == 30) chmod(folder.c_str(), 0755);
           if (save(elsewhere + "/e" + std::to_string(i % 4) + ".jpg", "saved") == 0) ++saved;
           usleep(10000);
         }
         return gone(t) && saved >= 30 && folderNames(elsewhere).size() == 4 ? 0 : 18;
       }},
      {"by an ending signal",
       [&](const std::string &) {
         raise(SIGTERM);
         return 13;
       }},
      // What came under its name since is another file, which stays.
      {"not when the name leads to another file",
       [&](const std::string &t) {
         writeFile(folder + "/other", "other");
         if (rename((folder + "/other").c_str(), t.c_str()) != 0) return 14;
         return KUtils::retryStrandedRemovals() == 0 && readFile(t) == "other" && unlink(t.c_str()) == 0 ? 0 : 15;
       }},
      // Nor by an ending signal (the file under the name is looked at below).
      {"not by an ending signal when the name leads to another file",
       [&](const std::string &t) {
         writeFile(folder + "/other", "other");
         if (rename((folder + "/other").c_str(), t.c_str()) != 0) return 16;
         raise(SIGTERM);
         return 17;
       }},
  };
  for (const Way &way : ways) {
    SCOPED_TRACE(way.what);
    const bool program = std::strstr(way.what, "program") || std::strstr(way.what, "signal");
    const int rc = files_test::runUnprivileged([&] {
      if (program) KUtils::startProcess();
      std::string temporary;
      const int stranded = strand(&temporary);
      return stranded != 0 ? stranded : way.removes(temporary);
    });
    if (std::strstr(way.what, "signal"))
      EXPECT_EQ(rc, -1000); // ended by the signal
    else
      EXPECT_EQ(rc, 0);
    chmod(folder.c_str(), 0755);
    std::set<std::string> left = folderNames(folder);
    left.erase("b02_UnDistorted.jpg");
    if (std::strstr(way.what, "not by an ending signal")) {
      ASSERT_EQ(left.size(), 1u) << "the file that came under the temporary's name";
      const std::string other = folder + "/" + *left.begin();
      EXPECT_EQ(readFile(other), "other");
      unlink(other.c_str());
      left.clear();
    }
    EXPECT_EQ(left, std::set<std::string>()) << "nothing but the next save's image";
    unlink((folder + "/b02_UnDistorted.jpg").c_str());
  }
  // A writer that ends while the folder still refuses leaves the temporary emptied and
  // marked as given up: the next save into the folder, of any name and by another process,
  // removes it. A program's exit, whose background retry is still under way, ends all the
  // same (the folder never lets it go).
  for (const bool program : {false, true}) {
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(files_test::runUnprivileged([&] {
                if (program) KUtils::startProcess();
                std::string temporary;
                const int stranded = strand(&temporary, true);
                if (program && stranded == 0) {
                  usleep(200000); // the background retry refused a few times
                  std::exit(0);
                }
                return stranded;
              }),
              0);
    // (The second run's save removed the first's, a leftover of the same target.)
    const std::set<std::string> given = folderNames(folder);
    ASSERT_EQ(given.size(), 1u);
    EXPECT_TRUE(KUtils::isSaveTemporaryName(given.begin()->c_str())) << *given.begin();
    const struct stat left = statOf(folder + "/" + *given.begin());
    EXPECT_EQ(left.st_size, 0);
    EXPECT_EQ(left.st_mode & 07777, KUtils::kAbandonedTemporaryMode);
  }
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(files_test::runUnprivileged([&] { return save(folder + "/b03_UnDistorted.jpg", "later"); }), 0);
  EXPECT_EQ(folderNames(folder), std::set<std::string>{"b03_UnDistorted.jpg"});

  // The folder refuses even a look at the temporary's name right after the temporary was
  // made: the save fails, and the temporary is its own to remove as above (not taken for one
  // that a sweep removed, and left behind unheld, empty).
  static std::string refusing;
  refusing = folder;
  EXPECT_EQ(files_test::runUnprivileged([&] {
              KUtils::setTemporaryMadeHookForTests([](const char *) { chmod(refusing.c_str(), 0); });
              int code = 0;
              KUtils::FileReplacement replacement;
              const bool opened = replacement.openFile((folder + "/b04_UnDistorted.jpg").c_str(), &code, true);
              KUtils::setTemporaryMadeHookForTests(nullptr);
              if (opened || code != EACCES) return 1;
              chmod(folder.c_str(), 0755);
              return KUtils::retryStrandedRemovals() == 0 ? 0 : 2;
            }),
            0);
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(folderNames(folder), std::set<std::string>{"b03_UnDistorted.jpg"});
}

// What a program reads back of its own settings: a regular file only, and nothing waits
// for a writer of a pipe.
TEST(ReadRegularFile, OnlyARegularFileIsRead) {
  TempDir dir;
  writeFile(dir / "settings", std::string("a = 1\n\0b", 9));
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("pipe", (dir / "link-to-pipe").c_str()), 0);
  mkdir((dir / "folder").c_str(), 0755);
  struct Case {
    const char *name;
    int code;
    std::string content;
  } const cases[] = {{"settings", 0, std::string("a = 1\n\0b", 9)},
                     {"pipe", KUtils::kNotRegularFile, ""},
                     {"link-to-pipe", KUtils::kNotRegularFile, ""},
                     {"folder", EISDIR, ""},
                     {"missing", ENOENT, ""}};
  for (const Case &c : cases) {
    std::string content = "stale";
    EXPECT_EQ(KUtils::readRegularFile((dir / c.name).c_str(), content), c.code) << c.name;
    EXPECT_EQ(content, c.content) << c.name;
  }
}

TEST(SameFile, EveryNameOfOneFile) {
  TempDir dir;
  writeFile(dir / "input", "data");
  writeFile(dir / "other", "data");
  ASSERT_EQ(symlink("input", (dir / "link").c_str()), 0);
  ASSERT_EQ(link((dir / "input").c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
  mkdir((dir / "sub").c_str(), 0755);
  struct Case {
    std::string output;
    bool same;
  } const cases[] = {{dir / "input", true},        {dir / "link", true},   {dir / "hard", true},
                     {dir / "sub/../input", true}, {dir / "other", false}, {dir / "missing", false},
                     {dir / "dangling", false}};
  for (const Case &c : cases)
    EXPECT_EQ(KUtils::sameFile(c.output.c_str(), (dir / "input").c_str()), c.same) << c.output;
  EXPECT_FALSE(KUtils::sameFile((dir / "missing").c_str(), (dir / "missing").c_str()));
  EXPECT_FALSE(KUtils::sameFile(nullptr, (dir / "input").c_str()));
}

} // namespace

// A save that adds to what the file holds starts from a copy of it in the temporary file
// that the save made, entered and locked: a copy renamed over that name would leave a file
// that no lock keeps from another save's sweep, and that the handler of an ending signal no
// longer knows for the temporary (its name leads to another file than the one held).
TEST_F(FileReplacementTest, ACopyToAddToIsWrittenIntoTheTemporaryItself) {
  const std::string target = dir / "anim.klmesh";
  writeFile(target, "old frames");
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "ended by a signal" : "swept by another save, then committed");
    const int rc = files_test::runInChild(
        [] { return true; },
        [&] {
          KUtils::startProcess();
          KUtils::FileReplacement replacement;
          if (replacement.prepareCopy(target.c_str()) != 0) return 1;
          const std::string temporary = replacement.temporary();
          if (readFile(temporary) != "old frames") return 2;
          if (signal) raise(SIGTERM);
          // Another save of the target sweeps its leftovers.
          if (!KUtils::sweepSaveLeftovers(KUtils::saveTemporaryPrefix(target) + ".", ".part").empty()) return 3;
          FILE *f = std::fopen(temporary.c_str(), "ab");
          if (!f || std::fputs(", new frame", f) < 0 || std::fclose(f) != 0) return 4;
          return replacement.commit() == 0 ? 0 : 5;
        });
    EXPECT_EQ(rc, signal ? -1000 : 0);
    EXPECT_EQ(readFile(target), signal ? "old frames" : "old frames, new frame");
    EXPECT_EQ(folderNames(dir.path()), (std::set<std::string>{"anim.klmesh", "tmp"}));
    writeFile(target, "old frames");
  }
  // Nothing there yet: an empty temporary, as prepare makes.
  KUtils::FileReplacement replacement;
  ASSERT_EQ(replacement.prepareCopy((dir / "new.klmesh").c_str()), 0);
  EXPECT_EQ(readFile(replacement.temporary()), "");
}
