#include "utils/system_info.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "files_test_support.h"

using files_test::run;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Sets or clears an environment variable for one scope.
class EnvScope {
public:
  EnvScope(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvScope() {
    if (hadOld_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char *name_;
  bool hadOld_ = false;
  std::string old_;
};

std::string self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? size_t(n) : 0);
}

} // namespace

TEST(SystemInfo, OsVersionFromUname) {
  const std::string expected =
      trimmed(run("uname -s")) + ", version " + trimmed(run("uname -r")) + ", " + trimmed(run("uname -v"));
  char buf[512];
  KUtils::getOSVersionText(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(std::string(KUtils::getOSVersion()), expected);
  EXPECT_EQ(KUtils::getOSVersion(), KUtils::getOSVersion());
  char small[10];
  KUtils::getOSVersionText(small, sizeof small);
  EXPECT_EQ(std::string(small), expected.substr(0, 9));
}

TEST(SystemInfo, ProgramFileAndFolder) {
  const std::string exe = trimmed(run("readlink /proc/" + std::to_string(getpid()) + "/exe"));
  char buf[4096];
  EXPECT_EQ(KUtils::getModuleFileName(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), exe);
  EXPECT_EQ(KUtils::getModuleDirectory(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), exe.substr(0, exe.rfind('/') + 1));
  char small[5];
  EXPECT_EQ(KUtils::getModuleFileName(small, sizeof small), 1);
  EXPECT_EQ(std::string(small), exe.substr(0, 4));
}

// The child run of the command-line test prints what it sees.
TEST(SystemInfoChild, PrintCommandLine) {
  if (!std::getenv("KELO_SYSINFO_CHILD")) GTEST_SKIP() << "runs only as a child of CommandLine";
  std::printf("<<%s>>\n", KUtils::getCommandLine());
}

TEST(SystemInfo, CommandLineQuotesArgumentsWithBlanks) {
  const std::string exe = self();
  int status = -1;
  const std::string out =
      run("KELO_SYSINFO_CHILD=1 " + files_test::quote(exe) + " --gtest_filter=SystemInfoChild.* 'two words' '' plain",
          &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("<<" + exe + " --gtest_filter=SystemInfoChild.* \"two words\" \"\" plain>>"), std::string::npos)
      << out;
}

TEST(SystemInfo, TempPathFollowsTmpdir) {
  char buf[256];
  files_test::TempDir scratch;
  const std::string folder = scratch / "x y";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  {
    EnvScope env("TMPDIR", (folder + "///").c_str());
    KUtils::getTempPath(buf, sizeof buf);
    EXPECT_STREQ(buf, folder.c_str());
    char small[5];
    KUtils::getTempPath(small, sizeof small); // does not fit: the fallback, cut
    EXPECT_STREQ(small, "/tmp");
    char tiny[3];
    KUtils::getTempPath(tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "/t");
  }
  {
    EnvScope env("TMPDIR", "/");
    KUtils::getTempPath(buf, sizeof buf);
    EXPECT_STREQ(buf, "/");
  }
  // Unset, empty, relative, or a folder that is not there (a save would fail for it):
  // the system's.
  const std::string missing = scratch / "missing";
  const std::string file = scratch / "file";
  std::fclose(std::fopen(file.c_str(), "w"));
  for (const char *value : {static_cast<const char *>(nullptr), "", "relative/dir", missing.c_str(), file.c_str()}) {
    EnvScope env("TMPDIR", value);
    KUtils::getTempPath(buf, sizeof buf);
    EXPECT_STREQ(buf, "/tmp");
  }
  char untouched[2] = {'q', 0};
  KUtils::getTempPath(untouched, 0);
  EXPECT_EQ(untouched[0], 'q');
}

// A TMPDIR that is a folder where nothing can be made (here /proc, which refuses every new
// name whoever asks; a read-only or another user's folder alike) is passed over for /tmp, as
// one that names no folder is: the saves that need the private folder still work.
TEST(SystemInfo, PrivateTempFolderPassesOverATmpdirThatTakesNothing) {
  char buf[256];
  const std::string own = "/tmp/kelo-" + std::to_string(geteuid());
  struct stat st;
  // The user's folder in /tmp stays for the user's programs; one this test made goes again.
  const bool there = lstat(own.c_str(), &st) == 0;
  for (const char *value : {"/proc", "/tmp"}) {
    EnvScope env("TMPDIR", value);
    ASSERT_EQ(KUtils::getPrivateTempFolder(buf, sizeof buf), 1) << value;
    EXPECT_EQ(std::string(buf), own) << value;
  }
  ASSERT_EQ(lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (!there) rmdir(own.c_str());
}

TEST(SystemInfo, ComputerNameIsLowerCaseHostName) {
  std::string expected = trimmed(run("hostname"));
  for (char &c : expected) c = char(std::tolower(static_cast<unsigned char>(c)));
  char buf[256];
  unsigned size = sizeof buf;
  EXPECT_EQ(KUtils::getComputerName(buf, &size), 0);
  EXPECT_EQ(std::string(buf), expected);
  EXPECT_EQ(size, expected.size() + 1);
  unsigned small = unsigned(expected.size()); // no room for the terminator
  EXPECT_EQ(KUtils::getComputerName(buf, &small), -1);
  EXPECT_EQ(small, 0u);
  EXPECT_EQ(KUtils::getComputerName(buf, nullptr), -1);
}

TEST(SystemInfo, MemoryFiguresMatchProc) {
  const long long totalKb = std::atoll(run("awk '/^MemTotal:/ {print $2}' /proc/meminfo").c_str());
  ASSERT_GT(totalKb, 0);
  EXPECT_EQ(KUtils::getTotalPhysicalMemoryMB(), int(((totalKb >> 10) + 15) / 16 * 16));
  EXPECT_EQ(KUtils::getTotalPhysicalMemoryMB() % 16, 0);

  const int available = KUtils::getAvailableMemoryMB();
  EXPECT_GT(available, 0);
  EXPECT_LE(available, KUtils::getTotalPhysicalMemoryMB());
  EXPECT_EQ(available % 16, 0);
  EXPECT_EQ(KUtils::getTotalVirtualMemoryMB() % 4, 0);
  EXPECT_GE(KUtils::getTotalVirtualMemoryMB(), available);

  const long long rssKb =
      std::atoll(run("awk '/^VmRSS:/ {print $2}' /proc/" + std::to_string(getpid()) + "/status").c_str());
  const int64_t ws = KUtils::getWorkingSetMB();
  EXPECT_GE(ws, 0);
  EXPECT_NEAR(double(ws), double(rssKb >> 10), 8.0); // the process moves a little between the reads

  char buf[64];
  EXPECT_EQ(KUtils::getWorkingSetText(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf).rfind("Working set: ", 0), 0u);
  EXPECT_EQ(std::string(buf).substr(std::strlen(buf) - 3), " MB");
  EXPECT_EQ(KUtils::getWorkingSetText(buf, 10), 0);
  EXPECT_EQ(KUtils::getWorkingSetText(buf, 0), 0);
}

// The count is checked against what open() can really take under a lowered limit.
TEST(SystemInfo, FreeDescriptorsAreWhatTheLimitLeaves) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit was = limit;
  limit.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  const int counted = KUtils::freeDescriptorCount(1000);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  const int taken = int(held.size());
  const int atLimit = KUtils::freeDescriptorCount(1000);
  for (int i = 0; i < 3; ++i) {
    close(held.back());
    held.pop_back();
  }
  const int three = KUtils::freeDescriptorCount(1000);
  const int capped = KUtils::freeDescriptorCount(2);
  for (int fd : held) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  EXPECT_EQ(counted, taken);
  EXPECT_EQ(atLimit, 0);
  EXPECT_EQ(three, 3);
  EXPECT_EQ(capped, 2);
  EXPECT_EQ(KUtils::freeDescriptorCount(0), 0);
}

TEST(SystemInfo, TimeAndDateInLocalTime) {
  EnvScope tz("TZ", "UTC");
  tzset();
  struct tm tm = {};
  tm.tm_year = 2017 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  const time_t t = timegm(&tm);
  char buf[32];
  EXPECT_EQ(KUtils::formatDate(buf, sizeof buf, t), 10);
  EXPECT_STREQ(buf, "2017/Mar/7");
  EXPECT_EQ(KUtils::formatTime(buf, sizeof buf, t), 8);
  EXPECT_STREQ(buf, "09:05:03");
  EXPECT_EQ(buf, trimmed(run("TZ=UTC date -d @" + std::to_string(t) + " +%H:%M:%S")));
  EXPECT_EQ(KUtils::formatTime(buf, 8, t), -1); // no room for the terminator

  // Another zone moves the texts with it.
  {
    EnvScope tz2("TZ", "Asia/Tokyo");
    tzset();
    KUtils::formatTime(buf, sizeof buf, t);
    EXPECT_EQ(std::string(buf), trimmed(run("TZ=Asia/Tokyo date -d @" + std::to_string(t) + " +%H:%M:%S")));
  }
  tzset();
  // A time that local time cannot represent gives the empty text.
  std::strcpy(buf, "stale");
  EXPECT_EQ(KUtils::formatDate(buf, sizeof buf, time_t(0x7fffffffffffffffLL)), 0);
  EXPECT_STREQ(buf, "");
}
