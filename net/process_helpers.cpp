/*
 * Builds an argument vector for posix_spawnp, optionally waits for the child, and turns error
 * numbers into small negative results.
 */
#include "net/process_helpers.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

extern char **environ;

int currentProcessId() { return int(getpid()); }

int spawnProcess(const char *program, const char *const *arguments, int count, int flags, int *out) {
  if (!program || count < 0 || (count > 0 && !arguments)) return -4;
  std::vector<char *> argv;
  argv.reserve(size_t(count) + 1);
  // A null argument becomes an empty string, since a null pointer inside argv would end the list
  // early.
  for (int i = 0; i < count; ++i) argv.push_back(const_cast<char *>(arguments[i] ? arguments[i] : ""));
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets compared.
  const int rc = posix_spawnp(&child, program, nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    if (rc == E2BIG) return -2;
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR || rc == ENAMETOOLONG) return -1;
    if (rc == ENOMEM || rc == EAGAIN) return -3;
    return -4;
  }
  if (flags & kSpawnWait) {
    int status = 0;
    pid_t done;
    do done = waitpid(child, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done < 0) return -4;
    // A child ended by a signal has no exit code: SIGKILL, 9, is reported as 137.
    if (out) *out = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else if (out && (flags & kSpawnReturnPid)) {
    *out = int(child);
  }
  return 0;
}

int killProcess(int processId) {
  // 0 and negative ids name process groups (or every process) to kill().
  if (processId <= 0) return -1;
  if (kill(pid_t(processId), SIGKILL) == 0) return 0;
  return errno == EPERM ? -2 : -1;
}
