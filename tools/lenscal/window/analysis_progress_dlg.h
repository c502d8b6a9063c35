#pragma once

// The "Analyzing photos..." dialog: one thread analyses the chosen
// calibration photos in turn while the dialog lists each result with a
// quality word and shows the four quality measures of the selected row. With
// detection details on, each photo's black-and-white image and grid is shown
// in the large view while the thread waits.

#include <wx/dialog.h>
#include <wx/dynarray.h>
#include <wx/listctrl.h>
#include <wx/thread.h>

#include <atomic>
#include <functional>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/photo_analysis.h"

class wxButton;
class wxGauge;
class wxScrolledWindow;
class wxStaticText;
class AnalysisProgressDlg;

// A copy of what the analysis shows, carried to the window thread.
class wxShowImageEvent : public wxNotifyEvent {
public:
  wxShowImageEvent(wxEventType type = wxEVT_NULL, int id = 0) : wxNotifyEvent(type, id) {}
  wxShowImageEvent(const wxShowImageEvent &other) : wxNotifyEvent(other), data(other.data) {}
  wxEvent *Clone() const override { return new wxShowImageEvent(*this); }

  ShowImageData data;

private:
  wxDECLARE_DYNAMIC_CLASS(wxShowImageEvent);
};

wxDECLARE_EVENT(showImageEventType, wxShowImageEvent);
wxDECLARE_EVENT(progressEventType, wxCommandEvent);

// What the analysis thread runs on each photo: the photo analysis (tests put a stand-in
// here, to fail a photo the way a machine short of memory does).
extern std::function<KUtils::ErrorChain(CalibrationEntry &, AnalysisQuality &, ShowImageInterface *)>
    dialogPhotoAnalysis;

class AnalysisThread : public wxThread, public ShowImageInterface {
public:
  explicit AnalysisThread(AnalysisProgressDlg *dialog);

  void showImage(const ShowImageData *data) override;

  AnalysisProgressDlg *dialog;
  bool showGrids; // "options.debug_grids"
  std::atomic<bool> abort{false};

protected:
  ExitCode Entry() override;

private:
  void analyseSelection();
};

// A report list whose first column keeps a third of the width.
class ResizeableListCtrl : public wxListCtrl {
public:
  ResizeableListCtrl(wxWindow *parent, int id, const wxSize &size);
  // The rows' names of the first column, shown without their starts where the column is too
  // narrow for them: two photos of one lens differ at their ends ("..._24mm.jpg", "..._35mm.jpg").
  void setNames(const wxArrayString &names);

private:
  void showNames();
  wxArrayString names_;
};

class AnalysisProgressDlg : public wxDialog {
public:
  AnalysisProgressDlg(wxWindow *parent, DistortionProfile *entries, wxArrayInt *selection);
  ~AnalysisProgressDlg() override;

  // Starts the analysis thread; call before ShowModal. The modal result is 1
  // when the dialog saw the thread finish, else 0.
  void startAnalysis();

  // Results, one per processed photo: empty on success, else "ERROR: " and the
  // error's text.
  wxArrayString errors;
  KUtils::Table<AnalysisQuality, 100> qualities;

  wxListCtrl *list() const { return list_; }
  wxGauge *gauge() const { return gauge_; }
  wxButton *okButton() const { return okButton_; }
  wxButton *cancelButton() const { return cancelButton_; }
  wxStaticText *valueLabel(int i) const { return valueLabels_[i]; }
  // The run went through to its end (not cancelled): OK takes its results.
  bool finished() const { return finished_ && !cancelled_; }

  static constexpr int kListId = 101;
  static constexpr int kOkId = 102;

private:
  friend class AnalysisThread;

  void onClose(wxCloseEvent &event);
  void onOK(wxCommandEvent &event);
  void onItemSelected(wxListEvent &event);
  void onShowImage(wxShowImageEvent &event);
  void onProgress(wxCommandEvent &event);
  // Shows what the thread has done since the last call; true once the thread has ended.
  bool reportProgress();
  void stopAnalysis();
  void end();
  void fitStatus(const wxString &status);

  DistortionProfile *entries_;
  wxArrayInt *selection_;
  wxMutex lock_;     // entries, qualities, errors, processed, threadDone
  wxMutex stopLock_; // held while the dialog stops the thread
  bool threadDone_ = false;
  wxSemaphore imageShown_{0, 1};
  KUtils::Table<int, 100> rowIds_;
  int processed_ = 0;
  int reported_ = 0;
  wxScrolledWindow *contents_ = nullptr; // all but OK and Cancel
  ResizeableListCtrl *list_ = nullptr;
  wxStaticText *valueLabels_[4] = {};
  int valueWidth_ = 0; // the width the values wrap to on a narrow screen; 0: they do not
  wxButton *okButton_ = nullptr;
  wxButton *cancelButton_ = nullptr; // while the run goes on: stop it and keep none of its results
  wxGauge *gauge_ = nullptr;
  bool finished_ = false;
  bool cancelled_ = false; // Cancel, Escape or the close box while the run went on
  AnalysisThread *thread_ = nullptr;
};

// "perfect" ... "poor": how many of the four measures reach half their
// threshold.
const char *qualityWord(const AnalysisQuality &quality);
// The details text of one measure: "-" for -1, else "Poor (1.5%, acceptable:
// <2.0%)" and the like. Measures in the order of the dialog: centre
// distance, perspective, central angle, misalignment.
wxString measureText(int measure, float value);
