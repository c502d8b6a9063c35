#include "tools/klimg2exr/window/window_dialogs.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <memory>

#include "tools/window_common/file_choosers.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/screen_fit.h"
#include "tools/window_common/message_text.h"
#include "tools/window_common/progress_dialogs.h"
#include "utils/wildcard_patterns.h"

namespace Klimg2Exr {

namespace {

class ToolkitDialogs : public WindowDialogs {
public:
  wxString openFile(wxWindow *parent, const wxString &title, const wxString &startFile,
                    const wxString &filter) override {
    // Patterns match names in any case ("RENDER.KLIMG" under "*.klimg").
    wxFileDialog dialog(parent, title, wxEmptyString, startFile, openWildcard(filter),
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_CHANGE_DIR);
    boundChooserToWorkArea(&dialog, parent);
    return dialog.ShowModal() == wxID_OK ? chooserPath(dialog) : wxString();
  }

  // A name typed without an extension gets the chosen filter's ("render_out" is saved as
  // "render_out.exr"); when that names a file that exists, the user is asked first, since the
  // dialog's own question was about the name as typed.
  wxString saveFile(wxWindow *parent, const wxString &title, const wxString &filter) override {
    for (;;) {
      wxFileDialog dialog(parent, title, wxEmptyString, wxEmptyString, saveWildcard(filter),
                          wxFD_SAVE | wxFD_OVERWRITE_PROMPT | wxFD_CHANGE_DIR);
      boundChooserToWorkArea(&dialog, parent);
      if (dialog.ShowModal() != wxID_OK) return wxString();
      const wxString typed = chooserPath(dialog);
      const std::string extension =
          KUtils::filterExtension(dialog.GetWildcard().utf8_string(), dialog.GetFilterIndex());
      const wxString path = fileNameText(KUtils::withDefaultExtension(fileNameBytes(typed), extension));
      if (path == typed || !wxFileName::Exists(path) ||
          wxMessageBox("\"" + wxFileName(path).GetFullName() + "\" already exists. Do you want to replace it?",
                       "File already exists", wxYES_NO | wxICON_QUESTION, parent) == wxYES)
        return path;
    }
  }

  wxString pickDirectory(wxWindow *parent, const wxString &title, const wxString &startDirectory) override {
    // Given no folder, GTK's chooser opens on its "Recent" list, where a typed folder is not
    // taken: it opens in the current folder instead, where the file dialogs open too.
    wxDirDialog dialog(parent, title, startDirectory.empty() ? wxGetCwd() : startDirectory, wxDD_DEFAULT_STYLE);
    boundChooserToWorkArea(&dialog, parent);
    return dialog.ShowModal() == wxID_OK ? chooserPath(dialog) : wxString();
  }

  void showMessage(wxWindow *parent, const wxString &text, const wxString &caption, long style) override {
    wxMessageBox(wrappableText(text), caption, style, parent);
  }

  void progressStart(wxWindow *parent, const wxString &title, int maximum) override {
    progress = makeProgressDialog(title, wxEmptyString, maximum, parent,
                                  wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_SMOOTH | wxPD_ELAPSED_TIME |
                                      wxPD_REMAINING_TIME | wxPD_AUTO_HIDE);
    // 500 x 200 is the least size: the dialog fits itself to each new text, and with this
    // toolkit's fonts its best size is narrower, so it would shrink under the pointer at its
    // first update (and grows for a long file name).
    progress->SetMinSize(wxSize(500, 200));
    progress->SetSize(500, 200);
    // In front with the keyboard focus, so that Escape cancels (shown right after the Save File
    // dialog closed, the window manager would give the focus back to the main window).
    progress->Raise();
  }

  bool progressUpdate(int value, const wxString &text) override { return !progress || progress->Update(value, text); }
  bool progressPulse(const wxString &text) override { return !progress || progress->Pulse(text); }

  void progressEnd() override { closeProgressDialog(progress); }

private:
  std::unique_ptr<wxProgressDialog> progress;
};

} // namespace

WindowDialogs &toolkitDialogs() {
  static ToolkitDialogs dialogs;
  return dialogs;
}

} // namespace Klimg2Exr
