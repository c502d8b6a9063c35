// The main window's commands that do the real work on the calibration
// photos: the automatic and the manual analysis, the test correction of one
// photo, the batch correction dialog and the detection thresholds.

#include <wx/msgdlg.h>

#include <memory>

#include "tools/lenscal/float_image.h"
#include "tools/lenscal/image_distorter.h"
#include "tools/lenscal/window/analysis_progress_dlg.h"
#include "tools/lenscal/window/batch_progress.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/manual_analyze_dlg.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "utils/path_utils.h"

// The dialog writes the entry itself; it is shown only when it could load
// the photo (it has told the user why not otherwise).
std::function<void(wxWindow *parent, CalibrationEntry &entry, ManualAnalysisData &data)> manualAnalysisStep =
    [](wxWindow *parent, CalibrationEntry &entry, ManualAnalysisData &data) {
      // A wxWidgets dialog is deleted through Destroy(), never with delete. It gets a pointer to
      // the entry, so the entry must keep its place in memory until ShowModal() has returned.
      auto *dlg = new ManualAnalyzeDlg(parent, &entry, data);
      if (dlg->isLoaded()) dlg->ShowModal();
      dlg->Destroy();
    };

namespace {

// What went wrong in the user's words (the functions it went through go to the debug output).
wxString chainText(const KUtils::ErrorChain &err) { return userErrorText(err); }

} // namespace

