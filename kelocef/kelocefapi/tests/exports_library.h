#pragma once

// libkelocefapi.so loaded by path into the test program, as the host loads it, with a
// typed lookup of its exports: API(KeloCef_stringNew)(...).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "kelocef/kelocefapi/kelocef_api.h"

namespace kelocef_test {

inline const std::string &libraryPath() {
  static const std::string path = std::string(KELO_BIN_DIR) + "/libkelocefapi.so";
  return path;
}

// Loaded once per program and kept to its end.
inline void *exportsLibrary() {
  static void *library = dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  return library;
}

template <typename F> F exported(const char *name) {
  void *p = exportsLibrary() != nullptr ? dlsym(exportsLibrary(), name) : nullptr;
  EXPECT_NE(p, nullptr) << name;
  return reinterpret_cast<F>(p);
}

} // namespace kelocef_test

#define API(name) kelocef_test::exported<decltype(&name)>(#name)
