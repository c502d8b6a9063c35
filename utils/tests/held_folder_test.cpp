#include "utils/held_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "utils/scratch_folder.h"

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A local socket bound at path; listening when listen is true.
int bindSocket(const std::string &path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
  if (listening) EXPECT_EQ(listen(fd, 1), 0);
  return fd;
}

// What the child said on the channel (empty when it ended without a word), once it has, and
// the child killed and waited for.
std::string saidBeforeKilled(int channel[2], pid_t child) {
  close(channel[1]);
  char buffer[1024] = {};
  const ssize_t got = read(channel[0], buffer, sizeof buffer - 1);
  close(channel[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return std::string(buffer, got > 0 ? size_t(got) : 0);
}

// The folder a child made with its socket inside before it was killed: nobody holds it.
std::string folderOfKilledMaker(const std::string &base) {
  int channel[2];
  EXPECT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  if (child == 0) {
    KUtils::HeldFolder folder;
    if (!folder.make(base, "held-")) _exit(1);
    bindSocket(folder.path() + "/reply", true);
    const std::string path = folder.path();
    if (write(channel[1], path.c_str(), path.size()) != ssize_t(path.size())) _exit(1);
    close(channel[1]);
    pause();
    _exit(0);
  }
  const std::string path = saidBeforeKilled(channel, child);
  EXPECT_FALSE(path.empty());
  return path;
}

std::set<std::string> removedPaths(const std::vector<KUtils::SweptFolder> &swept) {
  std::set<std::string> out;
  for (const auto &folder : swept)
    if (folder.removed) out.insert(folder.path);
  return out;
}

// Why each folder a sweep left stays.
std::map<std::string, std::string> reasonsKept(const std::vector<KUtils::SweptFolder> &swept) {
  std::map<std::string, std::string> out;
  for (const auto &folder : swept)
    if (!folder.removed) out[folder.path] = folder.reason;
  return out;
}

} // namespace

TEST(HeldFolder, MadePrivateAndHeldThenRemoved) {
  KUtils::ScratchFolder base("kelo-held-test");
  KUtils::HeldFolder folder;
  ASSERT_TRUE(folder.make(base.path(), "held-"));
  const std::string path = folder.path();
  EXPECT_EQ(path.rfind(base.path() + "/held-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(exists(base.file("." + path.substr(path.rfind('/') + 1)))); // no hidden name left

  // A sweep, even in the same process, leaves a held folder alone.
  const int fd = bindSocket(path + "/reply", false);
  EXPECT_TRUE(KUtils::sweepAbandonedFolders(base.path(), "held-").empty());
  EXPECT_TRUE(exists(path + "/reply"));
  folder.remove();
  close(fd);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(folder.path().empty());
}

// The folder of a killed maker goes with its socket; what is not provably abandoned stays:
// a folder whose socket still answers, one others may open, one of another user, a link of
// that name (and what it points at), a name of another form.
TEST(HeldFolder, SweepRemovesOnlyWhatIsAbandoned) {
  KUtils::ScratchFolder base("kelo-held-test");
  const std::string killed = folderOfKilledMaker(base.path());
  ASSERT_TRUE(exists(killed + "/reply"));

  const std::string answering = base.file("held-Answer");
  ASSERT_EQ(mkdir(answering.c_str(), 0700), 0);
  const int listener = bindSocket(answering + "/reply", true);
  const std::string silent = base.file("held-Silent"); // made without a hold, its socket dead
  ASSERT_EQ(mkdir(silent.c_str(), 0700), 0);
  close(bindSocket(silent + "/reply", false));
  // A maker killed before it showed its folder under its own name leaves the hidden form.
  const std::string hidden = base.file(".held-Hidden");
  ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
  close(bindSocket(hidden + "/reply", false));
  const std::string open = base.file("held-OpenUp");
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  const std::string target = base.file("target");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), base.file("held-Linked").c_str()), 0);
  const std::string other = base.file("held-Others");
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  const bool asRoot = geteuid() == 0;
  if (asRoot) ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  for (const char *name : {"held-short", "held-toolong1", "kept-Abcdef"})
    ASSERT_EQ(mkdir(base.file(name).c_str(), 0700), 0);

  std::set<std::string> expected{killed, silent, hidden};
  if (!asRoot) expected.insert(other);
  const auto swept = KUtils::sweepAbandonedFolders(base.path(), "held-");
  EXPECT_EQ(removedPaths(swept), expected);
  bool answeringAccounted = false;
  for (const auto &folder : swept)
    if (folder.path == answering)
      answeringAccounted = !folder.removed && folder.reason.find("answers") != std::string::npos;
  EXPECT_TRUE(answeringAccounted);
  EXPECT_FALSE(exists(killed));
  EXPECT_TRUE(exists(answering + "/reply"));
  EXPECT_TRUE(exists(open));
  EXPECT_TRUE(exists(base.file("held-Linked")));
  EXPECT_TRUE(exists(target));
  EXPECT_EQ(exists(other), asRoot);
  for (const char *name : {"held-short", "held-toolong1", "kept-Abcdef"}) EXPECT_TRUE(exists(base.file(name)));

  close(listener); // nobody answers now
  EXPECT_EQ(removedPaths(KUtils::sweepAbandonedFolders(base.path(), "held-")), std::set<std::string>{answering});
}

