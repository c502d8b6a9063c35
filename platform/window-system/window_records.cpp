// The windows of the layer, kept in memory: their records, the stacking order of the
// top-level ones, the foreground window and the event hooks.

#include "platform/window-system/window_system.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// A record with parent 0 is top-level and stands in Windows::order; one with a parent does not.
// Functions that change parent must keep the two in step.
struct WindowRecord {
  uint32_t processId = 0;
  KeloWindowHandle parent = 0;
  bool topmost = false;
  bool visible = true;
  bool minimized = false;
  bool enabled = true;
  // A link apart from parent: it affects neither the stacking order nor which windows are
  // destroyed together.
  KeloWindowHandle owner = 0;
  bool toolWindow = false;
};

// The mutex guards all the other members. The methods here do not lock, so callers must hold it,
// and since it is not recursive, no exported function may call another while holding it.
struct Windows {
  std::mutex mutex;
  std::map<KeloWindowHandle, WindowRecord> records;
  std::vector<KeloWindowHandle> order; // top-level windows, top first
  KeloWindowHandle foreground = 0;
  // Handles start above 0, which leaves 0 free to mean no window, and rise by 0x10: 0x10010, then
  // 0x10020. Destroying a window does not give its handle back.
  KeloWindowHandle nextHandle = 0x10010;
  std::vector<std::pair<KeloWindowEventHook, void *>> hooks;

  // The pointer stays good while other records come and go, but only until this record is erased,
  // so it must not be used after the lock is released.
  WindowRecord *find(KeloWindowHandle w) {
    auto it = records.find(w);
    return it == records.end() ? nullptr : &it->second;
  }
  std::vector<KeloWindowHandle>::iterator position(KeloWindowHandle w) {
    return std::find(order.begin(), order.end(), w);
  }
  bool isTopLevel(KeloWindowHandle w) { return position(w) != order.end(); }
  // Does nothing for a window that is not stacked, which lets keloWindowDestroy call it for
  // children too.
  void unstack(KeloWindowHandle w) {
    auto at = position(w);
    if (at != order.end()) order.erase(at);
  }
  // The top of the band of windows that are not topmost.
  std::vector<KeloWindowHandle>::iterator firstOrdinary() {
    // With topmost T and ordinary A in the order T, A, this points at A, so an insertion gives T,
    // new, A. When every window is topmost it returns the end and the insertion appends. Each
    // handle in order must have a record, or the lookup by index would create one.
    return std::find_if(order.begin(), order.end(), [this](KeloWindowHandle w) { return !records[w].topmost; });
  }
};

Windows &windows() {
  // Never destroyed: hooks may still be delivered while the process ends.
  static Windows *all = new Windows;
  return *all;
}

// Runs read under the lock and hands back its result, so no pointer to a record escapes. An
// unknown handle gives none, whose type is taken from what read returns. read must not call the
// exported functions, which take the same mutex.
template <typename Read> auto readRecord(KeloWindowHandle w, Read read, decltype(read(WindowRecord())) none) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  const WindowRecord *r = all.find(w);
  return r != nullptr ? read(*r) : none;
}

} // namespace

extern "C" int keloWindowIsWindow(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &) { return 1; }, 0);
}

// A top-level window is its own root; an unknown handle gives 0.
extern "C" KeloWindowHandle keloWindowRoot(KeloWindowHandle window) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  const WindowRecord *r = all.find(window);
  // The parent chain has no loops: keloWindowSetParent refuses them.
  while (r != nullptr && r->parent != 0) {
    window = r->parent;
    r = all.find(window);
  }
  return r != nullptr ? window : 0;
}

extern "C" uint32_t keloWindowProcessId(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.processId; }, 0u);
}

// Hidden and minimized windows count as well, since neither state changes the order.
extern "C" KeloWindowHandle keloWindowTop() {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  return all.order.empty() ? 0 : all.order.front();
}

