// The denoiser's kernels for the plain processor, and the choice of the
// build that the processor running the program can take.

#include "utils/cpu_level.h"
#include "tools/kdenoise/denoise_kernels.h"

namespace kdenoise {

using KUtils::cpuLevel;

// Reached through the switches below; on a processor without these instructions a direct call
// would end in an illegal instruction.
void addCandidateRowAvx512(const CandidateRow &row, double *const sums[kLaneSums]);
void addCandidateRowAvx2(const CandidateRow &row, double *const sums[kLaneSums]);
void offsetPatchSumsAvx512(const PatchInput &in, int ox, const PatchOutput &out);
void offsetPatchSumsAvx2(const PatchInput &in, int ox, const PatchOutput &out);
void offsetPatchSumPairAvx512(const PatchInput &in, int ox, const PatchOutput out[2]);
void offsetPatchSumPairAvx2(const PatchInput &in, int ox, const PatchOutput out[2]);

void addCandidateRow(const CandidateRow &row, double *const sums[kLaneSums]) { addCandidateRow(cpuLevel(), row, sums); }

// The level is taken as given, so the caller must not pass one above what the processor supports.
void addCandidateRow(CpuLevel level, const CandidateRow &row, double *const sums[kLaneSums]) {
  switch (level) {
  case CpuLevel::kAvx512: return addCandidateRowAvx512(row, sums);
  case CpuLevel::kAvx2: return addCandidateRowAvx2(row, sums);
  // Lanes go in whole groups: with row.lanes = 5 this build reads and writes six, so the arrays
  // need room past the last lane.
  default: return addRow<2>(row, sums);
  }
}

void offsetPatchSums(const PatchInput &in, int ox, const PatchOutput &out) { offsetPatchSums(cpuLevel(), in, ox, out); }

// out.tapRows is left pointing into out.wholeTaps or out.taps, so those must outlive its use.
void offsetPatchSums(CpuLevel level, const PatchInput &in, int ox, const PatchOutput &out) {
  switch (level) {
  case CpuLevel::kAvx512: return offsetPatchSumsAvx512(in, ox, out);
  case CpuLevel::kAvx2: return offsetPatchSumsAvx2(in, ox, out);
  default: return patchSumsOf<2>(in, ox, out);
  }
}

void offsetPatchSumPair(const PatchInput &in, int ox, const PatchOutput out[2]) {
  offsetPatchSumPair(cpuLevel(), in, ox, out);
}

// For ox = -3, out[0] takes offset -3 and out[1] offset -2.
void offsetPatchSumPair(CpuLevel level, const PatchInput &in, int ox, const PatchOutput out[2]) {
  switch (level) {
  case CpuLevel::kAvx512: return offsetPatchSumPairAvx512(in, ox, out);
  case CpuLevel::kAvx2: return offsetPatchSumPairAvx2(in, ox, out);
  default: return patchSumPairOf<2>(in, ox, out);
  }
}

double patchWeight(int i, int j) { return 1.0 / ((i * i + j * j) * 16.0 + 0.01); }

// The 24 taps of a 5 x 5 patch without its centre, about 0.5685; patchWeight(0, 0), which is 100,
// is not in it.
double patchWeightSum() { return 4 * kTap1 + 4 * kTap2 + 4 * kTap4 + 8 * kTap5 + 4 * kTap8; }

} // namespace kdenoise
