#pragma once

// The first exception that ended a part of a job on a worker thread, thrown again on the
// thread that waits for the job.
//
// An exception that leaves a worker's entry ends the whole process (std::terminate), and
// one that a worker swallows turns a job that ran out of memory into a result that looks
// whole. A worker catches everything into a ThreadFailure instead, asks the others to
// stop, and the thread that started the job throws it again once every part has ended:
// out of memory in any thread fails the run with its reason, as in the main thread.

#include <exception>
#include <mutex>

namespace KUtils {

class ThreadFailure {
public:
  // Call only inside a catch block: keeps the exception being handled, unless one was
  // kept already. Never allocates (the exception object is shared, not copied).
  void capture() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!first_) first_ = std::current_exception();
  }
  bool failed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return first_ != nullptr;
  }
  // Throws the kept exception, once; does nothing when none was kept.
  void rethrow() {
    std::exception_ptr kept;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      kept.swap(first_);
    }
    if (kept) std::rethrow_exception(kept);
  }

private:
  std::mutex mutex_;
  std::exception_ptr first_;
};

} // namespace KUtils
