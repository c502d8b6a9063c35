/*
 * Asks how a batch should treat images whose focal length cannot be determined, and hands the
 * answer back through the caller's choice. checkExifFocalLengths is the entry: it reads the images
 * behind a progress window and opens the modal dialog only if some lack a focal length. In the
 * dialog the index of the checked radio button is the mode, and every rule switches on it: which
 * field is enabled, whether OK is on, and what onOk stores. The choice is written only once the
 * answer has passed its checks, so a cancelled dialog leaves it as it was.
 */
#include "tools/lenscal/window/exif_choice_dlg.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>

#include "tools/lenscal/window/batch_progress.h"
#include "tools/window_common/dialog_pause.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/image_file_chooser.h"
#include "tools/lenscal/window/param_dialogs.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/screen_fit.h"

HandleExifDlg::HandleExifDlg(wxWindow *parent, NoExifChoice *choice, int imageCount,
                             const std::vector<int> &validEntries, const std::vector<std::string> &noExifNames,
                             const DistortionProfile &profile)
    : wxDialog(parent, wxID_ANY, "Question", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
               "dialog"),
      choice_(choice), validEntries_(validEntries), noExifNames_(noExifNames), profile_(profile) {
  const int lacking = static_cast<int>(noExifNames.size());
  // With 3 of 10 images lacking, the text starts "Some (3 of 10) of the"; with 10 of 10 it starts
  // "The".
  message_ = lacking < imageCount ? wxString::Format("Some (%d of %d) of the", lacking, imageCount) : wxString("The");
  message_ += " input images lack Exif metadata and their focal lengths\n"
              "cannot be determined. They cannot be corrected using this zoom lens profile.\n\n"
              "How do you want to process them?";
  // The question and its choices scroll where the screen is too small for them (a screen scale
  // of 2 at a large font); OK and Cancel stay in view below them.
  auto *contents =
      new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL);
  auto *inside = new wxBoxSizer(wxVERTICAL);
  auto *question = new wxStaticText(contents, wxID_ANY, message_);
  inside->Add(question, 0, wxALL, 10);
  inside->AddSpacer(15);
  const char *const labels[4] = {"&Don't process (skip)", "Use specific &parameters: ", "Assume the focal &length is: ",
                                 "Specify focal lengths from &file: "};
  std::vector<wxBoxSizer *> rows;
  for (int i = 0; i < 4; ++i) {
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    rows.push_back(row);
    // The four buttons share one id, so a single handler serves them. wxRB_GROUP on the first one
    // alone starts the group that the other three join, which makes them exclude each other.
    radios_[i] =
        new wxRadioButton(contents, kRadioId, labels[i], wxDefaultPosition, wxDefaultSize, i == 0 ? wxRB_GROUP : 0);
    row->Add(radios_[i], 0, wxALIGN_CENTER_VERTICAL);
    auto *controls = new wxBoxSizer(wxHORIZONTAL);
    if (i == 1) {
      wxArrayString items;
      // The entries are zero-based places in the profile and are shown from 1: entry 2 at 35 mm
      // reads "3 - 35.0 mm". The items keep the order of validEntries, which onOk relies on to get
      // from the selection back to the entry.
      for (int e : validEntries) items.Add(wxString::Format("%d - %.1f mm", e + 1, profile[e].focalLength));
      // The placeholder keeps items[0] valid just below. Its choice is disabled further down, so
      // it cannot be picked as an entry.
      if (items.empty()) items.Add("Disabled (No focal length available)");
      entryChoice_ = atLeastBestSize(
          new wxComboBox(contents, wxID_ANY, items[0], wxDefaultPosition, wxDefaultSize, items, wxCB_READONLY));
      entryChoice_->SetSelection(0);
      controls->Add(entryChoice_);
    } else if (i == 2) {
      focalText_ = roomForText(new wxTextCtrl(contents, kTextId, "", wxDefaultPosition, wxSize(60, -1)), "999999.999");
      controls->Add(focalText_);
    } else if (i == 3) {
      fileText_ = new wxTextCtrl(contents, kTextId, "", wxDefaultPosition, wxSize(140, -1));
      controls->Add(fileText_);
      browseButton_ = atLeastBestSize(new wxButton(contents, kBrowseId, "&Browse", wxDefaultPosition, wxSize(70, -1)));
      controls->Add(browseButton_);
    }
    // Added for the first choice too, though empty there, so that each row has an item 1 for the
    // narrow layout below.
    row->Add(controls);
    inside->Add(row, 0, wxLEFT | wxRIGHT, 20);
    inside->AddSpacer(10);
  }
  // Why OK is off, as the other dialogs with typed numbers say it.
  problem_ = new wxStaticText(contents, wxID_ANY, wxString());
  inside->Add(problem_, 0, wxLEFT | wxRIGHT, 20);
  contents->SetSizer(inside);
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(contents, 1, wxEXPAND);
  auto *buttons = new wxBoxSizer(wxHORIZONTAL);
  okButton_ = new wxButton(this, wxID_OK);
  okButton_->SetDefault(); // Enter in the focal length or file field answers OK
  buttons->Add(okButton_);
  buttons->AddSpacer(15);
  buttons->Add(new wxButton(this, wxID_CANCEL));
  sizer->Add(buttons, 0, wxALIGN_CENTER | wxALL, 15);
  SetSizer(sizer);
  // On a narrow screen the question takes more lines, and each choice's field goes below it.
  const int room = roomOnWorkArea(workAreaOf(this)).x - 40;
  // The margins taken off match the borders given above: 10 on each side of the question, 20 on
  // each side of a row. Only the rows that are still too wide are stacked, their field set in by
  // 24 under the radio button.
  if (inside->GetMinSize().x > room) {
    wrapLabel(question, room - 20);
    for (wxBoxSizer *row : rows)
      if (row->GetMinSize().x > room - 40) {
        row->SetOrientation(wxVERTICAL);
        row->GetItem(1)->SetFlag(wxLEFT);
        row->GetItem(1)->SetBorder(24);
      }
  }
  fitWithinWorkArea(this, contents);
  if (validEntries.empty()) {
    radios_[1]->Disable();
    entryChoice_->Disable();
  }
  radios_[0]->SetValue(true);
  Bind(
      wxEVT_RADIOBUTTON, [this](wxCommandEvent &) { applyRadioRule(); }, kRadioId);
  Bind(
      wxEVT_TEXT, [this](wxCommandEvent &) { applyOkRule(); }, kTextId);
  Bind(wxEVT_BUTTON, &HandleExifDlg::onBrowse, this, kBrowseId);
  Bind(wxEVT_BUTTON, &HandleExifDlg::onOk, this, wxID_OK);
  // Cancel and the window's close box both end with kCancelResult, the dialog's own code, rather
  // than wxID_CANCEL.
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent &) { EndModal(kCancelResult); }, wxID_CANCEL);
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent &) { EndModal(kCancelResult); });
  SetEscapeId(wxID_CANCEL);
  // Sets the first state of the fields and of OK, which otherwise change only on the user's
  // events.
  applyRadioRule();
}

