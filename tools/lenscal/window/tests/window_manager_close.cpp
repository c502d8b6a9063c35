#include "tools/lenscal/window/tests/window_manager_close.h"

#include <wx/utils.h>

#include <string>

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xlib.h>

namespace window_test {

namespace {

::Window findByName(Display *display, ::Window window, const char *title) {
  char *name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    const bool same = std::string(name) == title;
    XFree(name);
    if (same) return window;
  }
  ::Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = findByName(display, children[i], title);
  if (children) XFree(children);
  return found;
}

} // namespace

bool sendWindowManagerClose(const char *title) {
  auto *display = static_cast<Display *>(wxGetDisplay());
  if (!display) return false;
  const ::Window window = findByName(display, DefaultRootWindow(display), title);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // The event is in the toolkit's queue when this returns: its next event pass takes it up.
  XSync(display, False);
  return true;
}

} // namespace window_test