// Starts from the rows selected in the grid, widens them to every row when nothing is selected or
// the user asks for it, then drops the fitted ones unless they are to be run again. An empty
// result tells the caller to stop: it comes from Cancel, from an empty list, or from declining to
// reprocess when every row was fitted.
void MainFrame::selectRowsForAnalysis(wxArrayInt &selection) {
  selection = selectedRows();
  const int n = grid_->GetNumberRows();
  bool all = true;
  // With 5 rows, a selection of 2 brings up the question, while 0 or 5 go straight on with all
  // rows.
  if (!selection.empty() && static_cast<int>(selection.size()) < n) {
    const int answer = wxMessageBox(
        "You have selected only some of the files. Process only the selected?\nIf you choose NO, all files will be "
        "analyzed",
        "Question", wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
    if (answer != wxYES && answer != wxNO) {
      selection.clear();
      return;
    }
    all = answer == wxNO;
  }
  if (all) {
    selection.clear();
    for (int i = 0; i < n; ++i) selection.Add(i);
  }
  int analysed = 0;
  for (int row : selection) analysed += (entries_[row].flags & CalibrationEntry::kFitted) != 0;
  if (analysed == 0) return;
  const wxString prefix = analysed == static_cast<int>(selection.size()) ? "T" : "Some of t";
  if (wxMessageBox(prefix + "he files you want to analyze are already processed.\nAre you sure you want to reprocess "
                            "them?",
                   "Question", wxYES_NO | wxICON_QUESTION, this) == wxYES)
    return;
  // Without a Yes only the rows not yet fitted are left: of rows 0, 1 and 2 with row 1 fitted, 0
  // and 2 remain.
  wxArrayInt open;
  for (int row : selection)
    if (!(entries_[row].flags & CalibrationEntry::kFitted)) open.Add(row);
  selection = open;
}

// One unusable photo refuses the whole selection. An empty selection passes, so
// choosePhotosToAnalyze() tests for that first.
bool MainFrame::photosAvailable(const wxArrayInt &selection) const {
  for (int row : selection) {
    const char *path = entries_[row].calibrationPhotoFile;
    if (std::string(path) == "<N/A>" || !KUtils::fileExists(path)) return false;
  }
  return true;
}

bool MainFrame::choosePhotosToAnalyze(wxArrayInt &selection) {
  selectRowsForAnalysis(selection);
  if (selection.empty()) return false;
  if (!photosAvailable(selection)) {
    wxMessageBox("These images cannot be analyzed", "Error", wxOK | wxICON_ERROR, this);
    return false;
  }
  return true;
}

void MainFrame::onAnalyze(wxCommandEvent &) {
  wxArrayInt selection;
  if (!choosePhotosToAnalyze(selection)) return;
  // The dialog works directly on entries_, so this copy is the way back when the run does not end
  // with 1.
  const DistortionProfile backup = entries_;
  {
    AnalysisProgressDlg dialog(this, &entries_, &selection);
    preferences.setInt("options.debug_grids", detailsShown() ? 1 : 0);
    dialog.startAnalysis();
    if (dialog.ShowModal() == 1) {
      bool lacks35mm = false;
      // errors[i] belongs to the photo in selection[i], an empty text meaning success. With rows 4
      // and 7 selected and a text only in errors[1], row 4 is refilled and row 7 keeps its old
      // cells.
      for (size_t i = 0; i < dialog.errors.size() && i < selection.size(); ++i)
        if (dialog.errors[i].empty()) fillRow(selection[i], lacks35mm, true);
      // The fitted flags may have changed, and they decide which buttons and menu items are
      // enabled.
      updateSelectionStates();
    } else {
      // Closed before the end: the entries the run had written go back.
      entries_ = backup;
    }
  }
}

void MainFrame::onAnalyzeManually(wxCommandEvent &) {
  wxArrayInt selection;
  if (!choosePhotosToAnalyze(selection)) return;
  for (int row : selection) {
    // entries_ and manualData_ are parallel: the same row number must give the photo and its
    // manual edges.
    manualAnalysisStep(this, entries_[row], *manualData_[row]);
    bool lacks35mm = false;
    fillRow(row, lacks35mm, true);
  }
}

void MainFrame::onTestCorrection(wxCommandEvent &) {
  const wxArrayInt selection = selectedRows();
  if (selection.size() >= 2) {
    wxMessageBox("You can only test the correction on a single image", "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  const int index = selection.empty() ? 0 : selection[0];
  // The count test also catches an empty list, where the fallback row 0 does not exist, before
  // entries_ is indexed.
  if (index >= entries_.count() || !(entries_[index].flags & CalibrationEntry::kFitted)) {
    wxMessageBox("Internal error", "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  // The progress dialog, its abort button and the pending events while the
  // correction runs on this thread.
  auto progress = std::make_unique<ProgressBar>(this, "Correcting distortion...", "Correcting distortion...", 1000);
  KUtils::ErrorChain err;
  std::unique_ptr<FPImage> original(loadFPImage(entries_[index].calibrationPhotoFile, err));
  if (!original || err.isError()) {
    progress.reset();
    if (err.getCode(0) == 1)
      wxMessageBox("Cannot test distortion, because the calibration file is no longer available", "Information",
                   wxOK | wxICON_INFORMATION, this);
    else
      wxMessageBox(chainText(err), "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  // A profile of just this entry, so the test shows the photo's own fitted parameters without
  // influence from the others.
  DistortionProfile list;
  list.append(entries_[index]);
  FPImage corrected;
  DistortionSettings settings(list, DistortionSettings::kUndistort, DistortionSettings::kBilinear, 0.0f, nullptr);
  // A borrowed pointer: the progress dialog must outlive the run, and settings must not serve
  // another run after reset().
  settings.progress = progress.get();
  err = runImageDistorter(*original, settings, corrected);
  // The flag has to be read before reset() destroys the dialog that holds it.
  const bool aborted = progress->aborted();
  progress.reset();
  if (err.isError() && !aborted) {
    wxMessageBox(chainText(err), "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  showImageComparison(this, "Calibration image [corrected]", "Calibration image [original]", &corrected,
                      original.get());
}

void MainFrame::onCorrectDistort(wxCommandEvent &) {
  const wxArrayInt selection = selectedRows();
  // An empty text means no problems and opens the dialog at once. Without a selection the whole
  // list is checked.
  const wxString problems = describeProfileProblems(!selection.empty());
  if (!problems.empty()) {
    const wxString text = (selection.empty() ? wxString() : wxString("In the selected subset of the profile:\n\n")) +
                          problems + "\nDo you still want to proceed?";
    if (wxMessageBox(text, "Warning: problems with profile", wxYES_NO | wxICON_QUESTION, this) != wxYES) return;
  }
  showDistortUndistortDlg(this, &entries_, std::vector<int>(selection.begin(), selection.end()));
}

void MainFrame::onErrorThresholds(wxCommandEvent &) { showErrorThresholdsDialog(this); }
