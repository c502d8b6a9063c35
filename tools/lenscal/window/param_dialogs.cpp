/*
 * Two modal dialogs edit calibration numbers as text, and the text fields are the only store of
 * what was typed. Each constructor fills its fields from the caller's numbers, binds the text
 * event and then runs onText once by hand, so OK and the message already fit the starting text.
 * From then on each edit checks the text again. After OK the edit functions parse the fields once
 * more with the same check and only then write to the caller's object, so Cancel leaves it
 * unchanged.
 */
#include "tools/lenscal/window/param_dialogs.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <string>

#include "tools/lenscal/window/layout_helpers.h"
#include "tools/lenscal/window/param_values.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "utils/user_numbers.h"

namespace {

// The order is that of the parameter index shared by entryParam and paramValueProblem; a reordered
// name would label the wrong number.
const char *const kNames[6] = {"K0", "K1", "K2", "Squeeze", "Lx", "Ly"};

// Empty when field i holds a value the model can use.
std::string fieldProblem(const wxTextCtrl *field, int i, double &v) {
  return paramValueProblem(i, kNames[i], field->GetValue().utf8_str().data(), v);
}

// The stock ids let wxDialog end the modal loop with wxID_OK or wxID_CANCEL, so no button handlers
// are bound.
wxSizer *okCancelRow(wxWindow *parent, wxButton *&ok) {
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  ok = new wxButton(parent, wxID_OK);
  ok->SetDefault();
  row->Add(ok);
  row->AddSpacer(15);
  row->Add(new wxButton(parent, wxID_CANCEL));
  return row;
}

} // namespace

SimpleParamsDlg::SimpleParamsDlg(wxWindow *parent, const CalibrationEntry &entry)
    : wxDialog(parent, wxID_ANY, "Edit parameters", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog") {
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  auto *grid = new wxFlexGridSizer(6, 2, 3, 2);
  // store() assigns through entryParam, so the const entry is read through a copy.
  CalibrationEntry copy = entry;
  for (int i = 0; i < 6; ++i) {
    grid->Add(new wxStaticText(this, wxID_ANY, wxString(kNames[i]) + ": "), 0, wxALIGN_CENTER_VERTICAL);
    char text[64];
    // OK stores this rounded text even for an untouched field: 0.1234567 is shown as 0.12346 and
    // comes back as 0.12346.
    std::snprintf(text, sizeof text, "%.5lf", entryParam(copy, i));
    // Room for the widest value the model takes (-1000 to 1000) with its five decimals.
    fields_[i] = roomForText(new wxTextCtrl(this, kFieldId, text), "-1000.00000");
    grid->Add(fields_[i]);
  }
  sizer->Add(grid, 0, wxALL, 10);
  // Why OK is off: the first field the model cannot use.
  problem_ = new wxStaticText(this, wxID_ANY, wxString());
  sizer->Add(problem_, 0, wxLEFT | wxRIGHT, 10);
  sizer->Add(okCancelRow(this, okButton_), 0, wxALIGN_CENTER | wxALL, 10);
  SetSizerAndFit(sizer);
  SetEscapeId(wxID_CANCEL);
  // The six fields share one id and their events travel up to the dialog, so one binding serves
  // them all.
  Bind(wxEVT_TEXT, &SimpleParamsDlg::onText, this, kFieldId);
  // Until here onText returns at once, as it uses all six fields, the message and the OK button.
  ready_ = true;
  wxCommandEvent validate;
  onText(validate);
}

void SimpleParamsDlg::onText(wxCommandEvent &) {
  if (!ready_) return;
  std::string problem;
  for (int i = 0; i < 6 && problem.empty(); ++i) {
    double v;
    problem = fieldProblem(fields_[i], i, v);
  }
  okButton_->Enable(problem.empty());
  // The window is refitted only when the message changes, not on each keystroke.
  if (problem_->GetLabel() != wxString::FromUTF8(problem.c_str())) {
    problem_->SetLabel(wxString::FromUTF8(problem.c_str()));
    GetSizer()->SetSizeHints(this);
  }
}

// Parameters ahead of a refused one are already written when this returns false.
bool SimpleParamsDlg::store(CalibrationEntry &entry) const {
  for (int i = 0; i < 6; ++i) {
    double v;
    if (!fieldProblem(fields_[i], i, v).empty()) return false;
    entryParam(entry, i) = v;
  }
  return true;
}

bool editParams(wxWindow *parent, CalibrationEntry &entry) {
  SimpleParamsDlg dlg(parent, entry);
  return dlg.ShowModal() == wxID_OK && dlg.store(entry);
}

const char kFocalLengthRange[] = "The focal length takes a number above 0 and below 1000000";

bool readFocalLength(const wxString &text, float &value) {
  // The whole text, with a decimal point or the user's decimal comma.
  // "1e-50" is no focal length of 0: a float would hold it as 0, so it is refused.
  float v = 0;
  // The limit is tested on the rounded float: "999999.99" becomes 1000000 and is refused. On
  // refusal value keeps what it had.
  if (KUtils::readUserFloat(text.utf8_str().data(), KUtils::kPositiveFloat, &v) != KUtils::ValueReading::Taken ||
      !(v < 1000000.0f))
    return false;
  value = v;
  return true;
}

SimpleFocalLengthDlg::SimpleFocalLengthDlg(wxWindow *parent, float focalLength)
    : wxDialog(parent, wxID_ANY, "Edit focal length", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog") {
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, "New focal length: "), 0, wxALIGN_CENTER_VERTICAL);
  row->AddSpacer(7);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", focalLength);
  // Room for the largest focal length taken, with its three decimals.
  field_ = roomForText(new wxTextCtrl(this, SimpleParamsDlg::kFieldId, text, wxDefaultPosition, wxSize(60, 24)),
                       "999999.999");
  row->Add(field_);
  sizer->Add(row, 0, wxALL, 10);
  // Why OK is off, as the other dialogs with typed numbers say it.
  problem_ = new wxStaticText(this, wxID_ANY, wxString());
  sizer->Add(problem_, 0, wxLEFT | wxRIGHT, 10);
  sizer->Add(okCancelRow(this, okButton_), 0, wxALIGN_CENTER | wxALL, 10);
  SetSizerAndFit(sizer);
  SetEscapeId(wxID_CANCEL);
  Bind(wxEVT_TEXT, &SimpleFocalLengthDlg::onText, this, SimpleParamsDlg::kFieldId);
  field_->SetFocus();
  ready_ = true;
  wxCommandEvent validate;
  onText(validate);
}

void SimpleFocalLengthDlg::onText(wxCommandEvent &) {
  if (!ready_) return;
  float v;
  const bool readable = readFocalLength(field_->GetValue(), v);
  okButton_->Enable(readable);
  const wxString problem = readable ? wxString() : wxString(kFocalLengthRange);
  if (problem_->GetLabel() != problem) {
    problem_->SetLabel(problem);
    GetSizer()->SetSizeHints(this);
  }
}

wxString SimpleFocalLengthDlg::problemText() const { return problem_->GetLabel(); }

// The dialog lives on the stack, so its field can still be read after ShowModal returns.
bool editFocalLength(wxWindow *parent, float &focalLength) {
  SimpleFocalLengthDlg dlg(parent, focalLength);
  float v;
  if (dlg.ShowModal() != wxID_OK || !readFocalLength(dlg.field()->GetValue(), v)) return false;
  focalLength = v;
  return true;
}
