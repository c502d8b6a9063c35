// The error log, the thresholds dialog, the parameter and focal-length
// dialogs, the main buttons of the dialogs and the layout helpers.

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <unistd.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/lenscal/window/lensfun_file_exporter.h"
#include "tools/lenscal/window/param_dialogs.h"
#include "tools/lenscal/window/print_chart_dlg.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/lenscal/window/tests/x_keys.h"
#include "tools/window_common/screen_fit.h"
#include "tools/window_common/tests/command_output.h"
#include "utils/tests/comma_locale.h"

namespace {

void click(wxDialog &dlg, int id) {
  wxCommandEvent e(wxEVT_BUTTON, id);
  e.SetEventObject(dlg.FindWindow(id));
  dlg.GetEventHandler()->ProcessEvent(e);
}

// Failures in the user's words: the functions an error went through are left out, the records'
// messages kept in order; a failure with no message at all (a loader's bare code for a format
// it does not know) says that the file is no image the program reads.
TEST(ErrorWords, MessagesWithoutTheirContexts) {
  KUtils::ErrorChain chain(nullptr, 0, "cannot open file");
  chain = KUtils::ErrorChain(chain, "WorkerCallback::doSingleImage", 20, "Unable to load the image");
  EXPECT_EQ(userErrorText(chain), "Unable to load the image: cannot open file");
  EXPECT_EQ(userErrorText(KUtils::ErrorChain("LoadJPGFile", 1, "Failed to open file: %i (%i)", EACCES, 0)),
            "Failed to open file: " + wxString::FromUTF8(std::strerror(EACCES)));
  EXPECT_EQ(userErrorText(KUtils::ErrorChain("LoadImageFile", 3, "%s", "")),
            "not an image in a format this program reads");
  struct Case {
    const char *written, *shown;
  } cases[] = {
      {"[WorkerCallback::doSingleImage] Unable to load the image\n Error: no such file",
       "Unable to load the image\n Error: no such file"},
      {"[analyzePhoto] Cannot find the central bud in the image | [<unnamed>::detect] too dark",
       "Cannot find the central bud in the image: too dark"},
      {" (error code 3)", "not an image in a format this program reads"},
      {"Not implemented", "Not implemented"},
      {"[LoadImageFile] Failed to open file: no such file", "Failed to open file: no such file"},
      {"Failed to open file: 13 (0) and more", "Failed to open file: 13 (0) and more"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(userErrorText(wxString::FromUTF8(c.written)), wxString::FromUTF8(c.shown)) << c.written;
  // A file the loaders could not open: the system's words (in the user's language), not its
  // error number.
  const wxString denied = wxString::FromUTF8(std::strerror(EACCES)),
                 missing = wxString::FromUTF8(std::strerror(ENOENT));
  EXPECT_EQ(userErrorText(wxString("[LoadJPGHeader] Failed to open file: 13 (0)")), "Failed to open file: " + denied);
  EXPECT_EQ(userErrorText(wxString(
                "[WorkerCallback::doSingleImage] Unable to load the image | [LoadPNGFile] Failed to open file: 2 (0)")),
            "Unable to load the image: Failed to open file: " + missing);
}

// The title of an analysed photo's view: the photo's name whole (brackets and the separator's
// words in it too), the error after it in words.
TEST(ErrorWords, AnAnalysedPhotosCaption) {
  struct Case {
    const char *written, *shown;
  } cases[] = {
      {"/p/a.jpg", "/p/a.jpg"},
      {"/p/[x]/a.jpg -- ERROR: [<unnamed>::detectFeatures] Cells are too skewed",
       "/p/[x]/a.jpg -- ERROR: Cells are too skewed"},
      {"/p/b -- ERROR: c.jpg -- ERROR: [analyzePhoto] Cannot find the grid | [detect] too dark",
       "/p/b -- ERROR: c.jpg -- ERROR: Cannot find the grid: too dark"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(analysedPhotoCaption(wxString::FromUTF8(c.written)), wxString::FromUTF8(c.shown)) << c.written;
  EXPECT_EQ(analysisFailureText("/p/a.jpg", KUtils::ErrorChain("detectFeatures", 2, "Cells are too skewed")),
            "The photo \"/p/a.jpg\" could not be analysed: Cells are too skewed");
}

// A row of the log names its file once: the error of an unreadable photo said its path again
// beside it ("/p/noread.jpg | Cannot read "/p/noread.jpg": Permission denied"). Other paths in
// the error (the output the image was to go to) stay.
TEST(ErrorLog, ARowNamesItsFileOnce) {
  const wxString denied = wxString::FromUTF8(std::strerror(EACCES));
  struct Case {
    wxString error, file, shown;
  } cases[] = {
      {"Cannot read \"/p/noread.jpg\": " + denied, "/p/noread.jpg", "Cannot read the file: " + denied},
      {"Could not write \"/out/a_UnDistorted.jpg\": " + denied, "/p/a.jpg",
       "Could not write \"/out/a_UnDistorted.jpg\": " + denied},
      {"Cannot read \"/p/a.jpg.bak\": x", "/p/a.jpg", "Cannot read \"/p/a.jpg.bak\": x"},
  };
  for (const Case &c : cases) EXPECT_EQ(withoutTheRowsFile(c.error, c.file), c.shown) << c.error;
  wxArrayString files, errors;
  files.Add(cases[0].file);
  errors.Add(cases[0].error);
  ErrorDialog dlg(nullptr, files, errors, "Errors encountered during processing:");
  EXPECT_EQ(dlg.list()->GetItemText(0, 0), "/p/noread.jpg");
  EXPECT_EQ(dlg.list()->GetItemText(0, 1), cases[0].shown);
}

// A message wider than the screen (the full disk's, at a screen scale of 2) is wrapped onto lines
// within it: the log as wide as the screen cut its last words ("... written. Errors").
TEST(ErrorLog, AMessageWiderThanTheScreenTakesMoreLines) {
  const wxSize room = roomOnWorkArea(workAreaOf(nullptr));
  wxString message = "The disk is full:";
  ErrorDialog probe(nullptr, wxArrayString(), wxArrayString(), "w");
  while (probe.GetTextExtent(message).x < room.x * 2) message += " the batch stopped with 0 of 1 images written.";
  message += " Errors encountered during processing:";
  ErrorDialog dlg(nullptr, wxArrayString(), wxArrayString(), message);
  wxStaticText *heading = nullptr;
  for (wxWindow *child : dlg.GetChildren())
    if (auto *t = dynamic_cast<wxStaticText *>(child)) heading = t;
  ASSERT_TRUE(heading);
  EXPECT_LE(dlg.GetSize().x, room.x);
  EXPECT_LE(heading->GetPosition().x + heading->GetSize().x, dlg.GetClientSize().x);
  EXPECT_GE(heading->GetSize().y, 2 * heading->GetCharHeight());
  wxString words = heading->GetLabel();
  words.Replace("\n", " ");
  EXPECT_EQ(words, message);
}

TEST(ErrorLog, TheListStaysHiddenUntilAskedAndTheButtonGoesForGood) {
  wxArrayString files, errors;
  files.Add("a.jpg");
  files.Add("b.png");
  errors.Add("[LoadImageFile] Failed to open file: no such file");
  errors.Add("Not implemented");
  ErrorDialog dlg(nullptr, files, errors, "Errors encountered during processing:");
  EXPECT_EQ(dlg.GetTitle(), "Error log");
  EXPECT_FALSE(dlg.list()->IsShown());
  ASSERT_EQ(dlg.list()->GetItemCount(), 2);
  EXPECT_EQ(dlg.list()->GetItemText(1, 0), "b.png");
  EXPECT_EQ(dlg.list()->GetItemText(0, 1), "[LoadImageFile] Failed to open file: no such file");
  dlg.Show();
  const wxSize before = dlg.GetSize();
  click(dlg, ErrorDialog::kShowErrorsId);
  EXPECT_TRUE(dlg.list()->IsShown());
  EXPECT_FALSE(dlg.showErrorsButton()->IsShown());
  EXPECT_GE(dlg.GetSize().y, before.y + 150);
  // Wide enough to read each line: every column whole.
  int columns = 0;
  for (int c = 0; c < dlg.list()->GetColumnCount(); ++c) columns += dlg.list()->GetColumnWidth(c);
  EXPECT_GE(dlg.list()->GetClientSize().x, columns);
  EXPECT_GE(dlg.list()->GetColumnWidth(1), dlg.list()->GetTextExtent(errors[0]).x);
  click(dlg, ErrorDialog::kShowErrorsId);
  EXPECT_FALSE(dlg.showErrorsButton()->IsShown());
  window_test::screenshot(&dlg, "error_log");
  dlg.Hide();
  // Esc acts as Close.
  int r = -1;
  window_test::runLater(300, [] {
    auto *d = window_test::modalDialog<ErrorDialog>();
    ASSERT_NE(d, nullptr);
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    d->GetEventHandler()->ProcessEvent(esc);
  });
  ErrorDialog modal(nullptr, files, errors, "m");
  r = modal.ShowModal();
  EXPECT_EQ(r, wxID_CLOSE);
}

// "Show errors..." had the focus and goes when pressed: the focus goes to Close, the default
// button, so that Enter and Escape still close the log (with the focus on nothing, no key
// reached the dialog).
TEST(ErrorLog, TheFocusGoesToCloseWhenShowErrorsGoes) {
  wxArrayString files, errors;
  files.Add("a.jpg");
  errors.Add("Not implemented");
  ErrorDialog dlg(nullptr, files, errors, "Errors encountered during processing:");
  wxWindow *focused = nullptr;
  wxWindow *preferred = nullptr;
  window_test::runLater(100, [&] {
    dlg.showErrorsButton()->SetFocus();
    click(dlg, ErrorDialog::kShowErrorsId);
    focused = wxWindow::FindFocus();
    preferred = dlg.GetDefaultItem();
    dlg.EndModal(wxID_CLOSE);
  });
  EXPECT_EQ(dlg.ShowModal(), wxID_CLOSE);
  ASSERT_NE(dlg.FindWindow(wxID_CLOSE), nullptr);
  EXPECT_EQ(focused, dlg.FindWindow(wxID_CLOSE));
  EXPECT_EQ(preferred, dlg.FindWindow(wxID_CLOSE));
}

// The failed files' list of the log by keyboard alone, with keys as the X server delivers them:
// tabbed into, it shows its current row, the row moved to shows its file and error whole below
// the list, and Enter closes the log, also with a row selected (the list took Enter for itself
// then, and the log stayed).
TEST(ErrorLogUnderAWindowManager, EnterInTheListCloses) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  wxArrayString files, errors;
  for (int i = 0; i < 12; ++i) {
    files.Add(wxString::Format("photo%02d.jpg", i));
    errors.Add(wxString::Format("Failed to open file %d: Permission denied", i));
  }
  ErrorDialog dlg(nullptr, files, errors, "Errors encountered during processing:");
  const auto inList = [&] {
    for (wxWindow *w = wxWindow::FindFocus(); w; w = w->GetParent())
      if (w == dlg.list()) return true;
    return false;
  };
  int phase = 0;
  long currentInList = -2, selected = -2;
  wxString detailsOfTheNext;
  bool ended = false;
  window_test::whenReady(
      [&] {
        switch (phase) {
        case 0:
          if (!dlg.IsActive() || !wxWindow::FindFocus()) return false;
          window_test::pressKey(XK_e, XK_Alt_L); // Show errors...
          phase = 1;
          return false;
        case 1:
          if (!dlg.list()->IsShown() || wxWindow::FindFocus() != dlg.FindWindow(wxID_CLOSE)) return false;
          window_test::pressKey(XK_Tab);
          phase = 2;
          return false;
        case 2:
          if (!inList()) return false;
          currentInList = dlg.list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
          window_test::pressKey(XK_Down);
          phase = 3;
          return false;
        case 3:
          if (dlg.list()->GetSelectedItemCount() == 0) return false;
          selected = dlg.list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
          window_test::pressKey(XK_Down);
          phase = 4;
          return false;
        case 4:
          if (dlg.list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) != 1) return false;
          detailsOfTheNext = dlg.details()->GetValue();
          window_test::pressKey(XK_Return);
          phase = 5;
          return false;
        default: return !dlg.IsModal();
        }
      },
      [&] {
        if (dlg.IsModal()) dlg.EndModal(2);
        ended = true;
      },
      20000);
  EXPECT_EQ(dlg.ShowModal(), wxID_CLOSE);
  window_test::waitForTheWatch(ended);
  EXPECT_EQ(currentInList, 0);
  EXPECT_EQ(selected, 0);
  EXPECT_EQ(detailsOfTheNext, files[1] + "\n" + errors[1]);
}

// Enter presses the dialog's main button: Save in the chart dialog (View needs a PostScript
// viewer), Export in the lensfun exporter. The batch dialog has none: Enter in its folder field
// does not start a batch.
TEST(DialogKeys, EnterPressesTheMainButton) {
  PrintChartDlg chart(nullptr);
  ASSERT_NE(chart.GetDefaultItem(), nullptr);
  EXPECT_EQ(chart.GetDefaultItem()->GetId(), PrintChartDlg::kSaveId);
  DistortionProfile profile;
  CalibrationEntry entry;
  entry.focalLength = 24.0f;
  entry.flags = CalibrationEntry::kFitted;
  profile.append(entry);
  LensfunFileExporter exporter(nullptr, "/tmp/unused.xml", &profile);
  ASSERT_NE(exporter.GetDefaultItem(), nullptr);
  EXPECT_EQ(exporter.GetDefaultItem()->GetId(), wxID_OK);
  DistortUndistortDlg batch(nullptr, &profile, {});
  EXPECT_EQ(batch.GetDefaultItem(), nullptr);
}

// Opened small near the bottom right of the screen, the log moves back as it grows to show
// ten long lines: every edge, and its Close button, stays on the work area.
TEST(ErrorLog, ShownErrorsKeepTheLogOnTheScreen) {
  wxArrayString files, errors;
  for (int i = 0; i < 12; ++i) {
    files.Add(wxString::Format("/photos/of/the/client/taken/at/the/site/broken_photo_%02d.jpg", i));
    errors.Add("error in file format");
  }
  ErrorDialog dlg(nullptr, files, errors, "Errors encountered during processing:");
  const wxRect area = wxDisplay(0u).GetClientArea();
  dlg.Show();
  dlg.Move(area.GetRight() - dlg.GetSize().x, area.GetBottom() - dlg.GetSize().y);
  const wxSize before = dlg.GetSize();
  click(dlg, ErrorDialog::kShowErrorsId);
  const wxRect grown = dlg.GetRect();
  EXPECT_GT(grown.height, before.y); // it did grow
  EXPECT_TRUE(area.Contains(grown)) << grown.x << "," << grown.y << " " << grown.width << "x" << grown.height;
  dlg.Hide();
}

// Run by the next case at a 16 pt desktop font: a log of write failures whose path and reason
// are together wider than the list may be (nine tenths of the screen). Every column ends inside
// the list, none running past its edge (the Error column was cut there, with no sign that it
// went on); a text its column cuts is drawn with an ellipsis, and the row under the pointer
// shows its file and error whole.
TEST(ErrorLog, DISABLED_CutTextsAreVisiblyCut) {
  const wxString path = "/home/photographer/calibration/2026-12-24 studio session/wide angle 24 mm/"
                        "output corrected for the print shop/DSC_0123.jpg";
  wxArrayString files, errors;
  files.Add(path);
  files.Add("b.jpg");
  errors.Add("Could not write \"" + path + "\": No space left on device (the disk holding the folder is full)");
  errors.Add("short");
  ErrorDialog dlg(nullptr, files, errors, "Could not write 2 images");
  dlg.Show();
  click(dlg, ErrorDialog::kShowErrorsId);
  for (int i = 0; i < 20; ++i) wxTheApp->Yield(true);
  wxListCtrl *list = dlg.list();
  const wxRect area = wxDisplay(0u).GetClientArea();
  EXPECT_TRUE(area.Contains(dlg.GetRect()));
  int columns = 0;
  for (int c = 0; c < list->GetColumnCount(); ++c) columns += list->GetColumnWidth(c);
  EXPECT_LE(columns, list->GetClientSize().x) << "a column runs past the list's edge";
  // The long texts are cut (this case is about them), each column wide enough to show some of it.
  const int errorText = list->GetTextExtent(errors[0]).x;
  ASSERT_GT(errorText + list->GetTextExtent(path).x, list->GetClientSize().x) << "the texts fit: nothing to cut";
  EXPECT_LT(list->GetColumnWidth(1), errorText);
  for (int c = 0; c < 2; ++c) EXPECT_GE(list->GetColumnWidth(c), list->GetClientSize().x / 4) << c;
  // The tooltip of the row under the pointer.
  wxRect row;
  ASSERT_TRUE(list->GetItemRect(0, row));
  ASSERT_FALSE(list->GetChildren().empty());
  wxString tip;
  for (wxWindow *rows : list->GetChildren()) {
    wxMouseEvent motion(wxEVT_MOTION);
    // The item's place is the list's; the rows' window lies below the list's header.
    motion.SetPosition(rows->ScreenToClient(list->ClientToScreen(wxPoint(row.x + 20, row.y + row.height / 2))));
    motion.SetEventObject(rows);
    rows->GetEventHandler()->ProcessEvent(motion);
    if (!rows->GetToolTipText().empty()) tip = rows->GetToolTipText();
  }
  // The row names its file once: the error's own mention of it reads "the file".
  EXPECT_EQ(tip, path + "\n" + list->GetItemText(0, 1));
  EXPECT_EQ(list->GetItemText(0, 1).find(path), wxString::npos);
  EXPECT_NE(list->GetItemText(0, 1).find("No space left on device"), wxString::npos);
  EXPECT_EQ(tip, path + "\n" + withoutTheRowsFile(errors[0], path));
  // Without a pointer: the current row's file and error whole below the list, wrapped within
  // the log's width, and the next row's once the selection moves there.
  wxTextCtrl *details = dlg.details();
  ASSERT_TRUE(details->IsShown());
  EXPECT_EQ(details->GetValue(), tip);
  EXPECT_LE(details->GetPosition().x + details->GetSize().x, dlg.GetClientSize().x);
  EXPECT_GE(details->GetPosition().y, list->GetPosition().y + list->GetSize().y);
  // Read-only, and wrapped inside a long name too (word wrapping alone left a name without a
  // space on one line past the field's edge).
  EXPECT_TRUE(details->HasFlag(wxTE_READONLY));
  EXPECT_FALSE(details->HasFlag(wxTE_DONTWRAP) || details->HasFlag(wxTE_WORDWRAP) || details->HasFlag(wxTE_CHARWRAP));
  list->SetItemState(1, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  EXPECT_EQ(details->GetValue(), "b.jpg\nshort");
  window_test::screenshot(&dlg, "error_log_cut");
  dlg.Hide();
}

TEST(ErrorLogAtALargeFont, CutTextsAreVisiblyCut) {
  const std::string command = "KELO_TEST_DESKTOP_FONT='DejaVu Sans 16' " + std::string(KELO_SOURCE_DIR) +
                              "/scripts/xvfb-run-free.sh -s '-screen 0 1280x1024x24' /proc/" +
                              std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests "
                              "--gtest_filter=ErrorLog.DISABLED_CutTextsAreVisiblyCut 2>&1";
  int status = -1;
  const std::string out = window_test::commandOutput(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(Thresholds, ValidationTable) {
  struct Case {
    const char *texts[4];
    const char *message;
  } cases[] = {
      {{"2", "0.5", "70", "10"}, ""},
      {{"2", "", "70", "10"}, "Bad syntax on item 2"},
      {{"2", "0.5", "200", "10"}, ""},
      {{"2", "0.5", "200.5", "10"}, "Item 3 is out of the possible range"},
      {{"-0.1", "0.5", "70", "10"}, "Item 1 is out of the possible range"},
      {{"100", "90", "0", "90"}, ""},
      {{"2", "0.5", "70", "90.01"}, "Item 4 is out of the possible range"},
      {{"3.5abc", "0.5", "70", "10"}, "Bad syntax on item 1"}, // a number is the whole text
      {{"x", "", "70", "10"}, "Bad syntax on item 1"},         // the first bad item is reported
      {{"2", "91", "abc", "10"}, "Item 2 is out of the possible range"},
      // Too small for the setting: refused, not taken as the 0 that would be stored.
      {{"2", "1e-50", "70", "10"}, "Item 2 is out of the possible range"},
      {{"1e-400", "0.5", "70", "10"}, "Item 1 is out of the possible range"},
      {{"1e-50", "0.5", "70", "10"}, ""}, // a double setting holds it
  };
  for (const Case &c : cases) {
    wxString texts[4];
    for (int i = 0; i < 4; ++i) texts[i] = c.texts[i];
    EXPECT_EQ(validateThresholds(texts), c.message) << c.texts[0] << " " << c.texts[1] << " " << c.texts[2];
  }
}

class ThresholdsDialog : public testing::Test {
protected:
  void SetUp() override {
    maxPerspDiff = 3.0;
    maxAxial90AngleDev = 0.75f;
    maxInterCentralDist = 60.0f;
    maxImageRotationAngle = 5.0f;
  }
  void TearDown() override {
    maxPerspDiff = kDefaultMaxPerspDiff;
    maxAxial90AngleDev = kDefaultMaxAxial90AngleDev;
    maxInterCentralDist = kDefaultMaxInterCentralDist;
    maxImageRotationAngle = kDefaultMaxImageRotationAngle;
  }
};

TEST_F(ThresholdsDialog, InvalidTextDisablesOkAndOkAnywayShowsTheMessage) {
  ErrorThresholdsDlg dlg(nullptr);
  EXPECT_EQ(dlg.GetTitle(), "Tune detection error thresholds");
  EXPECT_EQ(dlg.valueText(0)->GetValue(), "3.000");
  EXPECT_EQ(dlg.valueText(1)->GetValue(), "0.750");
  EXPECT_EQ(dlg.valueText(2)->GetValue(), "60.000");
  EXPECT_TRUE(dlg.okButton()->IsEnabled());
  dlg.valueText(1)->SetValue("");
  EXPECT_FALSE(dlg.okButton()->IsEnabled());
  wxString shown;
  wxTEST_DIALOG(click(dlg, wxID_OK), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                  shown = m->GetMessage();
                  EXPECT_EQ(m->GetTitle(), "Error");
                  return wxID_OK;
                }));
  EXPECT_EQ(shown, "Bad syntax on item 2");
  EXPECT_EQ(maxAxial90AngleDev, 0.75f);
  dlg.valueText(1)->SetValue("1.5");
  EXPECT_TRUE(dlg.okButton()->IsEnabled());
  dlg.valueText(0)->SetValue("2.25");
  dlg.Show();
  window_test::screenshot(&dlg, "thresholds");
  dlg.Hide();
  window_test::runLater(200, [&] { click(dlg, wxID_OK); });
  EXPECT_EQ(dlg.ShowModal(), wxID_OK);
  EXPECT_EQ(maxPerspDiff, 2.25);
  EXPECT_EQ(maxAxial90AngleDev, 1.5f);
  EXPECT_EQ(maxInterCentralDist, 60.0f);
}

// OK greyed out says why: a line names the first field that holds no threshold and what it
// takes; it goes once the fields are mended.
TEST_F(ThresholdsDialog, AGreyedOkSaysWhichFieldAndWhatItTakes) {
  ErrorThresholdsDlg dlg(nullptr);
  EXPECT_TRUE(dlg.problemLine()->GetLabel().empty());
  struct Case {
    int field;
    const char *text, *problem;
  } const cases[] = {
      {0, "1e30", "Max perspective distortion takes a number from 0 to 100 %"},
      {1, "nan", "Max axial straight angle deviation takes a number from 0 to 90 degrees"},
      {2, "", "Max center-of-picture to center-of grid distance takes a number from 0 to 200 % of cell"},
      {3, "-1", "Max image rotation takes a number from 0 to 90 degrees"},
  };
  dlg.Show();
  for (const Case &c : cases) {
    const wxString before = dlg.valueText(c.field)->GetValue();
    dlg.valueText(c.field)->SetValue(c.text);
    EXPECT_FALSE(dlg.okButton()->IsEnabled()) << c.text;
    EXPECT_EQ(dlg.problemLine()->GetLabel(), c.problem);
    // The whole line is shown, inside the dialog.
    EXPECT_TRUE(dlg.problemLine()->IsShown());
    EXPECT_GE(dlg.problemLine()->GetSize().x, dlg.problemLine()->GetBestSize().x) << c.text;
    EXPECT_LE(dlg.problemLine()->GetRect().GetRight(), dlg.GetClientSize().x) << c.text;
    if (c.field == 0) {
      for (int i = 0; i < 20; ++i) wxTheApp->Yield(true); // painted, for the person looking
      window_test::screenshot(&dlg, "thresholds_problem");
    }
    dlg.valueText(c.field)->SetValue(before);
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    EXPECT_TRUE(dlg.problemLine()->GetLabel().empty());
  }
  // Two bad fields: the first is named.
  dlg.valueText(3)->SetValue("x");
  dlg.valueText(1)->SetValue("91");
  EXPECT_EQ(dlg.problemLine()->GetLabel(), "Max axial straight angle deviation takes a number from 0 to 90 degrees");
  dlg.Hide();
}

// A German desktop writes "0,5": the dialog reads it as 0.5 and says so (it was once read as
// 0 by its prefix, and saved as a threshold that refused every photo). The point still reads.
TEST_F(ThresholdsDialog, ADecimalCommaOfTheUsersLanguageIsReadAndNamed) {
  CommaLocale installed;
  if (!installed.active()) GTEST_SKIP() << "no de_DE locale (package locales)";
  // As in lenscal: the user's locale in the environment, the C numbers in the process.
  std::setlocale(LC_NUMERIC, "C");
  const char *saved = std::getenv("LC_ALL");
  const std::string previous = saved ? saved : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  {
    ErrorThresholdsDlg dlg(nullptr);
    dlg.valueText(0)->SetValue("0,5");
    dlg.valueText(1)->SetValue("1.5");
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    EXPECT_EQ(dlg.problemLine()->GetLabel(), "0,5 is read as 0.5 (the decimal comma of your language)");
    dlg.valueText(2)->SetValue("1.000,5");
    EXPECT_FALSE(dlg.okButton()->IsEnabled());
    dlg.valueText(2)->SetValue("60");
    window_test::runLater(200, [&] { click(dlg, wxID_OK); });
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
  }
  if (saved)
    setenv("LC_ALL", previous.c_str(), 1);
  else
    unsetenv("LC_ALL");
  EXPECT_EQ(maxPerspDiff, 0.5);
  EXPECT_EQ(maxAxial90AngleDev, 1.5f);
  EXPECT_EQ(maxInterCentralDist, 60.0f);
}

TEST_F(ThresholdsDialog, RevertThenCancelLeavesTheThresholds) {
  ErrorThresholdsDlg dlg(nullptr);
  click(dlg, ErrorThresholdsDlg::kRevertId);
  const char *const defaults[4] = {"2.000", "0.500", "70.000", "10.000"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dlg.valueText(i)->GetValue(), defaults[i]);
  EXPECT_EQ(maxPerspDiff, 3.0); // only OK stores
  window_test::runLater(200, [&] {
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    dlg.GetEventHandler()->ProcessEvent(esc);
  });
  EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(maxPerspDiff, 3.0);
  EXPECT_EQ(maxInterCentralDist, 60.0f);
}

TEST(ParamsDialog, FieldsValidationAndResults) {
  CalibrationEntry entry;
  entry.k1 = -0.0123456789;
  entry.k2 = 0.25;
  {
    SimpleParamsDlg dlg(nullptr, entry);
    EXPECT_EQ(dlg.GetTitle(), "Edit parameters");
    EXPECT_EQ(dlg.field(0)->GetValue(), "1.00000");
    EXPECT_EQ(dlg.field(1)->GetValue(), "-0.01235");
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    dlg.field(4)->SetValue("");
    EXPECT_FALSE(dlg.okButton()->IsEnabled());
    dlg.field(4)->SetValue("1e-3");
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    // A number is the whole text: "0.5xyz" is none (it was read as 0.5).
    dlg.field(5)->SetValue("0.5xyz");
    EXPECT_FALSE(dlg.okButton()->IsEnabled());
    dlg.field(5)->SetValue("0.5");
    EXPECT_TRUE(dlg.okButton()->IsEnabled());
    // Values the lens model cannot use turn OK off, and the dialog says why.
    for (auto [field, text, reason] : {std::make_tuple(0, "0", "K0 must be a number above 0 and at most 1000"),
                                       std::make_tuple(3, "nan", "Squeeze must be a number above 0 and at most 1000"),
                                       std::make_tuple(1, "1e30", "K1 must be a number from -1000 to 1000"),
                                       std::make_tuple(2, "-inf", "K2 must be a number from -1000 to 1000")}) {
      const wxString before = dlg.field(field)->GetValue();
      dlg.field(field)->SetValue(text);
      EXPECT_FALSE(dlg.okButton()->IsEnabled()) << text;
      EXPECT_TRUE(dlg.FindWindowByLabel(reason, &dlg)) << text;
      CalibrationEntry refused = entry;
      EXPECT_FALSE(dlg.store(refused)) << text;
      dlg.field(field)->SetValue(before);
      EXPECT_TRUE(dlg.okButton()->IsEnabled()) << text;
    }
    dlg.Show();
    window_test::screenshot(&dlg, "edit_parameters");
    dlg.Hide();
  }
  CalibrationEntry copy = entry;
  bool ok = false;
  wxTEST_DIALOG(ok = editParams(nullptr, copy), ExpectDialog<SimpleParamsDlg>([](SimpleParamsDlg *d) {
                  d->field(1)->SetValue("0.02");
                  d->field(3)->SetValue("1.01");
                  return wxID_OK;
                }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(copy.k1, 0.02);
  EXPECT_EQ(copy.k2, 0.25);
  EXPECT_EQ(copy.squeeze, 1.01);
  copy = entry;
  wxTEST_DIALOG(ok = editParams(nullptr, copy), ExpectDialog<SimpleParamsDlg>([](SimpleParamsDlg *d) {
                  d->field(1)->SetValue("0.02");
                  return wxID_CANCEL;
                }));
  EXPECT_FALSE(ok);
  EXPECT_EQ(copy.k1, entry.k1);
  // Esc in a real modal loop.
  SimpleParamsDlg dlg(nullptr, entry);
  window_test::runLater(200, [&] {
    wxKeyEvent esc(wxEVT_CHAR_HOOK);
    esc.m_keyCode = WXK_ESCAPE;
    dlg.GetEventHandler()->ProcessEvent(esc);
  });
  EXPECT_EQ(dlg.ShowModal(), wxID_CANCEL);
}

TEST(FocalLengthDialog, RangeAndResults) {
  float v = 0;
  // A number is the whole text ("35mm" was once read as 35, "2,5" as 2).
  for (const char *bad : {"0", "-5", "1000000", "", "abc", "nan", "35mm", "1e-50", "1e-400", "1e39"})
    EXPECT_FALSE(readFocalLength(bad, v)) << bad;
  for (const char *good : {"0.001", "999999.9", "35"}) EXPECT_TRUE(readFocalLength(good, v)) << good;
  SimpleFocalLengthDlg dlg(nullptr, 24.5f);
  EXPECT_EQ(dlg.GetTitle(), "Edit focal length");
  EXPECT_EQ(dlg.field()->GetValue(), "24.500");
  EXPECT_EQ(dlg.problemText(), "");
  // OK is off for a text it cannot take, and the dialog says why, as the others with typed
  // numbers do.
  for (const char *bad : {"0", "-5", "1000000", "abc", "35mm"}) {
    dlg.field()->SetValue(bad);
    EXPECT_FALSE(dlg.okButton()->IsEnabled()) << bad;
    EXPECT_EQ(dlg.problemText(), "The focal length takes a number above 0 and below 1000000") << bad;
    EXPECT_GE(dlg.GetClientSize().x, dlg.GetSizer()->CalcMin().x) << bad; // the line is shown whole
  }
  for (const char *good : {"0.001", "999999.9"}) {
    dlg.field()->SetValue(good);
    EXPECT_TRUE(dlg.okButton()->IsEnabled()) << good;
    EXPECT_EQ(dlg.problemText(), "") << good;
  }
  float focal = 24.5f;
  bool ok = false;
  wxTEST_DIALOG(ok = editFocalLength(nullptr, focal), ExpectDialog<SimpleFocalLengthDlg>([](SimpleFocalLengthDlg *d) {
                  d->field()->SetValue("50");
                  return wxID_OK;
                }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(focal, 50.0f);
  wxTEST_DIALOG(ok = editFocalLength(nullptr, focal), ExpectDialog<SimpleFocalLengthDlg>([](SimpleFocalLengthDlg *d) {
                  d->field()->SetValue("85");
                  return wxID_CANCEL;
                }));
  EXPECT_FALSE(ok);
  EXPECT_EQ(focal, 50.0f);
}

// A field sized for another toolkit's font cut its number at a 16 pt desktop font ("16.000"
// shown as "000", a threshold "0.500" as "0.50"): each field of typed numbers is at least as
// large as the toolkit needs for the largest text it holds.
void expectShownWhole(wxTextCtrl *field, const wxString &text) {
  const wxSize size = field->GetSize(), needed = field->GetSizeFromText(text);
  EXPECT_GE(size.x, needed.x) << text;
  EXPECT_GE(size.y, needed.y) << text;
}

TEST(NumberFields, HoldTheirLargestTextWhole) {
  SimpleFocalLengthDlg focal(nullptr, 999999.9f);
  expectShownWhole(focal.field(), focal.field()->GetValue());
  maxPerspDiff = 100.0;
  ErrorThresholdsDlg thresholds(nullptr);
  maxPerspDiff = kDefaultMaxPerspDiff;
  for (int i = 0; i < 4; ++i) expectShownWhole(thresholds.valueText(i), thresholds.valueText(i)->GetValue());
  EXPECT_EQ(thresholds.valueText(0)->GetValue(), "100.000");
  CalibrationEntry entry;
  entry.k0 = 0.98;
  entry.k2 = -999.12345;
  SimpleParamsDlg params(nullptr, entry);
  for (int i = 0; i < 6; ++i) expectShownWhole(params.field(i), params.field(i)->GetValue());
  EXPECT_EQ(params.field(2)->GetValue(), "-999.12345");
}

TEST(LayoutHelpers, Formulas) {
  EXPECT_EQ(buttonRowWidth(3, 80), 280);
  EXPECT_EQ(buttonRowWidth(1, 100), 120);
  EXPECT_EQ(buttonRowWidth(0, 80), 10);
  EXPECT_EQ(fittedClientSize(250, 180, 10, 75, 280, 0), wxSize(280, 255));
  EXPECT_EQ(fittedClientSize(400, 10, 10, 5, 280, 100), wxSize(410, 100));
  EXPECT_EQ(trimmed("  a b \t\n"), "a b");
  EXPECT_EQ(trimmed(" \t "), "");
  EXPECT_EQ(trimmed("x"), "x");

  wxDialog dlg(nullptr, wxID_ANY, "t");
  dlg.SetClientSize(300, 200);
  wxPoint at[3];
  wxSize size[3];
  layoutButtonRow(&dlg, at, size, 3, 80, 30);
  const wxSize client = dlg.GetClientSize();
  const int first = (client.x - 3 * 90 + 10) / 2;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(at[i], wxPoint(first + 90 * i, client.y - 45));
    EXPECT_EQ(size[i], wxSize(80, 30));
  }
  auto *child = new wxWindow(&dlg, wxID_ANY, wxPoint(20, 30), wxSize(100, 40));
  EXPECT_EQ(rightEdge(child), 120);
  EXPECT_EQ(bottomEdge(child), 70);
  EXPECT_EQ(windowHeight(child), 40);
  fitToChildren(&dlg, 10, 75, 280, 0);
  EXPECT_EQ(dlg.GetClientSize(), wxSize(280, 145));
}

} // namespace
