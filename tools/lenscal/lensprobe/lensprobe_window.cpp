// The window subcommands of lensprobe: the large view over one image and the
// analysis dialog over photos. With --screenshot the window is saved as a PNG
// once it has drawn and then closed, for the demo and the tests; without it
// the user closes it.

#include "tools/lenscal/lensprobe/lensprobe_window.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>
#include <wx/timer.h>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/float_image.h"
#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/window/analysis_progress_dlg.h"
#include "tools/lenscal/window/lenscal_app.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/toolkit_locale.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/lenscal/window/window_capture.h"
#include "tools/lenscal/lensprobe/probe_reply.h"
#include "utils/program_options.h"

namespace {

using LensProbe::fail;

// A failed check of the toolkit is a failure of the command: it is printed on standard error
// and the command ends with status 1, so that the tests that drive the windows through lensprobe
// see every one (a release build of lenscal passes over them unseen).
std::atomic<int> toolkitAssertions{0};

void countToolkitAssertions() {
  wxSetAssertHandler(
      [](const wxString &file, int line, const wxString &func, const wxString &cond, const wxString &msg) {
        ++toolkitAssertions;
        std::fprintf(stderr, "toolkit assertion at %s:%d in %s: %s %s\n", file.utf8_str().data(), line,
                     func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
      });
}

// The command's status once its windows are gone.
int windowCommandStatus() { return toolkitAssertions.load() == 0 ? 0 : fail(4, "toolkit assertions failed"); }

// Starts the toolkit once; false without a display. The toolkit gets the
// program's name only: the rest is lensprobe's own command line, which the
// toolkit would parse as its options and answer with its usage text.
bool startToolkit(char *program) {
  int argc = 1;
  char *argv[] = {program, nullptr};
  wxApp::SetInstance(new wxApp());
  countToolkitAssertions();
  if (!wxEntryStart(argc, argv)) return false;
  wxTheApp->CallOnInit();
  useCNumberFormat();
  return true;
}

// Splits off "--screenshot PATH"; the rest stays in args.
// The words of a window command from argv[first]: "--screenshot OUT.png" (in every form, through
// the table every program shares) and the operands; false after a refusal.
bool readWindowWords(int argc, char **argv, int first, std::vector<const char *> &args, std::string &shot) {
  KUtils::CommandLineTable table;
  table.program = "lensprobe";
  table.report = [](int code, const std::string &message) { fail(code, message.c_str()); };
  table.options = {KUtils::textOption("--screenshot", [&shot](const char *v) { shot = v; })};
  table.operand = KUtils::collectOperands(args);
  return KUtils::parseCommandLine(table, argc, argv, first).run;
}

// Checks every 200 ms whether the dialog may be closed; then saves it and
// ends its modal loop with `result`.
class ShotTimer : public wxTimer {
public:
  ShotTimer(std::string path, std::function<wxDialog *()> find, std::function<bool()> ready, int result)
      : path_(std::move(path)), find_(std::move(find)), ready_(std::move(ready)), result_(result) {}
  void Notify() override {
    wxDialog *dlg = find_();
    if (!dlg || !dlg->IsModal() || !ready_()) return;
    if (++ticks_ < 2) // one more tick for the window to draw
      return;
    saveWindowImage(dlg, path_);
    Stop();
    dlg->EndModal(result_);
  }

private:
  std::string path_;
  std::function<wxDialog *()> find_;
  std::function<bool()> ready_;
  int result_;
  int ticks_ = 0;
};

wxDialog *topDialog() {
  for (wxWindow *w : wxTopLevelWindows)
    if (auto *d = dynamic_cast<wxDialog *>(w); d && d->IsModal()) return d;
  return nullptr;
}

} // namespace

int viewCommand(int argc, char **argv) {
  std::vector<const char *> args;
  std::string shot;
  if (!readWindowWords(argc, argv, 2, args, shot)) return 1;
  if (args.size() != 1) return fail(1, "usage: lensprobe view IMAGE [--screenshot OUT.png]");
  KUtils::ErrorChain err;
  std::unique_ptr<FPImage> image(loadFPImage(args[0], err));
  if (!image) return fail(err.getCode(0), err.getText().ptr());
  if (!startToolkit(argv[0])) return fail(3, "the toolkit does not start (no display?)");
  std::unique_ptr<ShotTimer> timer;
  if (!shot.empty()) {
    timer = std::make_unique<ShotTimer>(
        shot, topDialog, [] { return true; }, 0);
    timer->Start(200);
  }
  const int r = showImagePreview(nullptr, wxFileName(wxString::FromUTF8(args[0])).GetFullName(), image.get());
  timer.reset();
  std::printf("closed %d\n", r);
  wxEntryCleanup();
  return windowCommandStatus();
}

int analyzeDialogCommand(int argc, char **argv) {
  std::vector<const char *> args;
  std::string shot;
  if (!readWindowWords(argc, argv, 3, args, shot)) return 1;
  if (args.empty()) return fail(1, "usage: lensprobe analyze --dialog PHOTO... [--screenshot OUT.png]");
  DistortionProfile entries;
  wxArrayInt selection;
  for (const char *photo : args) {
    CalibrationEntry e;
    if (std::strlen(photo) >= size_t(CalibrationEntry::kPathSize)) return fail(2, "photo path too long");
    e.calibrationPhotoFile = photo;
    selection.Add(entries.count());
    entries.append(e);
  }
  if (!startToolkit(argv[0])) return fail(3, "the toolkit does not start (no display?)");
  int r;
  std::vector<std::string> errors;
  std::vector<AnalysisQuality> qualities;
  {
    AnalysisProgressDlg dlg(nullptr, &entries, &selection);
    std::unique_ptr<ShotTimer> timer;
    if (!shot.empty()) {
      // Saved and closed with OK once every photo is reported.
      timer = std::make_unique<ShotTimer>(
          shot, [&dlg]() -> wxDialog * { return &dlg; }, [&dlg] { return dlg.finished(); }, 1);
      timer->Start(200);
    }
    dlg.startAnalysis();
    r = dlg.ShowModal();
    for (size_t i = 0; i < dlg.errors.size(); ++i) errors.push_back(dlg.errors[i].utf8_str().data());
    for (int i = 0; i < dlg.qualities.count(); ++i) qualities.push_back(dlg.qualities[i]);
  }
  std::printf("result %d\n", r);
  for (size_t i = 0; i < errors.size(); ++i) {
    const CalibrationEntry &e = entries[selection[i]];
    const AnalysisQuality &q = qualities[i];
    if (!errors[i].empty())
      std::printf("%s: %s\n", e.calibrationPhotoFile.c_str(), errors[i].c_str());
    else
      std::printf("%s: %.9g %.9g %.9g %.9g %.9g %.9g quality %.9g %.9g %.9g %.9g\n", e.calibrationPhotoFile.c_str(),
                  e.k0, e.k1, e.k2, e.squeeze, e.lambda_x, e.lambda_y, q.interCentralDist, q.perspDiff,
                  q.axial90AngleDev, q.imageRotationAngle);
  }
  wxEntryCleanup();
  return windowCommandStatus();
}

namespace {

// Answers every modal dialog at once with OK and prints what it said.
class AnswerEveryDialog : public wxModalDialogHook {
protected:
  int Enter(wxDialog *dialog) override {
    wxString text;
    if (auto *box = dynamic_cast<wxMessageDialog *>(dialog))
      text = box->GetCaption() + ": " + box->GetMessage();
    else
      text = dialog->GetTitle();
    text.Replace("\n", "\\n");
    std::printf("box %s\n", text.utf8_str().data());
    return wxID_OK;
  }
  void Exit(wxDialog *) override {}
};

} // namespace

int startupCommand(int argc, char **argv) {
  std::string save, shot;
  // Its own options up to "--"; what follows is lenscal's command line.
  int i = 2;
  while (i < argc && std::strcmp(argv[i], "--") != 0) ++i;
  KUtils::CommandLineTable table;
  table.program = "lensprobe";
  table.report = [](int code, const std::string &message) { fail(code, message.c_str()); };
  table.options = {KUtils::textOption("--save", [&save](const char *v) { save = v; }),
                   KUtils::textOption("--screenshot", [&shot](const char *v) { shot = v; })};
  if (!KUtils::parseCommandLine(table, i, argv, 2).run) return 1;
  std::vector<char *> args{const_cast<char *>("lenscal")};
  for (++i; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  // The user's locale, as the desktop's toolkit sets it for a program.
  std::setlocale(LC_ALL, "");
  std::printf("locale %s\n", std::setlocale(LC_CTYPE, nullptr));
  wxApp::SetInstance(new LenscalApp());
  countToolkitAssertions();
  keepRawArguments(count, args.data());
  if (!wxEntryStart(count, args.data())) return fail(3, "the toolkit does not start (no display?)");
  AnswerEveryDialog hook;
  hook.Register();
  const bool opened = wxTheApp->CallOnInit();
  std::printf("init %d\nnumeric %s\n", opened ? 1 : 0, std::setlocale(LC_NUMERIC, nullptr));
  for (wxWindow *w : wxTopLevelWindows) {
    auto *frame = dynamic_cast<MainFrame *>(w);
    if (!frame) continue;
    std::printf("window %s size %d %d\n", frame->GetTitle().utf8_str().data(), frame->GetSize().x, frame->GetSize().y);
    for (int e = 0; e < frame->entries().count(); ++e) {
      const CalibrationEntry &entry = frame->entries()[e];
      std::printf("entry %s %.3f %.7f\n", entry.calibrationPhotoFile.c_str(), entry.focalLength, entry.k1);
    }
    if (!save.empty())
      std::printf("saved %d\n", KUtils::saveDistortionProfile(save.c_str(), frame->entries()).isError() ? 0 : 1);
    if (!shot.empty()) {
      for (int n = 0; n < 20; ++n) {
        wxTheApp->Yield(true);
        wxMilliSleep(20);
      }
      saveWindowImage(frame, shot);
    }
    frame->setModified(false);
    frame->Close(true);
  }
  std::printf("thresholds %.3f\n", maxPerspDiff);
  wxTheApp->Yield(true);
  // The messages of the closing (a preferences file that could not be saved) are shown
  // and answered here, not in a box that nobody answers after the hook is gone.
  wxLog::FlushActive();
  hook.Unregister();
  wxEntryCleanup();
  return windowCommandStatus();
}
