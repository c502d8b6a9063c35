#include "kelocef/kelocefapi/window_tracker.h"

#include <algorithm>
#include <iterator>

namespace KeloCef {

WindowTracker &WindowTracker::instance() {
  // Never destroyed: the event hook stays installed until the process ends.
  static WindowTracker *tracker = new WindowTracker;
  return *tracker;
}

WindowTracker::WindowTracker() { keloWindowAddEventHook(&WindowTracker::hook, this); }

WindowTracker::~WindowTracker() { keloWindowRemoveEventHook(&WindowTracker::hook, this); }

void WindowTracker::hook(uint32_t event, KeloWindowHandle window, void *tracker) {
  static_cast<WindowTracker *>(tracker)->onWinEvent(event, window);
}

void WindowTracker::setParentWindow(KeloWindowHandle window) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  hostWindow_ = window;
  processIds_.insert(keloWindowProcessId(window));
  adoptHostRoot();
}

void WindowTracker::adoptHostRoot() {
  const KeloWindowHandle root = keloWindowRoot(hostWindow_);
  if (root == 0) return;
  processIds_.insert(keloWindowProcessId(root));
  hostWindow_ = root;
}

int32_t WindowTracker::reparent(KeloWindowHandle window) {
  if (!keloWindowIsWindow(window)) return 0;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // The windows that are gone are let go first: the record stays as small as the set of
  // windows that exist, however many the interface application hands over in its life.
  for (auto it = trackedWindows_.begin(); it != trackedWindows_.end();)
    it = keloWindowIsWindow(it->first) ? std::next(it) : trackedWindows_.erase(it);
  trackedWindows_.emplace(window, TrackedWindow{window, false});
  keloWindowSetTopmost(window, 0);
  processIds_.insert(keloWindowProcessId(window));
  return 1;
}

void WindowTracker::windowsInZOrder(std::vector<KeloWindowHandle> &out, bool bottomFirst) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  out.clear();
  for (KeloWindowHandle w = keloWindowTop(); w != 0 && out.size() < trackedWindows_.size(); w = keloWindowBelow(w))
    if (trackedWindows_.count(w)) out.push_back(w);
  if (bottomFirst) std::reverse(out.begin(), out.end());
}

void WindowTracker::makeTopmost(KeloWindowHandle window) {
  if (keloWindowIsTopmost(window)) return;
  keloWindowSetTopmost(window, 0);
  if (!keloWindowIsTopmost(window)) keloWindowSetTopmost(window, 1);
}

void WindowTracker::updateZOrder(bool topmost) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::vector<KeloWindowHandle> windows;
  // Bottom first when raising, so that the windows keep their order among themselves.
  windowsInZOrder(windows, topmost);
  if (topmost) {
    for (KeloWindowHandle w : windows)
      if (!keloWindowIsTopmost(w)) makeTopmost(w);
    return;
  }
  for (KeloWindowHandle w : windows) {
    if (!keloWindowIsTopmost(w)) {
      bool aboveHost = false;
      for (KeloWindowHandle up = hostWindow_; up != 0 && !aboveHost; up = keloWindowAbove(up)) aboveHost = up == w;
      if (aboveHost) continue;
    }
    // "Below the window above the host" names the window itself when nothing stands
    // between the two: then the host tops the windows that are not topmost, and the
    // top of those is just above it.
    const KeloWindowHandle above = keloWindowAbove(hostWindow_);
    keloWindowPlaceBelow(w, above == w ? 0 : above);
  }
}

void WindowTracker::showHideTracked(bool hide) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::vector<KeloWindowHandle> windows;
  windowsInZOrder(windows, false);
  for (KeloWindowHandle w : windows) {
    TrackedWindow &tracked = trackedWindows_[w];
    if (hide && keloWindowIsVisible(w) && !keloWindowIsMinimized(w)) {
      tracked.hiddenByTracker = true;
      keloWindowShow(w, 0);
    } else if (!hide && tracked.hiddenByTracker) {
      tracked.hiddenByTracker = false;
      keloWindowShow(w, 1);
    }
  }
}

void WindowTracker::onWinEvent(uint32_t event, KeloWindowHandle window) {
  switch (event) {
  case KELO_WINDOW_EVENT_FOREGROUND:
  case KELO_WINDOW_EVENT_MENUSTART:
  case KELO_WINDOW_EVENT_MENUEND:
  case KELO_WINDOW_EVENT_CAPTURESTART:
  case KELO_WINDOW_EVENT_SWITCHEND:
  case KELO_WINDOW_EVENT_MINIMIZESTART:
  case KELO_WINDOW_EVENT_MINIMIZEEND:
  case KELO_WINDOW_EVENT_STATECHANGE:
  case KELO_WINDOW_EVENT_PARENTCHANGE: break;
  default: return;
  }
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const KeloWindowHandle foreground = event == KELO_WINDOW_EVENT_FOREGROUND ? window : keloWindowForeground();
  const uint32_t foregroundProcess = keloWindowProcessId(foreground);
  const uint32_t hostProcess = keloWindowProcessId(hostWindow_);

  switch (event) {
  case KELO_WINDOW_EVENT_STATECHANGE:
    if (window != hostWindow_) return;
    break;
  case KELO_WINDOW_EVENT_PARENTCHANGE:
    if (window != hostWindow_) return;
    adoptHostRoot();
    break;
  case KELO_WINDOW_EVENT_MINIMIZESTART:
  case KELO_WINDOW_EVENT_MINIMIZEEND:
    if (window == hostWindow_) showHideTracked(event == KELO_WINDOW_EVENT_MINIMIZESTART);
    break;
  default: break;
  }

  // Float above everything while the host (not held by a modal dialog) or the
  // interface is in front.
  bool topmost = keloWindowIsEnabled(hostWindow_) && processIds_.count(foregroundProcess) != 0;
  if (event == KELO_WINDOW_EVENT_MENUSTART || event == KELO_WINDOW_EVENT_MENUEND) {
    if (foregroundProcess != hostProcess) return;
    menuOpen_ = event == KELO_WINDOW_EVENT_MENUSTART;
    topmost = !menuOpen_;
  } else if (menuOpen_) {
    topmost = false;
  }
  updateZOrder(topmost);
}

KeloWindowHandle WindowTracker::hostWindow() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return hostWindow_;
}

bool WindowTracker::isTracked(KeloWindowHandle window) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return trackedWindows_.count(window) != 0;
}

bool WindowTracker::isOurProcess(uint32_t processId) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return processIds_.count(processId) != 0;
}

} // namespace KeloCef
