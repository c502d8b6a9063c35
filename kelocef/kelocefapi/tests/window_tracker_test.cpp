// The window tracker against the window layer's in-memory windows: the events of the
// system-wide hook delivered as the window manager would, and the stacking order,
// topmost states and visibility that follow.

#include <gtest/gtest.h>

#include <vector>

#include "kelocef/kelocefapi/window_tracker.h"

namespace {

using KeloCef::WindowTracker;

const uint32_t kHostProcess = 4100;
const uint32_t kInterfaceProcess = 4200;
const uint32_t kOtherProcess = 4300;

class Tracking : public ::testing::Test {
protected:
  void SetUp() override {
    host = make(kHostProcess);
    ui1 = make(kInterfaceProcess);
    ui2 = make(kInterfaceProcess);
    other = make(kOtherProcess);
    tracker.setParentWindow(host);
    ASSERT_NE(tracker.reparent(ui1), 0);
    ASSERT_NE(tracker.reparent(ui2), 0);
  }
  void TearDown() override {
    for (KeloWindowHandle w : made) keloWindowDestroy(w);
  }

  KeloWindowHandle make(uint32_t process, KeloWindowHandle parent = 0) {
    const KeloWindowHandle w = keloWindowCreate(process, parent);
    made.push_back(w);
    return w;
  }
  // The system's report that a window came to the front.
  void activate(KeloWindowHandle w) {
    keloWindowSetForeground(w);
    keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, w);
  }
  static bool topmost(KeloWindowHandle w) { return keloWindowIsTopmost(w) != 0; }
  static bool visible(KeloWindowHandle w) { return keloWindowIsVisible(w) != 0; }
  // Both interface windows float above everything, in their order.
  void expectRaised() {
    EXPECT_TRUE(topmost(ui1));
    EXPECT_TRUE(topmost(ui2));
  }
  // Both stand directly above the host (ui2 the upper one) and are not topmost.
  void expectJustAboveHost() {
    EXPECT_FALSE(topmost(ui1));
    EXPECT_FALSE(topmost(ui2));
    EXPECT_EQ(keloWindowAbove(host), ui1);
    EXPECT_EQ(keloWindowAbove(ui1), ui2);
  }

  WindowTracker tracker;
  std::vector<KeloWindowHandle> made;
  KeloWindowHandle host = 0, ui1 = 0, ui2 = 0, other = 0;
};

TEST_F(Tracking, ReparentMakesTopmostAndCountsTheProcess) {
  expectRaised();
  EXPECT_EQ(keloWindowTop(), ui2);
  EXPECT_TRUE(tracker.isTracked(ui1));
  EXPECT_TRUE(tracker.isOurProcess(kInterfaceProcess));
  EXPECT_TRUE(tracker.isOurProcess(kHostProcess));
  EXPECT_FALSE(tracker.isOurProcess(kOtherProcess));
  // A second hand-over of a tracked window changes nothing.
  EXPECT_NE(tracker.reparent(ui1), 0);

  // A handle that is not a window: 0 and nothing tracked.
  const KeloWindowHandle gone = make(kOtherProcess);
  keloWindowDestroy(gone);
  EXPECT_EQ(tracker.reparent(gone), 0);
  EXPECT_EQ(tracker.reparent(0), 0);
  EXPECT_FALSE(tracker.isTracked(gone));
  EXPECT_FALSE(tracker.isOurProcess(kOtherProcess));

  // Windows handed over and then closed are forgotten at the next hand-over, so the
  // record does not grow with every window the interface application ever shows.
  const KeloWindowHandle shortLived = make(kInterfaceProcess);
  EXPECT_NE(tracker.reparent(shortLived), 0);
  keloWindowDestroy(shortLived);
  EXPECT_NE(tracker.reparent(ui2), 0);
  EXPECT_FALSE(tracker.isTracked(shortLived));
  EXPECT_TRUE(tracker.isTracked(ui1));
}

TEST_F(Tracking, FrontWindowDecidesTopmost) {
  // Another application in front: just above the host, not above that application.
  activate(other);
  expectJustAboveHost();
  EXPECT_EQ(keloWindowAbove(ui2), other);

  // The host in front (and enabled): above everything, in the order they had.
  activate(host);
  expectRaised();
  EXPECT_EQ(keloWindowTop(), ui2);
  EXPECT_EQ(keloWindowBelow(ui2), ui1);

  // The interface itself in front counts as ours.
  activate(other);
  activate(ui1);
  expectRaised();
}

TEST_F(Tracking, HostMenusStepAside) {
  activate(host);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUSTART, host);
  expectJustAboveHost();
  // While the menu is open, other events keep them down.
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_CAPTURESTART, host);
  expectJustAboveHost();
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUEND, host);
  expectRaised();

  // A menu of another process, which is in front, changes nothing.
  keloWindowSetForeground(other);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUSTART, other);
  expectRaised();
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUEND, other);
  expectRaised();
}

