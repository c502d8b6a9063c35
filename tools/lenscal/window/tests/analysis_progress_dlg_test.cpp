// The analysis dialog with its real thread over generated chart photos (the
// analysis tests' generator): statuses, quality words, details, closing early,
// the large view per photo with detection details on, and the stored size.

#include <gtest/gtest.h>
#include <atomic>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <chrono>
#include <new>
#include <stdexcept>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/lenscal/window/analysis_progress_dlg.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_manager_close.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/lenscal/window/tests/x_keys.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "utils/scratch_folder.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <wx/utils.h>

namespace {

TEST(AnalysisQualityWords, CountsTheMeasuresAtHalfTheirThresholdOrAbove) {
  // Default thresholds: centre 70, perspective 2, angle 0.5, rotation 10.
  struct Case {
    AnalysisQuality q;
    const char *word;
  } cases[] = {
      {{34.9f, 0.99f, 0.24f, 4.9f}, "perfect"}, {{35.0f, 0.5f, 0.1f, 1.0f}, "very good"},
      {{35.0f, 1.0f, 0.1f, 1.0f}, "good"},      {{35.0f, 1.0f, 0.25f, 1.0f}, "average"},
      {{35.0f, 1.0f, 0.25f, 5.0f}, "poor"},     {{80.0f, 3.0f, 0.6f, 12.0f}, "poor"},
  };
  for (const Case &c : cases) EXPECT_STREQ(qualityWord(c.q), c.word) << c.word;
  EXPECT_EQ(measureText(1, 1.5f), "Poor (1.5%, acceptable: <2.0%)");
  EXPECT_EQ(measureText(1, 0.99f), "Good (0.9%, acceptable: <2.0%)");
  EXPECT_EQ(measureText(0, 70.0f), "Inacceptable (70.0%, acceptable: <70.0%)");
  EXPECT_EQ(measureText(2, 0.3f), "Poor (0.3 deg, acceptable: <0.5 deg)");
  EXPECT_EQ(measureText(3, -1.0f), "-");
}

// Holds each photo's analysis until released, counting the photos taken up; the real analysis
// is back once it goes.
struct HeldAnalysis {
  static inline std::atomic<int> started{0};
  static inline std::atomic<bool> released{false};
  HeldAnalysis() {
    started = 0;
    released = false;
    dialogPhotoAnalysis = [](CalibrationEntry &e, AnalysisQuality &q, ShowImageInterface *show) {
      ++started;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return analyzePhoto(e, q, show);
    };
  }
  ~HeldAnalysis() {
    released = true;
    dialogPhotoAnalysis = analyzePhoto;
  }
};

class AnalysisDialog : public testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string dir = KUtils::scratchPattern("lenscal-adlg");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
    const std::string gen = std::string(KELO_PYTHON) + " " + KELO_SOURCE_DIR + "/tools/lenscal/tests/chart_photo.py ";
    ASSERT_EQ(std::system((gen + folder + "/barrel.png 800 600 barrel >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((gen + folder + "/plain.png 800 600 identity >/dev/null").c_str()), 0);
    wxImage blank(800, 600);
    blank.SetRGB(wxRect(0, 0, 800, 600), 230, 230, 230);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    ASSERT_TRUE(blank.SaveFile(folder + "/blank.png", wxBITMAP_TYPE_PNG));
  }
  static void TearDownTestSuite() { std::system(("rm -rf '" + folder + "'").c_str()); }

  void SetUp() override {
    preferences.reset();
    for (const char *name : {"barrel.png", "blank.png", "plain.png"}) {
      CalibrationEntry e;
      e.calibrationPhotoFile = folder + "/" + name;
      selection.Add(entries.count());
      entries.append(e);
    }
  }
  void TearDown() override { preferences.reset(); }

  static wxString status(AnalysisProgressDlg &dlg, int row) { return dlg.list()->GetItemText(row, 1); }

  static std::string folder;
  DistortionProfile entries;
  wxArrayInt selection;
};

std::string AnalysisDialog::folder;

TEST_F(AnalysisDialog, ThreePhotosTheSecondFailing) {
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  EXPECT_EQ(dlg.GetTitle(), "Analyzing photos...");
  EXPECT_EQ(dlg.list()->GetItemText(0, 0), "barrel.png");
  // The file column holds the names whole, and each details line has room for its widest text in
  // the dialog as it first opens.
  EXPECT_GE(dlg.list()->GetSize().x / 3, dlg.list()->GetTextExtent("barrel.png").x);
  for (int m = 0; m < 4; ++m) {
    const wxStaticText *value = dlg.valueLabel(m);
    const int right = value->GetPosition().x + value->GetTextExtent(measureText(m, 99.9f)).x;
    EXPECT_LE(right, value->GetParent()->GetClientSize().x) << measureText(m, 99.9f);
  }
  EXPECT_EQ(status(dlg, 0), "Analyzing...");
  EXPECT_EQ(status(dlg, 1), "");
  EXPECT_FALSE(dlg.okButton()->IsEnabled());
  // While the run goes on, Cancel is on the screen (not only the Escape key), with its mnemonic.
  EXPECT_TRUE(dlg.cancelButton()->IsEnabled());
  EXPECT_EQ(dlg.cancelButton()->GetLabel(), "&Cancel");
  dlg.startAnalysis();
  // Selecting a row still being analysed leaves the details.
  dlg.list()->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  EXPECT_EQ(dlg.valueLabel(1)->GetLabel(), "-");
  window_test::whenReady([&] { return dlg.okButton()->IsEnabled(); },
                         [&] {
                           EXPECT_TRUE(status(dlg, 0).StartsWith("OK (quality: ")) << status(dlg, 0);
                           EXPECT_TRUE(status(dlg, 1).StartsWith("ERROR: ")) << status(dlg, 1);
                           // The status column shows the error whole.
                           EXPECT_GE(dlg.list()->GetColumnWidth(1), dlg.list()->GetTextExtent(status(dlg, 1)).x)
                               << status(dlg, 1);
                           EXPECT_TRUE(status(dlg, 2).StartsWith("OK (quality: ")) << status(dlg, 2);
                           EXPECT_EQ(dlg.gauge()->GetValue(), 3);
                           dlg.list()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                           EXPECT_TRUE(dlg.valueLabel(1)->GetLabel().Contains("acceptable: <2.0%"))
                               << dlg.valueLabel(1)->GetLabel();

                           // Once the run has ended there is nothing to cancel: OK takes the results.
                           EXPECT_FALSE(dlg.cancelButton()->IsEnabled());
                           window_test::screenshot(&dlg, "analysis_progress");
                           wxCommandEvent ok(wxEVT_BUTTON, AnalysisProgressDlg::kOkId);
                           dlg.GetEventHandler()->ProcessEvent(ok);
                         });
  EXPECT_EQ(dlg.ShowModal(), 1);
  ASSERT_EQ(dlg.errors.size(), 3u);
  EXPECT_EQ(dlg.errors[0], "");
  // In the user's words: the functions the error went through stay in the debug output.
  EXPECT_TRUE(dlg.errors[1].StartsWith("ERROR: ")) << dlg.errors[1];
  EXPECT_FALSE(dlg.errors[1].Contains("[")) << dlg.errors[1];
  EXPECT_EQ(dlg.qualities.count(), 3);
  EXPECT_EQ(status(dlg, 0), wxString("OK (quality: ") + qualityWord(dlg.qualities[0]) + ")");
  // Successful entries were written back; the failed one is untouched.
  EXPECT_EQ(entries[0].flags, CalibrationEntry::kFitted);
  EXPECT_GT(entries[0].k1 / entries[0].k0, 0.01); // barrel: corrected outwards
  EXPECT_EQ(entries[1].flags, 0);
  EXPECT_EQ(entries[2].flags, CalibrationEntry::kFitted);
  // The size is kept.
  EXPECT_EQ(preferences.getInt("adlg.w", 0), dlg.GetSize().x);
  EXPECT_EQ(preferences.getInt("adlg.h", 0), dlg.GetSize().y);
}

// An error too wide for the screen (a large font) ends in the list's ellipsis: its column ran past
// the list's edge, the text cut there with no sign that it went on.
TEST_F(AnalysisDialog, AStatusWiderThanTheScreenEndsInAnEllipsis) {
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.list()->SetFont(dlg.list()->GetFont().Scaled(6));
  dlg.startAnalysis();
  window_test::whenReady([&] { return dlg.okButton()->IsEnabled(); },
                         [&] {
                           ASSERT_TRUE(status(dlg, 1).StartsWith("ERROR: ")) << status(dlg, 1);
                           wxTheApp->Yield(true); // the dialog's new size reaches the list
                           const int shown = dlg.list()->GetColumnWidth(0) + dlg.list()->GetColumnWidth(1);
                           EXPECT_LE(shown, dlg.list()->GetClientSize().x);
                           EXPECT_LT(dlg.list()->GetColumnWidth(1), dlg.list()->GetTextExtent(status(dlg, 1)).x);
                           wxCommandEvent ok(wxEVT_BUTTON, AnalysisProgressDlg::kOkId);
                           dlg.GetEventHandler()->ProcessEvent(ok);
                         });
  EXPECT_EQ(dlg.ShowModal(), 1);
}

// Names too long for the file column lose their starts: each row keeps the end that tells two
// photos of one lens apart (both read "Aufnahme_..._Weitwin..." at a large font or scale).
TEST_F(AnalysisDialog, LongNamesKeepTheirEndsInTheFileColumn) {
  const std::string stem = "Aufnahme_" + std::string(90, 'w') + "_Objektiv";
  DistortionProfile two;
  wxArrayInt both;
  for (const char *focal : {"_24mm.jpg", "_35mm.jpg"}) {
    CalibrationEntry e;
    e.calibrationPhotoFile = folder + "/" + stem + focal;
    both.Add(two.count());
    two.append(e);
  }
  AnalysisProgressDlg dlg(nullptr, &two, &both);
  dlg.Show();
  wxListCtrl *list = dlg.list();
  auto fits = [&] {
    for (int row = 0; row < 2; ++row)
      if (list->GetTextExtent(list->GetItemText(row, 0)).x > list->GetColumnWidth(0)) return false;
    return true;
  };
  for (int i = 0; i < 400 && !(dlg.IsShownOnScreen() && fits()); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  ASSERT_LT(list->GetColumnWidth(0), list->GetTextExtent(stem).x); // the names do not fit whole
  for (int row = 0; row < 2; ++row) {
    const wxString shown = list->GetItemText(row, 0);
    EXPECT_TRUE(shown.StartsWith("...")) << shown; // visibly cut
    EXPECT_TRUE(shown.EndsWith(row ? "_35mm.jpg" : "_24mm.jpg")) << shown;
    EXPECT_LE(list->GetTextExtent(shown).x, list->GetColumnWidth(0)) << shown;
  }
  window_test::screenshot(&dlg, "analysis_long_names_cut_in_the_middle");
  dlg.Hide();
}

// Cancel during the run stops it after the photo under way: the dialog ends as a close does, and
// the caller keeps none of the results.
TEST_F(AnalysisDialog, CancelDuringTheRunEndsItWithoutResults) {
  // The first photo's analysis waits until Cancel is pressed, so that the run is under way then.
  HeldAnalysis held;
  std::atomic<bool> &released = HeldAnalysis::released;
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  window_test::whenReady([&] { return dlg.IsModal(); },
                         [&] {
                           const bool cancellable = dlg.cancelButton()->IsEnabled();
                           released = true;
                           EXPECT_TRUE(cancellable);
                           wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
                           cancel.SetEventObject(dlg.cancelButton());
                           dlg.cancelButton()->GetEventHandler()->ProcessEvent(cancel);
                         });
  EXPECT_EQ(dlg.ShowModal(), 0);
}

// A photo whose analysis runs out of memory (as a large photo does on a machine with less
// memory) fails alone: its row says so, the photos before and after it are analysed and kept,
// and OK comes on. Whatever escapes the thread's whole run ends the run the same way.
TEST_F(AnalysisDialog, APhotoThatRunsOutOfMemoryFailsAloneWithItsReason) {
  struct Restore {
    ~Restore() { dialogPhotoAnalysis = analyzePhoto; }
  } restore;
  dialogPhotoAnalysis = [](CalibrationEntry &e, AnalysisQuality &q, ShowImageInterface *show) -> KUtils::ErrorChain {
    if (std::string(e.calibrationPhotoFile).find("blank") != std::string::npos) throw std::bad_alloc();
    return analyzePhoto(e, q, show);
  };
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  window_test::whenReady([&] { return dlg.okButton()->IsEnabled(); },
                         [&] {
                           EXPECT_TRUE(status(dlg, 0).StartsWith("OK (quality: ")) << status(dlg, 0);
                           EXPECT_EQ(status(dlg, 1), "ERROR: out of memory");
                           EXPECT_TRUE(status(dlg, 2).StartsWith("OK (quality: ")) << status(dlg, 2);
                           window_test::screenshot(&dlg, "analysis_out_of_memory");
                           wxCommandEvent ok(wxEVT_BUTTON, AnalysisProgressDlg::kOkId);
                           dlg.GetEventHandler()->ProcessEvent(ok);
                         });
  EXPECT_EQ(dlg.ShowModal(), 1);
  EXPECT_EQ(entries[0].flags, CalibrationEntry::kFitted);
  EXPECT_EQ(entries[1].flags, 0);
  EXPECT_EQ(entries[2].flags, CalibrationEntry::kFitted);

  // Any other exception out of a photo's analysis fails that photo in its own words.
  dialogPhotoAnalysis = [](CalibrationEntry &, AnalysisQuality &, ShowImageInterface *) -> KUtils::ErrorChain {
    throw std::runtime_error("the disk went away");
  };
  DistortionProfile again = entries;
  AnalysisProgressDlg second(nullptr, &again, &selection);
  second.startAnalysis();
  window_test::whenReady([&] { return second.okButton()->IsEnabled(); },
                         [&] {
                           for (int row = 0; row < 3; ++row)
                             EXPECT_EQ(status(second, row), "ERROR: the disk went away") << row;
                           wxCommandEvent ok(wxEVT_BUTTON, AnalysisProgressDlg::kOkId);
                           second.GetEventHandler()->ProcessEvent(ok);
                         });
  EXPECT_EQ(second.ShowModal(), 1);
}

TEST_F(AnalysisDialog, TheCloseBoxDuringTheFirstPhotoEndsAfterIt) {
  preferences.setInt("adlg.w", 500);
  preferences.setInt("adlg.h", 420);
  // With detection details on, the first photo waits for its view: the close
  // box is used right after that view, while the first photo is still under way.
  preferences.setInt("options.debug_grids", 1);
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  EXPECT_EQ(dlg.GetSize().x, 500);
  EXPECT_GE(dlg.GetSize().y, 420);
  dlg.startAnalysis();
  window_test::whenReady([] { return window_test::modalDialog<ViewerDialog>() != nullptr; },
                         [&] {
                           ViewerDialog *view = window_test::modalDialog<ViewerDialog>();
                           ASSERT_NE(view, nullptr);
                           view->EndModal(0);
                           // Closed from the progress dialog's own loop, long before the
                           // next photo is loaded.
                           window_test::runLater(1, [&] { dlg.Close(); });
                         });
  EXPECT_EQ(dlg.ShowModal(), 0);
  // The photo under way was finished and the run stopped there. On a loaded machine the
  // close can come only after the second photo (which fails at once) was taken up, so one
  // or two photos are done, never all three.
  ASSERT_GE(dlg.errors.size(), 1u);
  EXPECT_LT(dlg.errors.size(), 3u);
  EXPECT_EQ(dlg.errors[0], "");
  EXPECT_FALSE(dlg.finished());
  EXPECT_EQ(preferences.getInt("adlg.w", 0), 500);
}

// Escape while the run is under way does what the close box does (the photo under way is
// finished, the run stops there and its results are not taken); before, it did nothing until
// the last photo was done.
TEST_F(AnalysisDialog, EscapeDuringTheRunEndsItAsTheCloseBoxDoes) {
  preferences.setInt("options.debug_grids", 1);
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  bool pressed = false;
  window_test::whenReady([] { return window_test::modalDialog<ViewerDialog>() != nullptr; },
                         [&] {
                           ViewerDialog *view = window_test::modalDialog<ViewerDialog>();
                           ASSERT_NE(view, nullptr);
                           view->EndModal(0);
                           window_test::runLater(1, [&] {
                             wxKeyEvent esc(wxEVT_CHAR_HOOK);
                             esc.m_keyCode = WXK_ESCAPE;
                             esc.SetEventObject(&dlg);
                             dlg.GetEventHandler()->ProcessEvent(esc);
                             pressed = true;
                           });
                         });
  // Ignored, the run would go on through the later photos' views to its end: answered, and the
  // dialog ended by OK then, so that the test ends.
  bool watched = false;
  window_test::whenReady(
      [&] {
        if (ViewerDialog *view = window_test::modalDialog<ViewerDialog>(); view && pressed) view->EndModal(0);
        return pressed && (!dlg.IsModal() || dlg.finished());
      },
      [&] {
        if (dlg.IsModal()) dlg.EndModal(1);
        watched = true;
      });
  EXPECT_EQ(dlg.ShowModal(), 0);
  EXPECT_FALSE(dlg.finished());
  EXPECT_LT(dlg.errors.size(), 3u);
  EXPECT_TRUE(pressed);
  // The watch ends before the dialog goes.
  while (!watched) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
}

TEST_F(AnalysisDialog, DetectionDetailsShowEachPhotoAndTheNextWaitsForTheView) {
  preferences.setInt("options.debug_grids", 1);
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  int views = 0;
  std::function<void()> closeNextView = [&] {
    window_test::whenReady([] { return window_test::modalDialog<ViewerDialog>() != nullptr; },
                           [&] {
                             ViewerDialog *view = window_test::modalDialog<ViewerDialog>();
                             if (!view) return;
                             ++views;
                             // The thread waits: nothing more is analysed while the view is open.
                             wxMilliSleep(300);
                             wxTheApp->Yield();
                             EXPECT_EQ(dlg.gauge()->GetValue(), views - 1);
                             if (views == 1) window_test::screenshot(view, "analysis_detection_details");
                             view->EndModal(0);
                             if (views < 3) closeNextView();
                           });
  };
  closeNextView();
  window_test::whenReady([&] { return dlg.okButton()->IsEnabled(); },
                         [&] {
                           wxCommandEvent ok(wxEVT_BUTTON, AnalysisProgressDlg::kOkId);
                           dlg.GetEventHandler()->ProcessEvent(ok);
                         });
  EXPECT_EQ(dlg.ShowModal(), 1);
  EXPECT_EQ(views, 3);
}

// The view of a photo is modal over the dialog, and the analysis waits while it shows the
// photo's own image: the dialog's close box (as the window manager sends it) is refused then,
// so the image stays until the view is closed, and the run goes on afterwards.
TEST_F(AnalysisDialog, TheCloseBoxIsRefusedWhileAPhotosViewShowsIt) {
  preferences.setInt("options.debug_grids", 1);
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  bool sent = false, refused = false;
  int polls = 0, views = 0;
  std::function<void()> nextView = [&] {
    window_test::whenReady(
        [&] {
          ViewerDialog *view = window_test::modalDialog<ViewerDialog>();
          if (!view || views > 0) return view != nullptr;
          if (!sent) sent = window_test::sendWindowManagerClose("Analyzing photos...");
          // Two event loop passes after the close was sent, the toolkit has taken it up.
          return sent && ++polls == 3;
        },
        [&] {
          ViewerDialog *view = window_test::modalDialog<ViewerDialog>();
          if (!view) return;
          if (views++ == 0) {
            refused = dlg.IsModal() && !dlg.finished();
            view->zoomStep(false, 1); // draws the photo's image again
          }
          view->EndModal(0);
          if (views < 3) nextView();
        });
  };
  nextView();
  window_test::whenReady([&] { return dlg.okButton()->IsEnabled(); },
                         [&] {
                           wxCommandEvent ok(wxEVT_BUTTON, AnalysisProgressDlg::kOkId);
                           dlg.GetEventHandler()->ProcessEvent(ok);
                         });
  EXPECT_EQ(dlg.ShowModal(), 1);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(refused);
  EXPECT_EQ(views, 3);
  EXPECT_EQ(dlg.errors.size(), 3u);
}

TEST_F(AnalysisDialog, TheImageHandshakeSeesAnAbort) {
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  AnalysisThread thread(&dlg); // never run: showImage is called from a thread of the test
  ShowImageData data;
  const auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { thread.showImage(&data); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  thread.abort = true;
  waiter.join();
  // It waited for the abort (a handshake that never saw it would hang here, until the test's time-out).
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.1);
  wxTheApp->ProcessPendingEvents(); // the posted event finds no running analysis and opens nothing
}

} // namespace

namespace {

// The dialog used by keyboard alone, with keys as the X server delivers them (XTest): the
// window manager gives the new dialog the keyboard focus.
class AnalysisDialogUnderAWindowManager : public AnalysisDialog {
protected:
  static void press(KeySym key, KeySym modifier = 0) { window_test::pressKey(key, modifier); }
  // The watch of a dialog ends (its last poll sees the dialog's end) before the dialog goes.
  static void waitForTheWatch(const bool &ended) { window_test::waitForTheWatch(ended); }
};

// Tabbed into, the list has its first row focused and none selected: the first Down selects
// that row (as GTK's own lists do) and shows its details; the next Down moves on. The toolkit's
// list moved first, so the first Down selected the second row.
TEST_F(AnalysisDialogUnderAWindowManager, TheFirstDownAfterTabSelectsTheFocusedRow) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  const auto selected = [&] {
    std::vector<long> rows;
    for (long row = -1; (row = dlg.list()->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) >= 0;)
      rows.push_back(row);
    return rows;
  };
  const auto focusInList = [&] {
    for (wxWindow *w = wxWindow::FindFocus(); w; w = w->GetParent())
      if (w == dlg.list()) return true;
    return false;
  };
  int phase = 0;
  std::vector<long> afterFirst, afterSecond;
  long focusedAfterSecond = -1;
  wxString details;
  window_test::whenReady(
      [&] {
        switch (phase) {
        case 0: // the run has ended and the dialog has the keyboard
          if (!dlg.okButton()->IsEnabled() || !dlg.IsActive()) return false;
          press(XK_Tab);
          phase = 1;
          return false;
        case 1: // on OK; Tab goes round to the list
          if (wxWindow::FindFocus() != dlg.okButton()) return false;
          press(XK_Tab);
          phase = 2;
          return false;
        case 2:
          if (!focusInList()) return false;
          EXPECT_TRUE(selected().empty());
          press(XK_Down);
          phase = 3;
          return false;
        case 3:
          if (selected().empty()) return false;
          afterFirst = selected();
          details = dlg.valueLabel(1)->GetLabel();
          press(XK_Down);
          phase = 4;
          return false;
        case 4:
          if (selected() == afterFirst) return false;
          afterSecond = selected();
          // Read while the list has the focus: it gives up its focus frame when it loses it.
          focusedAfterSecond = dlg.list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
          return true;
        }
        return true;
      },
      [&] { dlg.EndModal(1); });
  dlg.ShowModal();
  EXPECT_EQ(afterFirst, std::vector<long>{0});
  EXPECT_EQ(focusedAfterSecond, 1);
  EXPECT_EQ(details, measureText(1, dlg.qualities[0].perspDiff));
  EXPECT_EQ(afterSecond, std::vector<long>{1});
}

// A running analysis cancelled from the keyboard, by Cancel's mnemonic or by Escape, while
// its first photo is under way: the dialog answers at once (it says it stops after that photo,
// the window does not wait for it), takes up no further photo, and ends without results once
// the photo is done.
TEST_F(AnalysisDialogUnderAWindowManager, CancelByKeyboardStopsAfterThePhotoUnderWay) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  std::atomic<int> &started = HeldAnalysis::started;
  std::atomic<bool> &released = HeldAnalysis::released;
  const struct {
    const char *name;
    KeySym key, modifier;
  } cases[] = {{"Alt+C", XK_c, XK_Alt_L}, {"Escape", XK_Escape, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HeldAnalysis held;
    DistortionProfile list = entries;
    AnalysisProgressDlg dlg(nullptr, &list, &selection);
    dlg.startAnalysis();
    int phase = 0;
    bool answered = false, watchEnded = false;
    window_test::whenReady(
        [&] {
          switch (phase) {
          case 0:
            if (!dlg.IsActive() || started != 1) return false;
            press(c.key, c.modifier);
            phase = 1;
            return false;
          case 1: // the first photo is still held: only the window's own answer shows here
            if (dlg.list()->GetItemText(0, 1) != "Stopping after this photo...") return false;
            answered = dlg.IsModal() && !dlg.cancelButton()->IsEnabled() && !dlg.okButton()->IsEnabled();
            released = true;
            phase = 2;
            return false;
          default: return !dlg.IsModal();
          }
        },
        [&] {
          if (dlg.IsModal()) dlg.EndModal(2);
          watchEnded = true;
        });
    EXPECT_EQ(dlg.ShowModal(), 0);
    released = true;
    waitForTheWatch(watchEnded);
    EXPECT_TRUE(answered);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(dlg.errors.size(), 1u);
    EXPECT_FALSE(dlg.finished());
  }
}

// The keyboard focus on Cancel when the run ends goes to OK, which Enter then presses: the
// results are taken. (On Cancel as it went grey, it was on nothing, and no key reached the dialog.)
TEST_F(AnalysisDialogUnderAWindowManager, TheFocusOnCancelGoesToOkWhenTheRunEnds) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  HeldAnalysis held;
  std::atomic<bool> &released = HeldAnalysis::released;
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  int phase = 0;
  bool onOk = false, watchEnded = false;
  window_test::whenReady(
      [&] {
        switch (phase) {
        case 0:
          if (!dlg.IsActive()) return false;
          dlg.cancelButton()->SetFocus();
          phase = 1;
          return false;
        case 1:
          if (wxWindow::FindFocus() != dlg.cancelButton()) return false;
          released = true;
          phase = 2;
          return false;
        case 2:
          if (!dlg.okButton()->IsEnabled()) return false;
          onOk = wxWindow::FindFocus() == dlg.okButton();
          press(XK_Return);
          phase = 3;
          return false;
        default: return !dlg.IsModal();
        }
      },
      [&] {
        released = true;
        if (dlg.IsModal()) dlg.EndModal(2);
        watchEnded = true;
      });
  EXPECT_EQ(dlg.ShowModal(), 1);
  waitForTheWatch(watchEnded);
  EXPECT_TRUE(onOk);
  EXPECT_EQ(entries[0].flags, CalibrationEntry::kFitted);
}

} // namespace

