#pragma once

// "Edit parameters" (the six lens parameters of one calibration entry) and
// "Edit focal length", each with OK enabled only while the text is valid.

#include <wx/dialog.h>

#include "tools/lenscal/calibration_entry.h"

class wxButton;
class wxStaticText;
class wxTextCtrl;

class SimpleParamsDlg : public wxDialog {
public:
  SimpleParamsDlg(wxWindow *parent, const CalibrationEntry &entry);

  wxTextCtrl *field(int i) const { return fields_[i]; }
  wxButton *okButton() const { return okButton_; }
  // Reads the fields into the entry in parameter order; stops at the first
  // that is not a value the lens model can use and returns false.
  bool store(CalibrationEntry &entry) const;

  static constexpr int kFieldId = 101;

private:
  void onText(wxCommandEvent &event);

  wxTextCtrl *fields_[6] = {};
  wxButton *okButton_ = nullptr;
  wxStaticText *problem_ = nullptr;
  bool ready_ = false;
};

class SimpleFocalLengthDlg : public wxDialog {
public:
  SimpleFocalLengthDlg(wxWindow *parent, float focalLength);

  wxTextCtrl *field() const { return field_; }
  wxButton *okButton() const { return okButton_; }
  // Why OK is off; empty while it is on.
  wxString problemText() const;

private:
  void onText(wxCommandEvent &event);

  wxTextCtrl *field_ = nullptr;
  wxButton *okButton_ = nullptr;
  wxStaticText *problem_ = nullptr;
  bool ready_ = false;
};

// One number (trailing characters allowed) with 0 < value < 1000000.
bool readFocalLength(const wxString &text, float &value);
// What a dialog says of a focal length that readFocalLength refuses.
extern const char kFocalLengthRange[];

bool editParams(wxWindow *parent, CalibrationEntry &entry);
bool editFocalLength(wxWindow *parent, float &focalLength);