TEST_F(Tracking, ModalDialogOfTheHostKeepsThemDown) {
  keloWindowSetEnabled(host, 0);
  activate(host);
  expectJustAboveHost();
  keloWindowSetEnabled(host, 1);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_STATECHANGE, host);
  expectRaised();
  // A state change of another window is not looked at.
  keloWindowSetEnabled(host, 0);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_STATECHANGE, other);
  expectRaised();
}

// One tracked window and nothing between it and the host: the window directly above
// the host is the tracked window itself, and it still has to step down.
TEST(TrackingOneWindow, StepsDownWithNothingBetweenItAndTheHost) {
  struct Case {
    const char *what;
    void (*stepDown)(KeloWindowHandle host);
    void (*stepUp)(KeloWindowHandle host);
  } cases[] = {
      {"a host menu", [](KeloWindowHandle h) { keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUSTART, h); },
       [](KeloWindowHandle h) { keloWindowDeliverEvent(KELO_WINDOW_EVENT_MENUEND, h); }},
      {"a modal dialog of the host",
       [](KeloWindowHandle h) {
         keloWindowSetEnabled(h, 0);
         keloWindowDeliverEvent(KELO_WINDOW_EVENT_STATECHANGE, h);
       },
       [](KeloWindowHandle h) {
         keloWindowSetEnabled(h, 1);
         keloWindowDeliverEvent(KELO_WINDOW_EVENT_STATECHANGE, h);
       }},
  };
  for (const Case &c : cases) {
    WindowTracker tracker;
    const KeloWindowHandle host = keloWindowCreate(kHostProcess, 0);
    const KeloWindowHandle ui = keloWindowCreate(kInterfaceProcess, 0);
    tracker.setParentWindow(host);
    ASSERT_NE(tracker.reparent(ui), 0);
    keloWindowSetForeground(host);
    keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, host);
    ASSERT_TRUE(keloWindowIsTopmost(ui));
    ASSERT_EQ(keloWindowAbove(host), ui);

    c.stepDown(host);
    EXPECT_FALSE(keloWindowIsTopmost(ui)) << c.what;
    EXPECT_EQ(keloWindowAbove(host), ui) << c.what;
    c.stepUp(host);
    EXPECT_TRUE(keloWindowIsTopmost(ui)) << c.what;
    keloWindowDestroy(ui);
    keloWindowDestroy(host);
  }
}

TEST_F(Tracking, MinimizingTheHostHidesWhatWasShown) {
  const KeloWindowHandle hidden = make(kInterfaceProcess);
  const KeloWindowHandle minimized = make(kInterfaceProcess);
  tracker.reparent(hidden);
  tracker.reparent(minimized);
  keloWindowShow(hidden, 0);
  keloWindowSetMinimized(minimized, 1);

  keloWindowSetMinimized(host, 1);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MINIMIZESTART, host);
  EXPECT_FALSE(visible(ui1));
  EXPECT_FALSE(visible(ui2));
  EXPECT_FALSE(visible(hidden));
  EXPECT_TRUE(visible(minimized));
  EXPECT_TRUE(keloWindowIsMinimized(minimized));

  keloWindowSetMinimized(host, 0);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MINIMIZEEND, host);
  EXPECT_TRUE(visible(ui1));
  EXPECT_TRUE(visible(ui2));
  EXPECT_FALSE(visible(hidden));
  EXPECT_TRUE(keloWindowIsMinimized(minimized));

  // Minimizing another window hides nothing.
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_MINIMIZESTART, other);
  EXPECT_TRUE(visible(ui1));
}

TEST_F(Tracking, HostWindowIsTheRoot) {
  // Handed a child window, the tracker takes its top-level window.
  WindowTracker second;
  const KeloWindowHandle frame = make(kOtherProcess + 1);
  const KeloWindowHandle view = make(kHostProcess + 1, frame);
  second.setParentWindow(view);
  EXPECT_EQ(second.hostWindow(), frame);
  EXPECT_TRUE(second.isOurProcess(kHostProcess + 1));
  EXPECT_TRUE(second.isOurProcess(kOtherProcess + 1));

  // The host window gets a new parent: its new root becomes the host window.
  const KeloWindowHandle shell = make(kOtherProcess + 2);
  ASSERT_NE(keloWindowSetParent(host, shell), 0);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_PARENTCHANGE, ui1); // not the host: ignored
  EXPECT_EQ(tracker.hostWindow(), host);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_PARENTCHANGE, host);
  EXPECT_EQ(tracker.hostWindow(), shell);
  EXPECT_TRUE(tracker.isOurProcess(kOtherProcess + 2));
  activate(other);
  EXPECT_EQ(keloWindowAbove(shell), ui1);
}

TEST_F(Tracking, UnknownEventsAreIgnored) {
  activate(other);
  const KeloWindowHandle top = keloWindowTop();
  keloWindowSetForeground(host);
  keloWindowDeliverEvent(1, host);
  keloWindowDeliverEvent(0x8001, host);
  EXPECT_EQ(keloWindowTop(), top);
  EXPECT_FALSE(topmost(ui1));
}

} // namespace
