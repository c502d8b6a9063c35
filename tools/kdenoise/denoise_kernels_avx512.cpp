// The denoiser's kernels for processors with AVX-512 (this file is built for them).

#include "tools/kdenoise/denoise_kernels.h"

namespace kdenoise {

void addCandidateRowAvx512(const CandidateRow &row, double *const sums[kLaneSums]) { addRow<8>(row, sums); }

void offsetPatchSumsAvx512(const PatchInput &in, int ox, const PatchOutput &out) { patchSumsOf<8>(in, ox, out); }

void offsetPatchSumPairAvx512(const PatchInput &in, int ox, const PatchOutput out[2]) {
  patchSumPairOf<8>(in, ox, out);
}

} // namespace kdenoise
