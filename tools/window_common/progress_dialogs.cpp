#include "tools/window_common/progress_dialogs.h"

#include <wx/evtloop.h>
#include <wx/time.h>

#include "tools/window_common/queued_input.h"

// The toolkit's progress dialog makes an event loop of its own the active one when there is none,
// and deletes that loop with itself. These dialogs end through Destroy, so they are deleted at the
// next idle time, which comes inside a yield of the active loop: a loop of the dialog's own would
// be freed while it is still yielding (the end of a batch, or any yield after a single image's
// bar). When no loop is active (before or without the main loop), a loop that stays for the rest
// of the program is made active first, so that no progress dialog owns the loop that runs it.
std::unique_ptr<wxProgressDialog> makeProgressDialog(const wxString &title, const wxString &message, int maximum,
                                                     wxWindow *parent, int style) {
  if (!wxEventLoopBase::GetActive()) {
    static wxEventLoopBase *const lasting = new wxEventLoop();
    wxEventLoopBase::SetActive(lasting);
  }
  return std::make_unique<wxProgressDialog>(title, message, maximum, parent, style);
}

void closeProgressDialog(std::unique_ptr<wxProgressDialog> &dialog) {
  if (!dialog) return;
  dropQueuedInput();
  dialog.release()->Destroy();
}

void FocusRequest::askFor(wxTopLevelWindow *window) {
  // Asked for once the window manager has the window (a request for a window it has not yet
  // mapped is dropped), a few times at most, 150 ms apart, while the window does not have it.
  if (asked_ >= 5 || !window->IsShownOnScreen() || window->IsActive()) return;
  const wxLongLong now = wxGetLocalTimeMillis();
  if (asked_ > 0 && now - last_ < 150) return;
  last_ = now;
  ++asked_;
  window->Raise();
}
