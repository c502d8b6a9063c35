// Linked into every Google Benchmark program (kelo_add_benchmark): the processor
// and the kernel level stand in the context the library prints before its table.

#include <benchmark/benchmark.h>

#include "bench/machine_context.h"

namespace {

const bool gMachineContext = [] {
  benchmark::AddCustomContext("processor", kelobench::processorModel());
  benchmark::AddCustomContext("kernels", kelobench::kernelsDescription());
  return true;
}();

} // namespace
