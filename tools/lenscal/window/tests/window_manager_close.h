#pragma once

namespace window_test {

// Sends the top-level window titled `title` what a window manager sends when the user
// clicks its close button (WM_DELETE_WINDOW), through the toolkit's own display
// connection; the toolkit takes it up in its next event loop pass (the event is queued
// when this returns). False when no such
// window is on the display.
bool sendWindowManagerClose(const char *title);

} // namespace window_test
