#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "utils/locks.h"
#include "utils/thread_manager.h"

// A bounded blocking queue of ints that hands job slots between threads.
// Push waits while the queue is full, pop while it is empty; neither fails.
class JobIndexQueue {
public:
  explicit JobIndexQueue(int capacity);
  ~JobIndexQueue();
  JobIndexQueue(const JobIndexQueue &) = delete;
  JobIndexQueue &operator=(const JobIndexQueue &) = delete;

  void push(int value);
  int pop();

private:
  int capacity;
  int head = 0;
  int count = 0;
  int *items;
  std::mutex mutex;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
};

// A signal that one thread raises and another waits for and consumes (an
// auto-reset event). The raising side notifies while it holds the lock, so
// the waiter may destroy the signal as soon as its wait returns.
class HandOffSignal {
public:
  void set() {
    std::lock_guard<std::mutex> guard(mutex);
    signalled = true;
    condition.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> guard(mutex);
    condition.wait(guard, [this] { return signalled; });
    signalled = false;
  }

private:
  std::mutex mutex;
  std::condition_variable condition;
  bool signalled = false;
};

// The number of submitted, unfinished jobs; its signal is raised when a
// finished job brings the count to 0.
struct JobCounter {
  std::atomic<int> count{0};
  HandOffSignal done;
};

// A queue of jobs held in a fixed number of slots, processed by worker loops
// that run as asynchronous procedures of a thread manager. The owner takes a
// free slot, fills it, submits it, and waits for a counter; the workers call
// process for every submitted slot and give the slot back.
//
// begin and end nest; only the outermost pair starts and stops the workers.
// The destructor does not stop workers: balance begin and end before.
class JobQueue : public KUtils::ThreadProcedure {
public:
  JobQueue();
  ~JobQueue() override;
  JobQueue(const JobQueue &) = delete;
  JobQueue &operator=(const JobQueue &) = delete;

  // The worker loop; data carries the worker index.
  int run(void *data) override;
  virtual void process(int workerIndex, int slot, void *data) = 0;

  // Refused (false) while the queue is started. Null makes the queue own a
  // manager of its own.
  bool setThreadManager(KUtils::ThreadManager *manager);
  // True when this call started the workers.
  bool begin(int numWorkers, int numSlots);
  // True when this call stopped the workers.
  bool end();

  int acquireSlot();
  void submit(JobCounter *counter, int slot, void *data);
  void releaseSlot(int slot);
  void waitFor(JobCounter *counter);

  // With no thread to be had, the owner's own thread is the one worker.
  int getNumWorkers() const { return inlineJobs ? 1 : numWorkers.load(); }
  int getNumSlots() const { return numSlots; }

private:
  struct Job {
    void *data;
    JobCounter *counter;
  };

  // Processes one submitted slot and gives it back.
  void runJob(int workerIndex, int slot);

  int startCount = 0;
  std::atomic<int> numWorkers{0};
  // No worker got a thread: submit does each job itself.
  bool inlineJobs = false;
  HandOffSignal workerEnded;
  KUtils::SpinLock lock;
  JobCounter *defaultCounter;
  int numSlots = 0;
  Job *jobs = nullptr;
  JobIndexQueue *freeSlots = nullptr;
  JobIndexQueue *pendingJobs = nullptr;
  bool ownsThreadManager = false;
  KUtils::ThreadManager *threadManager = nullptr;
};
