#pragma once

#include <cstdint>
#include <vector>

#include "platform/window-system/window_system.h"

namespace KeloPlugin {

// The top-level windows of a process (every process for -1), in the window layer's
// stacking order, optionally only the visible ones.
std::vector<KeloWindowHandle> enumProcessWindows(int64_t processId, bool visibleOnly);

// The host's main window among this process's visible top-level windows: the only one
// when there is one, else the last that has no parent, no owner and is no tool window;
// 0 when there is none.
KeloWindowHandle findHostWindow();

} // namespace KeloPlugin
