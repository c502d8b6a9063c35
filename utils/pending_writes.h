#pragma once

// What a process that ends in the middle of writing would leave behind, kept so that
// the end can undo it: temporary files that a save has not yet put in place, names
// reserved by an empty file until their content is written, and files that an append
// has grown but not yet committed. A program's handlers of the ending signals
// (utils/process_start.h) call undoPendingWrites before the process ends.
//
// The table grows by chunks that are linked on whole and never freed, so that the handlers
// read it without locks or allocation. A file is entered before it can exist (it is created
// while its entry is being made, with the ending signals blocked on the creating thread), so
// no signal falls between its creation and its entry. A file that cannot be entered (no
// memory for the table to grow) is not made: its save fails with ENOMEM.
//
// In a library (a process whose main never called startProcess) nothing here takes over
// the host's signal handlers. Only SIGXFSZ is touched, and only while one of the files
// above is open and the signal is at its default action: it is ignored then, so that a
// write past the file-size limit fails with EFBIG and the save reports it, instead of
// the host being killed with the old file half replaced. The default comes back when the
// last such file is done.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace KUtils {

// Creates a new empty file named prefix + six random characters + suffix (exclusively,
// mode 0600; no link is followed) and enters it for removal. 0 and its name in name, or
// the errno value of the failure.
//
// The file is locked from before its name can be found until forgetPendingFile, through a
// descriptor kept with its entry, and the files of the same name pattern that a writer
// killed outright left (whose lock nobody holds) are removed first: see
// utils/save_leftovers.h.
int createPendingTemporary(std::string &name, const std::string &prefix, const char *suffix);

// The same for a second name of the regular file existing (a hard link, which keeps an old
// content while a new one takes its name): locked before that name appears. EAGAIN when
// another process holds the file's lock (through a second name of its own): a copy is
// kept then (createPendingCopy).
int createPendingLink(std::string &name, const std::string &prefix, const char *suffix, const char *existing);

// The same for a copy of the regular file from (flushed to the disk), written into the
// locked temporary itself.
int createPendingCopy(std::string &name, const std::string &prefix, const char *suffix, const char *from);

// Creates the empty file name itself (exclusively, with mode as open would apply it), to
// reserve the name until its content is written over it. Entered for removal as long as
// the name still refers to that empty file. 0, or the errno value (EEXIST when taken).
int createPendingPlaceholder(const std::string &name, mode_t mode);

// The file of createPendingTemporary or createPendingPlaceholder is no longer removed
// when the process ends: it was put in place, or removed by its writer. Call it only
// after the rename or unlink, so that an end in between finds nothing left to undo; a
// writer that removes the file calls removePendingFile instead, which keeps a file whose
// removal was refused.
void forgetPendingFile(const std::string &name);

// Removes the file of createPendingTemporary, createPendingLink or createPendingCopy (at
// name; entered under enteredAs when it was renamed since, as a journal put in place) and
// forgets it. A folder that refuses the removal for the moment (its write permission taken
// away while a save was under way) keeps the file entered and held: it is stranded, and its
// removal is tried again, while the name still leads to that file, whenever this process
// makes or removes another such file, at retryStrandedRemovals (a batch's end), in a
// program every moment in the background (retryStrandedRemovalsInBackground) and when it
// exits, and by the handlers of the ending signals. A temporary made for its save alone is
// emptied meanwhile and marked as given up, so that once the process is gone the next save
// into the folder removes it (utils/save_leftovers.h). 0, or the errno value of the refused
// removal.
int removePendingFile(const std::string &name, const std::string &enteredAs = std::string());

// Renames the live file entered as name to to (never over a file there) and its entry
// with it: the lock, the removal at an ending signal and removePendingFile follow the new
// name. 0 or the errno value (EINTR once the process is ending); the file keeps its
// name on failure.
int renamePendingFile(const std::string &name, const std::string &to);

// Tries again to remove the stranded files (removePendingFile); the number still left.
int retryStrandedRemovals();

// The file entered as name keeps its content even when it is stranded: a journal names it
// (utils/file_set_journal.h), whose recovery may still read it after this process ended.
void keepPendingContent(const std::string &name);

// For tests: hook runs on the creating thread right after createPendingTemporary made and
// locked a file, before it looks whether the name still leads to it (a folder whose
// permissions are taken away at that moment). Null removes it.
void setTemporaryMadeHookForTests(void (*hook)(const char *name));

// For programs (utils/process_start.h): a thread that is started when a removal strands
// retries it, soon and then every second, until none is left, and the exit tries once
// more. A library has no such thread, and leaves its host's exit alone.
void retryStrandedRemovalsInBackground();

// An append under way to the file of descriptor fd, whose committed content ends at
// length: when the process ends before commit, the file is cut back to length.
class PendingAppend {
public:
  // fd stays the caller's; the entry keeps a duplicate of its own.
  PendingAppend(int fd, int64_t length);
  ~PendingAppend();
  PendingAppend(const PendingAppend &) = delete;
  PendingAppend &operator=(const PendingAppend &) = delete;

  // Held around the write that makes the appended data part of the file (a header that
  // names them). An ending signal waits until it is released; from then on nothing is
  // cut back. A null append makes an empty hold.
  class Commit {
  public:
    explicit Commit(PendingAppend *append);
    ~Commit();
    Commit(const Commit &) = delete;
    Commit &operator=(const Commit &) = delete;

  private:
    PendingAppend *append_;
    sigset_t previous_; // the thread's signal mask before the hold
  };

private:
  // Frees the entry (closing its descriptor unless the process is ending).
  void release();
  int slot_ = -1;
};

// Held around a write that must not be cut short by the end of the process (a new content
// copied over a file's own bytes): the ending signals are blocked on this thread, and a
// handler on another thread waits until the hold is released before it ends the process.
class EndingHold {
public:
  EndingHold();
  ~EndingHold();
  EndingHold(const EndingHold &) = delete;
  EndingHold &operator=(const EndingHold &) = delete;

private:
  int slot_ = -1;
  sigset_t previous_; // the thread's signal mask before the hold
};

// Holds SIGXFSZ ignored while a library writes a file that is not entered above (written
// in place): the same as an entry does, see above. Nothing in a program, where
// startProcess ignores the signal for good.
class FileSizeSignalHold {
public:
  FileSizeSignalHold();
  ~FileSizeSignalHold();
  FileSizeSignalHold(const FileSizeSignalHold &) = delete;
  FileSizeSignalHold &operator=(const FileSizeSignalHold &) = delete;
};

// The signals that end a process and whose handlers (utils/process_start.h) undo what is
// pending. Blocked on a thread while it makes or commits an entry.
inline constexpr int kEndingSignals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGABRT, SIGBUS,
                                         SIGFPE, SIGSEGV, SIGPIPE, SIGTERM, SIGXCPU};

// Undoes everything entered above: temporaries removed, placeholders that are still
// empty removed, appends cut back. For the handlers of signals that end the process:
// async-signal-safe, allocates nothing, takes no lock. From the first call on, no new
// entry is made (creating one fails with EINTR).
void undoPendingWrites();

} // namespace KUtils
