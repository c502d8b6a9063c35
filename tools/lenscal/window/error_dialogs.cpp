#include "tools/lenscal/window/error_dialogs.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/window_common/list_keys.h"
#include "tools/window_common/screen_fit.h"
#include "utils/user_numbers.h"

ErrorDialog::ErrorDialog(wxWindow *parent, const wxArrayString &files, const wxArrayString &errors,
                         const wxString &message)
    : wxDialog(parent, wxID_ANY, "Error log", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialog") {
  sizer_ = new wxBoxSizer(wxVERTICAL);
  // The message takes as many lines as it needs to stay within the screen: at a large font or a
  // screen scale of 2 its end ran past the log's edge, the words that say what follows cut off.
  auto *heading = new wxStaticText(this, wxID_ANY, message);
  wrapLabel(heading, roomOnWorkArea(workAreaOf(parent ? parent : this)).x - 20);
  sizer_->Add(heading, 0, wxALL, 10);
  list_ = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES,
                         wxDefaultValidator, "listCtrl");
  list_->SetMinSize(wxSize(200, 200));
  list_->AppendColumn("File");
  list_->AppendColumn("Error");
  const size_t rows = std::min(files.size(), errors.size());
  for (size_t i = 0; i < rows; ++i) {
    const long row = list_->InsertItem(static_cast<long>(i), files[i]);
    list_->SetItem(row, 1, withoutTheRowsFile(errors[i], files[i]));
  }
  list_->SetColumnWidth(0, wxLIST_AUTOSIZE);
  list_->SetColumnWidth(1, wxLIST_AUTOSIZE);
  for (int c = 0; c < 2; ++c) wholeWidths_[c] = list_->GetColumnWidth(c);
  // A text cut to its column's width ends in an ellipsis, and the row under the pointer shows its
  // file and error whole in a tooltip. (The list's own rows are drawn by a window inside it.)
  list_->Bind(wxEVT_SIZE, [this](wxSizeEvent &event) {
    event.Skip();
    fitColumns();
  });
  for (wxWindow *rows : list_->GetChildren())
    rows->Bind(wxEVT_MOTION, [this, rows](wxMouseEvent &event) {
      event.Skip();
      // The rows' places are the list's (its header among them): the pointer is taken there.
      const wxPoint at = list_->ScreenToClient(rows->ClientToScreen(event.GetPosition()));
      const long top = std::max(0L, list_->GetTopItem());
      wxString tip;
      for (long row = top; row < list_->GetItemCount() && row <= top + list_->GetCountPerPage(); ++row)
        if (wxRect shown; list_->GetItemRect(row, shown) && shown.Contains(at)) {
          tip = list_->GetItemText(row, 0) + "\n" + list_->GetItemText(row, 1);
          break;
        }
      if (rows->GetToolTipText() != tip) rows->SetToolTip(tip);
    });
  list_->Hide();
  giveDialogListKeys(list_);
  sizer_->Add(list_, 1, wxEXPAND);
  // The current row's file and error, whole, on as many lines as they take: a keyboard user
  // reads there what the list cuts (the tooltip follows the pointer only). Tab reaches it, and
  // its text can be selected and copied. Lines break between words, and inside a long name
  // that has no space.
  details_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_BESTWRAP, wxDefaultValidator, "details");
  details_->SetMinSize(wxSize(200, 4 * details_->GetCharHeight() + 16));
  details_->Hide();
  sizer_->Add(details_, 0, wxEXPAND | wxTOP, 5);
  list_->Bind(wxEVT_LIST_ITEM_FOCUSED, &ErrorDialog::onRowShown, this);
  list_->Bind(wxEVT_LIST_ITEM_SELECTED, &ErrorDialog::onRowShown, this);
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  auto *close = new wxButton(this, wxID_CLOSE);
  // Enter closes the log, also once "Show errors..." has gone (it had the focus: the focus goes
  // to Close then, not to nothing, where no key reaches the dialog).
  close->SetDefault();
  row->Add(close);
  row->AddSpacer(15);
  showErrorsButton_ = new wxButton(this, kShowErrorsId, "Show &errors...");
  row->Add(showErrorsButton_);
  sizer_->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizerAndFit(sizer_);
  SetEscapeId(wxID_CLOSE);
  Bind(wxEVT_BUTTON, &ErrorDialog::onShowErrors, this, kShowErrorsId);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent &) { EndModal(wxID_CLOSE); }, wxID_CLOSE);
}

