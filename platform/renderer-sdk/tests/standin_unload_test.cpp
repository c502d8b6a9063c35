// A host that loads the stand-in, uses it and unloads it gets its memory back: the call log,
// the class catalogue, renderers the host never released and blocks it never freed go with
// the library (under the address sanitizer the leak checker says the same at exit), and a
// render still running ends before the library goes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// What the test learns of a render thread: that its run started, and that the thread ended.
struct RenderThreadSeen {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
};

// Made on the render thread by its first callback; destroyed when that thread ends.
struct ThreadEndMark {
  RenderThreadSeen *seen = nullptr;
  ~ThreadEndMark() {
    if (seen == nullptr) return;
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->ended = true;
    seen->changed.notify_all();
  }
};
thread_local ThreadEndMark tEndMark;

int32_t markRenderThread(void *user) {
  auto *seen = static_cast<RenderThreadSeen *>(user);
  tEndMark.seen = seen;
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->started = true;
  seen->changed.notify_all();
  return 0;
}

// A host that unloads the library (or a process that exits) while a render runs: the run must
// end before the library frees its objects and goes, or its thread goes on allocating images
// from a freed allocator and returning into unmapped code.
TEST(StandinUnload, UnloadingEndsARenderStillRunning) {
  standin::Library library;
  ASSERT_EQ(library.load(libraryPath()), "");
  // The run waits at its hold until it is released or stopped: only the unload ends it.
  ASSERT_EQ(library.KeloSDKTest_setRenderScript("hold\nprogress\tafter\t1\t1\n"), 1);
  KeloSDKRendererOptions options = standin::defaultOptions();
  int64_t error = -1;
  KeloRendererHandle h = library.Kelo_KeloRenderer_create(&options, &error);
  ASSERT_NE(h, nullptr);
  RenderThreadSeen seen;
  library.Kelo_KeloRenderer_setRenderStartCallback(h, markRenderThread, &seen);
  ASSERT_EQ(library.Kelo_KeloRenderer_render(h), 0);
  {
    std::unique_lock<std::mutex> lock(seen.mutex);
    ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.started; }));
  }
  EXPECT_EQ(dlclose(library.module), 0);
  {
    // The thread's locals are destroyed before a join of it returns.
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.ended) << "the render thread outlived the library";
  }
  EXPECT_EQ(dlopen(libraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is still mapped";
}

} // namespace
