#pragma once

// The readers under fuzzing open their input by name, so each input of a run is written to a
// file. The files live in a folder of the process's own, made on first use and removed with
// everything in it at exit: a reader that looks beside its input (an include, a sidecar file, a
// frame sequence) finds only what the harness put there, never another process's scratch files or
// one of the fuzzer's own descriptors (beside a /proc/self/fd entry, an include named "0" would be
// standard input). Standard input is moved to /dev/null as well, for a reader that names it by an
// absolute path: a read of it would block for ever.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzinput {

class ScratchFolder {
public:
  ScratchFolder() {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      if (null != STDIN_FILENO) close(null);
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelo-fuzz-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    if (DIR *dir = opendir(path_.c_str())) {
      while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") unlink((path_ + "/" + name).c_str());
      }
      closedir(dir);
    }
    rmdir(path_.c_str());
  }
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  // Empty when the folder could not be made.
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

inline const ScratchFolder &scratchFolder() {
  static const ScratchFolder folder;
  return folder;
}

// The path of a file named `fileName` (no folder part) in the process's scratch folder, or "" when
// there is no folder.
inline std::string scratchPath(const std::string &fileName) {
  const std::string &folder = scratchFolder().path();
  return folder.empty() ? std::string() : folder + "/" + fileName;
}

// Writes the input whole to scratchPath(fileName), replacing what was there. Its path, or "" when
// it could not be written.
inline std::string writeInput(const std::string &fileName, const uint8_t *data, size_t size) {
  const std::string path = scratchPath(fileName);
  if (path.empty()) return path;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return std::string();
  const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && written ? path : std::string();
}

} // namespace fuzzinput
