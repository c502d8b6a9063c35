#include "utils/thread_manager.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "utils/aligned_memory.h"
#include "utils/debug_output.h"
#include "utils/escaped_exception.h"
#include "utils/locks.h"
#include "utils/program_options.h"
#include "utils/progress_callback.h"
#include "utils/sequence_pool.h"
#include "utils/table.h"

namespace KUtils {

int MultiThreaded::run(ThreadManager *manager, int numThreads, ProgressCallback *progress, bool countProgress) {
  return manager->run(numThreads, this, progress, countProgress);
}

namespace {

enum MessageCode { MSG_RUN_JOB = 4096, MSG_END_THREAD = 4097, MSG_RUN_ASYNC = 4098 };

enum WorkerState {
  STATE_IDLE = 0,
  STATE_BUSY = 1,
  STATE_ENDED = 2,
  STATE_RESERVED = 3,
  STATE_STARTING = 4,
};

// Below-normal priority: this much above the nice value the process runs at (normal
// priority), never past the weakest, 19. Linux applies it per thread. Relative, because
// a process started under nice must not have its low-priority work asked to run above
// its normal work (which only a privileged process may do).
constexpr int kLowPriorityStep = 5;
constexpr int kWeakestNice = 19;

// The nice value of the process's main thread (its id is the process id).
int processNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  return errno == 0 ? nice : 0;
}

int currentThreadNice() {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  return errno == 0 ? nice : 0;
}

// "0-3,8-11" as written in the node folders of sysfs.
bool parseCpuList(const char *text, cpu_set_t *set) {
  CPU_ZERO(set);
  const char *p = text;
  while (*p && *p != '\n') {
    char *end = nullptr;
    long first = std::strtol(p, &end, 10);
    if (end == p || first < 0) return false;
    long last = first;
    p = end;
    if (*p == '-') {
      ++p;
      last = std::strtol(p, &end, 10);
      if (end == p || last < first) return false;
      p = end;
    }
    for (long cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, set);
    if (*p == ',')
      ++p;
    else if (*p && *p != '\n')
      return false;
  }
  return true;
}

bool readNodeCpuList(int node, cpu_set_t *set) {
  char path[96];
  std::snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/cpulist", node);
  FILE *f = std::fopen(path, "r");
  if (!f) return false;
  char line[4096];
  bool ok = std::fgets(line, sizeof(line), f) != nullptr && parseCpuList(line, set);
  std::fclose(f);
  return ok;
}

// Highest node number + 1, or 0 when the machine shows no node folders.
int countNodeEntries() {
  DIR *dir = opendir("/sys/devices/system/node");
  if (!dir) return 0;
  int highest = -1;
  while (dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    // "node<N>", N whole: other entries of the folder ("possible", "has_cpu") are no nodes.
    long long n = 0;
    if (std::strncmp(name, "node", 4) != 0 || readIntegerValue(name + 4, 0, INT_MAX - 1, &n) != ValueReading::Taken)
      continue;
    if (n > highest) highest = static_cast<int>(n);
  }
  closedir(dir);
  return highest + 1;
}

int countSystemProcessors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

class SystemTopology : public ProcessorTopology {
public:
  int getNodeCount() override { return countNodeEntries(); }

  bool getNodeMask(int node, cpu_set_t *mask) override {
    cpu_set_t process;
    if (sched_getaffinity(0, sizeof(process), &process) != 0) return false;
    cpu_set_t nodeSet;
    // Node numbers may have holes; a missing node is an empty entry.
    if (!readNodeCpuList(node, &nodeSet)) CPU_ZERO(&nodeSet);
    CPU_AND(mask, &nodeSet, &process);
    return true;
  }

  bool bindThread(unsigned long thread, const cpu_set_t &mask) override {
    return pthread_setaffinity_np(static_cast<pthread_t>(thread), sizeof(mask), &mask) == 0;
  }
};

// The warning about KELO_NUM_THREADS that the programs print at their start; empty without one.
char g_threadSettingWarning[256] = {};

struct NodeEntry {
  unsigned short group;
  cpu_set_t mask;
  int cumulative; // processors of this entry and all before it
};

// Done event of one run. The waiter's condition is the pending count itself,
// so a late wake-up from an earlier run that used this record is harmless.
struct WinJobRecord {
  std::atomic<int> pending{0};
  std::mutex mutex;
  std::condition_variable cond;
  int inUse = 0;

