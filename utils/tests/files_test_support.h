#pragma once

// Helpers of the file, path, system and XML tests: a scratch folder that
// cleans up after itself, running a shell command for an independent answer,
// and running a check without root's rights (root reads and writes through
// every permission bit, so unreadable and read-only cases need another user).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <string>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace files_test {

class TempDir {
public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kelo-files-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    const std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

inline void writeFile(const std::string &name, const std::string &content) {
  FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string readFile(const std::string &name) {
  std::string out;
  FILE *f = std::fopen(name.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Standard output of a shell command; `status` receives its exit status.
inline std::string run(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs check in a child process after prepare (which answers false when the child
// cannot be set up: result 125) and returns check's result (0..255), or -1000 when
// the child did not finish.
inline int runInChild(const std::function<bool()> &prepare, const std::function<int()> &check) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1000;
  if (pid == 0) {
    if (!prepare()) _exit(125);
    const int rc = check();
    std::fflush(nullptr);
    _exit(rc & 0xff);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1000;
  return WEXITSTATUS(status);
}

// Runs check in a child process as user "nobody" when we are root (else as
// ourselves) and returns its result, or -1000 when the child did not finish.
inline int runUnprivileged(const std::function<int()> &check) {
  return runInChild(
      [] {
        if (geteuid() != 0) return true;
        const gid_t gid = 65534;
        return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(65534) == 0;
      },
      check);
}

// Runs check in a child process whose files may not grow beyond limit bytes, the
// way a full disk stops a writer: SIGXFSZ is ignored there (only there), so the write
// past the limit fails with EFBIG. Returns check's result as runInChild does.
inline int runWithFileSizeLimit(rlim_t limit, const std::function<int()> &check) {
  return runInChild(
      [limit] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit cap = {limit, limit};
        return setrlimit(RLIMIT_FSIZE, &cap) == 0;
      },
      check);
}

// A character device of our own that behaves like /dev/null (mknod c 1 3), so that
// a test never writes over the system's one. False when the system does not let us
// make it (not root, or a container without the right).
inline bool makeNullDevice(const std::string &path) { return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }

// Outputs that are no regular file, made in folder: a pipe, and a link to a device of
// our own (makeNullDevice) when the system lets us make one.
inline std::vector<std::string> nonRegularTargets(const std::string &folder) {
  std::vector<std::string> targets{folder + "/pipe"};
  if (mkfifo(targets[0].c_str(), 0600) != 0) std::abort();
  const std::string device = folder + "/device", link = folder + "/link";
  if (makeNullDevice(device) && symlink(device.c_str(), link.c_str()) == 0) targets.push_back(link);
  return targets;
}

// The names in a folder (no "." and ".."), to show that a failed write left nothing.
inline std::set<std::string> folderNames(const std::string &folder) {
  std::set<std::string> names;
  if (DIR *d = opendir(folder.c_str())) {
    while (const dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

} // namespace files_test
