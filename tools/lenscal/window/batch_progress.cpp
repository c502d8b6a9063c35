#include "tools/lenscal/window/batch_progress.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "tools/lenscal/float_image.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/message_text.h"
#include "utils/file_names.h"
#include "utils/file_replacement.h"

wxDEFINE_EVENT(processingDoneEventType, wxCommandEvent);

ProgressTimer::ProgressTimer(BossThread *boss, wxWindow *owner)
    : boss_(boss), dialog_(makeProgressDialog("Processing Images", "Processing images ... ", 1000, owner,
                                              wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_ELAPSED_TIME |
                                                  wxPD_SMOOTH | wxPD_REMAINING_TIME)),
      owner_(owner) {}

// Top-level windows go through Destroy: the toolkit may still hold events for them.
ProgressTimer::~ProgressTimer() {
  Stop();
  closeProgressDialog(dialog_);
}

ProgressBar::~ProgressBar() { closeProgressDialog(dialog_); }

void ProgressTimer::Notify() {
  if (done_) return;
  BatchCorrection &batch = boss_->batch;
  if (batch.finished) {
    Stop();
    done_ = true;
    boss_->Wait();
    wxQueueEvent(owner_, new wxCommandEvent(processingDoneEventType, 0));
    return;
  }
  const float progress = batch.progress();
  const wxString text =
      wxString::Format("Processing images ... %d of %d", batch.doneImages.load(), batch.images.count());
  if (!dialog_->Update(static_cast<int>(progress * 1000), text)) batch.aborted = 1;
  focus_.askFor(dialog_.get());
}

ProgressBar::ProgressBar(wxWindow *parent, const wxString &message, const wxString &title, int maximum)
    : dialog_(makeProgressDialog(title, message, std::max(maximum, 0), parent,
                                 wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_SMOOTH)),
      range_(maximum < 1 ? 0 : maximum) {
  dialog_->Update(0, wxString());
}

void ProgressBar::update(float fraction, const wxString &message) {
  if (!cancelled_ && !dialog_->Update(static_cast<int>(range_ * fraction), message)) cancelled_ = true;
  wxTheApp->Yield(true);
  // A Cancel pressed in that yield counts now, also after the work's last update.
  if (dialog_->WasCancelled()) cancelled_ = true;
  focus_.askFor(dialog_.get());
}

OutputFolderAnswer offerOutputFolder(const wxString &folder, std::string *reason) {
  if (wxFileName::DirExists(folder)) return OutputFolderAnswer::Ready;
  // Named: a distortion map goes to a folder beside its photo that the user has not typed.
  if (wxMessageBox(wrappableText("The output directory \"" + folder +
                                 "\" doesn't exist. Do you want to create it and continue?"),
                   "Question", wxYES_NO | wxICON_QUESTION) != wxYES)
    return OutputFolderAnswer::Declined;
  // Made whole, with every folder above it that is missing too ("new/sub").
  const std::string bytes = fileNameBytes(folder);
  errno = 0;
  if (KUtils::createFolders((bytes + "/").c_str()) && KUtils::isDirectory(bytes.c_str()))
    return OutputFolderAnswer::Ready;
  if (reason) *reason = KUtils::fileWriteErrorText(errno ? errno : ENOTDIR);
  return OutputFolderAnswer::Failed;
}

bool checkOutputDirectory(const wxString &folder) {
  std::string reason;
  const OutputFolderAnswer answer = offerOutputFolder(folder, &reason);
  if (answer == OutputFolderAnswer::Failed)
    wxMessageBox(wrappableText("The output folder \"" + folder +
                               "\" could not be made: " + wxString::FromUTF8(reason.c_str()) + "."),
                 "Error", wxOK | wxICON_ERROR);
  return answer != OutputFolderAnswer::Ready;
}

namespace {
std::function<void()> &mapWrittenHook() {
  static std::function<void()> hook;
  return hook;
}
} // namespace

void setDistortionMapWrittenHook(std::function<void()> hook) { mapWrittenHook() = std::move(hook); }

KUtils::ErrorChain generateDistortionMap(wxWindow *parent, const char *photo, const DistortionProfile &entries) {
  DistortSettings settings;
  settings.setForDistortionMap();
  const wxString folder = wxFileName(fileNameText(photo)).GetPath() + "/Processed";
  DistortionSettings distortion(entries, settings.direction, 1, 0.0f, nullptr);
  distortion.distortionMap = settings.gen_distortion_map;
  distortion.mapDownscale = settings.map_downscale;
  // A "No" to making the folder is the user's choice, not a failure: the caller says that
  // nothing was processed.
  std::string reason;
  switch (offerOutputFolder(folder, &reason)) {
  case OutputFolderAnswer::Ready: break;
  case OutputFolderAnswer::Declined:
    return makeLensError("generateDistortionMap", kLensFolderDeclined, fileNameBytes(folder).c_str());
  case OutputFolderAnswer::Failed:
    return makeLensError("generateDistortionMap", kLensCannotCreateFolder,
                         (fileNameBytes(folder) + ": " + reason).c_str());
  }
  ProgressBar bar(parent, "Generating Distortion Map...\n", "Processing...", 100);
  distortion.progress = &bar;
  std::string out;
  KUtils::ErrorChain err = generateProcessedFilename(photo, fileNameBytes(folder).c_str(), distortion, out, "exr");
  if (err.isError()) return err;
  // The name is the map's from here on; nothing lies under it until the map is whole.
  struct Reserved {
    const std::string &name;
    ~Reserved() { releaseProcessedFilename(name); }
  } reserved{out};
  std::unique_ptr<FPImage> source(loadFPImage(photo, err));
  if (!source) {
    return makeLensError("generateDistortionMap", kLensCannotLoad, err.getText().ptr());
  }
  FPImage map;
  err = runImageDistorter(*source, distortion, map);
  if (err.isError()) {
    // Cancelled by the user: no error to report.
    if (bar.aborted()) return makeLensError("generateDistortionMap", kLensAborted);
    return makeLensError("generateDistortionMap", kLensCannotProcess, err.getText().ptr());
  }
  ImageWriterWrapper writer(settings);
  {
    const KUtils::NewFilesOnlyHold newFileOnly;
    err = writer.saveImage(out.c_str(), "exr", &map);
  }
  if (err.getCode(0) != 0) return err;
  if (mapWrittenHook()) mapWrittenHook()();
  bar.update(0.99f, "Clean up...");
  // The write takes no clicks: a Cancel pressed meanwhile is seen only now, and still counts,
  // so what the user cancelled is not left behind.
  if (bar.aborted()) {
    std::remove(out.c_str());
    return makeLensError("generateDistortionMap", kLensAborted);
  }
  return KUtils::ErrorChain();
}