// The checked button's index, 0 to 3 in the order of the labels, or -1 when none is checked.
int HandleExifDlg::mode() const {
  for (int i = 0; i < 4; ++i)
    if (radios_[i]->GetValue()) return i;
  return -1;
}

// Enables only the field that belongs to the checked choice. OK is judged again at the end,
// because the same texts may be valid for one choice and not for another.
void HandleExifDlg::applyRadioRule() {
  const int m = mode();
  entryChoice_->Enable(m == 1 && !validEntries_.empty());
  focalText_->Enable(m == 2);
  fileText_->Enable(m == 3);
  browseButton_->Enable(m == 3);
  applyOkRule();
}

// Runs on each change of text or choice, so for a focal length file it checks only that the file
// exists; its contents are read in onOk. An empty file field turns OK off without a message.
void HandleExifDlg::applyOkRule() {
  const int m = mode();
  float v;
  bool ok = false;
  if (m == 0 || m == 1)
    ok = true;
  else if (m == 2)
    ok = readFocalLength(focalText_->GetValue(), v);
  else if (m == 3)
    ok = !fileText_->GetValue().empty() && wxFileName::FileExists(fileText_->GetValue());
  okButton_->Enable(ok);
  wxString problem;
  if (!ok && m == 2)
    problem = kFocalLengthRange;
  else if (!ok && m == 3 && !fileText_->GetValue().empty())
    problem =
        wxFileName::DirExists(fileText_->GetValue()) ? "That is a folder, not a file" : "There is no file of that name";
  // The dialog is fitted again only when the message changes, not at each key typed.
  if (problem_->GetLabel() != problem) {
    problem_->SetLabel(problem);
    if (auto *contents = dynamic_cast<wxScrolledWindow *>(problem_->GetParent()))
      fitWithinWorkArea(this, contents);
    else
      GetSizer()->SetSizeHints(this);
  }
}

