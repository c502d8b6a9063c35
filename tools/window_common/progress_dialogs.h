#pragma once

// The progress dialogs of the windows: made so that none owns the event loop that runs it, brought
// in front with the keyboard focus, and closed so that what the user clicked behind them while the
// work ran starts nothing.

#include <wx/progdlg.h>
#include <wx/toplevel.h>

#include <memory>

// A progress dialog over `parent` (transient for its top-level window, so that the window manager
// keeps it above that window, also when the user clicks the window).
std::unique_ptr<wxProgressDialog> makeProgressDialog(const wxString &title, const wxString &message, int maximum,
                                                     wxWindow *parent, int style);

// Ends a progress dialog: the input that waits for the windows it kept from input is dropped while
// they are still disabled (dropQueuedInput), then the dialog goes (through Destroy: the toolkit may
// still hold events for it).
void closeProgressDialog(std::unique_ptr<wxProgressDialog> &dialog);

// The keyboard focus for a progress dialog, so that Escape cancels it. Shown right after another
// dialog closed (the question about the output folder, or about images without EXIF data), the
// window manager gives the focus back to the window behind, where no key does anything.
class FocusRequest {
public:
  // Called at the dialog's updates: asks the window manager to activate the window while it is
  // not active (a few times at most, once it is on the screen).
  void askFor(wxTopLevelWindow *window);

private:
  int asked_ = 0;
  wxLongLong last_ = 0;
};
