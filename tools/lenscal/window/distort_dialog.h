#pragma once

// "Distort/correct images": a list of images corrected (or distorted)
// through the current profile, with the output folder, direction,
// resampling, threads, output format and per-format settings, started as a
// batch on the thread pool.

#include <wx/dialog.h>
#include <wx/panel.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/distort_settings.h"
#include "tools/lenscal/focal_length_file.h"

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxListBox;
class wxNotebook;
class wxRadioButton;
class wxSlider;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;
class BossThread;
class ProgressTimer;

// The settings record of the program, kept between dialogs.
extern DistortSettings distortSettings;

// From and to the "dds." preferences. Stored values out of their ranges
// are not taken.
// Why the batch cannot write into the output folder, checked before a batch starts (empty when
// it can): outputFolderProblem; tests put a stand-in here, to refuse a folder the way
// permissions do for a user other than root.
extern std::function<std::string(const char *folder)> batchFolderProblem;

void loadDistortSettings(DistortSettings &settings);
void saveDistortSettings(const DistortSettings &settings);

class DistortUndistortDlg;

class GeneralTab : public wxPanel {
public:
  explicit GeneralTab(DistortUndistortDlg *dialog);
  wxListBox *list = nullptr;
  wxButton *addFiles = nullptr, *addDirectory = nullptr, *remove = nullptr, *browse = nullptr;
  wxTextCtrl *outputDir = nullptr;
  wxRadioButton *undistort = nullptr, *distort = nullptr;
  // "Add directory..." with a chosen folder (the part after the folder chooser).
  void addDirectory_(const wxString &folder);

private:
  DistortUndistortDlg *dialog_;
};

class OptionsTab : public wxPanel {
public:
  OptionsTab(DistortUndistortDlg *dialog, bool selectedEntryRow);
  wxComboBox *quality = nullptr, *format = nullptr, *exrCompression = nullptr, *exrBits = nullptr, *pngBits = nullptr,
             *tiffBits = nullptr;
  wxCheckBox *slowAlgo = nullptr, *lowPriority = nullptr, *mapOnly = nullptr;
  wxSpinCtrl *threads = nullptr, *pngCompression = nullptr;
  wxRadioButton *useSelected = nullptr, *useEntire = nullptr;
  wxSlider *jpegQuality = nullptr;
  wxStaticText *jpegValue = nullptr;
  wxButton *preview = nullptr, *reset = nullptr;
  // The controls given a size of their own, which is their least size.
  std::vector<wxWindow *> sizedControls;

  // Puts the resampling check box on a line of its own below the quality box, where the dialog
  // as laid out is wider than `room` (at a large font the row ran past a small screen's edge).
  // At a size that fits, the page keeps its one row, and the dialog its height. Returns whether
  // it moved the check box.
  bool stackQualityRowToFit(int room);

private:
  DistortUndistortDlg *dialog_;
  wxBoxSizer *qualityRow_ = nullptr;
  bool qualityRowStacked_ = false;
};

class DialogPause;

class DistortUndistortDlg : public wxDialog {
public:
  DistortUndistortDlg(wxWindow *parent, DistortionProfile *profile, const std::vector<int> &selection);
  ~DistortUndistortDlg() override;

  void applySettings(const DistortSettings &settings);
  void collectSettings(DistortSettings &settings);
  wxString imageAt(int index) const;
  void updateButtons();
  void onProcess();
  void onProcessingDone(wxCommandEvent &event);

  const OutputFormats &formats() const { return formats_; }
  GeneralTab *general() const { return general_; }
  OptionsTab *options() const { return options_; }
  wxButton *processButton() const { return process_; }
  wxNotebook *notebook() const { return notebook_; }
  BossThread *bossThread() const { return boss_.get(); }
  ProgressTimer *progressTimer() const { return timer_.get(); }
  DistortionProfile &profile() { return *profile_; }

private:
  void close();
  void startBatch();

  DistortionProfile *profile_;
  std::vector<int> selection_;
  OutputFormats formats_;
  wxNotebook *notebook_ = nullptr;
  GeneralTab *general_ = nullptr;
  OptionsTab *options_ = nullptr;
  wxButton *process_ = nullptr;
  std::unique_ptr<BossThread> boss_;
  std::unique_ptr<ProgressTimer> timer_;
  // The dialog disabled while a batch runs.
  std::unique_ptr<DialogPause> pause_;
  bool needsFocal_ = false;
  bool starting_ = false; // Process is checking the images and starting the batch
  std::vector<std::string> noExifNames_;
};

void showDistortUndistortDlg(wxWindow *parent, DistortionProfile *profile, const std::vector<int> &selection);

// Loads the image and shows its distortion map at a quarter size.
void previewDistortionMap(wxWindow *parent, const wxString &file, const DistortionProfile &profile);

// The files below the folder in the formats the batch reads and writes (by their extension), in
// listing order, without following links to folders and leaving out names that hold a line
// feed (they could not be stored in the program's line-based files).
std::vector<std::string> listImageFiles(const std::string &folder, const OutputFormats &formats);
// Called with each file name the walks above look at, on the thread that walks (tests hold a
// walk there); none by default.
extern std::function<void(const std::string &name)> imageWalkProbe;
// The same on a thread of its own: the window thread waits, and once the walk has taken a moment
// a progress dialog over the parent shows how many folders were read, with Cancel (then
// cancelled is set and nothing is returned).
std::vector<std::string> listImageFilesShowingProgress(wxWindow *parent, const std::string &folder,
                                                       const OutputFormats &formats, bool &cancelled);
