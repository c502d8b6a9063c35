#pragma once

// The readers under fuzzing open their input by name, so each input of a run is written to a
// file. The files live in a folder of the process's own, made on first use and removed with
// everything in it at exit: a reader that looks beside its input (an include, a sidecar file, a
// frame sequence) finds only what the harness put there, never another process's scratch files or
// one of the fuzzer's own descriptors (beside a /proc/self/fd entry, an include named "0" would be
// standard input). Standard input is moved to /dev/null as well, for a reader that names it by an
// absolute path: a read of it would block for ever.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "utils/scratch_folder.h"

namespace fuzzinput {

// Standard input goes to /dev/null before the folder is made.
class ScratchFolder {
public:
  ScratchFolder() : folder_((detachStandardInput(), "kelo-fuzz")) {}
  const std::string &path() const { return folder_.path(); }

private:
  static void detachStandardInput() {
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      if (null != STDIN_FILENO) close(null);
    }
  }
  KUtils::ScratchFolder folder_;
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
