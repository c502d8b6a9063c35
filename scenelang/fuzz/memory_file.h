#pragma once

// The fuzz input as a file the scene readers can open by name. It is written to a
// folder of its own, made once per process and holding nothing else, because includes
// are looked for beside the main file: beside a /proc/self/fd entry an include such as
// "0" would be one of the process's own descriptors (standard input blocks a read for
// ever). Standard input is moved to /dev/null as well, for includes that name it by an
// absolute path.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

class MemoryFile {
public:
  MemoryFile(const uint8_t *data, size_t size) : name_(folder().path.empty() ? "" : folder().path + "/main.klscene") {
    if (name_.empty()) return;
    const int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ok_ = fd >= 0 && (size == 0 || write(fd, data, size) == ssize_t(size));
    if (fd >= 0) close(fd);
  }
  ~MemoryFile() {
    if (!name_.empty()) unlink(name_.c_str());
  }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;

  bool ok() const { return ok_; }
  std::string name() const { return name_; }

private:
  struct Folder {
    std::string path;
    Folder() {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) {
        dup2(null, STDIN_FILENO);
        if (null != STDIN_FILENO) close(null);
      }
      const char *tmp = getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/scene_fuzz_XXXXXX";
      if (mkdtemp(pattern.data())) path = pattern;
    }
    ~Folder() {
      if (!path.empty()) rmdir(path.c_str());
    }
  };
  static const Folder &folder() {
    static const Folder made;
    return made;
  }

  std::string name_;
  bool ok_ = false;
};
