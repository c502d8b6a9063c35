#pragma once

// kelodr_standin_server in a child process for the network tests: started on
// a port with its options, its standard output read line by line, and what
// /proc tells of it (threads, descriptors, memory).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace nettest {

class StandinProcess {
public:
  // Only ends a failing test: on a loaded machine, and under a sanitizer,
  // any step may take seconds.
  static constexpr std::chrono::seconds kLimit{120};

  ~StandinProcess() {
    kill();
    if (out >= 0) close(out);
  }

  // Started and listening; port is the one it listens on. Options are more
  // arguments ("-stall=1000"); a descriptor limit above 0 is set for the
  // server alone.
  bool start(int askedPort, const std::vector<std::string> &options = {}, int descriptorLimit = 0) {
    const char *dir = std::getenv("KELO_BIN_DIR");
    const std::string program = std::string(dir ? dir : KELO_BIN_DIR) + "/kelodr_standin_server";
    std::vector<std::string> args;
    if (descriptorLimit > 0) {
      args = {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptorLimit) + " && exec \"$0\" \"$@\""};
    }
    args.push_back(program);
    args.push_back("-port=" + std::to_string(askedPort));
    args.push_back("-seconds=600");
    args.insert(args.end(), options.begin(), options.end());
    return spawn(args) && listening();
  }

  // The first line (not yet taken) that starts with prefix; empty when none
  // comes in time or the server has ended.
  std::string waitLine(const std::string &prefix) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        lines.push_back(line);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(int(left.count()))) return "";
    }
  }

  // Every line read so far, and whatever is there to read now.
  const std::vector<std::string> &allLines() {
    while (readSome(0)) {
    }
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    return lines;
  }
  // Of those, the ones that start with prefix.
  int countLines(const std::string &prefix) {
    int n = 0;
    for (const std::string &line : allLines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

  // A field of /proc/<pid>/status ("Threads", "VmRSS" in kB, "VmHWM"); -1 when gone.
  long status(const char *field) const {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') value = std::atol(line + n + 1);
    std::fclose(f);
    return value;
  }
  long threads() const { return status("Threads"); }
  // Open descriptors; -1 when gone.
  long descriptors() const {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    long n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

  // Ends the server at once (kill -9); true when it was running.
  bool kill() {
    if (pid <= 0) return false;
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
    return true;
  }
  // Waits for the server to end by itself; its exit status as waitpid gives it, or -1.
  int wait() {
    if (pid <= 0) return -1;
    int status = -1;
    if (waitpid(pid, &status, 0) != pid) status = -1;
    pid = 0;
    return status;
  }

  int port = 0;
  pid_t pid = 0;
  // Variables of this process's environment the server is started without
  // (KELO_RT_USE_IPC: a server that speaks over the socket).
  std::vector<std::string> unsetVariables;

private:
  bool spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
      bool kept = true;
      for (const std::string &name : unsetVariables)
        kept = kept && !(std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
      if (kept) env.push_back(*e);
    }
    env.push_back(nullptr);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out = fds[0];
    if (rc != 0) pid = 0;
    return rc == 0;
  }

  bool listening() {
    const std::string line = waitLine("listening on 127.0.0.1:");
    if (line.empty()) return false;
    port = std::atoi(line.c_str() + line.rfind(':') + 1);
    return port > 0;
  }

  // Reads what there is within ms; false at the end of the output or when nothing came.
  bool readSome(int ms) {
    pollfd p{out, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(out, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, size_t(n));
    return true;
  }

  int out = -1;
  std::string pending;
  std::vector<std::string> lines;
};

} // namespace nettest
