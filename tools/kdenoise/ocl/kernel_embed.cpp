// Build step: turns the kernel text into a C++ byte array, scrambled with the
// program's 15-letter key, so that it travels inside the program.
//
//   kernel_embed KERNEL.cl OUT.cpp

#include <cstdio>
#include <vector>

#include "tools/kdenoise/ocl/kernel_key.h"

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  FILE *in = std::fopen(argv[1], "rb");
  if (!in) return 1;
  std::vector<unsigned char> bytes;
  for (int c; (c = std::fgetc(in)) != EOF;) bytes.push_back(static_cast<unsigned char>(c));
  std::fclose(in);
  FILE *out = std::fopen(argv[2], "w");
  if (!out) return 1;
  std::fprintf(out, "// Made by kernel_embed from kernel.cl; do not edit.\n#include <cstddef>\n");
  std::fprintf(out, "extern const unsigned char kEmbeddedKernel[] = {");
  for (size_t i = 0; i < bytes.size(); ++i)
    std::fprintf(out, "%s%u,", i % 24 ? "" : "\n",
                 bytes[i] ^ static_cast<unsigned char>(kKernelKey[i % kKernelKeyLength]));
  std::fprintf(out, "0};\nextern const size_t kEmbeddedKernelSize = %zu;\n", bytes.size());
  return std::fclose(out) == 0 ? 0 : 1;
}
