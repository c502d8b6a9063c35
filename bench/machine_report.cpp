// Prints the processor and the kernel level the programs pick, for the benchmark
// scripts (bench/machine.sh), from the same code the programs use.

#include <cstdio>

#include "bench/machine_context.h"

int main() {
  std::printf("processor: %s\nkernels: %s\n", kelobench::processorModel().c_str(),
              kelobench::kernelsDescription().c_str());
  return 0;
}
