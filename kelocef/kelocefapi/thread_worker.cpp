#include "kelocef/kelocefapi/thread_worker.h"

#include <pthread.h>
#include <unistd.h>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "utils/thread_signals.h"

namespace KeloCef {

ThreadWorker::~ThreadWorker() {
  if (startedElsewhere()) {
    // The thread object names a thread of the parent: neither joined nor detached here
    // (its lock may have been held at the fork), it is left as it is.
    if (thread_.joinable()) new std::thread(std::move(thread_));
    return;
  }
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (thread_.joinable()) thread_.detach();
}

bool ThreadWorker::startedElsewhere() const {
  const pid_t by = startedBy_.load();
  return by != 0 && by != getpid();
}

void ThreadWorker::startThread() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (thread_.joinable()) return;
  // The thread leaves the ending signals to the host's threads from its first instruction.
  KUtils::NewThreadsBlockEndingSignals blocked;
  thread_ = std::thread([this] {
    // Nothing a run throws ends the host: the reason goes to the debugger output and the
    // thread ends as if stopped.
    try {
      run();
    } catch (...) {
      reportCaught("The bridge's thread ends");
    }
    std::lock_guard<std::mutex> ended(stateMutex_);
    ended_ = true;
    endedChanged_.notify_all();
  });
  threadId = static_cast<uint64_t>(thread_.native_handle());
  startedBy_.store(getpid());
}

bool ThreadWorker::stopThread(std::chrono::milliseconds limit) {
  // In a forked child nothing of the thread is here to wake, wait for or lock.
  if (startedElsewhere()) return true;
  stop_.store(true, std::memory_order_release);
  wakeForStop();
  std::unique_lock<std::mutex> lock(stateMutex_);
  if (!thread_.joinable()) return true;
  if (thread_.get_id() == std::this_thread::get_id()) return false;
  if (!endedChanged_.wait_for(lock, limit, [this] { return ended_; })) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return true;
}

} // namespace KeloCef
