// KELO_CPU_LEVEL lowers the kernels' level to the one it names and never raises it.

#include <gtest/gtest.h>

#include "utils/cpu_level.h"

namespace {

using KUtils::CpuLevel;

TEST(CpuLevel, RequestLowersAndNeverRaises) {
  // A request counts only when it matches a level name exactly. Unset, empty, upper case, a
  // trailing blank and an unknown name all leave the processor's level as it is. A known name
  // above the processor's level has no effect either, so kAvx2 asked for "avx512" stays at kAvx2.
  const struct {
    CpuLevel processor;
    const char *requested;
    CpuLevel used;
  } cases[] = {
      {CpuLevel::kAvx512, nullptr, CpuLevel::kAvx512}, {CpuLevel::kAvx512, "avx2", CpuLevel::kAvx2},
      {CpuLevel::kAvx512, "plain", CpuLevel::kPlain},  {CpuLevel::kAvx512, "avx512", CpuLevel::kAvx512},
      {CpuLevel::kAvx2, "avx512", CpuLevel::kAvx2},    {CpuLevel::kPlain, "avx2", CpuLevel::kPlain},
      {CpuLevel::kAvx2, "plain", CpuLevel::kPlain},    {CpuLevel::kAvx512, "", CpuLevel::kAvx512},
      {CpuLevel::kAvx512, "AVX2", CpuLevel::kAvx512},  {CpuLevel::kAvx512, "avx2 ", CpuLevel::kAvx512},
      {CpuLevel::kAvx512, "sse4", CpuLevel::kAvx512},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KUtils::cappedCpuLevel(c.processor, c.requested), c.used)
        << KUtils::cpuLevelName(c.processor) << " asked " << (c.requested ? c.requested : "(unset)");
  }
}

TEST(CpuLevel, NamesReadBack) {
  for (CpuLevel level : {CpuLevel::kPlain, CpuLevel::kAvx2, CpuLevel::kAvx512}) {
    CpuLevel read = CpuLevel::kPlain;
    ASSERT_TRUE(KUtils::parseCpuLevel(KUtils::cpuLevelName(level), &read));
    EXPECT_EQ(read, level);
  }
  // The comparison is not for equality because KELO_CPU_LEVEL may be set in the environment that
  // runs the tests.
  EXPECT_LE(int(KUtils::cpuLevel()), int(KUtils::processorCpuLevel()));
}

} // namespace
