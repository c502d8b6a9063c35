#include "tools/lenscal/window/non_annoying_dlg.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>

#include "tools/lenscal/window/dialog_keys.h"
#include "tools/lenscal/window/preferences.h"

NonAnnoyingDlg::NonAnnoyingDlg(wxWindow *parent, const wxString &message, const wxString &caption,
                               const wxString &buttons)
    : wxDialog(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog") {
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, message), 0, wxALL, 10);
  checkBox_ = new wxCheckBox(this, wxID_ANY, "Don't show this again");
  sizer->Add(checkBox_, 0, wxLEFT, 15);
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  wxStringTokenizer labels(buttons, "|", wxTOKEN_RET_EMPTY_ALL);
  wxButton *first = nullptr;
  for (int i = 0; i < kMaxButtons && labels.HasMoreTokens(); ++i) {
    if (i > 0) row->AddSpacer(15);
    auto *button = new wxButton(this, kFirstButtonId + i, labels.GetNextToken());
    if (!first) first = button;
    row->Add(button);
  }
  sizer->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizerAndFit(sizer);
  Bind(wxEVT_BUTTON, &NonAnnoyingDlg::onButton, this, kFirstButtonId, kFirstButtonId + kMaxButtons - 1);
  // Esc ends the dialog like the close box. The first button is the default and has the focus,
  // so that Enter presses it (on the check box Enter would tick the box and leave the notice open).
  endModalOnEscape(this, wxID_CANCEL);
  if (first) {
    first->SetDefault();
    Bind(wxEVT_INIT_DIALOG, [first](wxInitDialogEvent &event) {
      event.Skip();
      first->SetFocus();
    });
  }
}

void NonAnnoyingDlg::onButton(wxCommandEvent &event) { EndModal(event.GetId() - kFirstButtonId); }

int showNonAnnoyingDlg(wxWindow *parent, const wxString &message, const wxString &caption, const wxString &buttons,
                       const char *key) {
  const int stored = preferences.getInt(key, 0);
  if (stored != 0) return stored - 1;
  NonAnnoyingDlg dlg(parent, message, caption, buttons);
  int r = dlg.ShowModal();
  // Esc and the close box give the toolkit's cancel id.
  if (r > 20) r = 0;
  if (dlg.dontShowAgain()) preferences.setInt(key, r + 1);
  return r;
}
