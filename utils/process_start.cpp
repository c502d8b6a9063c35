#include "utils/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/pending_writes.h"
#include "utils/thread_manager.h"

namespace KUtils {

namespace {

extern "C" void undoAndEnd(int sig) {
  undoPendingWrites();
  if (sig == SIGPIPE) {
    static const char kText[] = ": Cannot write the output: Broken pipe\n";
    const char *program = program_invocation_short_name;
    if (write(STDERR_FILENO, program, std::strlen(program)) < 0 || write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
    }
  }
  // The default action, once this handler returns: the signal stays blocked until then.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Which of the three were closed when the process started.
bool closedAtStart[3] = {false, false, false};

void openClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closedAtStart[fd] = true;
    // The lowest free descriptor is this one: those below it are open by now. It is open
    // against its use (standard input for writing, the outputs for reading), so that
    // using it still fails as on a closed descriptor, with EBADF: a report printed there
    // is lost, and the program says so (finishStandardOutput) as before.
    int made = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) | O_NOCTTY);
    // Without /dev/null, a descriptor that neither reads nor writes keeps the number.
    if (made < 0) made = open("/", O_PATH | O_DIRECTORY);
    if (made >= 0 && made != fd) {
      dup2(made, fd);
      close(made);
    }
  }
}

} // namespace

bool standardDescriptorWasClosed(int fd) { return fd >= 0 && fd <= 2 && closedAtStart[fd]; }

void startProcess() {
  const int saved = errno;
  openClosedStandardDescriptors();
  signal(SIGXFSZ, SIG_IGN);
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = undoAndEnd;
    sigemptyset(&action.sa_mask);
    // Other ending signals wait while one is being handled.
    for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
    sigaction(sig, &action, nullptr);
  }
  // A temporary of a save whose folder refused its removal for a moment goes once it may.
  retryStrandedRemovalsInBackground();
  // A KELO_NUM_THREADS that was not taken as it stands: the user learns what is used instead.
  if (const char *warning = threadSettingWarning(); warning[0]) {
    if (write(STDERR_FILENO, warning, std::strlen(warning)) < 0 || write(STDERR_FILENO, "\n", 1) < 0) {
    }
  }
  errno = saved;
}

} // namespace KUtils
