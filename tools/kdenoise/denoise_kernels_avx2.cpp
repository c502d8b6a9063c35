// The denoiser's kernels for processors with AVX2 (this file is built for them).

#include "tools/kdenoise/denoise_kernels.h"

namespace kdenoise {

void addCandidateRowAvx2(const CandidateRow &row, double *const sums[kLaneSums]) { addRow<4>(row, sums); }

void offsetPatchSumsAvx2(const PatchInput &in, int ox, const PatchOutput &out) { patchSumsOf<4>(in, ox, out); }

void offsetPatchSumPairAvx2(const PatchInput &in, int ox, const PatchOutput out[2]) { patchSumPairOf<4>(in, ox, out); }

} // namespace kdenoise
