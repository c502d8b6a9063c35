// Named events, semaphores and shared memory across processes of one user,
// the refusal of another user's objects, and the process helpers.

#include "net/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <semaphore.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/ipc_channel.h"
#include "net/process_helpers.h"
#include "net/tests/net_test_support.h"

namespace {

// A name no other test run uses at the same time.
std::string uniqueName(const char *stem) {
  static int counter = 0;
  return std::string(stem) + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Runs f in a child process; its result is the child's exit code.
template <typename F> int inChild(F f) {
  const pid_t child = fork();
  if (child == 0) _exit(f());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// The ids of the unprivileged "nobody", when this process may become it.
bool nobodyIds(uid_t *uid, gid_t *gid) {
  if (geteuid() != 0) return false;
  const passwd *p = getpwnam("nobody");
  if (!p) return false;
  *uid = p->pw_uid;
  *gid = p->pw_gid;
  return true;
}

bool becomeNobody() {
  uid_t uid;
  gid_t gid;
  return nobodyIds(&uid, &gid) && setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

} // namespace

TEST(AppendText, AppendsWithinTheSize) {
  char buffer[256] = "Global\\";
  EXPECT_EQ(appendText(buffer, "abc", sizeof buffer), 4);
  EXPECT_STREQ(buffer, "Global\\abc");
  char small[8] = "Global";
  EXPECT_EQ(appendText(small, "abcdef", sizeof small), 2); // one character fits
  EXPECT_STREQ(small, "Globala");
  EXPECT_EQ(appendText(small, "x", sizeof small), 0);
  EXPECT_STREQ(small, "Globala");
}

TEST(NamedEvent, WaitZeroOnlyTestsAndForeverWaitsUntilSet) {
  NamedEvent event;
  ASSERT_TRUE(event.create(nullptr, false, false));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(0));
  // (A loaded machine may hold the thread for a while; a wait of its own would be the
  // forever of the case below.)
  EXPECT_LT(msSince(start), 10000);
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.wait(120));
  EXPECT_GE(msSince(start), 110);
  // Timed from before the setter starts: it sets the event 200 ms after that at the earliest.
  start = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    event.set();
  });
  EXPECT_TRUE(event.wait(kWaitForever));
  EXPECT_GE(msSince(start), 200);
  setter.join();
  EXPECT_FALSE(event.wait(0)); // auto-reset
}

TEST(NamedEvent, AutoResetLetsOneWaiterThroughPerSetManualStaysSet) {
  const std::string name = uniqueName("kelo_test_event");
  NamedEvent event;
  ASSERT_TRUE(event.create(name.c_str(), false, true));
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      NamedEvent mine;
      ASSERT_TRUE(mine.create(name.c_str(), false, true));
      if (mine.wait(120000)) through.fetch_add(1);
    });
  // One set lets one waiter through, whenever the waiters begin to wait; a moment later
  // still only that one.
  event.set();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (through.load() < 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(through.load(), 1);
  event.set();
  while (through.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(through.load(), 2);
  event.set(); // the last waiter
  for (auto &t : waiters) t.join();
  EXPECT_EQ(through.load(), 3);
  // A second set before anyone took the first is the same set.
  event.set();
  event.set();
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0));
  NamedEvent::unlinkName(name.c_str());

  NamedEvent manual;
  ASSERT_TRUE(manual.create(nullptr, true, false));
  manual.set();
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));
  manual.reset();
  EXPECT_FALSE(manual.wait(0));
}

