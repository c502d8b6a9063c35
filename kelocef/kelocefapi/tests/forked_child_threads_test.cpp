// A host that forks while its other threads are inside the library: the child (which has
// only the forking thread) makes a scene and a plugin through the exports. A lock
// or a half-made object that another thread held at the fork would make it wait for ever.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/tests/exports_library.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one host thread does over and over: a scene, a plugin with a value, a string, gone.
void churn(int thread, const std::atomic<bool> &stop) {
  for (int i = 0; !stop; ++i) {
    const std::string id = "busy" + std::to_string(thread) + "." + std::to_string(i);
    KeloCefScene scene = API(KeloCef_sceneNew)(id.c_str(), thread % 2 == 0);
    KeloCefPlugin plugin = API(KeloCef_sceneNewPlugin)(scene, "/m", "LightSphere", false);
    API(KeloCef_pluginSetParam)(scene, plugin, "radius", "1");
    KeloCefString text = API(KeloCef_stringNew)("x");
    API(KeloCef_stringDelete)(text);
    API(KeloCef_sceneDelete)(scene);
  }
}

TEST(ForkedChild, ExportsInAChildForkedWhileOtherThreadsAreInTheLibraryReturn) {
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's runtime takes none of its allocator's or stack store's locks around
  // a fork: a child that allocates can wait for ever on one a parent thread held at the fork
  // (seen: a parent thread inside its stack store), whatever the library does.
  GTEST_SKIP() << "the address sanitizer's allocator is not kept whole across a fork from threads";
#endif
  // Bound before the threads start: a lookup in the child is no part of the case.
  const auto sceneNew = API(KeloCef_sceneNew);
  const auto newPlugin = API(KeloCef_sceneNewPlugin);
  const auto setParam = API(KeloCef_pluginSetParam);
  const auto sceneDelete = API(KeloCef_sceneDelete);
  {
    KeloCefScene scene = sceneNew("parent", false);
    KeloCefPlugin plugin = newPlugin(scene, "/m", "LightSphere", false);
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(setParam(scene, plugin, "radius", "2"));
    ASSERT_TRUE(sceneDelete(scene));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([t, &stop] { churn(t, stop); });

  constexpr int kChildren = 30;
  int hung = 0, failed = 0;
  for (int k = 0; k < kChildren; ++k) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      KeloCefScene scene = sceneNew("child", true);
      KeloCefPlugin plugin = newPlugin(scene, "/m", "LightSphere", false);
      const bool ok =
          scene != nullptr && plugin != nullptr && setParam(scene, plugin, "radius", "2") && sceneDelete(scene);
      // _exit: the leak checker's own pass at exit waits for ever in a child forked from
      // threads (its allocator's lock); the library's end in a forked child is the test host's.
      _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    pid_t done = 0;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (done != child) {
      ++hung;
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break; // one is enough to show it
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop = true;
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(hung, 0) << "a child did not end within 30 s";
  EXPECT_EQ(failed, 0) << "children whose exports failed, of " << kChildren;
}

} // namespace
