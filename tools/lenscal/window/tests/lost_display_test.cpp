// The display that goes away while lenscal writes: each case ends the process, so it runs
// alone, started by tools/lenscal/tests/lost_display_test.py (which names the folder to
// work in through KELO_LOST_DISPLAY_FOLDER and looks at what is left there afterwards);
// elsewhere it is skipped. The case ends the X server of its own display (the one
// xvfb-run started for it) in the middle of the writing.

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/listbox.h>
#include <wx/progdlg.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/lenscal/tests/gradient_image.h"
#include "tools/lenscal/window/batch_progress.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/lenscal_app.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/window_common/display_loss.h"

namespace {

class LostDisplay : public testing::Test {
protected:
  void SetUp() override {
    const char *f = std::getenv("KELO_LOST_DISPLAY_FOLDER");
    if (!f) GTEST_SKIP() << "started by lost_display_test.py";
    folder = f;
    preferences.reset();
    distortSettings.setDefaults();
    // As the program does once the toolkit is on its display.
    endCleanlyWhenTheDisplayGoes("lenscal");
    photo = folder + "/photo.png";
    lenscal_test::writeGradientImage(photo, 1600, 1200, 0.25f);
    CalibrationEntry e;
    e.calibrationPhotoFile = photo.c_str();
    e.focalLength = 24;
    e.k1 = -0.05;
    e.flags = CalibrationEntry::kFitted;
    profile.append(e);
  }
  // Ends the X server of this process's display; the server's pid is in its lock file.
  static void endTheServer() {
    const char *display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && display[0] == ':');
    FILE *lock = std::fopen(("/tmp/.X" + std::to_string(std::atoi(display + 1)) + "-lock").c_str(), "r");
    ASSERT_TRUE(lock);
    int server = 0;
    const int read = std::fscanf(lock, "%d", &server);
    std::fclose(lock);
    ASSERT_EQ(read, 1);
    std::printf("ending the display's server\n");
    std::fflush(stdout);
    kill(server, SIGTERM);
  }
  static wxGenericProgressDialog *shownProgressDialog() {
    for (wxWindow *w : wxTopLevelWindows)
      if (auto *d = dynamic_cast<wxGenericProgressDialog *>(w); d && d->IsShown()) return d;
    return nullptr;
  }
  std::string folder, photo;
  DistortionProfile profile;
};

// The map's name is held by an empty file while the map is computed, on the window thread,
// whose progress bar lets the toolkit see the display go.
TEST_F(LostDisplay, WhileADistortionMapIsComputed) {
  mkdir((folder + "/Processed").c_str(), 0755);
  // Once the progress bar yields while the map is computed: nothing lies under its name yet,
  // which it takes only when the map is whole.
  const std::string map = folder + "/Processed/photo_DistortionMap.exr";
  window_test::whenReady([&] { return shownProgressDialog() != nullptr && access(map.c_str(), F_OK) != 0; },
                         [] { endTheServer(); });
  generateDistortionMap(nullptr, photo.c_str(), profile);
  ADD_FAILURE() << "the map was finished after its display went away";
}

// A batch's workers write while the window thread sees the display go.
TEST_F(LostDisplay, WhileABatchWrites) {
  DistortUndistortDlg dlg(nullptr, &profile, {});
  for (int i = 0; i < 24; ++i) dlg.general()->list->Append(wxString::FromUTF8(photo.c_str()));
  dlg.general()->outputDir->SetValue(wxString::FromUTF8((folder + "/out").c_str()));
  mkdir((folder + "/out").c_str(), 0755);
  dlg.options()->threads->SetValue(3);
  dlg.options()->pngCompression->SetValue(1);
  wxCommandEvent process(wxEVT_BUTTON, 0);
  dlg.GetEventHandler()->ProcessEvent(process);
  ASSERT_NE(dlg.bossThread(), nullptr);
  window_test::whenReady([&] { return dlg.bossThread() && dlg.bossThread()->batch.doneImages >= 1; },
                         [] { endTheServer(); });
  for (int i = 0; i < 24000 && dlg.bossThread(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(5);
  }
  ADD_FAILURE() << "the batch went on after its display went away";
}

} // namespace
