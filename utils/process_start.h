#pragma once

// The first call of every program's main, before anything opens a file or a socket.
//
// A program started with standard input, output or error closed (">&-", common under
// service managers and cron) would give that descriptor to the next file or socket it
// opens, and its messages would go into that file (or to a peer through a socket): each
// closed one of the three is opened on /dev/null instead, against its use, so that reading
// or writing it fails with EBADF as it did while it was closed.
//
// SIGXFSZ is ignored, so that a write past the file-size limit fails with EFBIG and is
// reported with its reason like a full disk, instead of the process being killed.
//
// The signals that end a process (utils/pending_writes.h, kEndingSignals: SIGINT,
// SIGTERM, SIGHUP, SIGPIPE, SIGABRT from abort and std::terminate, and the faults) get a
// handler that undoes what the process was in the middle of writing (undoPendingWrites)
// and then ends the process the way the signal would have. A broken pipe also says so on
// standard error first. A signal that the program was started with ignored stays ignored
// (nohup, a shell's background job).
//
// A save's temporary file that its folder would not let go at the moment the save failed
// (its permissions taken away for a while) is removed by a thread of the program's as soon
// as the folder lets it, and at the exit (utils/pending_writes.h, removePendingFile).
//
// A KELO_NUM_THREADS that was not taken as it stands (utils/thread_manager.h) is named on
// standard error with the count used instead.
//
// Libraries never call this: a host's descriptors and signal handlers are its own.

namespace KUtils {

void startProcess();

// Whether standard input (0), output (1) or error (2) was closed when startProcess ran.
bool standardDescriptorWasClosed(int fd);

} // namespace KUtils
