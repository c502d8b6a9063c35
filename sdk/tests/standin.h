#pragma once

// Binds the stand-in renderer library from the build's bin folder for the
// binding's tests, and reaches its test-only hooks (which the binding never
// binds) by name.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "sdk/sdk_library.h"

// The hook kinds (callback numbers) at global scope; the hooks themselves below.
#define KELO_SDK_TEST_HOOK(ret, name, params)
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"

namespace sdktest {

inline std::string binDir() {
  const char *dir = std::getenv("KELO_BIN_DIR");
  return dir != nullptr && *dir != '\0' ? dir : KELO_BIN_DIR;
}

inline std::string standinPath() { return binDir() + "/libKeloSDKLibrary.so"; }

// The hooks, looked up in the bound library.
struct Hooks {
#define KELO_SDK_TEST_HOOK(ret, name, params) ret(*name) params = nullptr;
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"

  void resolve(void *module) {
#define KELO_SDK_TEST_HOOK(ret, name, params)                                                                          \
  name = reinterpret_cast<ret(*) params>(dlsym(module, #name));                                                        \
  ASSERT_NE(name, nullptr) << #name;
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"
  }
};

// One binding per test program, kept until it ends, as a deliverable keeps its
// own.
inline std::unique_ptr<Kelo::SDKLibrary> &librarySlot() {
  static std::unique_ptr<Kelo::SDKLibrary> slot;
  return slot;
}

inline Hooks &hooks() {
  static Hooks h;
  return h;
}

inline void bindStandin() {
  std::string error;
  ASSERT_TRUE(Kelo::bindSDKFromFolder(binDir(), librarySlot(), &error)) << error;
  hooks().resolve(librarySlot()->module());
}

// Texts the library hands out, taken over and freed.
inline std::string takeText(char *text) {
  std::string result = text != nullptr ? text : "";
  Kelo::C_memory_free(text);
  return result;
}

// Every test leaves nothing of the library's allocated and frees nothing that
// the library did not hand out.
class StandinTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { bindStandin(); }

  void SetUp() override {
    ASSERT_TRUE(Kelo::isSDKBound());
    hooks().KeloSDKTest_clearCallLog();
    allocationsBefore_ = hooks().KeloSDKTest_outstandingAllocations();
    EXPECT_EQ(allocationsBefore_, 0);
  }

  void TearDown() override {
    EXPECT_EQ(hooks().KeloSDKTest_outstandingAllocations(), 0) << "blocks of the library left unfreed";
    EXPECT_EQ(hooks().KeloSDKTest_foreignFrees(), 0);
    EXPECT_EQ(hooks().KeloSDKTest_liveRenderers(), 0) << "renderers left unreleased";
  }

  Hooks &h() { return hooks(); }

private:
  int64_t allocationsBefore_ = 0;
};

} // namespace sdktest
