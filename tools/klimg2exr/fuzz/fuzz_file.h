#pragma once

// The readers under fuzzing open files by name: each input goes into one
// file of this process, rewritten for every run.

#include <unistd.h>

#include <cstdio>
#include <string>

inline const std::string &fuzzFileName(const char *suffix) {
  static const std::string name = std::string("/tmp/kelo_fuzz_") + std::to_string(getpid()) + suffix;
  return name;
}

inline bool writeFuzzFile(const std::string &name, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(name.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
