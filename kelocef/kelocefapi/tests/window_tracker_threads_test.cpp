// The tracker is reached from the host's thread (its events, the frame-buffer window)
// and from the thread that serves the interface application (its windows) at once (run
// under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kelocef/kelocefapi/window_tracker.h"

namespace {

TEST(WindowTrackerThreads, ReparentFromTwoThreadsWhileEventsArrive) {
  KeloCef::WindowTracker tracker;
  const KeloWindowHandle host = keloWindowCreate(5100, 0);
  tracker.setParentWindow(host);
  const int perThread = 50;
  std::vector<KeloWindowHandle> windows[2];
  for (auto &list : windows)
    for (int i = 0; i < perThread; ++i) list.push_back(keloWindowCreate(5200, 0));

  std::vector<std::thread> threads;
  for (auto &list : windows)
    threads.emplace_back([&tracker, &list] {
      for (KeloWindowHandle w : list) EXPECT_NE(tracker.reparent(w), 0);
    });
  threads.emplace_back([host] {
    for (int i = 0; i < perThread; ++i) {
      keloWindowSetForeground(host);
      keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, host);
      keloWindowDeliverEvent(i % 2 ? KELO_WINDOW_EVENT_MENUSTART : KELO_WINDOW_EVENT_MENUEND, host);
    }
    keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUEND, host);
  });
  for (std::thread &t : threads) t.join();

  keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, host);
  for (auto &list : windows)
    for (KeloWindowHandle w : list) {
      EXPECT_TRUE(tracker.isTracked(w));
      EXPECT_TRUE(keloWindowIsTopmost(w));
    }
  std::vector<KeloWindowHandle> ordered;
  tracker.windowsInZOrder(ordered, false);
  EXPECT_EQ(ordered.size(), 2u * perThread);
  for (auto &list : windows)
    for (KeloWindowHandle w : list) keloWindowDestroy(w);
  keloWindowDestroy(host);
}

} // namespace
