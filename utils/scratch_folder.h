#pragma once

// A folder of the process's own for scratch files: made in $TMPDIR (else /tmp) when the object
// is made, and removed with everything in it when the object goes. Programs that make files only
// for a while (benchmarks, fuzz harnesses) keep them there, so nothing is left behind at exit and
// no name is shared with another process.

#include <string>

namespace KUtils {

// "<$TMPDIR, else /tmp>/<prefix>-XXXXXX": the pattern mkstemp, mkstemps or mkdtemp fill in (pass
// its data()), for one file or folder of its own in the temporary folder the process was given,
// where ScratchFolder's removal of a whole folder does not fit.
std::string scratchPattern(const char *prefix);

class ScratchFolder {
public:
  // `prefix` starts the folder's name ("kelo-bench" gives kelo-bench-XXXXXX).
  explicit ScratchFolder(const char *prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder &) = delete;
  ScratchFolder &operator=(const ScratchFolder &) = delete;

  // Empty when the folder could not be made.
  const std::string &path() const { return path_; }
  // The path of `fileName` (no folder part) in the folder, or "" without a folder.
  std::string file(const std::string &fileName) const;

private:
  std::string path_;
};

} // namespace KUtils
