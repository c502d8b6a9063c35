#include "utils/thread_manager.h"
#include "utils/tests/files_test_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "utils/debug_output.h"
#include "utils/tests/recording_progress.h"

extern char **environ;

namespace {

using KUtils::MultiThreaded;
using KUtils::ThreadManager;

struct ManagerDeleter {
  void operator()(ThreadManager *m) const { KUtils::deleteThreadManager(m); }
};
using ManagerPtr = std::unique_ptr<ThreadManager, ManagerDeleter>;

std::set<std::string> processTasks() {
  std::set<std::string> tasks;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') tasks.insert(e->d_name);
  }
  closedir(dir);
  return tasks;
}

// The threads a test made, counted against those the process had before it: threads that
// were there already (a sanitizer runtime's helpers, a thread that was joined a moment ago
// and is still listed) may end meanwhile without changing the count.
class ThreadCount {
public:
  ThreadCount() {
    // A first thread of the process may start helper threads of a sanitizer runtime.
    std::thread([] {}).join();
    before_ = processTasks();
  }
  int added() const {
    int n = 0;
    for (const std::string &task : processTasks()) n += before_.count(task) == 0;
    return n;
  }
  // Waits for detached threads that were told to end (up to a minute: a loaded machine
  // may take its time to run them to their end); how many of the test's are left.
  int settle() const {
    int n = added();
    for (int i = 0; i < 12000 && n != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      n = added();
    }
    return n;
  }

private:
  std::set<std::string> before_;
};

// Normal priority is the nice value the process runs at (a suite started under nice
// runs above 0), low priority five above it, at most 19.
int normalNice() { return getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())); }
int lowNice() { return std::min(normalNice() + 5, 19); }

// Records what each thread of a run saw.
class RecordingJob : public MultiThreaded {
public:
  explicit RecordingJob(int maxThreads) : seen(maxThreads) {}
  struct Seen {
    int index = -1, numThreads = -1, managerIndex = -2, nice = 0;
    std::string name;
    size_t stackSize = 0;
  };
  int runThread(int *, int *progress, int threadIndex, int numThreads) override {
    Seen &s = seen.at(threadIndex);
    s.index = threadIndex;
    s.numThreads = numThreads;
    s.managerIndex = manager->getThreadIndex();
    s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    s.name = name;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s.stackSize);
      pthread_attr_destroy(&attr);
    }
    KUtils::addProgress(progress, 1);
    calls.fetch_add(1);
    return 0;
  }
  const char *getThreadName() override { return threadName; }
  std::vector<Seen> seen;
  std::atomic<int> calls{0};
  ThreadManager *manager = nullptr;
  const char *threadName = nullptr;
};

TEST(ThreadManager, RunCallsEveryThreadOnceWithItsIndex) {
  ManagerPtr m(KUtils::newThreadManager());
  RecordingJob job(64);
  job.manager = m.get();
  EXPECT_EQ(m->run(5, &job, nullptr, false), 0);
  EXPECT_EQ(job.calls.load(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(job.seen[i].index, i);
    EXPECT_EQ(job.seen[i].numThreads, 5);
    EXPECT_EQ(job.seen[i].managerIndex, i);
  }
  EXPECT_EQ(m->getThreadIndex(), -1);

  // 0 threads means the default count.
  RecordingJob all(256);
  all.manager = m.get();
  EXPECT_EQ(all.run(m.get(), 0, nullptr, false), 0);
  EXPECT_EQ(all.calls.load(), KUtils::getDefaultNumThreads());
  EXPECT_EQ(all.seen[0].numThreads, KUtils::getDefaultNumThreads());
}

TEST(ThreadManager, ThreadsAreReusedAcrossRuns) {
  const ThreadCount threads;
  ManagerPtr m(KUtils::newThreadManager());
  RecordingJob job(16);
  job.manager = m.get();
  m->run(4, &job, nullptr, false);
  EXPECT_EQ(threads.added(), 4);
  m->run(4, &job, nullptr, false);
  EXPECT_EQ(threads.added(), 4);
  m->run(8, &job, nullptr, false);
  EXPECT_EQ(threads.added(), 8);
  m->run(2, &job, nullptr, false);
  EXPECT_EQ(threads.added(), 8);

  m->terminateThreads(false);
  EXPECT_EQ(threads.settle(), 0);
  // Still usable; it makes new threads.
  job.calls = 0;
  m->run(3, &job, nullptr, false);
  EXPECT_EQ(job.calls.load(), 3);
  EXPECT_EQ(threads.added(), 3);
  m.reset();
  EXPECT_EQ(threads.settle(), 0);
}

TEST(ThreadManager, NamePriorityAndStackSizeOfWorkers) {
  ManagerPtr m(KUtils::newThreadManager());
  m->setStackSize(1 << 20);
  m->setLowPriority(true);
  RecordingJob job(4);
  job.manager = m.get();
  job.threadName = "kelo-simplifier-workers";
  m->run(2, &job, nullptr, false);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(job.seen[i].name, "kelo-simplifier"); // the system keeps 15 characters
    EXPECT_EQ(job.seen[i].nice, lowNice());
    EXPECT_GE(job.seen[i].stackSize, size_t(1) << 20);
    EXPECT_LT(job.seen[i].stackSize, size_t(2) << 20);
  }
}

