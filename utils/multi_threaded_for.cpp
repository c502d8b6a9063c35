#include "utils/multi_threaded_for.h"

namespace KUtils {

int MultiThreadedFor::runThread(int *abort, int *progress, int threadIndex, int numThreads) {
  while (loadAbortCode(abort) == 0) {
    int item = __atomic_fetch_add(&nextItem, 1, __ATOMIC_RELAXED);
    if (item >= itemCount) break;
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