  void set() {
    std::lock_guard<std::mutex> guard(mutex);
    cond.notify_all();
  }
  // True when every thread of the run finished within the time.
  bool wait(int milliseconds) {
    std::unique_lock<std::mutex> guard(mutex);
    return cond.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return pending.load() <= 0; });
  }
};

class WinThreadManager;

// One per worker thread; 128-byte aligned so that the counters and states of
// different workers never share a cache line.
struct alignas(128) WinThreadRecord {
  MultiThreaded *job = nullptr;
  int *abortPtr = nullptr;
  int progress = 0;
  int index = 0;
  std::atomic<int> state{STATE_IDLE};
  pthread_t thread{};
  WinJobRecord *jobRecord = nullptr;
  int numThreads = 1;
  WinThreadManager *manager = nullptr;
  ThreadProcedure *asyncProc = nullptr;
  void *asyncData = nullptr;
  long long lastRun = 0;           // the run that reserved this worker last
  int nice = 0;                    // priority asked for by the manager
  std::atomic<int> appliedNice{0}; // priority the thread has now

  // First-in first-out message queue with its wake-up (auto-reset) event.
  std::mutex queueLock;
  std::condition_variable wakeEvent;
  std::deque<int> queue;
  // How long the worker waits for its next message before it ends (0: for
  // ever). Set with each piece of work, so that the worker never needs its
  // manager, which may be gone by then.
  int idleLifetime = 0;

  std::atomic<int> refCount{1};

  void post(int code) {
    std::lock_guard<std::mutex> guard(queueLock);
    queue.push_back(code);
    wakeEvent.notify_one();
  }
  void postWork(int code, int lifetime) {
    std::lock_guard<std::mutex> guard(queueLock);
    idleLifetime = lifetime;
    queue.push_back(code);
    wakeEvent.notify_one();
  }
  // The next message; false when none came within the idle lifetime.
  bool take(int *code) {
    std::unique_lock<std::mutex> guard(queueLock);
    const auto ready = [this] { return !queue.empty(); };
    if (idleLifetime > 0) {
      if (!wakeEvent.wait_for(guard, std::chrono::milliseconds(idleLifetime), ready)) return false;
    } else {
      wakeEvent.wait(guard, ready);
    }
    *code = queue.front();
    queue.pop_front();
    return true;
  }
  static WinThreadRecord *create() {
    void *memory = alignedMalloc128(sizeof(WinThreadRecord));
    if (!memory) throw std::bad_alloc();
    return new (memory) WinThreadRecord;
  }
  void release() {
    if (refCount.fetch_sub(1) == 1) {
      this->~WinThreadRecord();
      alignedFree128(this);
    }
  }
};

thread_local WinThreadRecord *t_currentRecord = nullptr;

// Only a privileged process may raise a thread's priority again, so a worker
// is only ever lowered: the manager hands normal-priority work to workers that
// were never lowered (see getWorker).
void applyPriority(WinThreadRecord *record) {
  if (record->nice == record->appliedNice.load()) return;
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), record->nice) == 0)
    record->appliedNice.store(record->nice);
}

void *workerMain(void *arg);

class WinThreadManager : public ThreadManager {
public:
  explicit WinThreadManager(ProcessorTopology *topo) : threads(10), jobRecords(10) {
    debugPrintf("[WinThreadManager] Constructor.\n");
    if (useThreadAffinity()) topology = topo;
  }

  ~WinThreadManager() override {
    debugPrintf("[WinThreadManager] Destructor.\n");
    terminateThreads(false);
  }

  void terminateThreads(bool force) override;
  int run(int numThreads, MultiThreaded *job, ProgressCallback *progress, bool countProgress) override;
  void setLowPriority(bool low) override { lowPriority = low ? 1 : 0; }
  int runAsync(ThreadProcedure *proc, void *data) override;
  int startAsync(ThreadProcedure *proc, void *data) override;
  void setIdleLifetime(int milliseconds) override { idleLifetime.store(milliseconds > 0 ? milliseconds : 0); }
  void setStackSize(int bytes) override { stackSize = bytes; }
  int getThreadIndex() override {
    WinThreadRecord *record = t_currentRecord;
    return record && record->manager == this ? record->index : -1;
  }

private:
  void computeNodeTable();
  // A free worker that can run at the given priority, or a new one.
  WinThreadRecord *getWorker(ProgressCallback *progress, long long runId, int nice);
  bool startThread(WinThreadRecord *record);
  // Takes the records of workers that have ended out of the pool (the
  // caller holds lock).
  void dropEndedWorkers();

