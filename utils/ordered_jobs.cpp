#include "utils/ordered_jobs.h"

#include <new>

namespace KUtils {

OrderedJobQueue::OrderedJobQueue(ThreadManager *threads, int workers, int inFlight)
    : manager(threads), owner(std::this_thread::get_id()) {
  numWorkers = workers > 0 ? workers : getDefaultNumThreads();
  maxInFlight = inFlight > numWorkers ? inFlight : numWorkers;
  if (!manager) {
    manager = newThreadManager();
    ownsManager = manager != nullptr;
  }
  for (int i = 0; manager && i < numWorkers; ++i) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ++liveWorkers;
    }
    manager->runAsync(this, nullptr);
  }
}

OrderedJobQueue::~OrderedJobQueue() {
  {
    std::unique_lock<std::mutex> guard(mutex);
    stopping = true;
    workAvailable.notify_all();
    jobFinished.wait(guard, [this] { return liveWorkers == 0; });
  }
  entries.clear();
  if (ownsManager) deleteThreadManager(manager);
}

void OrderedJobQueue::runJob(OrderedJob *job) {
  try {
    job->work();
  } catch (...) {
    job->threw = true;
  }
}

int OrderedJobQueue::run(void *) {
  std::unique_lock<std::mutex> guard(mutex);
  // A manager that could not start a thread runs the loop on the caller: the owner
  // then does every job itself in takeOldest.
  if (std::this_thread::get_id() != owner) {
    for (;;) {
      workAvailable.wait(guard, [this] { return stopping || nextToStart < entries.size(); });
      if (stopping) break;
      Entry *entry = &entries[nextToStart++];
      entry->state = RUNNING;
      guard.unlock();
      runJob(entry->job.get());
      guard.lock();
      entry->state = DONE;
      jobFinished.notify_all();
    }
  }
  // The last touch of the queue: the owner's destructor waits for this count under
  // the same lock, so the queue outlives the notification.
  --liveWorkers;
  jobFinished.notify_all();
  return 0;
}

bool OrderedJobQueue::full() {
  std::lock_guard<std::mutex> guard(mutex);
  return int(entries.size()) >= maxInFlight;
}

int OrderedJobQueue::inFlight() {
  std::lock_guard<std::mutex> guard(mutex);
  return int(entries.size());
}

void OrderedJobQueue::push(std::unique_ptr<OrderedJob> job) {
  std::lock_guard<std::mutex> guard(mutex);
  entries.push_back(Entry{std::move(job), QUEUED});
  workAvailable.notify_one();
}

std::unique_ptr<OrderedJob> OrderedJobQueue::takeOldest() {
  std::unique_lock<std::mutex> guard(mutex);
  if (entries.empty()) return nullptr;
  Entry &front = entries.front();
  if (front.state == QUEUED) {
    // No worker took it (all are busy elsewhere or none could start): the owner would
    // only wait, so it does the work.
    front.state = RUNNING;
    ++nextToStart;
    guard.unlock();
    runJob(front.job.get());
    guard.lock();
    front.state = DONE;
  }
  jobFinished.wait(guard, [&front] { return front.state == DONE; });
  std::unique_ptr<OrderedJob> job = std::move(front.job);
  entries.pop_front();
  --nextToStart;
  return job;
}

void OrderedJobQueue::cancel() {
  std::lock_guard<std::mutex> guard(mutex);
  for (size_t i = nextToStart; i < entries.size(); ++i) entries[i].state = DONE;
  nextToStart = entries.size();
}

} // namespace KUtils
