// A host that loads the stand-in, uses it and unloads it gets its memory back: the call log,
// the class catalogue, renderers the host never released and blocks it never freed go with
// the library (under the address sanitizer the leak checker says the same at exit).

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "platform/renderer-sdk/tests/standin_library.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string libraryPath() { return standin::binDir() + "/libKeloSDKLibrary.so"; }

// One load, then (when used) a renderer with plugins, texts and a vector left behind, one unload.
void loadAndUnload(bool use) {
  standin::Library library;
  ASSERT_EQ(library.load(libraryPath()), "");
  if (use) {
    KeloSDKRendererOptions options = standin::defaultOptions();
    int64_t error = -1;
    KeloRendererHandle h = library.Kelo_KeloRenderer_create(&options, &error);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 200; ++i) {
      int64_t id = -1;
      std::string name = "node" + std::to_string(i);
      EXPECT_EQ(library.Kelo_KeloRenderer_newPlugin(h, name.c_str(), "Node", 1, &id), 0);
    }
    EXPECT_NE(library.Kelo_KeloRenderer_getPluginNames(h), nullptr); // a vector never released
    EXPECT_GT(library.KeloSDKTest_outstandingAllocations(), 0);
    EXPECT_EQ(library.KeloSDKTest_liveRenderers(), 1);
  }
  EXPECT_EQ(dlclose(library.module), 0);
  EXPECT_EQ(dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is still mapped";
}

// Bytes in use after five rounds more than before them.
long growth(bool use) {
  std::size_t before = mallinfo2().uordblks;
  for (int round = 0; round < 5; ++round) loadAndUnload(use);
  return static_cast<long>(mallinfo2().uordblks) - static_cast<long>(before);
}

TEST(StandinUnload, UnloadingFreesWhatTheLibraryKept) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps no malloc statistics; its leak checker covers this";
  loadAndUnload(true); // the first load also makes what glibc keeps for dlopen
  // glibc itself keeps a little for every load of a library, used or not.
  long plain = growth(false);
  long used = growth(true);
  // A renderer of 200 plugins and its log take far more than this in every round.
  EXPECT_LT(used - plain, 4096) << "plain rounds grew " << plain << ", used rounds " << used;
}

TEST(StandinUnload, LoadUseUnloadUnderTheLeakChecker) { loadAndUnload(true); }

} // namespace