  ProcessorTopology *topology = nullptr; // null with affinity turned off
  Table<NodeEntry> nodes{100};
  int nodeCount = 0;
  int totalProcessors = 0;
  int nodeEntryCount = -1;
  LockedSequencePool<WinThreadRecord *> threads;
  LockedSequencePool<WinJobRecord *> jobRecords;
  CriticalSection lock;
  int lowPriority = 0;
  const int normalNice = processNice();
  int wantedNice() const { return lowPriority ? std::min(normalNice + kLowPriorityStep, kWeakestNice) : normalNice; }
  int stackSize = 0;
  std::atomic<int> idleLifetime{0};
  std::atomic<long long> nextRunId{0};
};

void WinThreadManager::computeNodeTable() {
  nodes.freeMem();
  nodeCount = 0;
  totalProcessors = 0;
  nodeEntryCount = 0;
  if (!topology) return;
  int entries = topology->getNodeCount();
  int running = 0;
  for (int i = 0; i < entries; ++i) {
    NodeEntry entry;
    entry.group = 0;
    if (!topology->getNodeMask(i, &entry.mask)) {
      nodes.freeMem();
      nodeCount = 0;
      totalProcessors = 0;
      return;
    }
    int count = CPU_COUNT(&entry.mask);
    if (count > 0) {
      ++nodeCount;
      running += count;
    }
    entry.cumulative = running;
    nodes.append(entry);
  }
  totalProcessors = running;
  nodeEntryCount = entries;
}

bool WinThreadManager::startThread(WinThreadRecord *record) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) {
    size_t size = static_cast<size_t>(stackSize);
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, size);
  }
  // The thread's own reference, taken before it exists so that a manager
  // ending at once cannot free the record under a thread that has not yet
  // started.
  record->refCount.fetch_add(1);
  int rc = pthread_create(&record->thread, &attr, workerMain, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    record->refCount.fetch_sub(1);
    return false;
  }
  return true;
}

