#pragma once

// The "Error log" (a message, and on request the failed files with their
// errors) and the dialog that tunes the photo analysis's four thresholds.

#include <wx/arrstr.h>
#include <wx/dialog.h>
#include <wx/scrolwin.h>

class wxButton;
class wxListCtrl;
class wxListEvent;
class wxSizer;
class wxStaticText;
class wxTextCtrl;

class ErrorDialog : public wxDialog {
public:
  ErrorDialog(wxWindow *parent, const wxArrayString &files, const wxArrayString &errors, const wxString &message);
  ~ErrorDialog() override;

  wxListCtrl *list() const { return list_; }
  wxButton *showErrorsButton() const { return showErrorsButton_; }
  // Under the list: the current row's file and error, whole.
  wxTextCtrl *details() const { return details_; }

  static constexpr int kShowErrorsId = 101;

private:
  void onShowErrors(wxCommandEvent &event);
  // Gives the columns the widths that show their texts whole, or shares the list's width
  // between them where those are wider.
  void fitColumns();
  void showDetailsOf(long row);
  void onRowShown(wxListEvent &event);

  wxSizer *sizer_ = nullptr;
  wxListCtrl *list_ = nullptr;
  wxButton *showErrorsButton_ = nullptr;
  wxTextCtrl *details_ = nullptr;
  bool errorsShown_ = false;
  int wholeWidths_[2] = {0, 0};
};

void showErrorLog(wxWindow *parent, const wxArrayString &files, const wxArrayString &errors, const wxString &message);

// Empty when the four texts are valid thresholds (in the dialog's order:
// perspective, axial angle, centre distance, rotation), else the message for
// the first bad one.
wxString validateThresholds(const wxString texts[4]);

// Empty when the four texts are valid thresholds, else the first bad one in the user's words:
// the field's label and the numbers it takes.
wxString thresholdsProblem(const wxString texts[4]);
// For valid texts: how those written with the user's decimal comma were read ("0,5 is read
// as 0.5 ..."); empty when none was.
wxString thresholdsReading(const wxString texts[4]);

class ErrorThresholdsDlg : public wxDialog {
public:
  explicit ErrorThresholdsDlg(wxWindow *parent);

  wxTextCtrl *valueText(int i) const { return valueTexts_[i]; }
  wxButton *okButton() const { return okButton_; }
  wxStaticText *problemLine() const { return problem_; }
  wxString validate() const;

  static constexpr int kRevertId = 1;

private:
  void onOK(wxCommandEvent &event);
  void onRevert(wxCommandEvent &event);
  void onTextChanged(wxCommandEvent &event);

  wxTextCtrl *valueTexts_[4] = {};
  wxButton *okButton_ = nullptr;
  wxStaticText *problem_ = nullptr;
  wxScrolledWindow *contents_ = nullptr;
  wxString problemText_;
  int problemWidth_ = 0;
  bool ready_ = false;
};

void showErrorThresholdsDialog(wxWindow *parent);
