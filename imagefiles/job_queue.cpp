/*
 * Runs jobs on worker threads by passing slot numbers round a circle of two bounded queues.
 * acquireSlot takes a number from freeSlots, submit fills that slot and puts the number in
 * pendingJobs, and a worker loop in run pops it, calls process and returns it to freeSlots. submit
 * also raises a counter that is lowered once the job is done, which is what waitFor watches. begin
 * has to come first, since it creates both queues.
 */
#include "imagefiles/job_queue.h"

#include <cstdint>

#include "utils/escaped_exception.h"

JobIndexQueue::JobIndexQueue(int cap) : capacity(cap < 1 ? 1 : cap), items(new int[capacity]) {}

JobIndexQueue::~JobIndexQueue() { delete[] items; }

void JobIndexQueue::push(int value) {
  std::unique_lock<std::mutex> guard(mutex);
  notFull.wait(guard, [this] { return count < capacity; });
  items[(head + count) % capacity] = value;
  ++count;
  notEmpty.notify_one();
}

int JobIndexQueue::pop() {
  std::unique_lock<std::mutex> guard(mutex);
  notEmpty.wait(guard, [this] { return count > 0; });
  int value = items[head];
  head = (head + 1) % capacity;
  --count;
  notFull.notify_one();
  return value;
}

JobQueue::JobQueue() : defaultCounter(new JobCounter) {}

JobQueue::~JobQueue() {
  delete[] jobs;
  delete freeSlots;
  delete pendingJobs;
  if (ownsThreadManager) KUtils::deleteThreadManager(threadManager);
  delete defaultCounter;
}

bool JobQueue::setThreadManager(KUtils::ThreadManager *manager) {
  lock.lock();
  if (startCount > 0) {
    lock.unlock();
    return false;
  }
  if (manager) {
    if (manager != threadManager) {
      if (ownsThreadManager) KUtils::deleteThreadManager(threadManager);
      threadManager = manager;
      ownsThreadManager = false;
    }
  } else if (!ownsThreadManager) {
    threadManager = KUtils::newThreadManager();
    ownsThreadManager = true;
  }
  lock.unlock();
  return true;
}

bool JobQueue::begin(int workers, int slots) {
  if (workers < 1) workers = KUtils::getDefaultNumThreads();
  // One slot more than workers lets the owner fill a job while each worker holds one: 4 workers
  // get at least 5 slots.
  if (slots < workers + 1) slots = workers + 1;
  lock.lock();
  bool started = false;
  if (startCount++ == 0) {
    if (!threadManager) {
      threadManager = KUtils::newThreadManager();
      ownsThreadManager = true;
    }
    if (slots != numSlots) {
      numSlots = slots;
      delete[] jobs;
      jobs = new Job[numSlots]();
      delete freeSlots;
      delete pendingJobs;
      freeSlots = new JobIndexQueue(numSlots);
      pendingJobs = new JobIndexQueue(numSlots);
      for (int i = 0; i < numSlots; ++i) freeSlots->push(i);
    }
    // Only the workers that got a thread of their own: one run on this thread would wait for
    // jobs that this thread, held there, never submits. Without any, this thread does each
    // job as it is submitted.
    numWorkers.store(workers);
    int running = 0;
    // The index handed over is the number already running, so indices stay dense when a start
    // fails: if the second of 4 fails, the workers are 0, 1 and 2.
    for (int i = 0; i < workers; ++i)
      if (threadManager->startAsync(this, reinterpret_cast<void *>(static_cast<intptr_t>(running))) == 0) ++running;
    numWorkers.fetch_sub(workers - running);
    inlineJobs = running == 0;
    started = true;
  }
  lock.unlock();
  return started;
}

bool JobQueue::end() {
  lock.lock();
  bool stopped = false;
  if (startCount == 1) {
    startCount = 0;
    inlineJobs = false;
    // One stop signal and one finished worker at a time.
    while (numWorkers.load() != 0) {
      // The queue is first in, first out, so jobs submitted earlier are taken before a worker
      // meets this -1.
      pendingJobs->push(-1);
      workerEnded.wait();
    }
    stopped = true;
  } else if (startCount > 1) {
    --startCount;
  }
  lock.unlock();
  return stopped;
}

int JobQueue::run(void *data) {
  int workerIndex = static_cast<int>(reinterpret_cast<intptr_t>(data));
  for (;;) {
    int slot = pendingJobs->pop();
    if (slot < 0) {
      numWorkers.fetch_sub(1);
      workerEnded.set();
      return 0;
    }
    runJob(workerIndex, slot);
  }
}

void JobQueue::runJob(int workerIndex, int slot) {
  Job job = jobs[slot];
  // A job that throws is reported and counted as done: the queue's waiters and its
  // worker go on, and the process does not end by std::terminate.
  try {
    process(workerIndex, slot, job.data);
  } catch (...) {
    KUtils::reportEscapedException("job queue");
  }
  if (job.counter->count.fetch_sub(1) == 1) job.counter->done.set();
  freeSlots->push(slot);
}

int JobQueue::acquireSlot() { return freeSlots->pop(); }

void JobQueue::submit(JobCounter *counter, int slot, void *data) {
  if (!counter) counter = defaultCounter;
  // Counted before the push; otherwise a fast worker could lower the counter first, and the step
  // from 1 to 0 that raises the signal would be missed.
  counter->count.fetch_add(1);
  jobs[slot].data = data;
  jobs[slot].counter = counter;
  if (inlineJobs)
    runJob(0, slot);
  else
    pendingJobs->push(slot);
}

// For a slot that was acquired but not submitted; runJob returns submitted ones, and a second
// return would put the number in the queue twice.
void JobQueue::releaseSlot(int slot) { freeSlots->push(slot); }

void JobQueue::waitFor(JobCounter *counter) {
  if (!counter) counter = defaultCounter;
  while (counter->count.load() != 0) counter->done.wait();
}