void ErrorDialog::onShowErrors(wxCommandEvent &) {
  if (errorsShown_) return;
  errorsShown_ = true;
  list_->Show();
  details_->Show();
  showDetailsOf(0);
  if (auto *close = FindWindow(wxID_CLOSE)) close->SetFocus();
  showErrorsButton_->Hide();
  // The list opens wide enough for its longest file and error, and tall enough for a few
  // rows, within the work area (beyond it the list scrolls).
  const int display = wxDisplay::GetFromWindow(this);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  int width = 40;
  for (const int whole : wholeWidths_) width += whole;
  const int rows = std::min(list_->GetItemCount(), 10);
  const int height = 60 + (rows + 1) * (GetCharHeight() + 10);
  // The row's whole text below takes its share of the height; the list keeps a few whole rows.
  const int fewRows = listHeightForRows(list_, 3);
  const int tallest = std::max(fewRows, area.height * 2 / 3 - details_->GetMinSize().y);
  list_->SetMinSize(wxSize(std::min(std::max(width, 200), area.width * 9 / 10 - 20),
                           std::max(fewRows, std::min(std::max(height, 200), tallest))));
  // Where the screen is too low for it all (a large font at a screen scale of 2), the row's
  // text takes fewer lines and scrolls.
  const int over = GetWindowBorderSize().y + sizer_->GetMinSize().y - roomOnWorkArea(area).y;
  if (over > 0)
    details_->SetMinSize(wxSize(details_->GetMinSize().x,
                                std::max(2 * details_->GetCharHeight() + 16, details_->GetMinSize().y - over)));
  Layout();
  sizer_->Fit(this);
  keepWithinWorkArea(this);
  fitColumns();
}

ErrorDialog::~ErrorDialog() {
  // The list tells of its current row while the toolkit destroys it, once this dialog's own part
  // is gone: the handler must not run then.
  list_->Unbind(wxEVT_LIST_ITEM_FOCUSED, &ErrorDialog::onRowShown, this);
  list_->Unbind(wxEVT_LIST_ITEM_SELECTED, &ErrorDialog::onRowShown, this);
}

void ErrorDialog::onRowShown(wxListEvent &event) {
  event.Skip();
  showDetailsOf(event.GetIndex());
}

void ErrorDialog::showDetailsOf(long row) {
  if (row < 0 || row >= list_->GetItemCount()) return;
  const wxString text = list_->GetItemText(row, 0) + "\n" + list_->GetItemText(row, 1);
  if (details_->GetValue() != text) details_->ChangeValue(text);
}

void ErrorDialog::fitColumns() {
  // Columns wider than the list ran past its edge, their texts cut there with no sign of it: they
  // share the list's width instead, the file's column at least a third of it, and the list
  // draws each text its column cuts with an ellipsis.
  const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list_));
  const int room = list_->GetClientSize().x - bar - 2;
  if (!errorsShown_ || room <= 0) return;
  int file = wholeWidths_[0], error = wholeWidths_[1];
  if (file + error > room) {
    file = std::min(file, std::max(room / 3, room - error));
    error = room - file;
  }
  if (list_->GetColumnWidth(0) != file) list_->SetColumnWidth(0, file);
  if (list_->GetColumnWidth(1) != error) list_->SetColumnWidth(1, error);
}

void showErrorLog(wxWindow *parent, const wxArrayString &files, const wxArrayString &errors, const wxString &message) {
  ErrorDialog dlg(parent, files, errors, message);
  dlg.ShowModal();
}

