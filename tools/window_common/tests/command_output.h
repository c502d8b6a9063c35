#pragma once

// For the window tests that run a case of their own program in another process (on a display
// of its own, at another scale or font): what the command wrote, standard error with it when
// the command says 2>&1, and its status.

#include <cstdio>
#include <string>

namespace window_test {

inline std::string commandOutput(const std::string &command, int *status = nullptr) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int ended = pclose(pipe);
  if (status) *status = ended;
  return out;
}

} // namespace window_test
