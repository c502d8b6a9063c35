#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "utils/thread_signals.h"

namespace {

sigset_t currentMask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

// A thread made under the hold starts with the asynchronous ending signals blocked and the
// faults left alone; the creator's own mask is what it was once the hold ends.
TEST(NewThreadsBlockEndingSignals, TheNewThreadBlocksThemAndTheCreatorIsRestored) {
  const sigset_t before = currentMask();
  ASSERT_EQ(sigismember(&before, SIGTERM), 0);
  sigset_t inThread;
  {
    KUtils::NewThreadsBlockEndingSignals blocked;
    std::thread([&] { inThread = currentMask(); }).join();
  }
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGABRT, SIGXCPU})
    EXPECT_EQ(sigismember(&inThread, sig), 1) << sig;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) EXPECT_EQ(sigismember(&inThread, sig), 0) << sig;
  const sigset_t after = currentMask();
  for (int sig = 1; sig < 32; ++sig) EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  // A thread made after the hold has the creator's mask again.
  sigset_t later;
  std::thread([&] { later = currentMask(); }).join();
  EXPECT_EQ(sigismember(&later, SIGTERM), 0);
}

} // namespace