namespace {

struct ThresholdRow {
  const char *label;
  const char *unit;
  double limit;     // valid from 0 to limit
  bool heldInFloat; // the setting is a float: what a float cannot hold is out of range
};

const ThresholdRow kRows[4] = {
    {"Max &perspective distortion", "%", 100.0, false},
    {"Max &axial straight angle deviation", "degrees", 90.0, true},
    {"Max c&enter-of-picture to center-of grid distance", "% of cell", 200.0, true},
    {"Max image &rotation", "degrees", 90.0, true},
};

double currentThreshold(int i) {
  switch (i) {
  case 0: return maxPerspDiff;
  case 1: return maxAxial90AngleDev;
  case 2: return maxInterCentralDist;
  default: return maxImageRotationAngle;
  }
}

wxString threeDecimals(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3lf", v);
  return text;
}

enum class ThresholdText { kValid, kBadSyntax, kOutOfRange };

// The whole text is the number, with a decimal point or the user's decimal comma ("0,5" is
// 0.5, never 0), within the item's range.
ThresholdText readThreshold(int item, const wxString &text, double *value = nullptr, bool *userSeparator = nullptr) {
  double v = 0;
  const KUtils::RealRange range{0.0, kRows[item].limit};
  float narrow = 0;
  const KUtils::ValueReading reading =
      kRows[item].heldInFloat ? KUtils::readUserFloat(text.utf8_str().data(), range, &narrow, userSeparator)
                              : KUtils::readUserNumber(text.utf8_str().data(), range, &v, userSeparator);
  if (kRows[item].heldInFloat) v = narrow;
  switch (reading) {
  case KUtils::ValueReading::Taken:
    if (value) *value = v;
    return ThresholdText::kValid;
  case KUtils::ValueReading::OutOfRange: return ThresholdText::kOutOfRange;
  default: return ThresholdText::kBadSyntax;
  }
}

} // namespace

wxString validateThresholds(const wxString texts[4]) {
  for (int i = 0; i < 4; ++i) {
    switch (readThreshold(i, texts[i])) {
    case ThresholdText::kBadSyntax: return wxString::Format("Bad syntax on item %d", i + 1);
    case ThresholdText::kOutOfRange: return wxString::Format("Item %d is out of the possible range", i + 1);
    case ThresholdText::kValid: break;
    }
  }
  return wxString();
}

wxString thresholdsProblem(const wxString texts[4]) {
  for (int i = 0; i < 4; ++i)
    if (readThreshold(i, texts[i]) != ThresholdText::kValid)
      return wxString::Format("%s takes a number from 0 to %g %s", wxControl::RemoveMnemonics(kRows[i].label),
                              kRows[i].limit, kRows[i].unit);
  return wxString();
}

wxString thresholdsReading(const wxString texts[4]) {
  wxString read;
  for (int i = 0; i < 4; ++i) {
    double v = 0;
    bool user = false;
    if (readThreshold(i, texts[i], &v, &user) == ThresholdText::kValid && user) {
      char number[64];
      std::snprintf(number, sizeof number, "%g", v);
      read += wxString::Format("%s%s is read as %s", read.empty() ? "" : ", ", texts[i], number);
    }
  }
  return read.empty() ? read : read + " (the decimal comma of your language)";
}