extern "C" KeloWindowHandle keloWindowBelow(KeloWindowHandle window) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  auto at = all.position(window);
  // The first test must come first, because at + 1 is not valid at the end. Children are not in
  // the order, so they have nothing below them and give 0.
  return at == all.order.end() || at + 1 == all.order.end() ? 0 : *(at + 1);
}

extern "C" KeloWindowHandle keloWindowAbove(KeloWindowHandle window) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  auto at = all.position(window);
  return at == all.order.end() || at == all.order.begin() ? 0 : *(at - 1);
}

extern "C" KeloWindowHandle keloWindowParent(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.parent; }, KeloWindowHandle(0));
}

extern "C" KeloWindowHandle keloWindowOwner(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.owner; }, KeloWindowHandle(0));
}

extern "C" int keloWindowIsToolWindow(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.toolWindow ? 1 : 0; }, 0);
}

extern "C" int keloWindowIsTopmost(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.topmost ? 1 : 0; }, 0);
}

// Tells the window's own flag only; a child of a hidden parent can still read as visible.
extern "C" int keloWindowIsVisible(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.visible ? 1 : 0; }, 0);
}

extern "C" int keloWindowIsMinimized(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.minimized ? 1 : 0; }, 0);
}

extern "C" int keloWindowIsEnabled(KeloWindowHandle window) {
  return readRecord(
      window, [](const WindowRecord &r) { return r.enabled ? 1 : 0; }, 0);
}

extern "C" KeloWindowHandle keloWindowForeground() {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  return all.foreground;
}

// Puts the window in front of all others, earlier topmost ones included, so repeating the call
// raises it again. The foreground window stays as it is whatever activate says.
extern "C" int keloWindowSetTopmost(KeloWindowHandle window, int /*activate*/) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (!all.isTopLevel(window)) return 0;
  all.unstack(window);
  all.records[window].topmost = true;
  all.order.insert(all.order.begin(), window);
  return 1;
}

extern "C" int keloWindowPlaceBelow(KeloWindowHandle window, KeloWindowHandle insertAfter) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  // All refusals come before unstack, so a refused call leaves the order untouched. A window
  // cannot go below itself: once unstacked, it would have no position to insert after.
  if (!all.isTopLevel(window) || window == insertAfter || (insertAfter != 0 && !all.isTopLevel(insertAfter))) return 0;
  all.unstack(window);
  all.records[window].topmost = false;
  // Positions are looked up only after unstack, which shifts the entries. With T topmost in the
  // order T, A, B, placing B after 0 gives T, B, A, and placing A after B gives T, B, A too.
  if (insertAfter == 0)
    all.order.insert(all.firstOrdinary(), window);
  else
    all.order.insert(all.position(insertAfter) + 1, window);
  return 1;
}

extern "C" int keloWindowShow(KeloWindowHandle window, int show) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  WindowRecord *r = all.find(window);
  if (r == nullptr) return 0;
  r->visible = show != 0;
  // Showing also restores a minimized window, while hiding leaves the minimized flag alone.
  if (show != 0) r->minimized = false;
  return 1;
}

extern "C" void keloWindowAddEventHook(KeloWindowEventHook hook, void *user) {
  if (hook == nullptr) return;
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  // The same pair added twice is called twice per event; one removal takes out both entries.
  all.hooks.emplace_back(hook, user);
}

extern "C" void keloWindowRemoveEventHook(KeloWindowEventHook hook, void *user) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  auto &hooks = all.hooks;
  hooks.erase(std::remove(hooks.begin(), hooks.end(), std::make_pair(hook, user)), hooks.end());
}

