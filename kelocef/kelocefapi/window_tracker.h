#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/window-system/window_system.h"

// Keeps the interface application's windows (and the renderer's frame-buffer window)
// with the host's main window, as tool windows of the host: above other applications
// while the host or the interface is in front, just above the host otherwise, out of
// the way while a host menu is open, hidden and shown again with the host when it is
// minimized and restored. It watches the system-wide window events and reorders the
// tracked windows.
namespace KeloCef {

class WindowTracker {
public:
  // The tracker of the process, made on first use and kept until the process ends.
  static WindowTracker &instance();

  // A tracker that watches the window events from now on (until it is destroyed).
  WindowTracker();
  ~WindowTracker();
  WindowTracker(const WindowTracker &) = delete;
  WindowTracker &operator=(const WindowTracker &) = delete;

  // Records the host's window: its root window becomes the host window, and the
  // processes of both count as ours.
  void setParentWindow(KeloWindowHandle window);
  // Starts tracking a window and makes it topmost without moving, sizing or activating
  // it; 0 (nothing tracked) when the handle is not a window. Tracked windows that no
  // longer exist are forgotten.
  int32_t reparent(KeloWindowHandle window);

  // The window-event procedure.
  void onWinEvent(uint32_t event, KeloWindowHandle window);

  void updateZOrder(bool topmost);
  void showHideTracked(bool hide);
  // The tracked windows that stand in the stacking order, top first (or bottom first).
  void windowsInZOrder(std::vector<KeloWindowHandle> &out, bool bottomFirst);
  void makeTopmost(KeloWindowHandle window);

  KeloWindowHandle hostWindow();
  bool isTracked(KeloWindowHandle window);
  bool isOurProcess(uint32_t processId);

private:
  struct TrackedWindow {
    KeloWindowHandle window = 0;
    bool hiddenByTracker = false;
  };

  static void hook(uint32_t event, KeloWindowHandle window, void *tracker);
  void adoptHostRoot();

  // The host's thread (the events, the frame-buffer window) and the thread serving the
  // interface application (its windows) both come here.
  std::recursive_mutex mutex_;
  KeloWindowHandle hostWindow_ = 0;
  std::map<KeloWindowHandle, TrackedWindow> trackedWindows_;
  std::set<uint32_t> processIds_;
  bool menuOpen_ = false;
};

} // namespace KeloCef
