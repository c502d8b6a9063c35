#include "tools/window_common/queued_input.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/utils.h>

#include <X11/Xlib.h>

void dropQueuedInput() {
  // A round trip: every event the server made before it has reached this side's queue.
  if (Display *display = wxGetX11Display()) XSync(display, False);
  if (wxEventLoopBase *loop = wxEventLoopBase::GetActive()) {
    loop->YieldFor(wxEVT_CATEGORY_USER_INPUT);
    return;
  }
  // The toolkit reads its queue through an event loop: one of its own while none runs (work
  // started before the main loop, or by a caller of its own).
  wxGUIEventLoop reader;
  wxEventLoopActivator active(&reader);
  reader.YieldFor(wxEVT_CATEGORY_USER_INPUT);
}