// A socket the sweep cannot try is not proof that its maker is gone: one of another type that
// a process still holds (a stream connect to it is refused as the wrong type, as it would be
// for want of rights), or one whose path fills the whole address (no connect can name it),
// keeps its folder. Only a socket nobody listens on, at a path that fits, lets it go.
TEST(HeldFolder, ASocketThatCannotBeTriedKeepsItsFolder) {
  KUtils::ScratchFolder base("kelo-held-test");
  const std::string datagram = base.file("held-Dgrams");
  ASSERT_EQ(mkdir(datagram.c_str(), 0700), 0);
  const int live = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string livePath = datagram + "/reply";
  strncpy(address.sun_path, livePath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);

  // Names that fill the address exactly (no room for its end) and one character short of it.
  sockaddr_un probe{};
  const auto deadSocketFilling = [&](const std::string &folder, size_t length) {
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/" + std::string(length - folder.size() - 1, 's');
    EXPECT_EQ(path.size(), length);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    memcpy(at.sun_path, path.data(), path.size()); // no end when it fills sun_path
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << path;
    close(fd);
  };
  const std::string filling = base.file("held-Filled"), fitting = base.file("held-Fitted");
  ASSERT_LT(filling.size() + 2, sizeof probe.sun_path) << "the scratch folder's path is too long for this case";
  deadSocketFilling(filling, sizeof probe.sun_path);
  deadSocketFilling(fitting, sizeof probe.sun_path - 1);

  const auto swept = KUtils::sweepAbandonedFolders(base.path(), "held-");
  std::map<std::string, std::string> stays = reasonsKept(swept);
  EXPECT_EQ(removedPaths(swept), std::set<std::string>{fitting});
  EXPECT_TRUE(exists(livePath));
  EXPECT_NE(stays[datagram].find("its socket reply"), std::string::npos) << stays[datagram];
  EXPECT_TRUE(exists(filling)) << "a socket at a path no connect can name taken as dead";

  close(live);
  EXPECT_EQ(removedPaths(KUtils::sweepAbandonedFolders(base.path(), "held-")), std::set<std::string>{datagram});
}