// A worker that already finished its part of this run is not handed another
// part of it: a run on n threads gets n distinct threads, whatever the speed
// of its first parts, so a job's threads really run side by side.
WinThreadRecord *WinThreadManager::getWorker(ProgressCallback *progress, long long runId, int nice) {
  lock.enter();
  int n = threads.count();
  for (int i = 0; i < n; ++i) {
    WinThreadRecord *record = *threads.getItem(i);
    if (runId != 0 && record->lastRun == runId) continue;
    int idle = STATE_IDLE;
    if (record->state.compare_exchange_strong(idle, STATE_RESERVED)) {
      // A worker lowered for low-priority work keeps that work: normal work
      // goes to workers at a priority they can be given.
      if (record->appliedNice.load() > nice) {
        record->state.store(STATE_IDLE);
        continue;
      }
      record->lastRun = runId;
      record->refCount.fetch_add(1); // the caller's, against terminateThreads
      lock.leave();
      return record;
    }
  }
  dropEndedWorkers();
  WinThreadRecord *record = WinThreadRecord::create();
  record->manager = this;
  record->lastRun = runId;
  record->refCount.fetch_add(1); // the caller's, against terminateThreads
  *threads.newItem() = record;
  record->state.store(STATE_STARTING);
  lock.leave();
  if (!startThread(record)) {
    // Without a thread of its own the record could never finish a job part;
    // the run does that part on its own thread instead.
    record->state.store(STATE_ENDED);
    return record;
  }
  if (progress && progress->needsMessageLoop()) {
    while (record->state.load() == STATE_STARTING) {
      progress->processMessages();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return record;
}

void WinThreadManager::dropEndedWorkers() {
  const int n = threads.count();
  int ended = 0;
  for (int i = 0; i < n; ++i) ended += (*threads.getItem(i))->state.load() == STATE_ENDED;
  if (ended == 0) return;
  // Whoever still uses such a record (a run that did a part on its own
  // thread) holds a reference of its own; the pool drops only its own.
  Table<WinThreadRecord *> kept(n);
  for (int i = 0; i < n; ++i) {
    WinThreadRecord *record = *threads.getItem(i);
    if (record->state.load() == STATE_ENDED)
      record->release();
    else
      kept.append(record);
  }
  threads.clear();
  for (int i = 0; i < kept.count(); ++i) *threads.newItem() = kept[i];
}

// One part of a job, on whichever thread takes it. The worker is marked idle
// before it counts itself done, so that a run started right after this one
// returns finds it free and creates no thread.
void runJobPart(WinThreadRecord *record) {
  WinJobRecord *jobRecord = record->jobRecord;
  if (loadAbortCode(record->abortPtr) == 0) {
    const char *name = record->job->getThreadName();
    if (name) setThreadName(name);
    try {
      record->job->runThread(record->abortPtr, &record->progress, record->index, record->numThreads);
    } catch (...) {
      record->job->keepEscapedException();
      storeAbortCode(record->abortPtr, MultiThreaded::kAbortEscapedException);
    }
  }
  int ended = STATE_ENDED;
  if (!record->state.compare_exchange_strong(ended, STATE_ENDED)) record->state.store(STATE_IDLE);
  if (jobRecord->pending.fetch_sub(1) == 1) jobRecord->set();
}

int WinThreadManager::run(int numThreads, MultiThreaded *job, ProgressCallback *progress, bool countProgress) {
  int n = numThreads > 0 ? numThreads : getDefaultNumThreads();
  job->progressBase = 0;
  job->forgetEscapedException();
  storeAbortCode(&job->abortCode, 0);
  if (progress) {
    progress->log(0, 30000, "Setting up %i thread(s)\n", n);
    progress->indent();
  }
  if (nodeEntryCount == -1) computeNodeTable();

  lock.enter();
  WinJobRecord *jobRecord = nullptr;
  int jobCount = jobRecords.count();
  for (int i = 0; i < jobCount; ++i) {
    WinJobRecord *candidate = *jobRecords.getItem(i);
    if (candidate->inUse == 0) {
      jobRecord = candidate;
      break;
    }
  }
  if (!jobRecord) {
    jobRecord = new WinJobRecord;
    *jobRecords.newItem() = jobRecord;
  }
  jobRecord->inUse = 1;
  jobRecord->pending.exchange(n);
  lock.leave();

  long long runId = nextRunId.fetch_add(1) + 1;
  WinThreadRecord **workers = new WinThreadRecord *[n];
  int nodeCursor = 0;
  int processorCursor = 0;
  for (int i = 0; i < n; ++i) {
    // Held until the part is posted: a terminateThreads in between would
    // otherwise end the worker before it got its part, and the run would
    // wait for ever.
    lock.enter();
    WinThreadRecord *record = getWorker(progress, runId, wantedNice());
    workers[i] = record;
    record->job = job;
    record->abortPtr = &job->abortCode;
    __atomic_store_n(&record->progress, 0, __ATOMIC_RELAXED);
    record->jobRecord = jobRecord;
    record->numThreads = n;
    record->index = i;
    record->asyncProc = nullptr;
    record->nice = wantedNice();
    if (record->state.load() == STATE_ENDED) {
      // No thread could be started for it: this thread does the part.
      lock.leave();
      runJobPart(record);
      continue;
    }
    if (nodeCount > 1) {
      if (processorCursor >= nodes[nodeCursor].cumulative) {
        int k = 0;
        while (k < nodes.count() - 1 && nodes[k].cumulative <= processorCursor) ++k;
        nodeCursor = k;
      }
      topology->bindThread(static_cast<unsigned long>(record->thread), nodes[nodeCursor].mask);
      if (++processorCursor >= totalProcessors) {
        processorCursor = 0;
        nodeCursor = 0;
      }
    }
    record->postWork(MSG_RUN_JOB, idleLifetime.load());
    lock.leave();
  }

  bool pump = progress && progress->needsMessageLoop();
  while (jobRecord->pending.load() > 0) {
    if (jobRecord->wait(200)) continue;
    if (!progress) continue;
    if (pump) progress->processMessages();
    if (countProgress) {
      int total = job->progressBase;
      for (int i = 0; i < n; ++i) total += __atomic_load_n(&workers[i]->progress, __ATOMIC_RELAXED);
      progress->setProgress(total);
    }
    int abort = progress->getAbortCode();
    if (abort != 0) storeAbortCode(&job->abortCode, abort);
  }
  for (int i = 0; i < n; ++i) workers[i]->release();
  delete[] workers;

  lock.enter();
  jobRecord->inUse = 0;
  lock.leave();

  if (progress) {
    progress->unindent();
    progress->log(0, 30000, "Threads completed\n");
    if (pump) progress->processMessages();
  }
  return loadAbortCode(&job->abortCode);
}

int WinThreadManager::runAsync(ThreadProcedure *proc, void *data) {
  if (startAsync(proc, data) == 0) return 0;
  // No thread could be had: the procedure runs here instead.
  proc->run(data);
  return 0;
}

int WinThreadManager::startAsync(ThreadProcedure *proc, void *data) {
  lock.enter();
  WinThreadRecord *record = getWorker(nullptr, 0, wantedNice());
  record->asyncProc = proc;
  record->asyncData = data;
  record->job = nullptr;
  record->abortPtr = nullptr;
  record->progress = 0;
  record->jobRecord = nullptr;
  record->numThreads = 1;
  record->index = 0;
  record->nice = wantedNice();
  if (record->state.load() == STATE_ENDED) {
    lock.leave();
    record->release();
    return -1;
  }
  if (topology) {
    cpu_set_t process;
    if (sched_getaffinity(0, sizeof(process), &process) == 0)
      topology->bindThread(static_cast<unsigned long>(record->thread), process);
  }
  record->postWork(MSG_RUN_ASYNC, idleLifetime.load());
  lock.leave();
  record->release();
  return 0;
}

void WinThreadManager::terminateThreads(bool force) {
  lock.enter();
  int n = threads.count();
  debugPrintf("[WinThreadManager] Terminating %i threads\n", n);
  for (int i = 0; i < n; ++i) {
    WinThreadRecord *record = *threads.getItem(i);
    if (record->state.load() != STATE_ENDED) {
      record->post(MSG_END_THREAD);
      debugPrintf("[WinThreadManager] Waiting for QGL thread to finish...\n");
      auto start = std::chrono::steady_clock::now();
      while (record->state.load() != STATE_ENDED &&
             std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (record->state.load() != STATE_ENDED) {
        debugPrintf("[WinThreadManager] Thread did not terminate for the timeout interval\n");
        // A thread cannot be killed safely here, whatever force asks: it is
        // left running and frees its own record when it ends.
        (void)force;
      }
    }
    record->release();
  }
  threads.freeAll();
  // A run in progress still waits on its record; it stays for that run and
  // for later ones.
  int jobs = jobRecords.count();
  Table<WinJobRecord *> kept(10);
  for (int i = 0; i < jobs; ++i) {
    WinJobRecord *record = *jobRecords.getItem(i);
    if (record->inUse)
      kept.append(record);
    else
      delete record;
  }
  jobRecords.freeAll();
  for (int i = 0; i < kept.count(); ++i) *jobRecords.newItem() = kept[i];
  lock.leave();
  debugPrintf("[WinThreadManager] All threads terminated\n");
}

void *workerMain(void *arg) {
  WinThreadRecord *record = static_cast<WinThreadRecord *>(arg);
  t_currentRecord = record;
  // A new thread runs at the nice value of the thread that made it.
  record->appliedNice.store(currentThreadNice());
  int starting = STATE_STARTING;
  record->state.compare_exchange_strong(starting, STATE_RESERVED);
  for (;;) {
    int code = 0;
    if (!record->take(&code)) {
      // Idle for its whole lifetime: the worker ends, unless a caller has
      // just reserved it (then its work is on the way). An ended record is
      // never reserved again, and the pool drops it when it next grows.
      int idle = STATE_IDLE;
      if (record->state.compare_exchange_strong(idle, STATE_ENDED)) {
        t_currentRecord = nullptr;
        record->release();
        return nullptr;
      }
      continue;
    }
    if (code == MSG_RUN_JOB) {
      record->state.store(STATE_BUSY);
      applyPriority(record);
      runJobPart(record);
    } else if (code == MSG_RUN_ASYNC) {
      record->state.store(STATE_BUSY);
      applyPriority(record);
      const char *name = record->asyncProc->getThreadName();
      if (name) setThreadName(name);
      // What a procedure lets escape ends it, not the process: the pool's thread goes on.
      try {
        record->asyncProc->run(record->asyncData);
      } catch (...) {
        char reason[160];
        debugPrintf("[WinThreadManager] A background procedure failed: %s\n",
                    currentExceptionReason(reason, sizeof reason));
      }
      record->state.store(STATE_IDLE);
    } else if (code == MSG_END_THREAD) {
      debugPrintf("[WinThreadManager] Terminating thread %i\n", record->index);
      record->state.store(STATE_ENDED);
      break;
    }
  }
  t_currentRecord = nullptr;
  record->release();
  debugPrintf("[WinThreadManager] Thread is terminating\n");
  return nullptr;
}

} // namespace

void MultiThreaded::keepEscapedException() {
  // The first thread's reason is kept; the others see the abort and end as they would.
  if (__atomic_fetch_add(&escapedCount_, 1, __ATOMIC_ACQ_REL) != 0) return;
  currentExceptionReason(escapedReason_, sizeof escapedReason_);
}

ProcessorTopology *getSystemTopology() {
  static SystemTopology topology;
  return &topology;
}

ThreadManager *newThreadManager() { return newThreadManager(getSystemTopology()); }

ThreadManager *newThreadManager(ProcessorTopology *topology) { return new (std::nothrow) WinThreadManager(topology); }

void deleteThreadManager(ThreadManager *manager) { delete manager; }

bool useThreadAffinity() {
  const char *value = std::getenv("KELO_USE_THREAD_AFFINITY");
  if (!value) return true;
  // On for a whole number other than 0; 0, and a word that is no number ("no"), turn it off.
  long long n = 0;
  return readIntegerValue(value, LLONG_MIN, LLONG_MAX, &n) == ValueReading::Taken && n != 0;
}

int getAllowedProcessorCount() {
  // Sets large enough for any machine: a cpu_set_t holds 1024 processors.
  for (size_t count = CPU_SETSIZE; count <= (size_t(1) << 20); count *= 2) {
    cpu_set_t *set = CPU_ALLOC(count);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (rc == 0) return n > 0 ? n : countSystemProcessors();
    if (error != EINVAL) break;
  }
  return countSystemProcessors();
}

const char *threadSettingWarning() {
  getDefaultNumThreads(); // the setting is read, and its warning written, at the first use
  return g_threadSettingWarning;
}

int getNumThreadsSetting() {
  // What the process may run on: a taskset, a container's or a scheduler's share of the
  // machine counts, not the machine.
  const int allowed = getAllowedProcessorCount();
  const char *value = std::getenv("KELO_NUM_THREADS");
  if (!value || !*value) return allowed;
  long long n = 0;
  const ValueReading reading = readIntegerValue(value, LLONG_MIN, LLONG_MAX, &n);
  if (reading == ValueReading::NotANumber) {
    std::snprintf(g_threadSettingWarning, sizeof g_threadSettingWarning,
                  "warning: KELO_NUM_THREADS=%.64s is not a whole number; %d threads are used (the processors "
                  "this process may use)",
                  value, allowed);
    return allowed;
  }
  // Not a positive number: every processor the process may use, as when it is not set.
  if (reading != ValueReading::Taken && reading != ValueReading::OutOfRange) return allowed;
  if (reading == ValueReading::Taken && n < 1) return allowed;
  // Far more threads than processors only cost their start and their memory.
  const int limit = std::max(kMinThreadLimit, kThreadsPerProcessorLimit * allowed);
  if (reading == ValueReading::OutOfRange || n > limit) {
    std::snprintf(g_threadSettingWarning, sizeof g_threadSettingWarning,
                  "warning: KELO_NUM_THREADS=%.64s is more than %d threads (%d for each of the %d processors this "
                  "process may use, at least %d); %d are used",
                  value, limit, kThreadsPerProcessorLimit, allowed, kMinThreadLimit, limit);
    return limit;
  }
  return static_cast<int>(n);
}

// Fixed on first use, not during static initialisation: settings objects of other files that
// are built before this file's statics ask for it too, and would read a zero.
int getDefaultNumThreads() {
  static const int count = getNumThreadsSetting();
  return count;
}

int getNumAffinityProcessors() {
  cpu_set_t set;
  const int defaults = getDefaultNumThreads();
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return defaults;
  int n = CPU_COUNT(&set);
  if (n <= 0) return defaults;
  return n < defaults ? n : defaults;
}

void setThreadName(const char *name) {
  if (!name) return;
  char shortName[16];
  std::snprintf(shortName, sizeof(shortName), "%s", name);
  pthread_setname_np(pthread_self(), shortName);
}

} // namespace KUtils
