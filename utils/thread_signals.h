#pragma once

// The threads that a library starts inside a host leave the ending signals (SIGINT, SIGTERM,
// SIGHUP, SIGPIPE, ..., utils/pending_writes.h) to the host's own threads. A signal sent to
// the process is taken by a thread that does not block it; were that a library thread, a
// save's hold on another thread (EndingHold, PendingAppend::Commit) could not defer it, and
// the process would end in the middle of the save.

#include <signal.h>

namespace KUtils {

// Held around the creation of a thread: the calling thread blocks the asynchronous ending
// signals for the time of the hold, and a thread created meanwhile starts with them blocked
// (a new thread takes its creator's mask), so no signal reaches it before its first
// instruction. The faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE) stay as they are: they belong to
// the thread that causes them. The calling thread's mask is restored when the hold ends.
class NewThreadsBlockEndingSignals {
public:
  NewThreadsBlockEndingSignals();
  ~NewThreadsBlockEndingSignals();
  NewThreadsBlockEndingSignals(const NewThreadsBlockEndingSignals &) = delete;
  NewThreadsBlockEndingSignals &operator=(const NewThreadsBlockEndingSignals &) = delete;

private:
  sigset_t previous_;
};

// The signals a library thread blocks (the ending signals without the faults).
sigset_t asynchronousEndingSignals();

} // namespace KUtils
