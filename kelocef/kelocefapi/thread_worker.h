#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <thread>

// Base of the objects that own a thread of the bridge (the reply server's poll thread
// and the action client). The thread runs the object's run until it is asked to stop:
// the library asks when its statics go (at exit, or when it is unloaded), so that no
// thread of it runs on freed state. A process forked from the one that started the thread
// has no such thread (nor the locks its threads held at the fork): there a stop does
// nothing, and returns at once.
namespace KeloCef {

class ThreadWorker {
public:
  ThreadWorker() = default;
  ThreadWorker(const ThreadWorker &) = delete;
  ThreadWorker &operator=(const ThreadWorker &) = delete;
  // A thread still running here is left to itself: a derived class stops it in its own
  // destructor, while its run can still be called.
  virtual ~ThreadWorker();

  // Returns once stopRequested() is true (it may return earlier).
  virtual void run() = 0;

  // Starts the thread on this object; threadId is set once it exists.
  void startThread();
  // Asks run to return and waits up to limit for the thread to end. True when it has
  // ended (or never ran); false when it is still busy (it is left running, detached)
  // and always on the worker's own thread, which cannot wait for itself.
  bool stopThread(std::chrono::milliseconds limit);
  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }
  // Whether the thread was started by another process than this one (this is a forked
  // child of it): the thread is not here.
  bool startedElsewhere() const;

  uint64_t threadId = 0;

protected:
  // Makes a run that waits look at stopRequested() at once.
  virtual void wakeForStop() {}

private:
  std::atomic<bool> stop_{false};
  std::mutex stateMutex_; // ended_ and the thread object
  std::condition_variable endedChanged_;
  bool ended_ = false;
  std::thread thread_;
  std::atomic<pid_t> startedBy_{0}; // the process that started the thread
};

} // namespace KeloCef
