/*
 * Blocks the ending signals, apart from the four fault signals, in the calling thread and later
 * puts back the exact mask it saved, so signals blocked beforehand stay blocked.
 */
#include "utils/thread_signals.h"

#include <pthread.h>

#include "utils/pending_writes.h"

namespace KUtils {

sigset_t asynchronousEndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) {
    if (sig != SIGSEGV && sig != SIGBUS && sig != SIGILL && sig != SIGFPE) sigaddset(&set, sig);
  }
  return set;
}

NewThreadsBlockEndingSignals::NewThreadsBlockEndingSignals() {
  const sigset_t set = asynchronousEndingSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

NewThreadsBlockEndingSignals::~NewThreadsBlockEndingSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

} // namespace KUtils
