#pragma once

// The widest vector unit of the processor running the program, for kernels
// built once per processor level and picked at run time (the denoiser's,
// tools/kdenoise/denoise_kernels.h; lenscal's spreading of source pixels).
// Every build of such a kernel does the same operations in the same order
// without fused multiply-adds, so all give the same numbers.

namespace KUtils {

enum class CpuLevel { kPlain, kAvx2, kAvx512 };

inline CpuLevel cpuLevel() {
  static const CpuLevel level = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw"))
      return CpuLevel::kAvx512;
    return __builtin_cpu_supports("avx2") ? CpuLevel::kAvx2 : CpuLevel::kPlain;
  }();
  return level;
}

} // namespace KUtils