ErrorThresholdsDlg::ErrorThresholdsDlg(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Tune detection error thresholds", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog") {
  // The fields scroll where the screen is too small for them (a screen scale of 2 at a large
  // font); OK, Cancel and Revert stay in view below them.
  auto *contents = contents_ =
      new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL);
  auto *inside = new wxBoxSizer(wxVERTICAL);
  auto *grid = new wxFlexGridSizer(4, 2, 3, 5);
  std::vector<wxStaticText *> labels;
  for (int i = 0; i < 4; ++i) {
    // Each label is the field's own (its letter with Alt goes to the field made next).
    labels.push_back(new wxStaticText(contents, wxID_ANY, kRows[i].label, wxDefaultPosition, wxDefaultSize,
                                      wxALIGN_CENTER_HORIZONTAL));
    grid->Add(labels.back(), 0, wxALIGN_CENTER);
    auto *cell = new wxBoxSizer(wxHORIZONTAL);
    valueTexts_[i] = roomForText(new wxTextCtrl(contents, 0, threeDecimals(currentThreshold(i)), wxDefaultPosition,
                                                wxSize(65, 24), 0, wxDefaultValidator, "text"),
                                 "000.000");
    cell->Add(valueTexts_[i]);
    cell->AddSpacer(4);
    cell->Add(new wxStaticText(contents, wxID_ANY, kRows[i].unit), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(cell);
  }
  inside->Add(grid, 0, wxALL, 10);
  // Why OK is off: the first field that does not hold a threshold, and what it takes.
  problem_ = new wxStaticText(contents, wxID_ANY, wxString());
  inside->Add(problem_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 10);
  contents->SetSizer(inside);
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(contents, 1, wxEXPAND);
  auto *row = new wxBoxSizer(wxHORIZONTAL);
  auto *pair = new wxBoxSizer(wxHORIZONTAL);
  okButton_ = new wxButton(this, wxID_OK);
  okButton_->SetDefault();
  pair->Add(okButton_);
  pair->AddSpacer(15);
  pair->Add(new wxButton(this, wxID_CANCEL));
  row->Add(pair, 0, wxALIGN_CENTER);
  wxSizerItem *revert = row->Add(new wxButton(this, kRevertId, "Revert to &defaults"), 0, wxLEFT | wxALIGN_CENTER, 25);
  // On a narrow screen Revert goes below OK and Cancel rather than past the edge.
  if (row->GetMinSize().x + 20 > roomOnWorkArea(workAreaOf(this)).x) {
    row->SetOrientation(wxVERTICAL);
    revert->SetFlag(wxTOP | wxALIGN_CENTER);
    revert->SetBorder(10);
  }
  sizer->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizer(sizer);
  // At a large font or a screen scale of 2 the long labels take more lines, so that the fields
  // and their units stay on the screen; so does the line that says why OK is off.
  wrapLabelsToFit(this, labels);
  fitWithinWorkArea(this, contents);
  problemWidth_ = roomOnWorkArea(workAreaOf(this)).x - (GetSize().x - GetClientSize().x) - 20 -
                  std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
  SetEscapeId(wxID_CANCEL);
  Bind(wxEVT_BUTTON, &ErrorThresholdsDlg::onOK, this, wxID_OK);
  Bind(wxEVT_BUTTON, &ErrorThresholdsDlg::onRevert, this, kRevertId);
  Bind(wxEVT_TEXT, &ErrorThresholdsDlg::onTextChanged, this, 0);
  ready_ = true;
}

wxString ErrorThresholdsDlg::validate() const {
  wxString texts[4];
  for (int i = 0; i < 4; ++i) texts[i] = valueTexts_[i]->GetValue();
  return validateThresholds(texts);
}

void ErrorThresholdsDlg::onTextChanged(wxCommandEvent &) {
  if (!ready_) return;
  wxString texts[4];
  for (int i = 0; i < 4; ++i) texts[i] = valueTexts_[i]->GetValue();
  const wxString problem = thresholdsProblem(texts);
  okButton_->Enable(problem.empty());
  // Why OK is off, or how a number with a decimal comma was read.
  const wxString line = problem.empty() ? thresholdsReading(texts) : problem;
  if (problemText_ != line) {
    problemText_ = line;
    problem_->SetLabel(line);
    problem_->Wrap(problemWidth_);
    fitWithinWorkArea(this, contents_);
    keepWithinWorkArea(this);
  }
}

void ErrorThresholdsDlg::onOK(wxCommandEvent &) {
  const wxString problem = validate();
  if (!problem.empty()) {
    wxMessageBox(problem, "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  double values[4] = {};
  for (int i = 0; i < 4; ++i) readThreshold(i, valueTexts_[i]->GetValue(), &values[i]);
  maxPerspDiff = values[0];
  maxAxial90AngleDev = static_cast<float>(values[1]);
  maxInterCentralDist = static_cast<float>(values[2]);
  maxImageRotationAngle = static_cast<float>(values[3]);
  EndModal(wxID_OK);
}

void ErrorThresholdsDlg::onRevert(wxCommandEvent &) {
  const double defaults[4] = {kDefaultMaxPerspDiff, kDefaultMaxAxial90AngleDev, kDefaultMaxInterCentralDist,
                              kDefaultMaxImageRotationAngle};
  for (int i = 0; i < 4; ++i) valueTexts_[i]->SetValue(threeDecimals(defaults[i]));
}

void showErrorThresholdsDialog(wxWindow *parent) {
  ErrorThresholdsDlg dlg(parent);
  dlg.ShowModal();
}
