#include "tools/window_common/dialog_pause.h"

#include <dlfcn.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/toplevel.h>

#include "tools/window_common/queued_input.h"

namespace {

// GTK's grab call, looked up in the toolkit the program runs on (the window library links it;
// its headers are not needed for this one call).
void addGrab(void *widget) {
  using GrabAdd = void (*)(void *);
  static const GrabAdd grabAdd = reinterpret_cast<GrabAdd>(dlsym(RTLD_DEFAULT, "gtk_grab_add"));
  if (grabAdd && widget) grabAdd(widget);
}

} // namespace

void resumeModalDialog(wxWindow *window, wxWindow *focus) {
  auto *top = dynamic_cast<wxTopLevelWindow *>(window ? wxGetTopLevelParent(window) : nullptr);
  if (!top || top->IsBeingDeleted() || !top->IsEnabled()) return;
  // The grab is the dialog's own while it is modal; gtk_grab_add leaves one it holds as it is.
  if (auto *dialog = dynamic_cast<wxDialog *>(top); dialog && dialog->IsModal()) addGrab(dialog->GetHandle());
  if (focus && wxGetTopLevelParent(focus) == top && focus->IsEnabled() && focus->IsShownOnScreen() &&
      focus->AcceptsFocus()) {
    focus->SetFocus();
    return;
  }
  if (auto *button = dynamic_cast<wxButton *>(top->GetDefaultItem()); button && button->IsEnabled()) {
    button->SetFocus();
    return;
  }
  top->SetFocus();
}

DialogPause::DialogPause(wxWindow *window) {
  wxWindow *top = window ? wxGetTopLevelParent(window) : nullptr;
  if (!top || !top->IsEnabled()) return;
  topLevel_ = top;
  focus_ = wxWindow::FindFocus();
  top->Disable();
  paused_ = true;
}

void DialogPause::resume() {
  if (!paused_) return;
  paused_ = false;
  if (!topLevel_) return;
  // Still disabled: the toolkit drops what was clicked or typed into it while the work ran.
  dropQueuedInput();
  if (!topLevel_) return;
  topLevel_->Enable();
  resumeModalDialog(topLevel_, focus_);
}
