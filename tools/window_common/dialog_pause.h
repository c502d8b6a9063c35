#pragma once

// A window that the program disables while it works for the user (a batch, the check of its
// images' EXIF data, the walk of a folder, a conversion), and the window as it was once the work
// is done: what the user clicked or typed into it meanwhile is dropped, not taken for a new start.
//
// This toolkit keeps a modal dialog modal by a grab that routes every click and key of the
// program to it; disabling the dialog drops that grab, and enabling it again does not bring it
// back. A modal dialog that was disabled (by this program or by a progress dialog shown over it)
// would leave the windows behind it open to input while it still runs its loop: a main window
// whose profile the dialog works on could be emptied or closed under it. Disabling it also takes
// the keyboard focus away, so that Enter and Escape went nowhere until the user clicked into it.

#include <wx/window.h>

#include <type_traits>

#include <wx/weakref.h>

// The top-level window of `window`, when it is a dialog that runs a modal loop and takes input,
// takes back the grab that keeps the other windows from input; the keyboard focus goes back to
// `focus` when that is still one of its controls and takes input, else to its default button.
void resumeModalDialog(wxWindow *window, wxWindow *focus = nullptr);

// Disables the top-level window of `window` from its construction to resume() (or its end),
// then drops the input that waits for it (dropQueuedInput), enables it and resumes it as
// resumeModalDialog does, with the focus it had.
class DialogPause {
public:
  explicit DialogPause(wxWindow *window);
  ~DialogPause() { resume(); }
  DialogPause(const DialogPause &) = delete;
  DialogPause &operator=(const DialogPause &) = delete;
  void resume();

private:
  wxWeakRef<wxWindow> topLevel_;
  wxWeakRef<wxWindow> focus_;
  bool paused_ = false;
};
