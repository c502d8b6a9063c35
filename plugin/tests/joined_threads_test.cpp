// A thread group whose later start fails: the threads already running are joined before
// the error passes on, instead of being destroyed while joinable (which ends the process).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "plugin/joined_threads.h"

using KeloPlugin::JoinedThreads;

namespace {

// A job whose hand-over to a new thread fails when asked to, as a thread start does when
// the system has no room for another thread.
struct Job {
  std::atomic<int> *ran;
  bool failToStart;
  Job(std::atomic<int> *r, bool fail) : ran(r), failToStart(fail) {}
  Job(Job &&other) : ran(other.ran), failToStart(other.failToStart) {
    if (failToStart) throw std::system_error(EAGAIN, std::generic_category(), "no room for a thread");
  }
  void operator()() const { ran->fetch_add(1); }
};

} // namespace

TEST(JoinedThreads, AFailedStartJoinsTheThreadsAlreadyRunningAndPassesTheErrorOn) {
  std::atomic<int> ran{0};
  EXPECT_THROW(
      {
        JoinedThreads group;
        group.start(Job(&ran, false));
        group.start(Job(&ran, false));
        group.start(Job(&ran, true));
      },
      std::system_error);
  EXPECT_EQ(ran.load(), 2);
}

TEST(JoinedThreads, JoinWaitsForEveryThreadAndMayBeCalledAgain) {
  std::atomic<int> ran{0};
  JoinedThreads group;
  for (int i = 0; i < 4; ++i) group.start(Job(&ran, false));
  group.join();
  EXPECT_EQ(ran.load(), 4);
  group.join();
}
