#pragma once

#include <sched.h>

namespace KUtils {

class ProgressCallback;
class ThreadManager;

// Reads the abort word of a running job. The waiting thread may store into it
// while workers read it, so both sides go through atomic builtins.
inline int loadAbortCode(const int *abort) { return __atomic_load_n(abort, __ATOMIC_ACQUIRE); }
inline void storeAbortCode(int *abort, int code) { __atomic_store_n(abort, code, __ATOMIC_RELEASE); }
// The waiting thread sums the workers' progress counters while they count, so
// a job raises its counter through this.
inline void addProgress(int *progress, int amount) { __atomic_fetch_add(progress, amount, __ATOMIC_RELAXED); }

// A job that ThreadManager::run runs on n threads at once.
class MultiThreaded {
public:
  virtual ~MultiThreaded() = default;

  // Called once on each thread of the run. abort points at abortCode (stop
  // early when it is not 0; storing a value stops the other threads too),
  // progress at this thread's own counter (0 at the start). The result is not
  // used.
  virtual int runThread(int *abort, int *progress, int threadIndex, int numThreads) = 0;
  // Names the worker thread for debuggers each time the job starts there.
  virtual const char *getThreadName() { return nullptr; }

  // manager->run(numThreads, this, progress, countProgress).
  int run(ThreadManager *manager, int numThreads, ProgressCallback *progress, bool countProgress);

  int progressBase = 0; // work counted outside the per-thread counters
  int abortCode = 0;    // 0 while the job may go on; read it with loadAbortCode

  // A thread of the run whose runThread throws (out of memory, most often) stops the
  // run as an abort with kAbortEscapedException, and the first such reason is kept
  // here ("out of memory"): the other threads end at their next look at the abort word,
  // and the caller reports the failure instead of the process ending by std::terminate.
  static constexpr int kAbortEscapedException = -0x7E5C;
  const char *escapedReason() const { return escapedReason_[0] != '\0' ? escapedReason_ : nullptr; }
  // Called by the pool: inside the catch block of a thread of the run, and at a run's start.
  void keepEscapedException();
  void forgetEscapedException() {
    escapedCount_ = 0;
    escapedReason_[0] = '\0';
  }

private:
  char escapedReason_[160] = {};
  int escapedCount_ = 0;
};

// A procedure run once in the background by ThreadManager::runAsync.
class ThreadProcedure {
public:
  virtual ~ThreadProcedure() = default;
  virtual int run(void *data) = 0;
  virtual const char *getThreadName() { return nullptr; }
};

// The tools' thread pool. Threads are created lazily and kept for reuse.
// Destroy a manager only through deleteThreadManager.
class ThreadManager {
public:
  // Ends every worker thread; the manager stays usable and makes new ones.
  virtual void terminateThreads(bool force) = 0;
  // Runs job on numThreads threads (0: the default count) and waits for all
  // of them; returns the job's abort code.
  virtual int run(int numThreads, MultiThreaded *job, ProgressCallback *progress, bool countProgress) = 0;
  // Threads of later runs and asynchronous calls get below-normal priority.
  virtual void setLowPriority(bool low) = 0;
  // Runs proc once on a free thread; returns 0 at once. When no thread can
  // be had, proc runs on the calling thread before the call returns.
  // The manager does not own proc or data: both must stay valid from the call
  // until proc's run has returned (or thrown), which may be long after the call
  // returns; the worker calls proc->getThreadName() before run, and touches
  // neither afterwards. The caller learns that the run ended from proc itself
  // (deleting the manager waits for its threads, but only for a while).
  virtual int runAsync(ThreadProcedure *proc, void *data) = 0;
  // Runs proc once on a free thread: 0 at once, or -1 (and proc is not run)
  // when no thread can be had. For callers that must not be held by proc,
  // such as a listener that hands each connection to a thread of its own.
  // proc and data must live as runAsync says.
  virtual int startAsync(ThreadProcedure *proc, void *data) = 0;
  // Workers that have waited this long without work end (0, the default:
  // they are kept for reuse until terminateThreads). For a pool whose
  // number of threads follows the load, such as one per connection.
  virtual void setIdleLifetime(int milliseconds) = 0;
  // Stack size of threads created later (0: the system default).
  virtual void setStackSize(int bytes) = 0;
  // Index of the calling worker in its current job; -1 on other threads.
  virtual int getThreadIndex() = 0;

protected:
  virtual ~ThreadManager() = default;
  friend void deleteThreadManager(ThreadManager *manager);
};

// What the pool knows of the machine: the processors of each NUMA node and
// a way to bind a thread. Replaceable so that spreading can be checked on a
// machine with a single node.
class ProcessorTopology {
public:
  virtual ~ProcessorTopology() = default;
  // Number of NUMA node entries (0 when unknown); node i's processors,
  // reduced to the processes' own affinity, go to mask.
  virtual int getNodeCount() = 0;
  virtual bool getNodeMask(int node, cpu_set_t *mask) = 0;
  // Binds the thread (a pthread_t) to the processors of mask.
  virtual bool bindThread(unsigned long thread, const cpu_set_t &mask) = 0;
};

// The topology of this machine, read from /sys/devices/system/node and the
// process affinity.
ProcessorTopology *getSystemTopology();

ThreadManager *newThreadManager();
// A manager with its own topology (the caller keeps ownership of it).
// Without thread affinity (KELO_USE_THREAD_AFFINITY=0) the topology is
// never consulted.
ThreadManager *newThreadManager(ProcessorTopology *topology);
void deleteThreadManager(ThreadManager *manager);

// Default thread count, fixed at its first use (also from static initialisation): KELO_NUM_THREADS when it is
// a whole number of 1 or more, at most the thread limit (below); else
// (unset, 0, negative, not a whole number) the processors the process may use
// (its affinity mask: a taskset or a container's share counts, not the machine).
int getDefaultNumThreads();
int getNumThreadsSetting();
// Processors in the process's affinity mask (sched_getaffinity).
int getAllowedProcessorCount();
// The most threads KELO_NUM_THREADS gives: kThreadsPerProcessorLimit for each processor
// the process may use, at least kMinThreadLimit.
constexpr int kThreadsPerProcessorLimit = 8;
constexpr int kMinThreadLimit = 64;
// The warning line about a KELO_NUM_THREADS that was not taken as it stands (too large,
// or not a whole number); empty when there is none. Programs print it at their start
// (utils/process_start.h); libraries leave the host's streams alone.
const char *threadSettingWarning();
// Processors in the process affinity mask, at most the default thread count.
int getNumAffinityProcessors();
// False when KELO_USE_THREAD_AFFINITY is set to 0 or to anything that is not wholly a
// whole number ("no", "1abc").
bool useThreadAffinity();
// Names the calling thread for debuggers (15 characters on Linux).
void setThreadName(const char *name);

} // namespace KUtils
