// lensprobe's window subcommands run as lensprobe_window, the same program with the window
// toolkit linked in, which lensprobe becomes for them (the same process, its arguments as they
// came). lensprobe itself loads none of the toolkit's libraries, whose loading and linking
// cost every process, a batch too, tens of milliseconds before its first step.

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tools/lenscal/lensprobe/lensprobe_window.h"
#include "tools/lenscal/lensprobe/probe_reply.h"
#include "utils/system_info.h"

namespace {

int runInWindowProgram(char **argv) {
  char folder[4096];
  KUtils::getModuleDirectory(folder, sizeof folder);
  const std::string program = std::string(folder) + "lensprobe_window";
  execv(program.c_str(), argv);
  // Only a failed start comes back.
  const std::string reason = std::strerror(errno);
  return LensProbe::fail(3, ("the window program " + program + " does not start: " + reason).c_str());
}

} // namespace

int viewCommand(int, char **argv) { return runInWindowProgram(argv); }
int analyzeDialogCommand(int, char **argv) { return runInWindowProgram(argv); }
int startupCommand(int, char **argv) { return runInWindowProgram(argv); }