// Runs a disabled test of this program (a child's part of a test) in a new
// process and returns its exit status (0: passed), or -1. The new process has
// one thread when it forks, as this one may not: under the thread sanitizer
// a fork of a process with threads may start no thread of its own.
int runTestInNewProcess(const char *test) {
  std::string self = "/proc/self/exe";
  std::string filter = std::string("--gtest_filter=") + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  std::fflush(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ThreadManager, NormalPriorityReturnsOnceClearedForEveryUser) {
  EXPECT_EQ(runTestInNewProcess("ThreadManagerChild.DISABLED_NormalPriorityReturnsOnceCleared"), 0);
}

TEST(ThreadManagerChild, DISABLED_NormalPriorityReturnsOnceCleared) {
  // Run as "nobody" when root: only a privileged process may raise a thread's
  // priority again, and that must not keep cleared work at the low priority.
  const int rc = files_test::runUnprivileged([] {
    ManagerPtr m(KUtils::newThreadManager());
    int failures = 0;
    for (int round = 0; round < 2; ++round) {
      for (bool low : {true, false}) {
        m->setLowPriority(low);
        RecordingJob job(4);
        job.manager = m.get();
        m->run(3, &job, nullptr, false);
        for (int i = 0; i < 3; ++i) {
          if (job.seen[i].nice != (low ? lowNice() : normalNice())) {
            std::fprintf(stderr, "round %d, low %d, thread %d: nice %d\n", round, int(low), i, job.seen[i].nice);
            ++failures;
          }
        }
      }
    }
    return failures;
  });
  EXPECT_EQ(rc, 0);
}

class AsyncProc : public KUtils::ThreadProcedure {
public:
  int run(void *data) override {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> guard(mutex);
    seenName = name;
    seenData = data;
    index = manager->getThreadIndex();
    done = true;
    cond.notify_all();
    return 0;
  }
  const char *getThreadName() override { return "kelo-async"; }
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  std::string seenName;
  void *seenData = nullptr;
  int index = -5;
  ThreadManager *manager = nullptr;
};

TEST(ThreadManager, RunAsyncRunsTheProcedureInTheBackground) {
  ManagerPtr m(KUtils::newThreadManager());
  AsyncProc proc;
  proc.manager = m.get();
  int payload = 7;
  EXPECT_EQ(m->runAsync(&proc, &payload), 0);
  std::unique_lock<std::mutex> lock(proc.mutex);
  ASSERT_TRUE(proc.cond.wait_for(lock, std::chrono::seconds(10), [&] { return proc.done; }));
  EXPECT_EQ(proc.seenName, "kelo-async");
  EXPECT_EQ(proc.seenData, &payload);
  EXPECT_EQ(proc.index, 0);
}

// Counts its runs and the threads they ran on; optionally held until released.
class CountingProc : public KUtils::ThreadProcedure {
public:
  int run(void *) override {
    std::unique_lock<std::mutex> guard(mutex);
    ++runs;
    lastThread = static_cast<long>(syscall(SYS_gettid));
    cond.notify_all();
    cond.wait(guard, [this] { return !held; });
    return 0;
  }
  bool waitForRuns(int n) {
    std::unique_lock<std::mutex> guard(mutex);
    return cond.wait_for(guard, std::chrono::seconds(60), [&] { return runs >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    held = false;
    cond.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cond;
  int runs = 0;
  long lastThread = 0;
  bool held = false;
};

TEST(ThreadManager, WithoutAThreadStartAsyncRefusesAndRunAsyncRunsOnTheCaller) {
  EXPECT_EQ(runTestInNewProcess("ThreadManagerChild.DISABLED_WithoutAThread"), 0);
}

TEST(ThreadManagerChild, DISABLED_WithoutAThread) {
  // A user who may start no more threads (RLIMIT_NPROC 0 binds everyone but
  // root, so the child runs as "nobody" when we are root).
  const int rc = files_test::runUnprivileged([] {
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 99;
    ManagerPtr m(KUtils::newThreadManager());
    CountingProc proc;
    if (m->startAsync(&proc, nullptr) != -1) return 1;
    if (proc.runs != 0) return 2; // refused means not run at all
    if (m->runAsync(&proc, nullptr) != 0) return 3;
    if (proc.runs != 1 || proc.lastThread != static_cast<long>(syscall(SYS_gettid))) return 4;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ThreadManager, WorkersPastTheirIdleLifetimeEndAndTheManagerMakesNewOnes) {
  const ThreadCount threads;
  ManagerPtr m(KUtils::newThreadManager());
  m->setIdleLifetime(20);
  CountingProc proc;
  proc.held = true;
  for (int i = 0; i < 6; ++i) ASSERT_EQ(m->startAsync(&proc, nullptr), 0);
  ASSERT_TRUE(proc.waitForRuns(6));
  EXPECT_EQ(threads.added(), 6);
  proc.release();
  EXPECT_EQ(threads.settle(), 0);
  // Work after the workers have gone gets threads of its own again, and a
  // run on several threads gets them too.
  ASSERT_EQ(m->startAsync(&proc, nullptr), 0);
  EXPECT_TRUE(proc.waitForRuns(7));
  RecordingJob job(8);
  job.manager = m.get();
  EXPECT_EQ(m->run(3, &job, nullptr, false), 0);
  EXPECT_EQ(job.calls.load(), 3);
  EXPECT_EQ(threads.settle(), 0);
  m.reset();
  EXPECT_EQ(threads.settle(), 0);
}

TEST(ThreadManager, WorkersThatEndWhileWorkArrivesLoseNone) {
  // Work comes just as idle workers decide to end: each piece runs once,
  // however the two meet.
  ManagerPtr m(KUtils::newThreadManager());
  m->setIdleLifetime(1);
  CountingProc proc;
  constexpr int kPieces = 600;
  for (int i = 0; i < kPieces; ++i) {
    ASSERT_EQ(m->startAsync(&proc, nullptr), 0);
    if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * (i % 5)));
  }
  EXPECT_TRUE(proc.waitForRuns(kPieces));
  m.reset();
  EXPECT_EQ(proc.runs, kPieces);
}

// A job that runs until it is told to stop.
class UntilAbortJob : public MultiThreaded {
public:
  int runThread(int *abort, int *progress, int, int) override {
    started.fetch_add(1);
    while (KUtils::loadAbortCode(abort) == 0) {
      KUtils::addProgress(progress, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
  }
  std::atomic<int> started{0};
};

TEST(ThreadManager, AbortCodeOfTheProgressCallbackEndsTheRun) {
  ManagerPtr m(KUtils::newThreadManager());
  RecordingProgress progress;
  progress.abortCode = 5;
  UntilAbortJob job;
  EXPECT_EQ(m->run(3, &job, &progress, true), 5);
  EXPECT_EQ(job.abortCode, 5);
  EXPECT_GE(progress.abortQueries, 1);
  // The run reports its set-up and end at priority 30000 and indents between.
  EXPECT_EQ(progress.textsAt(30000), "Setting up 3 thread(s)\n|Threads completed\n");
  EXPECT_EQ(progress.indentLevel, 0);
  ASSERT_FALSE(progress.progressValues.empty());
  EXPECT_GT(progress.progressValues.back(), 0);
  EXPECT_EQ(progress.pumps, 0);

  // A run starts with a clear abort code, and a body that sets it stops the
  // others.
  class SelfAbort : public MultiThreaded {
  public:
    int runThread(int *abort, int *, int index, int) override {
      if (index == 0) KUtils::storeAbortCode(abort, 9);
      while (KUtils::loadAbortCode(abort) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
  } self;
  self.abortCode = 3;
  EXPECT_EQ(m->run(4, &self, nullptr, false), 9);
}

// A thread of a run that runs out of memory stops the run with its own abort code and
// the reason, and the others end at their next look at the abort word; the process goes
// on, and the next run of the job starts clean. A background procedure that throws ends
// itself, not the process, and the thread serves again.
TEST(ThreadManager, AThreadThatThrowsStopsTheRunWithTheReason) {
  ManagerPtr m(KUtils::newThreadManager());
  class Throwing : public MultiThreaded {
  public:
    int runThread(int *abort, int *, int index, int) override {
      if (index == 2 && throwing) throw std::bad_alloc();
      while (throwing && KUtils::loadAbortCode(abort) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return 0;
    }
    bool throwing = true;
  } job;
  EXPECT_EQ(m->run(4, &job, nullptr, false), MultiThreaded::kAbortEscapedException);
  ASSERT_NE(job.escapedReason(), nullptr);
  EXPECT_STREQ(job.escapedReason(), "out of memory");
  job.throwing = false;
  EXPECT_EQ(m->run(4, &job, nullptr, false), 0);
  EXPECT_EQ(job.escapedReason(), nullptr);

  // A procedure handed to startAsync must live until its run has begun and ended (the
  // worker asks it for its thread's name first): both are kept until the manager that runs
  // them is gone, and the test waits until each has run.
  class ThrowingProc : public KUtils::ThreadProcedure {
  public:
    int run(void *) override {
      {
        std::lock_guard<std::mutex> guard(mutex);
        entered = true;
        cond.notify_all();
      }
      throw std::runtime_error("background failure");
    }
    bool waitEntered() {
      std::unique_lock<std::mutex> guard(mutex);
      return cond.wait_for(guard, std::chrono::seconds(60), [this] { return entered; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
  } thrower;
  CountingProc after;
  {
    ManagerPtr background(KUtils::newThreadManager());
    ASSERT_EQ(background->startAsync(&thrower, nullptr), 0);
    ASSERT_TRUE(thrower.waitEntered());
    ASSERT_EQ(background->startAsync(&after, nullptr), 0);
    EXPECT_TRUE(after.waitForRuns(1));
  }
}

TEST(ThreadManager, ACallbackThatNeedsAMessageLoopIsServicedWhileWaiting) {
  ManagerPtr m(KUtils::newThreadManager());
  RecordingProgress progress;
  progress.messageLoop = true;
  class Slow : public MultiThreaded {
  public:
    int runThread(int *, int *, int, int) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return 0;
    }
  } job;
  EXPECT_EQ(m->run(2, &job, &progress, false), 0);
  // At least one 200 ms poll, and one more after the run.
  EXPECT_GE(progress.pumps, 2);
  EXPECT_TRUE(progress.progressValues.empty());
}

std::mutex g_debugMutex;
std::string g_debugText;

void collectDebug(const char *text, void *) {
  std::lock_guard<std::mutex> guard(g_debugMutex);
  g_debugText += text;
}

TEST(ThreadManager, TerminateThreadsReportsToTheDebugOutput) {
  {
    std::lock_guard<std::mutex> guard(g_debugMutex);
    g_debugText.clear();
  }
  KUtils::setDebugOutputHook(collectDebug, nullptr);
  ThreadManager *m = KUtils::newThreadManager();
  m->terminateThreads(false);
  RecordingJob job(4);
  job.manager = m;
  m->run(2, &job, nullptr, false);
  m->terminateThreads(true);
  KUtils::deleteThreadManager(m);
  KUtils::deleteThreadManager(nullptr);
  // A worker reports its end after it has ended, perhaps after the manager is gone: wait
  // for both reports (however loaded the machine) rather than for a fixed time.
  for (int i = 0; i < 12000; ++i) {
    {
      std::lock_guard<std::mutex> guard(g_debugMutex);
      size_t ends = 0;
      for (size_t at = g_debugText.find("Thread is terminating"); at != std::string::npos;
           at = g_debugText.find("Thread is terminating", at + 1))
        ++ends;
      if (ends >= 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  KUtils::setDebugOutputHook(nullptr, nullptr);
  std::lock_guard<std::mutex> guard(g_debugMutex);
  const std::string &t = g_debugText;
  std::string empty = "[WinThreadManager] Constructor.\n"
                      "[WinThreadManager] Terminating 0 threads\n"
                      "[WinThreadManager] All threads terminated\n"
                      "[WinThreadManager] Terminating 2 threads\n";
  EXPECT_EQ(t.substr(0, empty.size()), empty);
  EXPECT_NE(t.find("[WinThreadManager] Waiting for QGL thread to finish...\n"), std::string::npos);
  EXPECT_NE(t.find("[WinThreadManager] Terminating thread 0\n"), std::string::npos);
  EXPECT_NE(t.find("[WinThreadManager] Terminating thread 1\n"), std::string::npos);
  EXPECT_NE(t.find("[WinThreadManager] Thread is terminating\n"), std::string::npos);
  EXPECT_NE(t.find("[WinThreadManager] Destructor.\n"
                   "[WinThreadManager] Terminating 0 threads\n"
                   "[WinThreadManager] All threads terminated\n"),
            std::string::npos);
  EXPECT_EQ(t.find("did not terminate"), std::string::npos);
}

// Holds its threads inside the job until opened.
class GateJob : public MultiThreaded {
public:
  int runThread(int *, int *progress, int, int) override {
    std::unique_lock<std::mutex> guard(mutex);
    ++inside;
    changed.notify_all();
    changed.wait(guard, [this] { return open; });
    KUtils::addProgress(progress, 1);
    return 0;
  }
  void waitInside(int n) {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait(guard, [&] { return inside == n; });
  }
  void openGate() {
    std::lock_guard<std::mutex> guard(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};

TEST(ThreadManager, TerminateThreadsDuringARunLeavesTheRunWhole) {
  ManagerPtr m(KUtils::newThreadManager());
  GateJob job;
  RecordingProgress progress; // the run reads the workers' counters while it waits
  std::atomic<int> result{-1};
  std::thread runner([&] { result = m->run(2, &job, &progress, true); });
  job.waitInside(2);
  // The busy workers do not end in its waiting time; the run's records must
  // outlive it all the same.
  m->terminateThreads(false);
  job.openGate();
  runner.join();
  EXPECT_EQ(result.load(), 0);
  // The manager goes on working after it.
  RecordingJob next(4);
  next.manager = m.get();
  EXPECT_EQ(m->run(3, &next, nullptr, false), 0);
  EXPECT_EQ(next.calls.load(), 3);
}

// Two nodes of eight processors (or any other layout), and a recorder in
// place of the system's binding.
class FakeTopology : public KUtils::ProcessorTopology {
public:
  explicit FakeTopology(std::vector<std::vector<int>> layout) : nodes(std::move(layout)) {}
  int getNodeCount() override { return static_cast<int>(nodes.size()); }
  bool getNodeMask(int node, cpu_set_t *mask) override {
    CPU_ZERO(mask);
    for (int cpu : nodes[node]) CPU_SET(cpu, mask);
    return true;
  }
  bool bindThread(unsigned long, const cpu_set_t &mask) override {
    // Which node's mask the thread got.
    for (size_t i = 0; i < nodes.size(); ++i) {
      cpu_set_t m;
      getNodeMask(static_cast<int>(i), &m);
      if (CPU_EQUAL(&m, &mask)) {
        bound.push_back(static_cast<int>(i));
        return true;
      }
    }
    bound.push_back(-1);
    return true;
  }
  std::vector<std::vector<int>> nodes;
  std::vector<int> bound;
};

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

TEST(ThreadManager, ThreadsFillOneNodeBeforeTheNext) {
  if (!KUtils::useThreadAffinity()) GTEST_SKIP() << "KELO_USE_THREAD_AFFINITY turns binding off";
  FakeTopology topology({range(0, 7), range(8, 15)});
  ManagerPtr m(KUtils::newThreadManager(&topology));
  RecordingJob job(32);
  job.manager = m.get();
  m->run(20, &job, nullptr, false);
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i < 8 || i >= 16 ? 0 : 1);
  EXPECT_EQ(topology.bound, expected);

  // Every run starts again at the first node.
  topology.bound.clear();
  m->run(3, &job, nullptr, false);
  EXPECT_EQ(topology.bound, (std::vector<int>{0, 0, 0}));

  // An empty node is passed over; a node of four takes four threads.
  FakeTopology holes({range(0, 7), {}, range(8, 11)});
  ManagerPtr m2(KUtils::newThreadManager(&holes));
  m2->run(14, &job, nullptr, false);
  EXPECT_EQ(holes.bound, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 0, 0}));

  // One node: nothing is bound.
  FakeTopology single({range(0, 7)});
  ManagerPtr m3(KUtils::newThreadManager(&single));
  m3->run(4, &job, nullptr, false);
  EXPECT_TRUE(single.bound.empty());
}

TEST(ThreadManager, AffinityProcessorsAreTheProcessMaskAtMostTheDefault) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  int expected = std::min(CPU_COUNT(&set), KUtils::getDefaultNumThreads());
  EXPECT_EQ(KUtils::getNumAffinityProcessors(), expected);
}

// Asked for while the program's statics are built, as a settings object of another file does:
// the count is the same as asked for later.
const int defaultAtStaticInit = KUtils::getDefaultNumThreads();

// The settings are read once at program start, so each case runs this test
// program again with its environment and reads what the child reports.
TEST(ThreadSettingsChild, DISABLED_Report) {
  FakeTopology topology({range(0, 7), range(8, 15)});
  ManagerPtr m(KUtils::newThreadManager(&topology));
  RecordingJob job(32);
  job.manager = m.get();
  m->run(20, &job, nullptr, false);
  std::printf("REPORT default=%d static=%d affinity=%d bound=%d\n", KUtils::getDefaultNumThreads(), defaultAtStaticInit,
              KUtils::useThreadAffinity() ? 1 : 0, static_cast<int>(topology.bound.size()));
}

std::string runChild(const char *numThreads, const char *affinity) {
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) {
    if (std::strncmp(*e, "KELO_NUM_THREADS=", 17) == 0) continue;
    if (std::strncmp(*e, "KELO_USE_THREAD_AFFINITY=", 25) == 0) continue;
    env.push_back(*e);
  }
  if (numThreads) env.push_back(std::string("KELO_NUM_THREADS=") + numThreads);
  if (affinity) env.push_back(std::string("KELO_USE_THREAD_AFFINITY=") + affinity);
  std::vector<char *> envp;
  for (std::string &s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=ThreadSettingsChild.DISABLED_Report";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char *argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "spawn failed";
  }
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = out.find("REPORT ");
  if (at == std::string::npos) return "no report: " + out;
  return out.substr(at + 7, out.find('\n', at) - at - 7);
}

TEST(ThreadSettings, EnvironmentDecidesCountAndAffinity) {
  // The processors this process may use (a taskset or a container's share), not the machine's.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const int processors = CPU_COUNT(&allowed);
  const int limit = std::max(KUtils::kMinThreadLimit, KUtils::kThreadsPerProcessorLimit * processors);
  // The count read during static initialisation is the one every later use sees.
  auto report = [](int count, bool affinity) {
    const std::string n = std::to_string(count);
    return "default=" + n + " static=" + n + (affinity ? " affinity=1 bound=20" : " affinity=0 bound=0");
  };
  struct Case {
    const char *numThreads;
    const char *affinity;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, report(processors, true)},
      {"4", nullptr, report(4, true)},
      {"0", nullptr, report(processors, true)},
      {"-2", nullptr, report(processors, true)},
      {"3abc", nullptr, report(processors, true)},
      {"010", nullptr, report(processors, true)},
      // Bounded: a million threads for one triangle would only cost their start.
      {"1000000", nullptr, report(limit, true)},
      {"2147483647", nullptr, report(limit, true)},
      {"99999999999999999999", nullptr, report(limit, true)},
      {"abc", nullptr, report(processors, true)},
      {nullptr, "1", report(processors, true)},
      {nullptr, "0", report(processors, false)},
      {nullptr, "no", report(processors, false)},
      {nullptr, "1abc", report(processors, false)}, // read whole, as every number
      {"6", "0", report(6, false)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.numThreads ? c.numThreads : "(unset)") + " / " + (c.affinity ? c.affinity : "(unset)"));
    EXPECT_EQ(runChild(c.numThreads, c.affinity), c.expected);
  }
  // A process started on fewer processors (taskset, a container's share) runs that many
  // threads, and bounds KELO_NUM_THREADS by them. The child inherits this thread's mask.
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const std::string onOne = runChild(nullptr, "0");
  const std::string manyOnOne = runChild("1000", "0");
  ASSERT_EQ(sched_setaffinity(0, sizeof(allowed), &allowed), 0);
  EXPECT_EQ(onOne, report(1, false));
  EXPECT_EQ(manyOnOne, report(KUtils::kMinThreadLimit, false));
}

} // namespace
