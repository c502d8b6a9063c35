/*
 * Lists windows by walking the window layer's stack downwards from the top, then picks the host's
 * main window from that list.
 */
#include "plugin/host_window.h"

#include <unistd.h>

namespace KeloPlugin {

std::vector<KeloWindowHandle> enumProcessWindows(int64_t processId, bool visibleOnly) {
  std::vector<KeloWindowHandle> found;
  for (KeloWindowHandle w = keloWindowTop(); w != 0; w = keloWindowBelow(w)) {
    if (processId != -1 && keloWindowProcessId(w) != static_cast<uint32_t>(processId)) continue;
    if (visibleOnly && !keloWindowIsVisible(w)) continue;
    found.push_back(w);
  }
  return found;
}

KeloWindowHandle findHostWindow() {
  const std::vector<KeloWindowHandle> windows = enumProcessWindows(getpid(), true);
  // A lone window is taken untested, even if it has an owner.
  if (windows.size() == 1) return windows.front();
  KeloWindowHandle host = 0;
  for (KeloWindowHandle w : windows) {
    if (keloWindowParent(w) != 0 || keloWindowOwner(w) != 0 || keloWindowIsToolWindow(w)) continue;
    // No break here: a later match replaces an earlier one, so the lowest in the stack wins.
    host = w;
  }
  return host;
}

} // namespace KeloPlugin
