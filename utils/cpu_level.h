#pragma once

// The widest vector unit of the processor running the program, for kernels
// built once per processor level and picked at run time (the denoiser's,
// tools/kdenoise/denoise_kernels.h; lenscal's spreading of source pixels).
// Every build of such a kernel does the same operations in the same order
// without fused multiply-adds, so all give the same numbers.
//
// KELO_CPU_LEVEL (`plain`, `avx2` or `avx512`), read once, lowers the level so
// that the narrower kernels can be run and timed on a wider processor; it never
// raises it above what the processor has. Any other value is passed over.

#include <cstdlib>
#include <cstring>

namespace KUtils {

enum class CpuLevel { kPlain, kAvx2, kAvx512 };

// The widest level the processor itself supports, whatever KELO_CPU_LEVEL says.
inline CpuLevel processorCpuLevel() {
  static const CpuLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw"))
      return CpuLevel::kAvx512;
    return __builtin_cpu_supports("avx2") ? CpuLevel::kAvx2 : CpuLevel::kPlain;
  }();
  return level;
}

// The level a KELO_CPU_LEVEL value asks for; false for a value that names none.
inline bool parseCpuLevel(const char *text, CpuLevel *level) {
  if (!text) return false;
  if (std::strcmp(text, "plain") == 0)
    *level = CpuLevel::kPlain;
  else if (std::strcmp(text, "avx2") == 0)
    *level = CpuLevel::kAvx2;
  else if (std::strcmp(text, "avx512") == 0)
    *level = CpuLevel::kAvx512;
  else
    return false;
  return true;
}

// The processor's level, lowered to the one a value of KELO_CPU_LEVEL asks for.
inline CpuLevel cappedCpuLevel(CpuLevel processor, const char *requested) {
  CpuLevel asked;
  if (!parseCpuLevel(requested, &asked)) return processor;
  return int(asked) < int(processor) ? asked : processor;
}

// The level the kernels run at: the processor's, lowered by KELO_CPU_LEVEL.
inline CpuLevel cpuLevel() {
  static const CpuLevel level = cappedCpuLevel(processorCpuLevel(), std::getenv("KELO_CPU_LEVEL"));
  return level;
}

inline const char *cpuLevelName(CpuLevel level) {
  switch (level) {
  case CpuLevel::kAvx512: return "avx512";
  case CpuLevel::kAvx2: return "avx2";
  case CpuLevel::kPlain: break;
  }
  return "plain";
}

} // namespace KUtils
