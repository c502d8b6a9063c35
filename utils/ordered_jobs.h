#pragma once

// Work handed to pool threads and taken back in the order it was handed over: the
// writers compress pieces of a file on every core while the file itself is still
// written front to back by one thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "utils/thread_manager.h"

namespace KUtils {

// One unit of work. work() runs once, on a pool thread or on the owner's thread.
class OrderedJob {
public:
  virtual ~OrderedJob() = default;
  virtual void work() = 0;

  // Set when work() ended with an exception (an allocation that failed, for one);
  // the owner treats the job as failed.
  bool threw = false;
};

// A queue of jobs that numWorkers asynchronous threads of a thread manager work on in
// the order they were handed in, while the owning thread takes the finished jobs back
// in that same order. At most maxInFlight jobs are out at once (handed in, not yet
// taken back), so the memory of the pipeline stays bounded. Only the owning thread
// calls push, takeOldest, cancel and the destructor.
class OrderedJobQueue : private ThreadProcedure {
public:
  // manager null: the queue makes a manager of its own. numWorkers below 1: the
  // default thread count. maxInFlight below numWorkers: numWorkers.
  OrderedJobQueue(ThreadManager *manager, int numWorkers, int maxInFlight);
  // Work not started is dropped, work under way is waited for, the workers end.
  ~OrderedJobQueue() override;
  OrderedJobQueue(const OrderedJobQueue &) = delete;
  OrderedJobQueue &operator=(const OrderedJobQueue &) = delete;

  // True when push would first have to take a job back: take the oldest before.
  bool full();
  // Hands a job to the workers; the caller checks full() first.
  void push(std::unique_ptr<OrderedJob> job);
  // The oldest job out, once its work is done (null when none is out). When no worker
  // has started it yet, the owner does the work itself instead of waiting.
  std::unique_ptr<OrderedJob> takeOldest();
  // Jobs not started yet are taken back without their work (they come out of
  // takeOldest as they are); the queue stays usable.
  void cancel();

  int inFlight();
  int getNumWorkers() const { return numWorkers; }

private:
  enum State { QUEUED, RUNNING, DONE };
  struct Entry {
    std::unique_ptr<OrderedJob> job;
    State state = QUEUED;
  };

  int run(void *data) override;
  const char *getThreadName() override { return "ordered jobs"; }
  static void runJob(OrderedJob *job);

  ThreadManager *manager = nullptr;
  bool ownsManager = false;
  int numWorkers = 1;
  int maxInFlight = 1;
  std::thread::id owner;

  std::mutex mutex;
  std::condition_variable workAvailable; // workers wait here for a queued job
  std::condition_variable jobFinished;   // the owner waits here for the oldest job
  std::deque<Entry> entries;             // out, oldest first
  size_t nextToStart = 0;                // index into entries of the first queued job
  bool cancelled = false;
  bool stopping = false;
  int liveWorkers = 0;
};

} // namespace KUtils