extern "C" KeloWindowHandle keloWindowCreate(uint32_t processId, KeloWindowHandle parent) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (parent != 0 && all.find(parent) == nullptr) return 0;
  const KeloWindowHandle window = all.nextHandle;
  all.nextHandle += 0x10;
  WindowRecord &r = all.records[window];
  r.processId = processId;
  r.parent = parent;
  // A new top-level window goes above the ordinary ones but does not become the foreground window.
  if (parent == 0) all.order.insert(all.firstOrdinary(), window);
  return window;
}

extern "C" void keloWindowDestroy(KeloWindowHandle window) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (all.find(window) == nullptr) return;
  // Children go with their parent.
  std::vector<KeloWindowHandle> doomed{window};
  // doomed grows while it is walked, so the loop uses an index, which survives reallocation. For A
  // with child B and grandchild C it goes from A to A, B and then A, B, C. Erasing waits until the
  // list is complete, because the search reads the parent links.
  for (size_t i = 0; i < doomed.size(); ++i)
    for (const auto &[handle, record] : all.records)
      if (record.parent == doomed[i]) doomed.push_back(handle);
  for (KeloWindowHandle w : doomed) {
    all.unstack(w);
    all.records.erase(w);
    // No other window is chosen in its place; the foreground stays 0 until it is set again.
    if (all.foreground == w) all.foreground = 0;
  }
}

extern "C" int keloWindowSetParent(KeloWindowHandle window, KeloWindowHandle parent) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  WindowRecord *r = all.find(window);
  if (r == nullptr || (parent != 0 && all.find(parent) == nullptr)) return 0;
  // Walks up from the new parent and refuses if it meets the window, which also covers a window
  // made its own parent. A loop in the chain would keep this walk and keloWindowRoot running
  // forever.
  for (KeloWindowHandle up = parent; up != 0; up = all.records[up].parent)
    if (up == window) return 0;
  // Must be read before parent is overwritten. Only a change between top-level and child touches
  // the order; moving from one parent to another, or setting 0 on a top-level window, leaves it
  // alone.
  const bool wasTopLevel = r->parent == 0;
  r->parent = parent;
  if (parent != 0 && wasTopLevel)
    all.unstack(window);
  else if (parent == 0 && !wasTopLevel)
    all.order.insert(all.firstOrdinary(), window);
  return 1;
}

extern "C" void keloWindowSetEnabled(KeloWindowHandle window, int enabled) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (WindowRecord *r = all.find(window)) r->enabled = enabled != 0;
}

extern "C" void keloWindowSetOwner(KeloWindowHandle window, KeloWindowHandle owner) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  // An unknown owner clears the link, and so does 0, which is not the handle of any window.
  if (WindowRecord *r = all.find(window)) r->owner = all.find(owner) != nullptr ? owner : 0;
}

extern "C" void keloWindowSetToolWindow(KeloWindowHandle window, int toolWindow) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (WindowRecord *r = all.find(window)) r->toolWindow = toolWindow != 0;
}

extern "C" void keloWindowSetMinimized(KeloWindowHandle window, int minimized) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  if (WindowRecord *r = all.find(window)) r->minimized = minimized != 0;
}

extern "C" void keloWindowSetForeground(KeloWindowHandle window) {
  Windows &all = windows();
  std::lock_guard<std::mutex> guard(all.mutex);
  // An unknown handle or 0 clears the foreground. The stacking order does not change and no hook
  // is called.
  all.foreground = all.find(window) != nullptr ? window : 0;
}

// Hooks run in the order they were added, on a copy and with the lock released, so they may call
// any function here, including those that add or remove hooks. Such changes count from the next
// delivery: a hook removed meanwhile can still be called from this copy. The handle is passed on
// without a check that the window exists.
extern "C" void keloWindowDeliverEvent(uint32_t event, KeloWindowHandle window) {
  std::vector<std::pair<KeloWindowEventHook, void *>> hooks;
  {
    Windows &all = windows();
    std::lock_guard<std::mutex> guard(all.mutex);
    hooks = all.hooks;
  }
  for (const auto &[hook, user] : hooks) hook(event, window, user);
}
