#pragma once

// The window side of a correction batch: the thread that runs it, the timer
// that shows its progress (and cancels it), a progress bar for single
// images, and the distortion map of one calibration photo.

#include <wx/progdlg.h>
#include <wx/thread.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <functional>
#include <memory>
#include <string>

#include "tools/lenscal/batch_correction.h"
#include "tools/lenscal/image_distorter.h"
#include "tools/window_common/progress_dialogs.h"
#include "utils/escaped_exception.h"

wxDECLARE_EVENT(processingDoneEventType, wxCommandEvent);

// Runs a batch on a thread of its own: the thread only waits for the pool.
class BossThread : public wxThread {
public:
  BossThread(const OutputFormats *formats, int threadCount)
      : wxThread(wxTHREAD_JOINABLE), batch(formats, threadCount) {}
  BatchCorrection batch;
  // Why the batch stopped when something escaped it (out of memory, most often); empty
  // otherwise. Read once the batch has finished.
  char escapedReason[160] = {};

protected:
  ExitCode Entry() override {
    // Whatever escapes the batch ends it with its reason for the dialog, not the thread with
    // the toolkit's "unhandled exception" and a dialog that waits for ever.
    try {
      batch.run();
    } catch (...) {
      KUtils::currentExceptionReason(escapedReason, sizeof escapedReason);
      batch.finished = 1;
    }
    return 0;
  }
};

// Every 500 ms: the batch's progress in a dialog with Cancel; once the batch
// has finished, waits for its thread and posts processingDoneEventType to
// the owner.
class ProgressTimer : public wxTimer {
public:
  ProgressTimer(BossThread *boss, wxWindow *owner);
  ~ProgressTimer() override;
  void Notify() override;
  wxProgressDialog *dialog() { return dialog_.get(); }

private:
  BossThread *boss_;
  bool done_ = false;
  std::unique_ptr<wxProgressDialog> dialog_;
  FocusRequest focus_;
  wxWindow *owner_;
};

// A progress dialog with Cancel for one image's work.
class ProgressBar : public ImageProgressCallback {
public:
  ProgressBar(wxWindow *parent, const wxString &message, const wxString &title, int maximum);
  ~ProgressBar() override;
  void progress(float fraction) override { update(fraction, wxString()); }
  void update(float fraction, const wxString &message);
  bool aborted() override { return cancelled_; }

private:
  std::unique_ptr<wxProgressDialog> dialog_;
  FocusRequest focus_;
  bool cancelled_ = false;
  int range_;
};

// A missing output folder offered to the user and made (one level) when the user agrees.
enum class OutputFolderAnswer { Ready, Declined, Failed };
// reason: why the folder could not be made (the system's words), when Failed.
OutputFolderAnswer offerOutputFolder(const wxString &folder, std::string *reason = nullptr);

// Asks about a missing output folder and makes it (one level), saying so when it cannot be
// made; true when the batch must not start.
bool checkOutputDirectory(const wxString &folder);

// Writes the distortion map of the photo as "<name>_DistortionMap.exr"
// (32-bit float, no compression) into the sub-folder "Processed" beside it.
// Cancelled in its progress dialog, it writes nothing and answers kLensAborted.
KUtils::ErrorChain generateDistortionMap(wxWindow *parent, const char *photo, const DistortionProfile &entries);
// Called once the map is written, before its progress dialog's last step (the window takes no
// clicks meanwhile); tests press Cancel there as a user whose click waited for the write.
void setDistortionMapWrittenHook(std::function<void()> hook);
