#include "utils/multi_threaded_for.h"

namespace KUtils {

int MultiThreadedFor::runThread(int *abort, int *progress, int threadIndex, int numThreads) {
  while (loadAbortCode(abort) == 0) {
    // An index is claimed only while it is below the count, so the counter
    // never passes the count and cannot wrap round, even for a count near
    // the top of int.
    int item = __atomic_load_n(&nextItem, __ATOMIC_RELAXED);
    do {
      if (item >= itemCount) return loadAbortCode(abort);
    } while (!__atomic_compare_exchange_n(&nextItem, &item, item + 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    body(item, abort, threadIndex, numThreads);
    addProgress(progress, 1);
  }
  return loadAbortCode(abort);
}

int MultiThreadedFor::run(ThreadManager *manager, int count, int numThreads, ProgressCallback *progress,
                          bool countProgress) {
  itemCount = count;
  __atomic_exchange_n(&nextItem, 0, __ATOMIC_SEQ_CST);
  return manager->run(numThreads, this, progress, countProgress);
}

} // namespace KUtils