// A held folder may hold one level of sub-folders with files: they go with it, at a sweep as
// at its own removal, a link among them removed itself and what it names kept. What lies
// deeper, or a socket in a sub-folder that still answers, keeps the folder, with the reason.
TEST(HeldFolder, SubFoldersOfFilesGoWithTheFolder) {
  KUtils::ScratchFolder base("kelo-held-test");
  const std::string outside = base.file("outside.txt");
  close(open(outside.c_str(), O_WRONLY | O_CREAT, 0600));
  const auto fill = [&](const std::string &folder) {
    ASSERT_EQ(mkdir((folder + "/renamed").c_str(), 0700), 0);
    close(open((folder + "/renamed/wood_1.png").c_str(), O_WRONLY | O_CREAT, 0600));
    close(open((folder + "/archive.zip").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(symlink(outside.c_str(), (folder + "/renamed/link").c_str()), 0);
  };
  const std::string killed = folderOfKilledMaker(base.path());
  fill(killed);
  const std::string deeper = base.file("held-Deeper");
  ASSERT_EQ(mkdir(deeper.c_str(), 0700), 0);
  fill(deeper);
  ASSERT_EQ(mkdir((deeper + "/renamed/more").c_str(), 0700), 0);
  const std::string answering = base.file("held-Answer");
  ASSERT_EQ(mkdir(answering.c_str(), 0700), 0);
  fill(answering);
  const int listener = bindSocket(answering + "/renamed/reply", true);

  const auto swept = KUtils::sweepAbandonedFolders(base.path(), "held-");
  std::map<std::string, std::string> stays = reasonsKept(swept);
  EXPECT_EQ(removedPaths(swept), std::set<std::string>{killed});
  EXPECT_FALSE(exists(killed));
  EXPECT_TRUE(exists(outside));
  EXPECT_NE(stays[deeper].find("renamed/more"), std::string::npos) << stays[deeper];
  EXPECT_NE(stays[answering].find("its socket renamed/reply still answers"), std::string::npos) << stays[answering];
  EXPECT_TRUE(exists(answering + "/renamed/wood_1.png"));
  close(listener);

  KUtils::HeldFolder folder;
  ASSERT_TRUE(folder.make(base.path(), "own-"));
  const std::string own = folder.path();
  fill(own);
  folder.remove();
  EXPECT_FALSE(exists(own));
  EXPECT_TRUE(exists(outside));
}

// A maker started with some of its standard input, output and error closed still hands its
// lock to a child: the child gets those put onto /dev/null (as every program the project
// starts does), and a lock that sat on one of them would go with it. All three closed puts the
// lock's first try on 0, standard error alone on 2, the last of them. The child keeps the
// folder after the maker is killed, and the folder goes once the child has ended too.
TEST(HeldFolder, AMakerWithoutStandardDescriptorsHandsTheLockOn) {
  const std::vector<std::vector<int>> closedSets{{0, 1, 2}, {2}, {0}};
  for (const std::vector<int> &closed : closedSets) {
    SCOPED_TRACE("closed standard descriptors: " + std::to_string(closed.size()) + ", first " +
                 std::to_string(closed.front()));
    KUtils::ScratchFolder base("kelo-held-test");
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    // The channel lies above the standard descriptors, so that closing them leaves it be.
    for (int &end : channel) {
      const int moved = fcntl(end, F_DUPFD_CLOEXEC, 10);
      close(end);
      end = moved;
    }
    const pid_t maker = fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
      for (int fd : closed) close(fd);
      KUtils::HeldFolder folder;
      if (!folder.make(base.path(), "held-")) _exit(1);
      const pid_t child = fork();
      if (child == 0) {
        const int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
        pause();
        _exit(0);
      }
      const std::string said = std::to_string(child) + " " + folder.path();
      if (write(channel[1], said.c_str(), said.size()) != ssize_t(said.size())) _exit(1);
      pause();
      _exit(0);
    }
    const std::string said = saidBeforeKilled(channel, maker);
    ASSERT_FALSE(said.empty()) << "the maker could not make its folder";
    const pid_t child = std::stoi(said);
    const std::string path = said.substr(said.find(' ') + 1);
    struct EndAtLast {
      pid_t pid;
      ~EndAtLast() {
        if (pid > 0) kill(pid, SIGKILL);
      }
    } endAtLast{child};
    // Its end is told once it has let go of everything it held (it is not our child to wait for).
    const int childEnd = int(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(childEnd, 0);

    EXPECT_TRUE(removedPaths(KUtils::sweepAbandonedFolders(base.path(), "held-")).empty());
    EXPECT_TRUE(exists(path)) << "swept from under the child that holds it";

    kill(child, SIGKILL);
    pollfd end{childEnd, POLLIN, 0};
    ASSERT_EQ(poll(&end, 1, -1), 1);
    close(childEnd);
    endAtLast.pid = 0;
    EXPECT_EQ(removedPaths(KUtils::sweepAbandonedFolders(base.path(), "held-")), std::set<std::string>{path});
  }
}
