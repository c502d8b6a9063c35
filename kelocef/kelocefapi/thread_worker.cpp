#include "kelocef/kelocefapi/thread_worker.h"

#include <pthread.h>

namespace KeloCef {

ThreadWorker::~ThreadWorker() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (thread_.joinable()) thread_.detach();
}

void ThreadWorker::startThread() {
  std::lock_guard<std::mutex> guard(stateMutex_);
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    run();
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