TEST(NamedEvent, OneNameSignalsAcrossProcesses) {
  const std::string name = uniqueName("kelo_test_xevent");
  NamedEvent event;
  ASSERT_TRUE(event.create(name.c_str(), false, true));
  const int code = inChild([&] {
    NamedEvent theirs;
    if (!theirs.create(name.c_str(), false, true)) return 2;
    return theirs.set() ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(event.wait(1000));
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/sem." + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  NamedEvent::unlinkName(name.c_str());
}

// The C library's named semaphore of the same name is the same event, both ways: its
// sem_post wakes a wait already asleep here, and a set here wakes its sem_wait. Each
// side raises the count only once the other is counted among the waiters (the word
// after the count), so that the wake-up itself is what is tested.
TEST(NamedEvent, TheCLibrarysSemaphoreOfTheNameWakesAndIsWokenByIt) {
  const std::string name = uniqueName("kelo_test_libc");
  NamedEvent event;
  ASSERT_TRUE(event.open(name.c_str(), false, NameUse::CreateNew));
  sem_t *theirs = sem_open(("/" + name).c_str(), 0);
  ASSERT_NE(theirs, SEM_FAILED);
  const auto waiters = [&] { return __atomic_load_n(reinterpret_cast<uint32_t *>(theirs) + 1, __ATOMIC_SEQ_CST); };
  const pid_t poster = fork();
  if (poster == 0) {
    while (waiters() == 0) std::this_thread::yield();
    _exit(sem_post(theirs) == 0 ? 0 : 1);
  }
  EXPECT_TRUE(event.wait(20000));
  int status = 0;
  waitpid(poster, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(event.wait(0)); // auto-reset: the post was taken

  const pid_t waiter = fork();
  if (waiter == 0) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 20;
    int rc;
    do rc = sem_timedwait(theirs, &until);
    while (rc != 0 && errno == EINTR);
    _exit(rc == 0 ? 0 : 1);
  }
  while (waiters() == 0) std::this_thread::yield();
  EXPECT_TRUE(event.set());
  waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int value = -1;
  EXPECT_EQ(sem_getvalue(theirs, &value), 0);
  EXPECT_EQ(value, 0);
  sem_close(theirs);
  NamedEvent::unlinkName(name.c_str());
}

// A peer of the user that cuts an event's object short (ftruncate): every wait and
// set fails with EFAULT, and none ends the process by SIGBUS (a touch of its mapping
// would). In a child, where the signal would show as its end.
int eventsSurviveAShrink() {
  const std::string name = uniqueName("kelo_test_shrink");
  NamedEvent event, manual;
  NamedSemaphore semaphore;
  if (!event.open(name.c_str(), false, NameUse::CreateNew) ||
      !manual.open((name + "m").c_str(), true, NameUse::CreateNew) || !semaphore.create((name + "s").c_str(), false))
    return 2;
  if (!event.set() || !event.wait(0) || !semaphore.wait(0) || !semaphore.release()) return 3;
  for (const std::string &n : {name, name + "m", name + "s"}) {
    const int peer = shm_open(("/sem." + n).c_str(), O_RDWR, 0);
    NamedEvent::unlinkName(n.c_str());
    if (peer < 0 || ftruncate(peer, 0) != 0) return 4;
    close(peer);
  }
  if (event.wait(0) || !event.failed() || event.error() != EFAULT) return 5;
  if (event.set() || manual.set() || !manual.failed() || manual.error() != EFAULT) return 6;
  if (manual.wait(50) || semaphore.wait(50) || !semaphore.failed()) return 7;
  if (semaphore.release() || event.reset()) return 8;
  return 0;
}

TEST(NamedEvent, EventsCutShortFailInsteadOfFaulting) { EXPECT_EQ(inChild(eventsSurviveAShrink), 0); }

TEST(NamedSemaphore, StartsAtOneAndStopsAt255) {
  NamedSemaphore semaphore;
  ASSERT_TRUE(semaphore.create(nullptr, false));
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0));
  int released = 0;
  while (released < 300 && semaphore.release()) ++released;
  EXPECT_EQ(released, 255);
  int taken = 0;
  while (semaphore.wait(0)) ++taken;
  EXPECT_EQ(taken, 255);
  // Once closed, the handle is gone: nothing is taken or added any more.
  ASSERT_TRUE(semaphore.release());
  semaphore.close();
  EXPECT_FALSE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.release());
}

TEST(SharedMemory, ViewsOfOneNameInTwoProcessesSeeEachOthersBytes) {
  const std::string name = uniqueName("kelo_test_shm");
  SharedMemory memory;
  EXPECT_FALSE(memory.isValid());
  ASSERT_TRUE(memory.create(name.c_str(), 4096, true));
  EXPECT_TRUE(memory.isValid());
  EXPECT_EQ(memory.size(), 4096u);
  std::memcpy(memory.view(), "parent", 7);
  const int code = inChild([&] {
    SharedMemory theirs;
    if (!theirs.create(name.c_str(), 4096, true)) return 2;
    if (std::strcmp(reinterpret_cast<char *>(theirs.view()), "parent") != 0) return 3;
    std::memcpy(theirs.view() + 100, "child", 6);
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(reinterpret_cast<char *>(memory.view() + 100), "child");
  // A view larger than the object would fault past its end: refused.
  SharedMemory larger;
  EXPECT_FALSE(larger.create(name.c_str(), 8192, true));
  EXPECT_FALSE(larger.isValid());
  EXPECT_EQ(larger.size(), 0u);
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SharedMemory::unlinkName(name.c_str());
  memory.close();
  EXPECT_FALSE(memory.isValid());
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_EQ(memory.view(), nullptr);
  SharedMemory bad;
  EXPECT_FALSE(bad.create("a/b", 64, false));
}

// A peer of the user that cuts the object short (ftruncate) while this side has it
// mapped: every copy in or out fails with EFAULT, and none ends the process by SIGBUS (a
// touch of the mapping would). Once the object has its size again the copies work.
int copiesSurviveAShrink() {
  const std::string name = uniqueName("kelo-shrink");
  SharedMemory memory;
  if (!memory.create(name.c_str(), 1 << 20, true)) return 2;
  if (!memory.write(100, "before", 7)) return 3;
  char back[7] = {};
  if (!memory.read(100, back, 7) || std::strcmp(back, "before") != 0) return 4;
  const int peer = shm_open(("/" + name).c_str(), O_RDWR, 0);
  SharedMemory::unlinkName(name.c_str());
  if (peer < 0 || ftruncate(peer, 0) != 0) return 5;
  if (memory.read(100, back, 7) || memory.error() != EFAULT) return 6;
  if (memory.write(4096 * 10, "after", 6) || memory.error() != EFAULT) return 7;
  if (ftruncate(peer, 1 << 20) != 0) return 8;
  if (!memory.write(4096 * 10, "after", 6) || !memory.read(4096 * 10, back, 6) || std::strcmp(back, "after") != 0)
    return 9;
  close(peer);
  return 0;
}

TEST(SharedMemory, CopiesOfAnObjectCutShortFailInsteadOfFaulting) { EXPECT_EQ(inChild(copiesSurviveAShrink), 0); }

// Where a filter of system calls forbids the copy between address spaces, the copies go
// through the object's descriptor, with the same result. In a process of its own, whose
// first object finds the call forbidden.
#if defined(__x86_64__) || defined(__aarch64__)
void forbidCopiesBetweenAddressSpaces() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_writev, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    _exit(20);
  _exit(copiesSurviveAShrink());
}

TEST(SharedMemoryDeathTest, CopiesThroughTheDescriptorWhereTheCallIsForbidden) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(forbidCopiesBetweenAddressSpaces(), testing::ExitedWithCode(0), "");
}
#endif

