#pragma once

// Wall-clock seconds, and the time of one `gzip -dc FILE >/dev/null`: the peer the
// compressed-stream benchmarks compare with.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

extern char **environ;

inline double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// -1 when gzip cannot be started.
inline double timeGzipDecompress(const std::string &name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char *argv[] = {const_cast<char *>("gzip"), const_cast<char *>("-dc"), const_cast<char *>(name.c_str()), nullptr};
  const double start = secondsNow();
  pid_t pid;
  if (posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return secondsNow() - start;
}
