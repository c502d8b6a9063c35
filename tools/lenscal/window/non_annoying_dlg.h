#pragma once

// A message box with a "Don't show this again" box: once ticked, the chosen
// button is remembered under the caller's preference key and the question
// is not asked again.

#include <wx/checkbox.h>
#include <wx/dialog.h>

class NonAnnoyingDlg : public wxDialog {
public:
  // buttons: up to four labels separated by "|"; the dialog's result is the
  // chosen button's index.
  NonAnnoyingDlg(wxWindow *parent, const wxString &message, const wxString &caption, const wxString &buttons);

  bool dontShowAgain() const { return checkBox_->GetValue(); }
  wxCheckBox *checkBox() { return checkBox_; }

  static constexpr int kFirstButtonId = 101;
  static constexpr int kMaxButtons = 4;

private:
  void onButton(wxCommandEvent &event);

  wxCheckBox *checkBox_ = nullptr;
};

// The stored answer (key holding index + 1) without asking, or the dialog's
// answer, stored when the box was ticked. Closing the dialog counts as the
// first button.
int showNonAnnoyingDlg(wxWindow *parent, const wxString &message, const wxString &caption, const wxString &buttons,
                       const char *key);
