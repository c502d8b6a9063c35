#pragma once

// For the window tests run under a window manager: a button pressed by its letter with Alt
// opens its chooser, and once that has closed the keyboard focus is on the button. (Alt and the
// letter leave the focus where it was: it stayed on a control far from the field just filled,
// and Tab went on from there.)

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/modalhook.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <functional>
#include <vector>

#include "tools/lenscal/window/tests/x_keys.h"

namespace window_test {

// Yields to the toolkit until `done` holds, for about 4 s at most; whether it holds then.
inline bool waitUntil(const std::function<bool()> &done) {
  for (int i = 0; i < 400 && !done(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
  return done();
}

// While it lives, every modal dialog about to be shown (the toolkit's choosers among them) is
// answered with Cancel without being shown, and counted.
struct CancelledChoosers : wxModalDialogHook {
  CancelledChoosers() { Register(); }
  ~CancelledChoosers() override { Unregister(); }
  int Enter(wxDialog *) override {
    ++opened;
    return wxID_CANCEL;
  }
  void Exit(wxDialog *) override {}
  size_t opened = 0;
};

// A button that opens a chooser, its letter, and what the window needs before it is pressed.
struct ChooserButton {
  KeySym letter;
  wxWindow *button;
  std::function<void()> before = {};
};

// Presses each button's letter with Alt, the keyboard focus on `elsewhere`, and expects a
// chooser to open (`opened` counts them) and the focus to be on the button once it has closed.
inline void expectTheFocusOnEachButtonAfterItsChooser(wxWindow *elsewhere, const std::vector<ChooserButton> &buttons,
                                                      const std::function<size_t()> &opened) {
  // The window manager gives the window the keyboard a moment after it has framed it.
  waitUntil([] { return wxWindow::FindFocus() != nullptr; });
  for (const ChooserButton &b : buttons) {
    if (b.before) b.before();
    const wxString name = b.button->GetLabel();
    ASSERT_TRUE(waitUntil([&] {
      if (wxWindow::FindFocus() != elsewhere) elsewhere->SetFocus();
      return wxWindow::FindFocus() == elsewhere;
    })) << name;
    const size_t before = opened();
    pressKey(b.letter, XK_Alt_L);
    ASSERT_TRUE(waitUntil([&] { return opened() > before; })) << name << ": no chooser opened";
    waitUntil([&] { return wxWindow::FindFocus() == b.button; });
    EXPECT_EQ(wxWindow::FindFocus(), b.button)
        << name << ": the focus is on " << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetName() : "nothing");
  }
}

} // namespace window_test
