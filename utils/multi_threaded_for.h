#pragma once

#include "utils/thread_manager.h"

namespace KUtils {

// A parallel loop over the indexes 0 .. count-1: every worker takes the next
// free index from one shared counter until the range is used up or the job is
// aborted. A loop class implements only body().
class MultiThreadedFor : public MultiThreaded {
public:
  int runThread(int *abort, int *progress, int threadIndex, int numThreads) override;
  // The work of one index; runs concurrently for different indexes.
  virtual void body(int item, int *abort, int threadIndex, int numThreads) = 0;

  // Runs the loop over count items on the manager (numThreads 0: the default
  // count) and returns the job's abort code once every taken item is done.
  int run(ThreadManager *manager, int count, int numThreads, ProgressCallback *progress, bool countProgress);

protected:
  int nextItem = 0; // changed only atomically
  int itemCount = 0;
};

// The same loop with its body a callable, body(item): for work that needs no
// state of its own beyond what the callable holds. A null manager runs the
// loop on the calling thread. Returns the job's abort code.
template <class Body> int forEachIndex(ThreadManager *manager, int count, int numThreads, Body body) {
  if (!manager) {
    for (int i = 0; i < count; ++i) body(i);
    return 0;
  }
  class Loop : public MultiThreadedFor {
  public:
    explicit Loop(Body &b) : body_(b) {}
    void body(int item, int *, int, int) override { body_(item); }

  private:
    Body &body_;
  } loop(body);
  return loop.run(manager, count, numThreads, nullptr, false);
}

} // namespace KUtils
