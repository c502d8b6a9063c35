#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starting the interface application: as a separate process beside the library
// (what start-up does) or as a library loaded into the host process.
namespace KeloCef {

// Starts the interface and waits, serving the window pump, until it has reported
// "kelocefLaunched" or 20000 ms have passed.
void launchInterfaceApp(int scenePort, const char *hostAppName, bool inProcess);

// Collects the exit of the interface application started as a process, waiting up to
// timeoutMs (serving the window pump) for it to end; true when nothing is left to
// collect. A process that does not end in time is left running.
bool reapInterfaceApp(uint32_t timeoutMs);

// The interface program's argument vector: the program, the content folder and, when
// ZOUI_STANDALONE_MODE is exactly "1", the host's own arguments after its program.
std::vector<std::string> interfaceArguments(const std::string &rootFolder, const char *standaloneMode);

} // namespace KeloCef
