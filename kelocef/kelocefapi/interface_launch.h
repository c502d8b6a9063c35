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

// Ends the interface application started as a process and collects its exit: it gets
// graceMs to end by itself, is then asked to end (SIGTERM) and, when it has not ended a
// second later, killed (SIGKILL). True when nothing is left to collect; at most about
// graceMs + 3 s.
bool endInterfaceApp(uint32_t graceMs);

// The interface program's argument vector: the program, the content folder and, when
// ZOUI_STANDALONE_MODE is exactly "1", the host's own arguments after its program.
std::vector<std::string> interfaceArguments(const std::string &rootFolder, const char *standaloneMode);

} // namespace KeloCef
