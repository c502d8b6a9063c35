#pragma once

// Keys as the X server delivers them (XTest), to the window that has the keyboard focus: what a
// user's keyboard does, for the window tests run with a window manager.

#include <wx/utils.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace window_test {

// Presses and releases `key`, with `modifier` held when it is given.
inline void pressKey(KeySym key, KeySym modifier = 0) {
  Display *display = wxGetX11Display();
  if (modifier) XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), True, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), False, CurrentTime);
  if (modifier) XTestFakeKeyEvent(display, XKeysymToKeycode(display, modifier), False, CurrentTime);
  XSync(display, False);
}

} // namespace window_test
