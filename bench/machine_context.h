#pragma once

// What every benchmark prints about the machine it ran on: the processor's
// model and the kernel level the programs pick (utils/cpu_level.h, after
// KELO_CPU_LEVEL), so that a figure is never read as from another processor.

#include <cstdlib>
#include <fstream>
#include <string>

#include "utils/cpu_level.h"

namespace kelobench {

inline std::string processorModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.compare(0, 10, "model name") != 0) continue;
    const size_t colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return "unknown";
}

// "avx2 (the processor has avx512; KELO_CPU_LEVEL=avx2)", or the level alone when nothing lowers it.
inline std::string kernelsDescription() {
  const KUtils::CpuLevel used = KUtils::cpuLevel(), own = KUtils::processorCpuLevel();
  std::string text = KUtils::cpuLevelName(used);
  const char *requested = std::getenv("KELO_CPU_LEVEL");
  if (used != own || requested) {
    text += std::string(" (the processor has ") + KUtils::cpuLevelName(own);
    if (requested) text += std::string("; KELO_CPU_LEVEL=") + requested;
    text += ")";
  }
  return text;
}

} // namespace kelobench
