#pragma once

// For the window tests of the tools that run under a window manager: where the manager framed a
// window, read from the X server in the screen's pixels, and whether a chooser of the toolkit
// lies whole on the screen once the manager has placed it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/gdicmn.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// A chooser of a window: its title, and what opens it (and returns once it has closed).
struct ChooserOpening {
  const char *title;
  std::function<void()> open;
};

// Opens each chooser in turn and expects it whole on `screen`, its frame with it.
inline void expectChoosersOnTheScreen(const std::vector<ChooserOpening> &choosers, const wxRect &screen) {
  for (const ChooserOpening &c : choosers) {
    const wxRect framed = chooserFrame(c.title, screen, c.open);
    EXPECT_FALSE(framed.IsEmpty()) << c.title << ": never seen";
    EXPECT_TRUE(screen.Contains(framed)) << c.title << " at " << framed.x << ", " << framed.y << ", " << framed.width
                                         << " x " << framed.height << " on " << screen.width << " x " << screen.height;
  }
}

// The current folder, while it lives, a folder under one whose name is as long as a name may be
// (255 bytes), made in `parent`: GTK's chooser shows a button of each folder of its path, as
// wide as the folder's name. Its path (empty where it could not be made).
class InALongNamedFolder {
public:
  explicit InALongNamedFolder(const std::string &parent) : before_(getcwd(nullptr, 0)) {
    const std::string named = parent + "/" + std::string(250, 'w') + ".dir", inside = named + "/photos";
    if ((mkdir(named.c_str(), 0700) == 0 || errno == EEXIST) && (mkdir(inside.c_str(), 0700) == 0 || errno == EEXIST) &&
        chdir(inside.c_str()) == 0)
      path_ = inside;
  }
  ~InALongNamedFolder() {
    if (before_ && chdir(before_) != 0) ADD_FAILURE() << "cannot go back to " << before_;
    std::free(before_);
  }
  InALongNamedFolder(const InALongNamedFolder &) = delete;
  InALongNamedFolder &operator=(const InALongNamedFolder &) = delete;
  const std::string &path() const { return path_; }

private:
  char *before_;
  std::string path_;
};

// Runs the disabled case `testCase` of this test program in a process of its own on a virtual
// screen `screen` ("1280x800x24"), with the settings `settings` before it ("GDK_SCALE=2 ..."),
// with openbox placing the windows where `manager` holds, and expects it to pass.
inline void expectCasePassesOnItsOwn(const std::string &testCase, const std::string &settings,
                                     const std::string &screen, bool manager) {
  const std::string source = KELO_SOURCE_DIR;
  const std::string command = settings + " " + source + "/scripts/xvfb-run-free.sh -s '-screen 0 " + screen + "' " +
                              (manager ? source + "/tools/lenscal/window/tests/with_window_manager.sh " : "") +
                              "/proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter=" + testCase + " 2>&1";
  int status = -1;
  const std::string out = commandOutput(command, &status);
  EXPECT_EQ(status, 0) << settings << " " << screen << "\n" << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << settings << " " << screen << "\n" << out;
}

// Runs the disabled case `testCase` of this test program in processes of its own at a 16 pt
// desktop font (GTK sizes its choosers by it), on a 1280 x 800 screen and on one of 1280 x 1024
// with openbox placing the windows, and expects it to pass on both.
inline void runChooserCaseAtALargeFont(const std::string &testCase) {
  for (const auto &[screen, manager] : {std::pair{"1280x800x24", false}, std::pair{"1280x1024x24", true}})
    expectCasePassesOnItsOwn(testCase, "KELO_TEST_DESKTOP_FONT='DejaVu Sans 16'", screen, manager);
}

// Runs the disabled case `testCase` of this test program in processes of its own at a 16 pt
// desktop font on a 1024 x 768 screen with openbox placing the windows, at a screen scale of 1
// and of 2, and expects it to pass at both.
inline void runChooserCaseOnASmallScreen(const std::string &testCase) {
  for (const char *scale : {"1", "2"})
    expectCasePassesOnItsOwn(testCase, std::string("GDK_SCALE=") + scale + " KELO_TEST_DESKTOP_FONT='DejaVu Sans 16'",
                             "1024x768x24", true);
}

} // namespace window_test
