// The host's thread reads the hosts while the interface application's requests add and
// remove them (run under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/zoui_cache.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

TEST(DRManagerThreads, ReadWhileHostsComeAndGo) {
  kelocef_test::TempDir dir;
  KeloCef::DRManager hosts(dir / "zoui-cache.json");
  std::atomic<bool> done{false};
  std::thread requests([&] {
    for (int i = 0; i < 60; ++i) {
      std::string id;
      EXPECT_TRUE(hosts.addHost("h" + std::to_string(i), "10.0.0." + std::to_string(i), true, id));
      if (i % 2 == 0) {
        EXPECT_TRUE(hosts.removeHost(id));
      }
      EXPECT_TRUE(hosts.setMode(i % 3));
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    std::string enabled;
    std::string json;
    EXPECT_TRUE(hosts.getEnabledHosts(enabled));
    EXPECT_TRUE(hosts.getAllHostsJSON(json));
    EXPECT_EQ(json.front(), '{');
    EXPECT_GE(hosts.getMode(), 0);
    ++reads;
  }
  requests.join();
  std::string enabled;
  ASSERT_TRUE(hosts.getEnabledHosts(enabled));
  EXPECT_EQ(std::count(enabled.begin(), enabled.end(), ';'), 29) << enabled;
}

// The interface application may still change the mode while the host process ends: the
// request's thread must not find the process's manager or cache path already destroyed.
// The exit handler registered first runs after the manager would have been destroyed, and
// keeps the process alive while the thread goes on.
void pauseAtExit() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST(DRManagerThreads, ProcessExitsWhileTheModeChanges) {
  kelocef_test::TempDir dir;
  const std::string file = dir / "a-cache-folder-name-longer-than-a-short-string/zoui-cache.json";
  // The child is started afresh rather than forked from a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(pauseAtExit);
        KeloCef::ZouiCache::setPath(file);
        std::string id;
        if (!KeloCef::DRManager::instance().addHost("render1", "10.0.0.5", true, id)) std::_Exit(3);
        std::atomic<bool> started{false};
        std::thread([&] {
          for (uint32_t i = 0;; ++i) {
            KeloCef::DRManager::instance().setMode(i % 3);
            started = true;
          }
        }).detach();
        while (!started) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
