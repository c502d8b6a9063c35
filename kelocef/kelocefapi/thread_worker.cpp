#include "kelocef/kelocefapi/thread_worker.h"

#include <pthread.h>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "utils/thread_signals.h"

namespace KeloCef {

ThreadWorker::~ThreadWorker() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (thread_.joinable()) thread_.detach();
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
}

bool ThreadWorker::stopThread(std::chrono::milliseconds limit) {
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
