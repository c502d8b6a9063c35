#pragma once

// For the window tests of the tools that run under a window manager: where the manager framed a
// window, read from the X server in the screen's pixels, and whether a chooser of the toolkit
// lies whole on the screen once the manager has placed it.

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tools/window_common/tests/command_output.h"

namespace window_test {

// The rectangle on the screen, in its pixels, of the top-level window titled `title` (as
// xwininfo reads it), without a window manager's frame; empty while there is none.
inline wxRect windowRectOnScreen(const std::string &title) {
  int x = 0, y = 0, w = 0, h = 0;
  const std::string info = commandOutput("xwininfo -name '" + title + "' 2>/dev/null");
  const auto field = [&](const char *name, int &value) {
    const size_t at = info.find(name);
    return at != std::string::npos && std::sscanf(info.c_str() + at + std::strlen(name), "%d", &value) == 1;
  };
  if (!field("Absolute upper-left X:", x) || !field("Absolute upper-left Y:", y) || !field("Width:", w) ||
      !field("Height:", h))
    return wxRect();
  return wxRect(x, y, w, h);
}

// The rectangle on the screen, in its pixels, of the window manager's frame around the top-level
// window titled `title` (as xprop and xwininfo read it); empty until the manager has framed it.
inline wxRect managedFrameRect(const std::string &title) {
  int left = 0, right = 0, top = 0, bottom = 0;
  const std::string extents = commandOutput("xprop -name '" + title + "' _NET_FRAME_EXTENTS 2>/dev/null");
  const size_t equals = extents.find('=');
  if (equals == std::string::npos ||
      std::sscanf(extents.c_str() + equals + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
    return wxRect();
  const wxRect window = windowRectOnScreen(title);
  if (window.IsEmpty()) return wxRect();
  return wxRect(window.x - left, window.y - top, window.width + left + right, window.height + top + bottom);
}

// The first screen in its pixels (the windows' units times the screen scale of `window`).
inline wxRect screenInPixels(const wxWindow *window) {
  const double scale = window ? window->GetContentScaleFactor() : 1.0;
  const wxRect g = wxDisplay(0u).GetGeometry();
  return wxRect(g.x, g.y, static_cast<int>(g.width * scale), static_cast<int>(g.height * scale));
}

// Runs `open`, which shows the toolkit's modal chooser titled `title` and returns once it has
// closed; meanwhile waits until the chooser (framed by the window manager, when the test runs
// under one) has lain on `screen` for a few looks in a row (GTK sizes its chooser again once it
// has read its folder), or until about 20 s have gone, then cancels the chooser. Returns where
// it was last seen, its frame with it (empty when it was never seen).
inline wxRect chooserFrame(const std::string &title, const wxRect &screen, const std::function<void()> &open) {
  // The toolkit's choosers are no top-level windows of its own list: the chooser is taken as it
  // is shown.
  struct Shown : wxModalDialogHook {
    wxDialog *chooser = nullptr;
    int Enter(wxDialog *dialog) override {
      chooser = dialog;
      return wxID_NONE;
    }
    void Exit(wxDialog *) override { chooser = nullptr; }
  } shown;
  shown.Register();
  const bool managed = std::getenv("KELO_TEST_WINDOW_MANAGER") != nullptr;
  wxRect seen;
  int looks = 0, whole = 0;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent &) {
    if (!shown.chooser) return;
    seen = managed ? managedFrameRect(title) : windowRectOnScreen(title);
    whole = !seen.IsEmpty() && screen.Contains(seen) ? whole + 1 : 0;
    if (whole < 5 && ++looks < 200) return;
    timer.Stop();
    shown.chooser->EndModal(wxID_CANCEL);
  });
  timer.Start(100);
  open();
  timer.Stop();
  shown.Unregister();
  return seen;
}

} // namespace window_test
