#pragma once

// Which build of the denoiser's kernels the processor running the program can
// take (see denoise_kernels.h): the widest vector registers it has.

namespace kdenoise {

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

} // namespace kdenoise
