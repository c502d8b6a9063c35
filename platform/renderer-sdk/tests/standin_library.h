#pragma once

// Loads libKeloSDKLibrary.so from the build's bin folder the way the binding does (dlopen,
// then every name of the shared list by dlsym) and reaches the test hooks too. The tests of
// this folder call the library only through these pointers.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sdk/sdk_abi.h"

// The hook kinds at global scope; the hook pointers inside the struct below.
#define KELO_SDK_TEST_HOOK(ret, name, params)
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"

namespace standin {

inline std::string binDir() {
  const char *dir = std::getenv("KELO_BIN_DIR");
  return dir && *dir ? dir : KELO_BIN_DIR;
}

struct Library {
  void *module = nullptr;
#define KELO_SDK_ENTRY(ret, name, params, args) ret(*name) params = nullptr;
#include "sdk/sdk_entry_points.h"
#define KELO_SDK_TEST_HOOK(ret, name, params) ret(*name) params = nullptr;
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"

  // Empty when every name was found, else the first missing one.
  std::string load(const std::string &path) {
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return std::string("dlopen: ") + dlerror();
#define KELO_SDK_ENTRY(ret, name, params, args)                                                                        \
  name = reinterpret_cast<ret(*) params>(dlsym(module, #name));                                                        \
  if (!name) return #name;
#include "sdk/sdk_entry_points.h"
#define KELO_SDK_TEST_HOOK(ret, name, params)                                                                          \
  name = reinterpret_cast<ret(*) params>(dlsym(module, #name));                                                        \
  if (!name) return #name;
#include "platform/renderer-sdk/kelo_sdk_test_hooks.h"
    return {};
  }
};

// One load per test program, kept to its end.
inline Library &sdk() {
  static Library *library = [] {
    auto *l = new Library;
    std::string missing = l->load(binDir() + "/libKeloSDKLibrary.so");
    if (!missing.empty()) {
      ADD_FAILURE() << "cannot bind the stand-in: " << missing;
      std::abort();
    }
    return l;
  }();
  return *library;
}

// A text handed out by the library, copied and freed.
inline std::string take(char *text) {
  std::string copy = text ? text : "";
  sdk().C_memory_free(text);
  return copy;
}

inline std::vector<std::string> takeVector(KeloTextVectorHandle vector) {
  std::vector<std::string> items;
  for (int32_t i = 0; i < sdk().getVectorSize(vector); ++i) items.emplace_back(sdk().getVectorElement(vector, i));
  sdk().releaseVector(vector);
  return items;
}

inline KeloSDKRendererOptions defaultOptions() {
  KeloSDKRendererOptions o{};
  o.text1 = "";
  o.text2 = "";
  o.option6 = -1;
  o.option7 = -1.0f;
  o.option8 = -1;
  o.flags = KELO_SDK_OPTIONS_FLAGS_DEFAULT;
  return o;
}

// Every test ends with all renderers released, every handed-out block freed and no foreign
// pointer passed to the library's free functions.
class StandinTest : public ::testing::Test {
protected:
  void SetUp() override {
    sdk().KeloSDKTest_clearCallLog();
    sdk().KeloSDKTest_setRenderSimulation(4, 1);
    sdk().KeloSDKTest_setRenderScript(nullptr);
    foreignBefore_ = sdk().KeloSDKTest_foreignFrees();
    ASSERT_EQ(sdk().KeloSDKTest_outstandingAllocations(), 0);
  }

  void TearDown() override {
    for (KeloRendererHandle h : renderers_) sdk().Kelo_KeloRenderer_release(h);
    EXPECT_EQ(sdk().KeloSDKTest_liveRenderers(), 0);
    EXPECT_EQ(sdk().KeloSDKTest_outstandingAllocations(), 0) << "blocks handed out and not freed";
    EXPECT_EQ(sdk().KeloSDKTest_foreignFrees(), foreignBefore_);
  }

  // A renderer released at the end of the test.
  KeloRendererHandle newRenderer(KeloSDKRendererOptions options = defaultOptions()) {
    int64_t error = -1;
    KeloRendererHandle h = sdk().Kelo_KeloRenderer_create(&options, &error);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(error, 0);
    if (h) renderers_.push_back(h);
    return h;
  }

  int64_t newPlugin(KeloRendererHandle h, const char *name, const char *className) {
    int64_t id = -1;
    EXPECT_EQ(sdk().Kelo_KeloRenderer_newPlugin(h, name, className, 1, &id), 0) << className;
    return id;
  }

  std::vector<KeloRendererHandle> renderers_;
  int64_t foreignBefore_ = 0;
};

} // namespace standin
