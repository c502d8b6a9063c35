#include "tools/klimg2exr/window/window_dialogs.h"

#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>

#include <memory>

namespace Klimg2Exr {

namespace {

class ToolkitDialogs : public WindowDialogs {
public:
  wxString openFile(wxWindow *parent, const wxString &title, const wxString &startFile,
                    const wxString &filter) override {
    wxFileDialog dialog(parent, title, wxEmptyString, startFile, filter,
                        wxFD_OPEN | wxFD_FILE_MUST_EXIST | wxFD_CHANGE_DIR);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
  }

  wxString saveFile(wxWindow *parent, const wxString &title, const wxString &filter) override {
    wxFileDialog dialog(parent, title, wxEmptyString, wxEmptyString, filter,
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT | wxFD_CHANGE_DIR);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
  }

  wxString pickDirectory(wxWindow *parent, const wxString &title, const wxString &startDirectory) override {
    wxDirDialog dialog(parent, title, startDirectory, wxDD_DEFAULT_STYLE);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
  }

  void showMessage(wxWindow *parent, const wxString &text, const wxString &caption, long style) override {
    wxMessageBox(text, caption, style, parent);
  }

  void progressStart(const wxString &title, int maximum) override {
    progress.reset(new wxProgressDialog(title, wxEmptyString, maximum, nullptr,
                                        wxPD_APP_MODAL | wxPD_CAN_ABORT | wxPD_SMOOTH | wxPD_ELAPSED_TIME |
                                            wxPD_REMAINING_TIME | wxPD_AUTO_HIDE));
    // 500 x 200 is the least size: the dialog fits itself to each new text, and with this
    // toolkit's fonts its best size is narrower, so it would shrink under the pointer at its
    // first update (and grows for a long file name).
    progress->SetMinSize(wxSize(500, 200));
    progress->SetSize(500, 200);
  }

  bool progressUpdate(int value, const wxString &text) override { return !progress || progress->Update(value, text); }

  void progressEnd() override { progress.reset(); }

private:
  std::unique_ptr<wxProgressDialog> progress;
};

} // namespace

WindowDialogs &toolkitDialogs() {
  static ToolkitDialogs dialogs;
  return dialogs;
}

} // namespace Klimg2Exr