namespace {

// What a keyboard user sees at one Tab stop of the dialog: a button with the focus, and the list
// without a focus frame (it drew its current row's frame with the focus elsewhere, so that the
// list looked focused all the time); or the list with its current row framed and in view.
std::string tabStopSeen(AnalysisProgressDlg &dlg) {
  wxWindow *focus = wxWindow::FindFocus();
  const long current = dlg.list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
  if (focus == dlg.okButton() || focus == dlg.cancelButton()) {
    const std::string name = focus == dlg.okButton() ? "OK" : "Cancel";
    return current < 0 ? name : name + " with the list's focus frame drawn too";
  }
  for (wxWindow *w = focus; w; w = w->GetParent())
    if (w == dlg.list()) {
      if (current < 0) return "list without a current row";
      wxRect rect;
      if (!dlg.list()->GetItemRect(current, rect)) return "list, its current row unknown";
      // The rect is in the rows window's coordinates, which is where the focus is.
      if (rect.GetBottom() < 0 || rect.GetTop() >= focus->GetClientSize().y) return "list, its current row out of view";
      return "list";
    }
  if (!focus) return "nothing";
  return "a " + wxString(focus->GetClassInfo()->GetClassName()).utf8_string() + ", which shows no focus";
}

// After a run, Tab goes round the dialog's stops and each shows where the focus is: the list
// takes a current row as it takes the focus (scrolled into view) and gives up its frame as it
// loses it. Enter in the list presses OK, which takes the results, also with a row selected
// (the list took Enter for itself then, and nothing happened).
TEST_F(AnalysisDialogUnderAWindowManager, EveryTabStopShowsTheFocusAndEnterInTheListPressesOk) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  // More photos than the list shows at once, as in a calibration series.
  for (int i = 0; i < 9; ++i) {
    selection.Add(entries.count());
    entries.append(entries[i % 3]);
  }
  AnalysisProgressDlg dlg(nullptr, &entries, &selection);
  dlg.startAnalysis();
  int phase = 0, tabs = 0;
  std::vector<std::string> stops;
  wxWindow *last = nullptr;
  bool watchEnded = false;
  long selectedBeforeEnter = -1;
  const auto tab = [&] {
    last = wxWindow::FindFocus();
    press(XK_Tab);
    ++tabs;
  };
  window_test::whenReady(
      [&] {
        switch (phase) {
        case 0: // the run has ended and the dialog has the keyboard
          if (!dlg.okButton()->IsEnabled() || !dlg.IsActive() || !wxWindow::FindFocus()) return false;
          stops.push_back(tabStopSeen(dlg));
          tab();
          phase = 1;
          return false;
        case 1: // each stop twice round the dialog, ending in the list
          if (wxWindow::FindFocus() == last) return false;
          stops.push_back(tabStopSeen(dlg));
          if (tabs < 4 || (stops.back() != "list" && tabs < 8)) {
            tab();
            return false;
          }
          // The list scrolled away from its current row: Tab out and in again brings it back.
          dlg.list()->EnsureVisible(dlg.list()->GetItemCount() - 1);
          tab();
          phase = 2;
          return false;
        case 2:
          if (wxWindow::FindFocus() == last) return false;
          stops.push_back(tabStopSeen(dlg));
          tab();
          phase = 3;
          return false;
        case 3:
          if (wxWindow::FindFocus() == last) return false;
          stops.push_back(tabStopSeen(dlg));
          press(XK_Down);
          phase = 4;
          return false;
        case 4:
          if (dlg.list()->GetSelectedItemCount() == 0) return false;
          selectedBeforeEnter = dlg.list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
          window_test::screenshot(&dlg, "analysis_list_row_selected_by_keyboard");
          press(XK_Return);
          phase = 5;
          return false;
        default: return !dlg.IsModal();
        }
      },
      [&] {
        if (dlg.IsModal()) dlg.EndModal(2);
        watchEnded = true;
      },
      20000);
  const int result = dlg.ShowModal();
  waitForTheWatch(watchEnded);
  std::string seen;
  for (const std::string &s : stops) seen += s + "; ";
  EXPECT_EQ(seen, "list; OK; list; OK; list; OK; list; ");
  EXPECT_EQ(selectedBeforeEnter, 0);
  EXPECT_EQ(result, 1) << "Enter in the list with a row selected";
  EXPECT_EQ(entries[0].flags, CalibrationEntry::kFitted);
}

} // namespace