TEST(SharedMemory, AnotherUsersObjectsUnderTheChannelNamesAreRefused) {
  uid_t uid;
  gid_t gid;
  if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root to act as nobody";
  // A port this test holds: no other process names its channels after it meanwhile.
  const nettest::RawListener held(false);
  const int clientPort = held.port;
  char names[3][256];
  std::snprintf(names[0], 256, "TNetIPCBuffer1_30207.%u.%d", unsigned(geteuid()), clientPort);
  std::snprintf(names[1], 256, "TNetDataReadyEvent1_30207.%u.%d", unsigned(geteuid()), clientPort);
  std::snprintf(names[2], 256, "TNetBufferBusyEvent1_30207.%u.%d", unsigned(geteuid()), clientPort);
  // Planted by nobody in advance, and left readable for everyone.
  const int code = inChild([&] {
    if (!becomeNobody()) return 2;
    umask(0);
    SharedMemory memory;
    NamedEvent a, b;
    if (!memory.create(names[0], IpcChannel::kBufferSize, true)) return 3;
    if (!a.create(names[1], false, true) || !b.create(names[2], false, true)) return 4;
    std::memcpy(memory.view(), "planted", 8);
    return 0;
  });
  ASSERT_EQ(code, 0);
  {
    IpcChannel opened(30207, 1, clientPort, false);
    EXPECT_FALSE(opened.isValid());
    IpcChannel made(30207, 1, clientPort, true);
    EXPECT_FALSE(made.isValid());
    const uint8_t frame[16] = {};
    EXPECT_EQ(made.send(frame, sizeof frame, 50), -3);
  }
  // Nothing of ours went into the planted segment; remove what is left.
  SharedMemory::unlinkName(names[0]);
  NamedEvent::unlinkName(names[1]);
  NamedEvent::unlinkName(names[2]);
}

TEST(ProcessHelpers, SpawnWaitsAndReportsExitCodes) {
  int code = -1;
  const char *trueArgs[] = {"true"};
  EXPECT_EQ(spawnProcess("true", trueArgs, 1, kSpawnWait, &code), 0);
  EXPECT_EQ(code, 0);
  const char *shArgs[] = {"sh", "-c", "exit 3"};
  EXPECT_EQ(spawnProcess("sh", shArgs, 3, kSpawnWait | kSpawnQuoteArgs, &code), 0);
  EXPECT_EQ(code, 3);
  const char *missing[] = {"kelo-no-such-program"};
  EXPECT_EQ(spawnProcess("kelo-no-such-program", missing, 1, kSpawnWait, &code), -1);
  // More argument bytes than the system takes.
  std::string big(100000, 'x');
  std::vector<const char *> many(200, big.c_str());
  many[0] = "true";
  EXPECT_EQ(spawnProcess("true", many.data(), int(many.size()), kSpawnWait, &code), -2);
}

TEST(ProcessHelpers, KillEndsAChildBySigkill) {
  int pid = 0;
  const char *args[] = {"sleep", "30"};
  ASSERT_EQ(spawnProcess("sleep", args, 2, kSpawnReturnPid, &pid), 0);
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, currentProcessId());
  EXPECT_EQ(currentProcessId(), int(getpid()));
  EXPECT_EQ(killProcess(pid), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(killProcess(pid), -1); // ended and reaped
  EXPECT_EQ(killProcess(0), -1);   // a group, not one process
  EXPECT_EQ(killProcess(-1), -1);
}

TEST(ProcessHelpers, KillOfAnotherUsersProcessIsNotAllowed) {
  uid_t uid;
  gid_t gid;
  if (!nobodyIds(&uid, &gid)) GTEST_SKIP() << "needs root to act as nobody";
  const int parent = currentProcessId();
  const int code = inChild([&] {
    if (!becomeNobody()) return 10;
    return -killProcess(parent); // 2 for "not allowed"
  });
  EXPECT_EQ(code, 2);
}
