#pragma once

// The modal dialogs of the converter's window (file, directory and save
// pickers, message boxes, the progress of a batch) behind one small
// interface: the window asks through it, the program answers with the
// toolkit's dialogs and tests answer with their own.

#include <wx/string.h>

class wxWindow;

namespace Klimg2Exr {

class WindowDialogs {
public:
  virtual ~WindowDialogs() = default;

  // The chosen path; empty when the user cancelled.
  virtual wxString openFile(wxWindow *parent, const wxString &title, const wxString &startFile,
                            const wxString &filter) = 0;
  virtual wxString saveFile(wxWindow *parent, const wxString &title, const wxString &filter) = 0;
  virtual wxString pickDirectory(wxWindow *parent, const wxString &title, const wxString &startDirectory) = 0;
  // style: the toolkit's icon and button flags (wxOK | wxICON_WARNING ...).
  virtual void showMessage(wxWindow *parent, const wxString &text, const wxString &caption, long style) = 0;

  // One batch at a time: start (over parent, in front of it), updates, end. update answers false
  // when the user asked to cancel.
  virtual void progressStart(wxWindow *parent, const wxString &title, int maximum) = 0;
  virtual bool progressUpdate(int value, const wxString &text) = 0;
  // The same for work whose end is not known: the bar moves to and fro.
  virtual bool progressPulse(const wxString &text) { return progressUpdate(0, text); }
  virtual void progressEnd() = 0;
};

// The toolkit's dialogs.
WindowDialogs &toolkitDialogs();

} // namespace Klimg2Exr