wxString HandleExifDlg::problemText() const { return problem_->GetLabel(); }

// Each failed check returns before anything is stored, which leaves the dialog open and the choice
// untouched.
void HandleExifDlg::onOk(wxCommandEvent &) {
  const int m = mode();
  if (m < 0) return;
  if (m == 1) {
    const int sel = entryChoice_->GetSelection();
    if (sel < 0 || sel >= static_cast<int>(validEntries_.size())) return;
    // Two steps: with valid entries {0, 2}, selection 1 gives profile entry 2.
    choice_->focalLength = profile_[validEntries_[sel]].focalLength;
  } else if (m == 2) {
    float v;
    if (!readFocalLength(focalText_->GetValue(), v)) return;
    choice_->focalLength = v;
  } else if (m == 3) {
    // The file is parsed here only to prove it readable against the names lacking a focal length.
    // The parsed values are dropped, and the choice keeps the file's name.
    NoExifFocals scratch;
    std::string problem;
    if (!readFocalLengthFile(fileNameBytes(fileText_->GetValue()).c_str(), noExifNames_, scratch, &problem)) {
      wxMessageBox("The focal length file is invalid. Error message:\n\n" + wxString::FromUTF8(problem.c_str()) +
                       "\n\nIt should contain lines like\n\n\"<filename>\" <focal length>",
                   "Error", wxOK | wxICON_ERROR, this);
      return;
    }
    choice_->focalFile = fileNameBytes(fileText_->GetValue());
  }
  choice_->mode = m;
  EndModal(kOkResult);
}

void HandleExifDlg::onBrowse(wxCommandEvent &) {
  const RememberedFilePlace place{"exifdlg.dir", "exifdlg.deffile"};
  wxFileDialog dialog(this, "Open focal lengths file", place.folder(), place.fileName(),
                      openWildcard("All files (*.*)|*.*"), wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition,
                      wxDefaultSize, "filedlg");
  boundChooserToWorkArea(&dialog, this);
  if (dialog.ShowModal() != wxID_OK) return;
  const wxString path = chosenPath(dialog);
  place.remember(path);
  // SetValue sends a text event, unlike ChangeValue, so applyOkRule runs for the chosen path as if
  // it had been typed.
  fileText_->SetValue(path);
}

// Returns true when the batch may start, false when the user cancelled the reading or the
// question. The choice is filled in only if the question was asked and answered with OK.
bool checkExifFocalLengths(wxWindow *owner, const DistortionProfile &profile, const std::vector<std::string> &images,
                           bool &needsFocal, std::vector<std::string> &noExifNames, NoExifChoice &choice) {
  const std::vector<int> valid = validEntryIndices(profile);
  // With exactly one valid entry no image is read, and noExifNames and choice stay as passed. With
  // none the check goes on, and the dialog disables its second choice.
  if (valid.size() == 1) {
    needsFocal = false;
    return true;
  }
  // The dialog waits, disabled, while the images are read; Cancel stops the look, and with it
  // the batch, which does not start.
  bool cancelled = false;
  {
    // The block's end removes the progress window and ends the pause before the question opens
    // over the same owner.
    DialogPause pause(owner);
    wxProgressDialog progress("Checking for EXIF info...", "Checking for EXIF metadata in input images",
                              std::max(static_cast<int>(images.size()), 1), owner,
                              wxPD_AUTO_HIDE | wxPD_SMOOTH | wxPD_CAN_ABORT);
    FocusRequest focus;
    progress.Update(0);
    wxTheApp->Yield(true);
    // A file that cannot be read at all does not lack EXIF data: it stays in the batch, which
    // reports it with its reason, and is not counted among the images without a focal length.
    noExifNames = imagesWithoutFocalLength(
        images,
        [&](int done) {
          // The count is held to the range, which is at least 1 even for an empty list, as
          // wxProgressDialog does not accept a value above its maximum.
          const bool goOn = progress.Update(std::min(done, progress.GetRange()));
          wxTheApp->Yield(true);
          focus.askFor(&progress);
          return goOn && !progress.WasCancelled();
        },
        &cancelled);
  }
  if (cancelled) return false;
  if (noExifNames.empty()) return true;
  HandleExifDlg dlg(owner, &choice, static_cast<int>(images.size()), valid, noExifNames, profile);
  return dlg.ShowModal() == HandleExifDlg::kOkResult;
}
