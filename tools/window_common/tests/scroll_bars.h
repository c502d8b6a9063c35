#pragma once

// For the window tests of the tools: whether a window the toolkit built on a GtkScrolledWindow
// (a list box, a grid, scrolled contents) shows its scroll bar across, looked up in GTK where the
// toolkit has loaded it.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <wx/app.h>
#include <wx/utils.h>
#include <wx/window.h>

namespace window_test {

struct ScrollBarAcross {
  bool drawnOverContents = true; // GTK's overlay bar, drawn only while the pointer moves
  bool shown = false;
};

// Waits (up to about 10 s) until `window` (the top-level window of `scrolled`) is on the screen
// and the bar across `scrolled` is shown, then tells how it is drawn.
inline ScrollBarAcross scrollBarAcross(wxWindow *scrolled, wxWindow *window) {
  using GetBar = void *(*)(void *scrolledWindow);
  using GetFlag = int (*)(void *object);
  const auto hscrollbar = reinterpret_cast<GetBar>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_hscrollbar"));
  const auto overlay = reinterpret_cast<GetFlag>(dlsym(RTLD_DEFAULT, "gtk_scrolled_window_get_overlay_scrolling"));
  const auto childVisible = reinterpret_cast<GetFlag>(dlsym(RTLD_DEFAULT, "gtk_widget_get_child_visible"));
  ScrollBarAcross bar;
  if (!hscrollbar || !overlay || !childVisible) {
    ADD_FAILURE() << "GTK's scrolled window functions are not loaded";
    return bar;
  }
  void *across = hscrollbar(scrolled->GetHandle());
  if (!across) {
    ADD_FAILURE() << "no scroll bar across";
    return bar;
  }
  for (int i = 0; i < 400 && !(window->IsShownOnScreen() && childVisible(across)); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  bar.drawnOverContents = overlay(scrolled->GetHandle()) != 0;
  bar.shown = childVisible(across) != 0;
  return bar;
}

} // namespace window_test
