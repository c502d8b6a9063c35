// The main window with a real wxApp: its size and position rules, the
// enabling of its commands through the states of a profile, closing, the
// profile commands (New, Open, Save, Save As, Import, Export), the photo
// list, the analysis and correction commands and the editing of one entry.
// Questions and file dialogs are answered through wxTEST_DIALOG.

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/menu.h>
#include <wx/modalhook.h>
#include <wx/filedlg.h>
#include <wx/progdlg.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/display.h>
#include <wx/textctrl.h>
#include <wx/stattext.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/listbox.h>
#include <wx/spinctrl.h>
#include <wx/image.h>
#include <wx/utils.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/window/analysis_progress_dlg.h"
#include "tools/lenscal/window/batch_progress.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/exif_choice_dlg.h"
#include "tools/lenscal/window/lenscal_app.h"
#include "tools/lenscal/window/lensfun_file_exporter.h"
#include "tools/lenscal/window/lensfun_file_importer.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/main_window_rules.h"
#include "tools/lenscal/window/non_annoying_dlg.h"
#include "tools/lenscal/window/param_dialogs.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/print_chart_dlg.h"
#include "tools/lenscal/window/tests/window_manager_close.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/lenscal/window/tests/x_keys.h"
#include "tools/window_common/tests/command_output.h"
#include "tools/window_common/tests/keyboard_reach.h"
#include "tools/window_common/tests/managed_frame.h"
#include "tools/window_common/tests/scroll_bars.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "utils/tests/files_test_support.h"
#include "utils/scratch_folder.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using MessageBox = ExpectDialog<wxMessageDialog>;

using files_test::readFile;

bool exists(const std::string &path) { return std::ifstream(path).good(); }

CalibrationEntry entry(const std::string &path, float focal, bool fitted, double k1 = -0.05) {
  CalibrationEntry e;
  e.calibrationPhotoFile = path.c_str();
  e.focalLength = focal;
  e.flags = fitted ? CalibrationEntry::kFitted : 0;
  e.k1 = k1;
  return e;
}

// A message box answered with `answer` whose text and caption are kept.
MessageBox answer(int id, std::string *text = nullptr, std::string *caption = nullptr) {
  return MessageBox([=](wxMessageDialog *m) {
    if (text) *text = m->GetMessage().utf8_string();
    if (caption) *caption = m->GetCaption().utf8_string();
    return id;
  });
}

// The progress dialog on screen, if any.
wxGenericProgressDialog *shownProgressDialog() {
  for (wxWindow *w : wxTopLevelWindows)
    if (auto *d = dynamic_cast<wxGenericProgressDialog *>(w); d && d->IsShown()) return d;
  return nullptr;
}

// Picks the importer's first lens as a click does.
void chooseFirstLens(LensfunFileImporter *d) {
  d->lensList()->SetSelection(0);
  wxCommandEvent select(wxEVT_LISTBOX, d->lensList()->GetId());
  select.SetEventObject(d->lensList());
  select.SetInt(0);
  select.SetString(d->lensList()->GetString(0));
  d->lensList()->GetEventHandler()->ProcessEvent(select);
}

ExpectDialog<wxFileDialog> cancelFile() {
  return ExpectDialog<wxFileDialog>([](wxFileDialog *) { return wxID_CANCEL; });
}

class MainWindow : public testing::Test {
protected:
  void SetUp() override {
    std::string dir = KUtils::scratchPattern("lenscal-main");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", folder.c_str(), 1);
    preferences.reset();
    startupProfilePath.clear();
    startupProfileEntries = DistortionProfile();
    // As in the program, an event loop is active: a progress dialog would
    // otherwise make one of its own and free it while a yield runs in it.
    loop = std::make_unique<wxGUIEventLoop>();
    activator = std::make_unique<wxEventLoopActivator>(loop.get());
  }
  void TearDown() override {
    if (frame) closeWithoutQuestions();
    preferences.reset();
    startupProfilePath.clear();
    startupProfileEntries = DistortionProfile();
    setenv("HOME", oldHome.c_str(), 1);
    std::system(("rm -rf '" + folder + "'").c_str());
    activator.reset();
    loop.reset();
  }

  MainFrame *open() {
    frame = new MainFrame(kMainWindowTitle);
    frame->Show();
    wxTheApp->Yield(true);
    return frame;
  }
  void openWith(const DistortionProfile &profile) {
    startupProfilePath = wxString::FromUTF8((folder + "/profile.kllens").c_str());
    startupProfileEntries = profile;
    open();
  }
  void closeWithoutQuestions() {
    frame->setModified(false);
    frame->Close(true);
    frame = nullptr;
    wxTheApp->Yield(true);
  }
  static void command(MainFrame *f, int id) {
    wxCommandEvent e(wxEVT_MENU, id);
    f->GetEventHandler()->ProcessEvent(e);
  }
  static void click(MainFrame *f, MainFrame::ButtonId id) {
    wxCommandEvent e(wxEVT_BUTTON, id);
    e.SetEventObject(f->button(id));
    f->button(id)->GetEventHandler()->ProcessEvent(e);
  }
  // Opens every chooser of the main window and of its dialogs in turn: each lies whole on the
  // screen, its frame with it.
  void expectEveryChooserOnTheScreen() {
    open();
    const wxRect screen = window_test::screenInPixels(frame);
    DistortionProfile profile;
    CalibrationEntry fitted;
    fitted.calibrationPhotoFile = "/nowhere/photo.jpg";
    fitted.focalLength = 24;
    fitted.flags = CalibrationEntry::kFitted;
    profile.append(fitted);
    PrintChartDlg chart(frame);
    DistortUndistortDlg batch(frame, &profile, {});
    NoExifChoice choice;
    HandleExifDlg exif(frame, &choice, 3, {0}, {"/nowhere/a.jpg"}, profile);
    const auto press = [](wxWindow *dialog, int id) {
      wxCommandEvent e(wxEVT_BUTTON, id);
      dialog->GetEventHandler()->ProcessEvent(e);
    };
    // The batch dialog's buttons lie on its pages.
    const auto pressLabelled = [](wxWindow *dialog, const wxString &label) {
      auto *button = dynamic_cast<wxButton *>(wxWindow::FindWindowByLabel(label, dialog));
      if (!button) {
        ADD_FAILURE() << "no button " << label;
        return;
      }
      wxCommandEvent e(wxEVT_BUTTON, button->GetId());
      e.SetEventObject(button);
      button->GetEventHandler()->ProcessEvent(e);
    };
    window_test::expectChoosersOnTheScreen(
        {
            {"Open lens file", [&] { command(frame, MainFrame::kOpenProfile); }},
            {"Save lens file as", [&] { frame->askSaveFileName(); }},
            {"Select file to import", [&] { command(frame, MainFrame::kImportProfile); }},
            {"Select calibration images", [&] { click(frame, MainFrame::kAddPhotosButton); }},
            {"Choose file name...", [&] { press(&chart, PrintChartDlg::kSaveId); }},
            {"Select image files", [&] { pressLabelled(&batch, "Add &files..."); }},
            {"Choose a directory", [&] { pressLabelled(&batch, "Add &directory..."); }},
            {"Choose output directory", [&] { pressLabelled(&batch, "&Browse..."); }},
            {"Open focal lengths file", [&] { press(&exif, HandleExifDlg::kBrowseId); }},
        },
        screen);
  }

  // Menu "Pro&file" items 2, 3 and 5.
  bool saveEnabled() const { return frame->menuItemEnabled(0, 2); }
  bool saveAsEnabled() const { return frame->menuItemEnabled(0, 3); }
  bool exportEnabled() const { return frame->menuItemEnabled(0, 5); }
  bool testEnabled() const { return frame->menuItemEnabled(2, 0); }

  // A chart photo through a barrel lens from the analysis's generator. Each
  // size is made once for the whole suite (the generator takes seconds on a
  // busy machine) and copied; a size beyond 800 x 600 is that photo scaled up.
  std::string chartPhoto(const std::string &name, int w = 800, int h = 600) {
    static const struct Cache {
      std::string dir;
      Cache() {
        std::string name = KUtils::scratchPattern("lenscal-charts");
        dir = mkdtemp(name.data());
      }
      ~Cache() { std::system(("rm -rf '" + dir + "'").c_str()); }
    } charts;
    const std::string &cache = charts.dir;
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    const std::string made = cache + "/" + size + ".jpg";
    if (!exists(made)) {
      std::string cmd;
      if (w > 800)
        cmd = "convert '" + chartPhoto("base.jpg") + "' -resize " + size + "! '" + made + "'";
      else
        cmd = std::string(KELO_PYTHON) + " " + KELO_SOURCE_DIR + "/tools/lenscal/tests/chart_photo.py " + made + " " +
              std::to_string(w) + " " + std::to_string(h) + " barrel";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    const std::string path = folder + "/" + name;
    std::system(("cp '" + made + "' '" + path + "'").c_str());
    return path;
  }
  // A copy of a photo carrying EXIF focal lengths (exiftool's tag names).
  std::string withExif(const std::string &photo, const std::string &name, const std::string &tags) {
    const std::string path = folder + "/" + name;
    std::system(("cp '" + photo + "' '" + path + "'").c_str());
    EXPECT_EQ(std::system(("exiftool -q -overwrite_original " + tags + " '" + path + "' > /dev/null").c_str()), 0);
    return path;
  }

  std::string folder, oldHome;
  MainFrame *frame = nullptr;
  std::unique_ptr<wxGUIEventLoop> loop;
  std::unique_ptr<wxEventLoopActivator> activator;
};

TEST_F(MainWindow, SizeAndPositionRules) {
  open();
  EXPECT_EQ(frame->GetTitle(), "Marvane lenscal tool");
  EXPECT_EQ(frame->GetMinSize(), wxSize(826, 234));
  EXPECT_EQ(frame->GetSize(), wxSize(826, 480)); // 700 x 480 shown at the minimum width
  int widths[9];
  main_window::columnWidths(frame->GetClientSize().x, std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, frame), 0),
                            widths);
  // The shares of the width, each column at least as wide as its label needs (what they lack
  // taken from the photo column).
  int total = 0, shares = 0;
  for (int c = 0; c < 9; ++c) {
    const int w = c == 0 ? frame->grid()->GetRowLabelSize() : frame->grid()->GetColSize(c - 1);
    if (c != 1) EXPECT_GE(w, widths[c]) << c;
    total += w;
    shares += widths[c];
  }
  EXPECT_LE(frame->grid()->GetColSize(0), widths[1]);
  EXPECT_EQ(total, shares);
  EXPECT_EQ(frame->button(MainFrame::kAddPhotosButton)->GetPosition().y, frame->GetClientSize().y - 40);
  window_test::screenshot(frame, "main_window_empty");
  closeWithoutQuestions();

  preferences.setInt("mf.w", 900);
  preferences.setInt("mf.h", 500);
  preferences.setInt("mf.posx", 5);
  preferences.setInt("mf.posy", 0); // y 0 is a position
  open();
  EXPECT_EQ(frame->GetSize(), wxSize(900, 500));
  EXPECT_EQ(frame->GetPosition(), wxPoint(5, 0));
}

class MainWindowUnderAWindowManager : public MainWindow {};

using window_test::managedFrameRect;

// Run by the next case in a process of its own with GDK_SCALE=2 (the toolkit reads the scale
// once), on a screen of 1280 x 1024 (640 x 512 in the window's units) or smaller, narrower than
// the row of buttons. The window stays on the screen, and at its opening size and at its least one the
// buttons lie inside it, below the grid, none over another, in as many rows as the width needs.
TEST_F(MainWindow, DISABLED_OnAScreenNarrowerThanTheButtonsTheyWrap) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  ASSERT_LT(area.width, 826) << "meant for GDK_SCALE=2 on a screen of 1280 x 1024 or smaller";
  open();
  const MainFrame::ButtonId ids[] = {MainFrame::kAddPhotosButton, MainFrame::kRemoveButton,
                                     MainFrame::kReplaceButton,   MainFrame::kEditParamsButton,
                                     MainFrame::kAnalyzeButton,   MainFrame::kAnalyzeManuallyButton};
  const auto laidOut = [&](const char *when) {
    const wxSize client = frame->GetClientSize();
    const wxRect grid = frame->grid()->GetRect();
    EXPECT_GT(grid.height, 1) << when;
    int rows = 0, lastTop = -1;
    for (const MainFrame::ButtonId a : ids) {
      const wxRect r = frame->button(a)->GetRect();
      EXPECT_TRUE(wxRect(client).Contains(r)) << when << ": " << frame->button(a)->GetLabel() << " at " << r.x << ", "
                                              << r.y << " in " << client.x << " x " << client.y;
      EXPECT_GT(r.y, grid.GetBottom()) << when << ": " << frame->button(a)->GetLabel();
      for (const MainFrame::ButtonId b : ids) {
        if (a != b) {
          EXPECT_FALSE(r.Intersects(frame->button(b)->GetRect())) << when;
        }
      }
      if (r.y != lastTop) ++rows;
      lastTop = r.y;
    }
    EXPECT_GT(rows, 1) << when;
  };
  EXPECT_LE(frame->GetSize().x, area.width);
  EXPECT_LE(frame->GetSize().y, area.height);
  EXPECT_LE(frame->GetMinSize().x, area.width);
  EXPECT_LE(frame->GetMinSize().y, area.height);
  if (std::getenv("KELO_TEST_WINDOW_MANAGER")) {
    // The manager frames and places the window in its own time; a window that asks for the
    // whole work area, leaving no room for the frame, is moved by it, part off the screen. What
    // the manager did is read from the X server, in the screen's pixels.
    const double scale = frame->GetContentScaleFactor();
    const wxRect g = wxDisplay(0u).GetGeometry();
    const wxRect screen(g.x, g.y, static_cast<int>(g.width * scale), static_cast<int>(g.height * scale));
    wxRect framed;
    const auto placed = [&] {
      framed = managedFrameRect(kMainWindowTitle);
      return screen.Contains(framed) && frame->GetClientSize().y >= 100;
    };
    for (int i = 0; i < 400 && !placed(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(25);
    }
    EXPECT_TRUE(screen.Contains(framed)) << "framed at " << framed.x << ", " << framed.y << ", " << framed.width
                                         << " x " << framed.height << " on " << screen.width << " x " << screen.height
                                         << "; asked " << frame->GetPosition().x << ", " << frame->GetPosition().y
                                         << ", " << frame->GetSize().x << " x " << frame->GetSize().y << " on "
                                         << area.x << ", " << area.y << ", " << area.width << " x " << area.height;
  }
  laidOut("opened");
  frame->SetSize(frame->GetMinSize());
  // A window manager answers the new size in its own time (until then the client area can be a
  // pixel or two).
  for (int i = 0; i < 400 && (frame->GetSize() != frame->GetMinSize() || frame->GetClientSize().y < 100); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  laidOut("at the least size");
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) return;
  // The correction dialog, larger than such a screen, stays on it too: its pages scroll, and
  // Process and Close stay in view.
  DistortUndistortDlg dlg(frame, &frame->entries(), {});
  dlg.Show();
  const double scale = frame->GetContentScaleFactor();
  const wxRect g = wxDisplay(0u).GetGeometry();
  const wxRect screen(g.x, g.y, static_cast<int>(g.width * scale), static_cast<int>(g.height * scale));
  wxRect framed;
  const auto placed = [&] {
    framed = managedFrameRect("Distort/correct images");
    return screen.Contains(framed) && dlg.GetClientSize().y >= 100;
  };
  for (int i = 0; i < 400 && !placed(); ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(25);
  }
  EXPECT_TRUE(screen.Contains(framed)) << "dialog framed at " << framed.x << ", " << framed.y << ", " << framed.width
                                       << " x " << framed.height;
  int buttons = 0;
  for (wxWindow *child : dlg.GetChildren())
    if (auto *button = dynamic_cast<wxButton *>(child)) {
      ++buttons;
      EXPECT_TRUE(wxRect(dlg.GetClientSize()).Contains(button->GetRect())) << button->GetLabel();
    }
  EXPECT_EQ(buttons, 2); // Process and Close
  dlg.Hide();
}

// On screens of its own, 1280 x 1024 and 1024 x 768 (512 x 384 in the window's units), each with
// openbox placing the window as a user's is.
TEST(MainWindowAtScaleTwo, OnAScreenNarrowerThanTheButtonsTheyWrap) {
  const std::string source = KELO_SOURCE_DIR;
  for (const char *screen : {"1280x1024x24", "1024x768x24"}) {
    const std::string command = "GDK_SCALE=2 " + source + "/scripts/xvfb-run-free.sh -s '-screen 0 " + screen + "' " +
                                source + "/tools/lenscal/window/tests/with_window_manager.sh /proc/" +
                                std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=MainWindow.DISABLED_OnAScreenNarrowerThanTheButtonsTheyWrap 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << screen << "\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << screen << "\n" << out;
  }
}

// Run by the next case in a process of its own with a larger desktop font: the window is wide
// enough for every column to show its values whole, so the grid needs no sideways scrolling,
// whether the fitted values are there when it opens or come later (an analysis, which fills the
// rows of a window opened with "-" in every column: Lx and Ly were then past the grid's edge).
TEST_F(MainWindow, DISABLED_AtALargeFontTheColumnsFitWhole) {
  CalibrationEntry e = entry(folder + "/a.jpg", 16, true, 0.1244882);
  e.k0 = 0.9681048;
  e.k2 = -0.0807343;
  e.lambda_x = -0.6931968;
  e.lambda_y = -0.4481234;
  for (const bool fittedLater : {true, false}) {
    SCOPED_TRACE(fittedLater ? "fitted after opening" : "fitted when opened");
    preferences.reset();
    DistortionProfile p;
    CalibrationEntry opened = e;
    if (fittedLater) opened.flags &= ~CalibrationEntry::kFitted;
    p.append(opened);
    openWith(p);
    if (fittedLater) {
      ASSERT_EQ(frame->grid()->GetCellValue(0, 7), "-");
      frame->entries()[0] = e;
      bool lacks35mm = false;
      frame->fillRow(0, lacks35mm, true);
      wxTheApp->Yield(true);
    }
    wxGrid *grid = frame->grid();
    const wxFont font = grid->GetDefaultCellFont();
    int columns = grid->GetRowLabelSize();
    for (int c = 0; c < grid->GetNumberCols(); ++c) {
      columns += grid->GetColSize(c);
      if (c == 0) continue; // the photo names shorten with an ellipsis
      int w = 0, h = 0;
      grid->GetTextExtent(grid->GetCellValue(0, c), &w, &h, nullptr, nullptr, &font);
      EXPECT_GT(grid->GetColSize(c), w) << grid->GetColLabelValue(c) << " " << grid->GetCellValue(0, c);
    }
    EXPECT_EQ(grid->GetCellValue(0, 4), "-0.0807");
    EXPECT_EQ(grid->GetCellValue(0, 7), "-0.4481");
    EXPECT_LE(columns, grid->GetClientSize().x) << "the grid scrolls sideways";
    EXPECT_LE(frame->GetSize().x, wxDisplay(0u).GetClientArea().width);
    closeWithoutQuestions();
  }
}

// 16 pt on a 1024 x 768 screen (the window opens at its usual width there, its columns of "-"
// fitting) and 20 pt on 1280 x 1024 (it opens wider at once).
// Run by the next case at a screen scale of 2 on a 1024 x 768 screen (512 x 384 units), where the
// window is narrower than the grid's columns: the grid shows its scroll bar across whether or
// not the pointer is over it (GTK draws its own bars only while the pointer moves, and the only
// sign of the columns past K1 was its cut header).
TEST_F(MainWindow, DISABLED_AGridWiderThanTheWindowShowsItsScrollBar) {
  DistortionProfile p;
  p.append(entry(folder + "/a.jpg", 16, true, 0.1244882));
  openWith(p);
  wxGrid *grid = frame->grid();
  int columns = grid->GetRowLabelSize();
  for (int c = 0; c < grid->GetNumberCols(); ++c) columns += grid->GetColSize(c);
  ASSERT_GT(columns, grid->GetClientSize().x) << "meant for a grid wider than its window";
  const window_test::ScrollBarAcross bar = window_test::scrollBarAcross(grid, frame);
  EXPECT_FALSE(bar.drawnOverContents);
  EXPECT_TRUE(bar.shown);
  window_test::screenshot(frame, "main_grid_scrolls_at_scale_two");
  closeWithoutQuestions();
}

TEST(MainWindowAtScaleTwo, AGridWiderThanTheWindowShowsItsScrollBar) {
  window_test::expectCasePassesOnItsOwn("MainWindow.DISABLED_AGridWiderThanTheWindowShowsItsScrollBar",
                                        "GDK_SCALE=2 KELO_TEST_DESKTOP_FONT='DejaVu Sans 16'", "1024x768x24", true);
}

TEST(MainWindowAtALargeFont, TheColumnsFitWhole) {
  static const struct {
    const char *font, *screen;
  } kRuns[] = {{"DejaVu Sans 16", "1024x768x24"}, {"DejaVu Sans 20", "1280x1024x24"}};
  for (const auto &run : kRuns) {
    const std::string command = "KELO_TEST_DESKTOP_FONT='" + std::string(run.font) + "' " +
                                std::string(KELO_SOURCE_DIR) + "/scripts/xvfb-run-free.sh -s '-screen 0 " + run.screen +
                                "' /proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=MainWindow.DISABLED_AtALargeFontTheColumnsFitWhole 2>&1";
    int status = -1;
    const std::string out = window_test::commandOutput(command, &status);
    EXPECT_EQ(status, 0) << run.font << " " << run.screen << "\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << run.font << " " << run.screen << "\n" << out;
  }
}

// Run by the next case at a 16 pt desktop font on a 1280 x 800 screen, and on one of 1280 x 1024
// with openbox placing the windows: GTK sizes its file and folder choosers by the font, not by
// the screen (it asked for 1,736 x 1,302 pixels, Open and Cancel off the screen). Every chooser
// of the main window and of its dialogs opens whole on the screen, its frame with it.
TEST_F(MainWindow, DISABLED_EveryChooserLiesWholeOnTheScreen) { expectEveryChooserOnTheScreen(); }

TEST(MainWindowAtALargeFont, EveryChooserLiesWholeOnTheScreen) {
  window_test::runChooserCaseAtALargeFont("MainWindow.DISABLED_EveryChooserLiesWholeOnTheScreen");
}

// Run by the next case: every chooser opens in or under a folder whose name is as long as a
// name may be (each place a chooser remembers is there, and so is the current folder). GTK's
// bar of the path's folders was never narrower than its widest folder's button: Add photos was
// 2,133 pixels wide at 16 pt on a 1024 x 768 screen (4,250 at a screen scale of 2), Open off it.
TEST_F(MainWindow, DISABLED_EveryChooserInALongNamedFolderLiesWholeOnTheScreen) {
  const window_test::InALongNamedFolder there(folder);
  ASSERT_FALSE(there.path().empty());
  for (const char *key : {"mfopen.dir", "mfsave.dir", "ad.dir", "gt.dir", "pcd.saveDir", "exifdlg.dir"})
    preferences.value(key) = there.path();
  open();
  expectEveryChooserOnTheScreen();
}

TEST(MainWindowOnASmallScreen, EveryChooserInALongNamedFolderLiesWholeOnTheScreen) {
  window_test::runChooserCaseOnASmallScreen("MainWindow.DISABLED_EveryChooserInALongNamedFolderLiesWholeOnTheScreen");
}

// At a screen scale of 2 on a 1024 x 768 screen (512 x 384 units) GTK's own least size for its
// chooser was larger than the screen (885 x 381 units at 16 pt: the search field, the side bar
// and the longest file kind), Open off the screen.
TEST(MainWindowAtScaleTwo, EveryChooserLiesWholeOnTheScreen) {
  window_test::expectCasePassesOnItsOwn("MainWindow.DISABLED_EveryChooserLiesWholeOnTheScreen",
                                        "GDK_SCALE=2 KELO_TEST_DESKTOP_FONT='DejaVu Sans 16'", "1024x768x24", true);
}

// Under a window manager (openbox, run by the test's script) the window opens whole inside the
// screen's work area, whatever size and place were stored (none, a size far past the screen,
// a place past its corner), and its first size events, which come before the manager has given
// it its size, trip no check of the toolkit (each would fail the test).

TEST_F(MainWindowUnderAWindowManager, OpensWholeOnTheScreen) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  const wxRect area = wxDisplay(0u).GetClientArea();
  struct Stored {
    int w, h, x, y;
  } cases[] = {{0, 0, 0, 0}, {99999999, 99999999, 5, 5}, {900, 500, area.width - 20, area.height - 20}};
  for (const Stored &c : cases) {
    preferences.setInt("mf.w", c.w);
    preferences.setInt("mf.h", c.h);
    preferences.setInt("mf.posx", c.x);
    preferences.setInt("mf.posy", c.y);
    open();
    auto inside = [&] { return frame->IsShownOnScreen() && area.Contains(frame->GetScreenRect()); };
    // The manager maps and frames the window in its own time: wait for the place it gives.
    for (int i = 0; i < 400 && !inside(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(25);
    }
    EXPECT_TRUE(inside()) << c.w << " x " << c.h << " at " << c.x << ", " << c.y << ": " << frame->GetScreenRect().x
                          << ", " << frame->GetScreenRect().y << " " << frame->GetScreenRect().width << " x "
                          << frame->GetScreenRect().height;
    window_test::screenshot(frame, "main_window_wm_" + std::to_string(&c - cases));
    closeWithoutQuestions();
  }
}

TEST_F(MainWindow, CommandStatesThroughAProfilesLife) {
  open();
  EXPECT_FALSE(saveEnabled());
  EXPECT_FALSE(saveAsEnabled());
  EXPECT_FALSE(exportEnabled());
  EXPECT_TRUE(frame->button(MainFrame::kAddPhotosButton)->IsEnabled());
  for (auto id : {MainFrame::kRemoveButton, MainFrame::kReplaceButton, MainFrame::kEditParamsButton,
                  MainFrame::kAnalyzeButton, MainFrame::kAnalyzeManuallyButton})
    EXPECT_FALSE(frame->button(id)->IsEnabled()) << id;
  EXPECT_FALSE(testEnabled());
  EXPECT_FALSE(frame->menuItemEnabled(2, 1));
  EXPECT_FALSE(frame->menuItemEnabled(1, 1));
  closeWithoutQuestions();

  // A loaded profile whose entries are all analysed: Export at once, Save
  // only after a change.
  DistortionProfile p;
  p.append(entry(folder + "/a.jpg", 24, true));
  p.append(entry(folder + "/b.jpg", 50, true));
  openWith(p);
  EXPECT_TRUE(exportEnabled());
  EXPECT_FALSE(saveEnabled());
  EXPECT_FALSE(saveAsEnabled());
  EXPECT_FALSE(frame->modified());
  EXPECT_EQ(frame->profileFileName(), folder + "/profile.kllens");
  EXPECT_TRUE(frame->button(MainFrame::kAnalyzeButton)->IsEnabled());
  EXPECT_FALSE(testEnabled()); // two entries, none selected
  EXPECT_EQ(frame->grid()->GetCellValue(0, 1), "24.000");
  EXPECT_EQ(frame->grid()->GetCellValue(0, 3), "-0.0500");

  frame->grid()->SelectRow(1); // the grid's range event refreshes the states
  EXPECT_TRUE(testEnabled());
  EXPECT_TRUE(frame->button(MainFrame::kRemoveButton)->IsEnabled());
  EXPECT_TRUE(frame->button(MainFrame::kReplaceButton)->IsEnabled());
  EXPECT_TRUE(frame->button(MainFrame::kEditParamsButton)->IsEnabled());
  frame->grid()->SelectAll();
  frame->updateSelectionStates();
  EXPECT_TRUE(frame->button(MainFrame::kRemoveButton)->IsEnabled());
  EXPECT_FALSE(frame->button(MainFrame::kReplaceButton)->IsEnabled());
  EXPECT_FALSE(frame->button(MainFrame::kEditParamsButton)->IsEnabled());

  bool lacks = false;
  frame->fillRow(0, lacks, true); // a change
  EXPECT_TRUE(saveEnabled());
  EXPECT_TRUE(saveAsEnabled());
  const std::string saved = folder + "/saved.kllens";
  wxTEST_DIALOG(EXPECT_TRUE(frame->saveProfile(true)), wxExpectModal<wxFileDialog>(saved));
  EXPECT_FALSE(frame->modified());
  EXPECT_TRUE(saveEnabled()); // a save leaves the items as they are
  EXPECT_EQ(frame->profileFileName(), saved);
  EXPECT_EQ(preferences.value("mfsave.deffile"), "saved.kllens");

  // Removing every row clears the flag and the three items.
  frame->grid()->SelectAll();
  click(frame, MainFrame::kRemoveButton);
  EXPECT_EQ(frame->entries().count(), 0);
  EXPECT_EQ(frame->grid()->GetNumberRows(), 0);
  EXPECT_FALSE(frame->modified());
  EXPECT_FALSE(saveEnabled());
  EXPECT_FALSE(exportEnabled());
  closeWithoutQuestions();

  DistortionProfile one;
  one.append(entry(folder + "/a.jpg", 24, true));
  openWith(one);
  EXPECT_TRUE(testEnabled()); // one analysed entry, nothing selected
}

TEST_F(MainWindow, CloseWritesPreferencesBeforeAskingAndCancelKeepsTheWindow) {
  open();
  frame->SetSize(wxSize(900, 400));
  bool lacks = false;
  frame->entries().append(entry(folder + "/a.jpg", 24, true));
  frame->grid()->AppendRows(1);
  frame->fillRow(0, lacks, true);
  frame->GetMenuBar()->Check(MainFrame::kShowDetails, true);
  std::string text;
  wxTEST_DIALOG(frame->Close(), answer(wxID_CANCEL, &text));
  EXPECT_EQ(text, "Do you want to save the lens profile?");
  EXPECT_TRUE(frame->IsShown());
  EXPECT_FALSE(frame->IsBeingDeleted());
  const std::string stored = readFile(folder + "/.lenscal");
  EXPECT_NE(stored.find("mf.w = 900"), std::string::npos) << stored;
  EXPECT_NE(stored.find("options.debug_grids = 1"), std::string::npos);
  EXPECT_NE(stored.find("et.maxPerspDiff"), std::string::npos);
  // Yes, and then no save (the file dialog cancelled, the problem question answered No): the
  // window stays with the work in it. It closed, and the unsaved profile was gone.
  wxTEST_DIALOG(frame->Close(), answer(wxID_YES), cancelFile());
  EXPECT_TRUE(frame->IsShown());
  EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(frame));
  frame->entries().append(entry(folder + "/b.jpg", 24, true)); // two photos at 24 mm
  frame->grid()->AppendRows(1);
  frame->fillRow(1, lacks, true);
  wxTEST_DIALOG(frame->Close(), answer(wxID_YES), answer(wxID_NO));
  EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(frame));
  EXPECT_TRUE(frame->modified());
  wxTEST_DIALOG(frame->Close(), answer(wxID_NO));
  EXPECT_TRUE(wxTheApp->IsScheduledForDestruction(frame));
  frame = nullptr;
  wxTheApp->Yield(true);
}

TEST_F(MainWindow, NewOpenSaveAndSaveAs) {
  DistortionProfile p;
  p.append(entry(folder + "/a.jpg", 24, true));
  p.append(entry(folder + "/b.jpg", 50, true));
  const std::string first = folder + "/first.kllens";
  ASSERT_FALSE(KUtils::saveDistortionProfile(first.c_str(), p).isError());
  // The profile loaded from the command line (lenscal -load P) is the profile's file: Save
  // writes it back without asking for a name.
  openWith(p);
  const std::string loaded = folder + "/profile.kllens";
  EXPECT_EQ(frame->profileFileName(), loaded);
  frame->removeEntry(1);
  {
    wxTestingModalHook noDialog(__FILE__, __LINE__, "saving a profile loaded from the command line");
    command(frame, MainFrame::kSaveProfile);
  }
  DistortionProfile back;
  ASSERT_FALSE(KUtils::loadDistortionProfile(loaded.c_str(), back).isError());
  EXPECT_EQ(back.count(), 1);
  EXPECT_FALSE(frame->modified());
  closeWithoutQuestions();

  // New with changes and no file name yet: Yes, then the file dialog
  // cancelled: nothing is cleared.
  startupProfilePath.clear();
  startupProfileEntries = DistortionProfile();
  open();
  frame->setEntries(p);
  frame->setModified(true);
  std::string text;
  wxTEST_DIALOG(command(frame, MainFrame::kNewProfile), answer(wxID_YES, &text), cancelFile());
  EXPECT_EQ(text, "The current lens profile has unsaved modifications.\nSave them before proceeding?");
  EXPECT_EQ(frame->entries().count(), 2);
  EXPECT_TRUE(frame->modified());
  wxTEST_DIALOG(command(frame, MainFrame::kNewProfile), answer(wxID_CANCEL));
  EXPECT_EQ(frame->entries().count(), 2);
  closeWithoutQuestions();
  open();

  // Open: the file's entries, its name kept, nothing modified.
  wxTEST_DIALOG(command(frame, MainFrame::kOpenProfile), wxExpectModal<wxFileDialog>(first));
  EXPECT_EQ(frame->entries().count(), 2);
  EXPECT_EQ(frame->profileFileName(), first);
  EXPECT_FALSE(frame->modified());
  EXPECT_EQ(preferences.value("mfopen.dir"), folder);
  EXPECT_EQ(preferences.value("mfopen.deffile"), "first.kllens");

  // Save after Open writes over the opened file without a dialog.
  frame->entries()[0].k1 = -0.25;
  bool lacks = false;
  frame->fillRow(0, lacks, true);
  command(frame, MainFrame::kSaveProfile);
  EXPECT_NE(readFile(first).find("k1=-0.2500000"), std::string::npos);
  EXPECT_FALSE(frame->modified());

  // Save As onto an existing file: No asks again, Cancel writes nothing.
  const std::string other = folder + "/other.kllens";
  std::ofstream(other) << "keep";
  std::string caption;
  wxTEST_DIALOG(EXPECT_FALSE(frame->saveProfile(true)), wxExpectModal<wxFileDialog>(other),
                answer(wxID_NO, &text, &caption), wxExpectModal<wxFileDialog>(other), answer(wxID_CANCEL));
  EXPECT_EQ(caption, "File already exists");
  EXPECT_EQ(window_test::withoutBreaks(text),
            "\"other.kllens\" already exists in \"" + folder + "\".\nDo you want to overwrite its contents ?");
  EXPECT_EQ(readFile(other), "keep");
  wxTEST_DIALOG(EXPECT_TRUE(frame->saveProfile(true)), wxExpectModal<wxFileDialog>(other), answer(wxID_YES));
  EXPECT_NE(readFile(other).find("version 0.2"), std::string::npos);
  EXPECT_EQ(frame->profileFileName(), other);

  // A profile that cannot be read leaves the current one.
  const std::string broken = folder + "/broken.kllens";
  std::ofstream(broken) << "not a profile\n";
  wxTEST_DIALOG(command(frame, MainFrame::kOpenProfile), wxExpectModal<wxFileDialog>(broken),
                answer(wxID_OK, &text, &caption));
  EXPECT_EQ(caption, "Error loading lens profile");
  EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
  EXPECT_EQ(frame->profileFileName(), other);

  // Names of 250 bytes in a folder of as many: each box can wrap the path (the toolkit's box
  // wraps at blanks only, and grew wider than the screen), and says the path whole.
  const std::string longFolder = folder + "/" + std::string(250, 'd');
  ASSERT_EQ(mkdir(longFolder.c_str(), 0755), 0);
  const std::string longName = longFolder + "/" + std::string(243, 'n') + ".kllens";
  std::ofstream(longName) << "not a profile\n";
  wxTEST_DIALOG(command(frame, MainFrame::kOpenProfile), wxExpectModal<wxFileDialog>(longName),
                answer(wxID_OK, &text, &caption));
  EXPECT_EQ(caption, "Error loading lens profile");
  EXPECT_LE(window_test::longestUnbrokenRun(text), 40u) << text;
  EXPECT_NE(window_test::withoutBreaks(text).find(longName), std::string::npos) << text;
  wxTEST_DIALOG(EXPECT_FALSE(frame->saveProfile(true)), wxExpectModal<wxFileDialog>(longName),
                answer(wxID_CANCEL, &text, &caption));
  EXPECT_EQ(caption, "File already exists");
  EXPECT_LE(window_test::longestUnbrokenRun(text), 40u) << text;
  EXPECT_NE(window_test::withoutBreaks(text).find(std::string(243, 'n') + ".kllens"), std::string::npos) << text;

  // New with changes, Yes, and the save's problem question answered No:
  // nothing cleared. Then No: cleared.
  frame->setModified(true);
  frame->entries()[1].focalLength = 24; // two photos at 24 mm
  wxTEST_DIALOG(command(frame, MainFrame::kNewProfile), answer(wxID_YES), answer(wxID_NO, &text, &caption));
  EXPECT_EQ(caption, "Warning: problems with profile");
  EXPECT_NE(text.find("24.000 mm: a.jpg, b.jpg\n\n\nDo you still want to save this profile as is?"), std::string::npos)
      << text;
  EXPECT_EQ(frame->entries().count(), 2);
  wxTEST_DIALOG(command(frame, MainFrame::kNewProfile), answer(wxID_NO));
  EXPECT_EQ(frame->entries().count(), 0);
  EXPECT_EQ(frame->grid()->GetNumberRows(), 0);
  EXPECT_TRUE(frame->profileFileName().empty());
  EXPECT_FALSE(saveEnabled());

  // Changes on an empty list ask nothing.
  frame->setModified(true);
  wxTEST_DIALOG(command(frame, MainFrame::kOpenProfile), cancelFile());
}

TEST_F(MainWindow, ImportReplacesTheListAndExportWritesLensfun) {
  DistortionProfile p;
  p.append(entry(folder + "/a.jpg", 24, true));
  const std::string opened = folder + "/opened.kllens";
  ASSERT_FALSE(KUtils::saveDistortionProfile(opened.c_str(), p).isError());
  const std::string xml = folder + "/lenses.xml";
  std::ofstream(xml) << R"(<lensdatabase version="1">
  <lens><maker>Canon</maker><model>Zoom</model><mount>Canon EF</mount><cropfactor>1</cropfactor>
    <calibration><distortion model="poly3" focal="18" k1="-0.01"/>
      <distortion model="ptlens" focal="24" a="0" b="0.01" c="0"/></calibration></lens>
  <lens><maker>Nikon</maker><model>Prime</model><mount>Nikon F</mount></lens>
</lensdatabase>
)";
  open();
  wxTEST_DIALOG(command(frame, MainFrame::kOpenProfile), wxExpectModal<wxFileDialog>(opened));
  frame->setModified(true); // no question about it before an import
  // OK with no lens chosen, and a lens without a distortion calibration, leave the
  // profile's unsaved entries as they were.
  wxTEST_DIALOG(command(frame, MainFrame::kImportProfile), wxExpectModal<wxFileDialog>(xml),
                ExpectDialog<LensfunFileImporter>([](LensfunFileImporter *d) {
                  EXPECT_FALSE(d->FindWindow(wxID_OK)->IsEnabled());
                  return wxID_OK;
                }));
  ASSERT_EQ(frame->entries().count(), 1);
  EXPECT_EQ(frame->entries()[0].focalLength, 24.0f);
  std::string said;
  wxTEST_DIALOG(command(frame, MainFrame::kImportProfile), wxExpectModal<wxFileDialog>(xml),
                ExpectDialog<LensfunFileImporter>([](LensfunFileImporter *d) {
                  d->lensList()->SetSelection(1);
                  wxCommandEvent select(wxEVT_LISTBOX, d->lensList()->GetId());
                  select.SetEventObject(d->lensList());
                  select.SetInt(1);
                  select.SetString(d->lensList()->GetString(1));
                  d->lensList()->GetEventHandler()->ProcessEvent(select);
                  EXPECT_TRUE(d->FindWindow(wxID_OK)->IsEnabled());
                  return wxID_OK;
                }),
                answer(wxID_OK, &said));
  EXPECT_EQ(said, "The lens \"Nikon - Prime\" holds no distortion calibration to import; the profile stays as it was.");
  ASSERT_EQ(frame->entries().count(), 1);
  EXPECT_EQ(frame->grid()->GetNumberRows(), 1);
  wxTEST_DIALOG(command(frame, MainFrame::kImportProfile), wxExpectModal<wxFileDialog>(xml),
                ExpectDialog<LensfunFileImporter>([](LensfunFileImporter *d) {
                  chooseFirstLens(d);
                  return wxID_OK;
                }));
  ASSERT_EQ(frame->entries().count(), 2);
  EXPECT_EQ(frame->grid()->GetNumberRows(), 2);
  EXPECT_EQ(frame->manualData().size(), 2u);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, "<N/A>");
  EXPECT_EQ(frame->grid()->GetCellValue(1, 1), "24.000");
  EXPECT_TRUE(frame->modified());
  EXPECT_EQ(frame->profileFileName(), opened);
  command(frame, MainFrame::kSaveProfile); // the opened file now holds the lensfun lens
  EXPECT_NE(readFile(opened).find("calibrationPhotoFile=<N/A>"), std::string::npos);

  const std::string exported = folder + "/export.xml";
  wxTEST_DIALOG(command(frame, MainFrame::kExportProfile), wxExpectModal<wxFileDialog>(exported),
                ExpectDialog<LensfunFileExporter>([](LensfunFileExporter *d) {
                  d->makerText->SetValue("Maker");
                  d->modelText->SetValue("Model");
                  d->focalMinText->SetValue("18");
                  d->focalMaxText->SetValue("24");
                  d->cropFactorText->SetValue("1.5");
                  // Export as its button does; it ends a modal loop that the
                  // test hook never started, which the toolkit asserts on.
                  wxAssertHandler_t handler = wxSetAssertHandler(nullptr);
                  wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
                  d->onExport(click);
                  wxSetAssertHandler(handler);
                  return wxID_OK;
                }));
  const std::string text = readFile(exported);
  EXPECT_NE(text.find("<maker>Maker</maker>"), std::string::npos) << text;
  EXPECT_NE(text.find("focal=\"12.000"), std::string::npos) << text; // 18 mm equivalent at crop 1.5
}

TEST_F(MainWindow, AddingReplacingAndRemovingPhotos) {
  const std::string plain = chartPhoto("plain.jpg", 320, 240);
  const std::string with35 = withExif(plain, "with35.jpg", "-FocalLength=18 -FocalLengthIn35mmFormat=28");
  const std::string optical = withExif(plain, "optical.jpg", "-FocalLength=18");
  open();
  std::string caption;
  auto note = [&](NonAnnoyingDlg *d) {
    caption = d->GetTitle().utf8_string();
    return 0;
  };
  wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(plain),
                ExpectDialog<NonAnnoyingDlg>(note));
  EXPECT_EQ(caption, "Information");
  EXPECT_EQ(frame->grid()->GetCellValue(0, 1), "-");
  EXPECT_EQ(frame->grid()->GetCellValue(0, 2), "-");
  EXPECT_EQ(preferences.value("ad.deffile"), "plain.jpg");
  EXPECT_TRUE(frame->modified());

  wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(optical),
                ExpectDialog<NonAnnoyingDlg>(note));
  EXPECT_EQ(caption, "Warning"); // only an optical focal length
  EXPECT_EQ(frame->grid()->GetCellValue(1, 1), "18.000");

  wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(with35));
  EXPECT_EQ(frame->grid()->GetCellValue(2, 1), "28.000");
  EXPECT_FLOAT_EQ(frame->entries()[2].focalLength, 28.0f);

  // A path longer than 259 bytes is kept whole (it was once cut to 259, naming the folder and
  // losing the EXIF focal length); a line feed is refused.
  preferences.setInt("dlg.addimages", 1);
  const std::string longFolder = folder + "/" + std::string(200, 'x');
  ASSERT_EQ(mkdir(longFolder.c_str(), 0755), 0);
  const std::string longPath = longFolder + "/" + std::string(150, 'y') + ".jpg";
  std::system(("cp '" + with35 + "' '" + longPath + "'").c_str());
  wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(longPath));
  EXPECT_EQ(std::string(frame->entries()[3].calibrationPhotoFile), longPath);
  EXPECT_EQ(frame->grid()->GetCellValue(3, 0), wxString::FromUTF8(longPath.c_str()));
  EXPECT_EQ(frame->grid()->GetCellValue(3, 1), "28.000"); // read from the photo's EXIF
  const std::string savedLong = folder + "/long.kllens";
  wxTEST_DIALOG(frame->saveProfile(true), answer(wxID_YES), wxExpectModal<wxFileDialog>(savedLong));
  DistortionProfile back;
  ASSERT_FALSE(KUtils::loadDistortionProfile(savedLong.c_str(), back).isError());
  ASSERT_EQ(back.count(), 4);
  EXPECT_EQ(std::string(back[3].calibrationPhotoFile), longPath);
  const std::string lineFeed = folder + "/a\nk0=5.jpg";
  std::system(("cp '" + plain + "' '" + lineFeed + "'").c_str());
  wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(lineFeed),
                answer(wxID_OK, nullptr, &caption));
  EXPECT_EQ(caption, "Warning");
  EXPECT_EQ(frame->entries().count(), 4);
  EXPECT_EQ(frame->manualData().size(), 4u);
  // An empty file and a text are no photos: left out with a word, the profile unchanged.
  for (const char *name : {"/empty.jpg", "/notes.png"}) {
    const std::string bad = folder + name;
    std::ofstream(bad) << (name[1] == 'n' ? "calibration notes" : "");
    std::string text;
    wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(bad),
                  answer(wxID_OK, &text, &caption));
    EXPECT_EQ(caption, "Warning");
    EXPECT_NE(window_test::withoutBreaks(text).find(bad + ": "), std::string::npos) << text;
  }
  EXPECT_EQ(frame->entries().count(), 4);

  // Replace resets the entry.
  frame->entries()[1].flags = CalibrationEntry::kFitted;
  frame->grid()->SelectRow(1);
  wxTEST_DIALOG(click(frame, MainFrame::kReplaceButton), wxExpectModal<wxFileDialog>(with35));
  EXPECT_EQ(frame->entries()[1].flags, 0);
  EXPECT_STREQ(frame->entries()[1].calibrationPhotoFile, with35.c_str());
  EXPECT_FLOAT_EQ(frame->entries()[1].focalLength, 28.0f);

  // Remove the selected rows, from the last one.
  frame->grid()->ClearSelection();
  frame->grid()->SelectRow(0);
  frame->grid()->SelectRow(3, true);
  click(frame, MainFrame::kRemoveButton);
  ASSERT_EQ(frame->entries().count(), 2);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, with35.c_str());
  EXPECT_STREQ(frame->entries()[1].calibrationPhotoFile, with35.c_str());
  EXPECT_EQ(frame->manualData().size(), 2u);
  EXPECT_TRUE(frame->modified());

  // With every row removed there is nothing to save: Save says so at once (no question that
  // ends in a refusal), and Exit does not ask about it.
  frame->grid()->SelectRow(0);
  frame->grid()->SelectRow(1, true);
  click(frame, MainFrame::kRemoveButton);
  ASSERT_EQ(frame->entries().count(), 0);
  std::string text;
  wxTEST_DIALOG(command(frame, MainFrame::kSaveProfile), answer(wxID_OK, &text, &caption));
  EXPECT_EQ(text, "The lens profile has no calibration photos: there is nothing to save.");
  EXPECT_EQ(caption, "Warning");
  frame->setModified(true); // as after removing the rows of an opened profile
  {
    wxTestingModalHook noQuestion(__FILE__, __LINE__, "closing an empty profile");
    command(frame, MainFrame::kExit);
  }
  frame = nullptr;
  wxTheApp->Yield(true);
}

// The grid shortens a long photo name in its middle; the line below it shows the cursor row's
// path whole, for the keyboard as for the mouse: a non-ASCII name of 300 bytes and one of 4096
// are kept whole, the line follows the cursor through a sort and is empty without rows.
TEST_F(MainWindow, TheCursorRowsWholePathIsShownBelowTheGrid) {
  std::string accented = "/photos";
  while (accented.size() < 270) accented += "/Fotografías_Øresund_ζ";
  accented += "/" + std::string(300 - accented.size() - 5, 'a') + ".jpg";
  ASSERT_EQ(accented.size(), 300u);
  std::string longest = "/";
  while (longest.size() < 4096 - 255) longest += std::string(254, 'd') + "/";
  longest += std::string(4096 - 4 - longest.size(), 'n') + ".jpg";
  ASSERT_EQ(longest.size(), 4096u);
  const std::string paths[] = {longest, "/short.jpg", accented};
  DistortionProfile p;
  for (const std::string &path : paths) p.append(entry(path, 24, true));
  openWith(p);
  wxTextCtrl *field = frame->pathField();
  EXPECT_FALSE(field->IsEditable());
  EXPECT_EQ(field->GetValue().utf8_string(), longest); // the cursor starts on the first row
  for (int row : {2, 1, 0, 2}) {
    frame->grid()->SetGridCursor(row, 0);
    EXPECT_EQ(field->GetValue().utf8_string(), paths[row]) << row;
  }
  // The grid's cell is cut in its middle; the line is what holds the name whole.
  EXPECT_EQ(frame->grid()->GetCellValue(2, 0).utf8_string(), accented);
  // Its label's Alt+T goes to it.
  wxStaticText *label = nullptr;
  for (wxWindow *w : field->GetParent()->GetChildren())
    if (auto *text = dynamic_cast<wxStaticText *>(w); text && text->GetLabel() == "Pa&th:") label = text;
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(window_keys::mnemonicFocuses(label, field));
  EXPECT_EQ(window_keys::mnemonicClashes(frame), "");

  // A sort moves the rows under the cursor: the line names the row's new photo.
  wxGridEvent sort(frame->grid()->GetId(), wxEVT_GRID_LABEL_LEFT_CLICK, frame->grid(), -1, 0);
  frame->grid()->ProcessWindowEvent(sort);
  const int cursor = frame->grid()->GetGridCursorRow();
  EXPECT_EQ(field->GetValue().utf8_string(), std::string(frame->entries()[cursor].calibrationPhotoFile));
  window_test::screenshot(frame, "main_window_whole_path");

  frame->grid()->SelectAll();
  frame->updateSelectionStates();
  click(frame, MainFrame::kRemoveButton);
  EXPECT_EQ(frame->entries().count(), 0);
  EXPECT_EQ(field->GetValue(), "");
}

// By keyboard alone, with keys as the X server delivers them (the window manager gives the
// window the keyboard focus): Down selects the first row, Tab goes from the grid to the path
// line, which holds the row's path whole, Shift+Tab goes back and Down moves on.
class MainWindowByKeyboard : public MainWindow {
protected:
  // A key (with a modifier held) as the X server delivers it, to the window with the focus.
  static void press(KeySym key, KeySym modifier = 0) { window_test::pressKey(key, modifier); }
  // Runs the events until done() holds or the tries run out; returns done().
  static bool until(const std::function<bool()> &done, int tries = 2000) {
    for (int i = 0; i < tries && !done(); ++i) {
      wxTheApp->Yield(true);
      wxMilliSleep(5);
    }
    return done();
  }
  bool inGrid() const {
    for (wxWindow *w = wxWindow::FindFocus(); w; w = w->GetParent())
      if (w == frame->grid()) return true;
    return false;
  }
  // A profile of two fitted photos, /a.jpg and /b.jpg.
  void openTwoFittedPhotos() {
    DistortionProfile p;
    for (const char *path : {"/a.jpg", "/b.jpg"}) p.append(entry(path, 24, true));
    openWith(p);
  }
  // The window active and the keyboard focus in its grid: the window opens with it there, but
  // on a slow machine the manager can give the window the keyboard before its grid takes the
  // focus, and Tab brings it there.
  bool focusInGrid() {
    if (!until([&] { return frame->IsActive(); })) return false;
    for (int i = 0; i < 10 && !until([&] { return inGrid(); }, 100); ++i) press(XK_Tab);
    return inGrid();
  }
};

TEST_F(MainWindowByKeyboard, TabFromTheGridReachesTheWholePath) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  std::string accented = "/photos";
  while (accented.size() < 270) accented += "/Fotografías_Øresund_ζ";
  accented += "/" + std::string(300 - accented.size() - 5, 'a') + ".jpg";
  DistortionProfile p;
  for (const std::string &path : {accented, std::string("/short.jpg")}) p.append(entry(path, 24, true));
  openWith(p);
  ASSERT_TRUE(focusInGrid());
  press(XK_Down);
  ASSERT_TRUE(until([&] { return !frame->selectedRows().empty(); }));
  EXPECT_EQ(frame->selectedRows()[0], 0);
  press(XK_Tab);
  ASSERT_TRUE(until([&] { return wxWindow::FindFocus() == frame->pathField(); }))
      << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetName().utf8_string() : std::string("nothing"));
  EXPECT_EQ(frame->pathField()->GetValue().utf8_string(), accented);
  press(XK_Tab, XK_Shift_L);
  ASSERT_TRUE(until([&] { return inGrid(); }));
  press(XK_Down);
  ASSERT_TRUE(until([&] { return frame->pathField()->GetValue() == "/short.jpg"; }));
  // Alt+T from the grid goes to the line too.
  press(XK_t, XK_Alt_L);
  EXPECT_TRUE(until([&] { return wxWindow::FindFocus() == frame->pathField(); }));
  // After a click on a row, the first Tab goes to the line too (it went to a stop of the grid's
  // own that shows nothing, and only the second reached the line).
  const wxRect cell = frame->grid()->CellToRect(0, 0);
  const wxPoint at = frame->grid()->GetGridWindow()->ClientToScreen(wxPoint(cell.x + 5, cell.y + cell.height / 2));
  Display *display = wxGetX11Display();
  XTestFakeMotionEvent(display, -1, at.x, at.y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  ASSERT_TRUE(until([&] { return inGrid() && frame->grid()->GetGridCursorRow() == 0; }));
  press(XK_Tab);
  EXPECT_TRUE(until([&] { return wxWindow::FindFocus() == frame->pathField(); }))
      << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetName().utf8_string() : std::string("nothing"));
}

// Tabbed into from the path line, the grid shows where the keyboard is: the cursor's frame is
// drawn round its cell (in the highlight colour, along the cell's top edge), where it came only
// with the next arrow key.
TEST_F(MainWindowByKeyboard, TabbedIntoTheGridShowsItsCursor) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  openTwoFittedPhotos();
  ASSERT_TRUE(focusInGrid());
  press(XK_Tab);
  ASSERT_TRUE(until([&] { return wxWindow::FindFocus() == frame->pathField(); }));
  press(XK_Tab, XK_Shift_L);
  ASSERT_TRUE(until([&] { return inGrid(); }));
  wxGrid *grid = frame->grid();
  ASSERT_EQ(grid->GetGridCursorRow(), 0);
  const int column = grid->GetGridCursorCol();
  // The frame's pixels on the cursor's cell and none on the row below it.
  const auto darkOnTopEdge = [&](int row) {
    const std::string shot = folder + "/grid.png";
    EXPECT_TRUE(saveWindowImage(grid->GetGridWindow(), shot));
    wxImage image(wxString::FromUTF8(shot.c_str()), wxBITMAP_TYPE_PNG);
    const wxRect cell = grid->CellToRect(row, column);
    const wxColour mark = grid->GetCellHighlightColour();
    int dark = 0;
    for (int x = cell.x + 4; x < cell.GetRight() - 4 && x < image.GetWidth(); ++x)
      if (std::abs(image.GetRed(x, cell.y + 1) - mark.Red()) + std::abs(image.GetGreen(x, cell.y + 1) - mark.Green()) +
              std::abs(image.GetBlue(x, cell.y + 1) - mark.Blue()) <
          60)
        ++dark;
    return dark > (cell.width - 8) / 2;
  };
  EXPECT_TRUE(until([&] { return darkOnTopEdge(0); }, 100)) << "no cursor frame round the cell";
  EXPECT_FALSE(darkOnTopEdge(1));
}

// Enter on a cell opens it as a double-click does, and keeps the row selected: the grid's own
// Enter moved the cursor down and dropped the selection, which greyed Remove and the Photos menu.
TEST_F(MainWindowByKeyboard, EnterOnTheFocalLengthCellOpensItsDialog) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  openTwoFittedPhotos();
  ASSERT_TRUE(focusInGrid());
  press(XK_Down);
  ASSERT_TRUE(until([&] { return !frame->selectedRows().empty(); }));
  press(XK_Right);
  ASSERT_TRUE(until([&] { return frame->grid()->GetGridCursorCol() == 1; }));
  // In the dialog (its own modal loop) a new value, then Enter for its default button.
  bool opened = false;
  window_test::whenReady(
      [] {
        auto *d = window_test::modalDialog<SimpleFocalLengthDlg>();
        return d && d->IsShownOnScreen() && d->IsActive();
      },
      [&] {
        auto *d = window_test::modalDialog<SimpleFocalLengthDlg>();
        if (!d) return;
        opened = true;
        d->field()->SetValue("35");
        d->field()->SetFocus();
        press(XK_Return);
      });
  press(XK_Return);
  ASSERT_TRUE(until([&] { return opened && !window_test::modalDialog<SimpleFocalLengthDlg>(); }));
  EXPECT_FLOAT_EQ(frame->entries()[0].focalLength, 35.0f);
  EXPECT_EQ(frame->grid()->GetGridCursorRow(), 0);
  ASSERT_EQ(frame->selectedRows().size(), 1u);
  EXPECT_EQ(frame->selectedRows()[0], 0);
  EXPECT_TRUE(frame->button(MainFrame::kRemoveButton)->IsEnabled());
}

// By keyboard alone: the row selected, Alt+A analyses it, Enter closes the analysis; the row is
// still selected and the cursor on it, so that Alt+E (Edit params) acts on it at once. The
// selection was gone, and the user had to select the row again.
TEST_F(MainWindowByKeyboard, AfterAnAnalysisTheRowStaysSelected) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  DistortionProfile p;
  p.append(entry(chartPhoto("a.jpg"), 24, false));
  p.append(entry(chartPhoto("b.jpg"), 35, false));
  openWith(p);
  ASSERT_TRUE(focusInGrid());
  press(XK_Down);
  ASSERT_TRUE(until([&] { return !frame->selectedRows().empty(); }));
  press(XK_Down);
  ASSERT_TRUE(until([&] { return frame->selectedRows().size() == 1 && frame->selectedRows()[0] == 1; }));
  bool closed = false;
  window_test::whenReady(
      [] {
        auto *d = window_test::modalDialog<AnalysisProgressDlg>();
        return d && d->finished() && d->IsActive();
      },
      [&] {
        closed = true;
        press(XK_Return);
      });
  // "Process only the selected?": Yes, the default.
  window_test::runLater(1500, [] { press(XK_Return); });
  press(XK_a, XK_Alt_L);
  ASSERT_TRUE(until([&] { return closed && !window_test::modalDialog<AnalysisProgressDlg>(); }, 6000));
  ASSERT_TRUE(frame->entries()[1].flags & CalibrationEntry::kFitted);
  EXPECT_FALSE(frame->entries()[0].flags & CalibrationEntry::kFitted);
  until([] { return false; }, 50);
  EXPECT_EQ(frame->grid()->GetGridCursorRow(), 1);
  ASSERT_EQ(frame->selectedRows().size(), 1u);
  EXPECT_EQ(frame->selectedRows()[0], 1);
  EXPECT_TRUE(frame->button(MainFrame::kEditParamsButton)->IsEnabled());
}

TEST_F(MainWindow, FocalLengthFromExifDoesNotMarkTheProfileModified) {
  const std::string photo = withExif(chartPhoto("p.jpg", 320, 240), "exif.jpg", "-FocalLengthIn35mmFormat=35");
  DistortionProfile p;
  p.append(entry(photo, 0, true));
  p.append(entry(folder + "/gone.jpg", 0, false));
  openWith(p);
  EXPECT_FLOAT_EQ(frame->entries()[0].focalLength, 35.0f);
  EXPECT_EQ(frame->grid()->GetCellValue(0, 1), "35.000");
  EXPECT_EQ(frame->grid()->GetCellValue(1, 1), "-");
  EXPECT_FALSE(frame->modified());
}

TEST_F(MainWindow, SortingAndLabelClicks) {
  DistortionProfile p;
  p.append(entry("/p/c.jpg", 50, true, 0.3));
  p.append(entry("/p/a.jpg", 24, true, 0.1));
  p.append(entry("/p/b.jpg", 50, true, 0.2));
  openWith(p);
  frame->manualData()[1]->selected = 7; // the record moves with its entry
  auto clickLabel = [&](int column) {
    wxGridEvent e(frame->grid()->GetId(), wxEVT_GRID_LABEL_LEFT_CLICK, frame->grid(), -1, column);
    frame->grid()->GetEventHandler()->ProcessEvent(e);
  };
  clickLabel(1);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, "/p/a.jpg");
  EXPECT_STREQ(frame->entries()[1].calibrationPhotoFile, "/p/c.jpg"); // the tie keeps its order
  EXPECT_EQ(frame->manualData()[0]->selected, 7);
  EXPECT_EQ(frame->grid()->GetCellValue(0, 0), "/p/a.jpg");
  clickLabel(1);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, "/p/b.jpg"); // and reverses descending
  EXPECT_STREQ(frame->entries()[2].calibrationPhotoFile, "/p/a.jpg");
  clickLabel(1);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, "/p/a.jpg");
  EXPECT_EQ(frame->sortState()[1], 1);
  EXPECT_FALSE(frame->modified());
  EXPECT_TRUE(frame->selectedRows().empty()); // label clicks select nothing
  // A row label sorts nothing.
  wxGridEvent rowLabel(frame->grid()->GetId(), wxEVT_GRID_LABEL_LEFT_CLICK, frame->grid(), 1, -1);
  frame->grid()->GetEventHandler()->ProcessEvent(rowLabel);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, "/p/a.jpg");
  EXPECT_TRUE(frame->selectedRows().empty());
}

TEST_F(MainWindow, Consolidation) {
  DistortionProfile p;
  p.append(entry("/p/a.jpg", 24, true, 0.1));
  p.append(entry("/p/c.jpg", 50, true, 0.5));
  p.append(entry("/p/b.jpg", 24, true, 0.3));
  openWith(p);
  std::string caption;
  wxTEST_DIALOG(command(frame, MainFrame::kConsolidate), ExpectDialog<NonAnnoyingDlg>([&](NonAnnoyingDlg *d) {
                  caption = d->GetTitle().utf8_string();
                  return 0;
                }));
  EXPECT_EQ(caption, "Information");
  ASSERT_EQ(frame->entries().count(), 2);
  EXPECT_DOUBLE_EQ(frame->entries()[0].k1, 0.2);
  EXPECT_EQ(frame->manualData().size(), 2u);
  EXPECT_TRUE(frame->modified());
  wxTEST_DIALOG(command(frame, MainFrame::kConsolidate), ExpectDialog<NonAnnoyingDlg>([&](NonAnnoyingDlg *d) {
                  caption = d->GetTitle().utf8_string();
                  return 0;
                }));
  EXPECT_EQ(caption, "Warning"); // Nothing to consolidate
  frame->entries()[0].flags = frame->entries()[1].flags = 0;
  std::string text;
  wxTEST_DIALOG(command(frame, MainFrame::kConsolidate), answer(wxID_OK, &text));
  EXPECT_EQ(text, "Nothing to consolidate (process the files first?)");
}

TEST_F(MainWindow, AnalysisQuestionsCommitAndRollback) {
  const std::string a = chartPhoto("a.jpg"), b = chartPhoto("b.jpg");
  DistortionProfile p;
  p.append(entry(a, 24, true, 0.5));
  p.append(entry(b, 35, false));
  p.append(entry(b, 50, false));
  openWith(p);
  frame->grid()->SelectRow(0);

  // Partial selection, Cancel: nothing.
  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeButton), answer(wxID_CANCEL));
  // No (all rows), then "Some of t..." No: the two not analysed ones, and a
  // run closed early restores every entry.
  std::string text;
  int rows = -1;
  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeButton), answer(wxID_NO), answer(wxID_NO, &text),
                ExpectDialog<AnalysisProgressDlg>([&](AnalysisProgressDlg *d) {
                  rows = d->list()->GetItemCount();
                  while (!d->finished()) wxTheApp->Yield(true);
                  return 0; // as if closed before the end
                }));
  EXPECT_EQ(text, "Some of the files you want to analyze are already processed.\nAre you sure you want to reprocess "
                  "them?");
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(frame->entries()[1].flags, 0);
  EXPECT_DOUBLE_EQ(frame->entries()[0].k1, 0.5);

  // Yes to the selection only, Yes to reprocess: the finished run is kept.
  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeButton), answer(wxID_YES), answer(wxID_YES, &text),
                ExpectDialog<AnalysisProgressDlg>([&](AnalysisProgressDlg *d) {
                  while (!d->finished()) wxTheApp->Yield(true);
                  return 1;
                }));
  EXPECT_EQ(text.rfind("The files", 0), 0u);
  EXPECT_NE(frame->entries()[0].k1, 0.5);
  EXPECT_NE(frame->grid()->GetCellValue(0, 3), "0.5000");
  EXPECT_TRUE(frame->modified());

  // A missing photo or a lensfun entry cannot be analysed.
  frame->grid()->ClearSelection();
  frame->entries()[2].calibrationPhotoFile = "<N/A>";
  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeButton), answer(wxID_NO), answer(wxID_OK, &text));
  EXPECT_EQ(text, "These images cannot be analyzed");

  // Every selected one analysed, No: nothing happens.
  frame->grid()->SelectRow(0);
  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeButton), answer(wxID_YES), answer(wxID_NO, &text));
  EXPECT_EQ(text.rfind("The files", 0), 0u);

  // The manual analysis runs per selected row and refills it.
  std::vector<int> seen;
  auto previous = manualAnalysisStep;
  manualAnalysisStep = [&](wxWindow *, CalibrationEntry &e, ManualAnalysisData &) {
    seen.push_back(static_cast<int>(e.focalLength));
    e.flags = CalibrationEntry::kFitted | CalibrationEntry::kManual;
    e.k1 = 0.125;
  };
  frame->grid()->SelectRow(1);
  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeManuallyButton), answer(wxID_YES));
  manualAnalysisStep = previous;
  EXPECT_EQ(seen, std::vector<int>{35});
  EXPECT_EQ(frame->grid()->GetCellValue(1, 3), "0.1250");
}

// Edit params on a photo the analysis finds no grid in: the photo's view and the box after it
// give the reason in words, without the functions it went through ("[<unnamed>::detectFeatures]"
// was in the view's title), and the box, shown once the view has gone, names the photo.
TEST_F(MainWindow, EditParamsOnAPhotoWithoutAGridNamesThePhotoAndTheReason) {
  const std::string flat = folder + "/flat [1].jpg";
  ASSERT_EQ(std::system(("convert -size 800x600 xc:gray60 '" + flat + "'").c_str()), 0);
  DistortionProfile p;
  p.append(entry(flat, 24, true));
  openWith(p);
  frame->grid()->SelectRow(0);
  std::string title, text, caption;
  wxTEST_DIALOG(click(frame, MainFrame::kEditParamsButton), ExpectDialog<ViewerDialog>([&](ViewerDialog *v) {
                  title = v->GetTitle().utf8_string();
                  return wxID_CANCEL;
                }),
                answer(wxID_OK, &text, &caption));
  const std::string error = flat + " -- ERROR: ";
  ASSERT_EQ(title.rfind(error, 0), 0u) << title;
  EXPECT_GT(title.size(), error.size() + 10) << title;
  EXPECT_EQ(title.find('[', flat.size()), std::string::npos) << title;
  // The box may break its line after a '/': the text without those breaks.
  std::string plain;
  for (wxUniChar c : wxString::FromUTF8(text))
    if (c != 0x200B) plain += wxString(c).utf8_string();
  const std::string named = "The photo \"" + flat + "\" could not be analysed: ";
  ASSERT_EQ(plain.rfind(named, 0), 0u) << plain;
  EXPECT_EQ(plain.substr(named.size()), title.substr(error.size(), title.find(" @ ") - error.size())) << plain;
  EXPECT_EQ(caption, "Error");
}

TEST_F(MainWindow, TestCorrectionAndCorrectDistort) {
  const std::string a = chartPhoto("a.jpg");
  DistortionProfile p;
  p.append(entry(a, 24, true));
  openWith(p);
  std::string title;
  wxTEST_DIALOG(command(frame, MainFrame::kTestCorrection), ExpectDialog<ViewerDialog>([&](ViewerDialog *v) {
                  title = v->GetTitle().utf8_string();
                  return 0;
                }));
  EXPECT_NE(title.find("Calibration image [corrected]"), std::string::npos) << title;

  // Cancel in the progress dialog stops the correction; the comparison still opens.
  const std::string big = chartPhoto("big.jpg", 2400, 1800);
  frame->entries()[0].calibrationPhotoFile = big.c_str();
  bool cancelled = false;
  window_test::whenReady([] { return shownProgressDialog() != nullptr; },
                         [&] {
                           if (wxGenericProgressDialog *d = shownProgressDialog()) {
                             wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
                             d->GetEventHandler()->ProcessEvent(cancel);
                             cancelled = true;
                           }
                         });
  title.clear();
  wxTEST_DIALOG(command(frame, MainFrame::kTestCorrection), ExpectDialog<ViewerDialog>([&](ViewerDialog *v) {
                  title = v->GetTitle().utf8_string();
                  return 0;
                }));
  EXPECT_TRUE(cancelled);
  EXPECT_NE(title.find("Calibration image [corrected]"), std::string::npos) << title;
  frame->entries()[0].calibrationPhotoFile = a.c_str();

  std::remove(a.c_str());
  std::string text, caption;
  wxTEST_DIALOG(command(frame, MainFrame::kTestCorrection), answer(wxID_OK, &text, &caption));
  EXPECT_EQ(caption, "Information");
  EXPECT_EQ(text, "Cannot test distortion, because the calibration file is no longer available");

  frame->entries().append(entry(a, 50, false));
  frame->grid()->AppendRows(1);
  frame->grid()->SelectAll();
  wxTEST_DIALOG(command(frame, MainFrame::kTestCorrection), answer(wxID_OK, &text));
  EXPECT_EQ(text, "You can only test the correction on a single image");
  wxTEST_DIALOG(command(frame, MainFrame::kCorrectDistort), answer(wxID_NO, &text, &caption));
  EXPECT_EQ(caption, "Warning: problems with profile");
  EXPECT_EQ(text, "In the selected subset of the profile:\n\nThe following files aren't analyzed:\n\na.jpg\n\n"
                  "\nDo you still want to proceed?");
  wxTEST_DIALOG(command(frame, MainFrame::kCorrectDistort), answer(wxID_YES),
                ExpectDialog<DistortUndistortDlg>([](DistortUndistortDlg *) { return wxID_CANCEL; }));
}

TEST_F(MainWindow, EntryEditingAndDistortionMaps) {
  const std::string a = chartPhoto("a.jpg");
  DistortionProfile p;
  p.append(entry(a, 24, true));
  p.append(entry(folder + "/gone.jpg", 0, false));
  openWith(p);
  auto doubleClick = [&](int row, int column) {
    wxGridEvent e(frame->grid()->GetId(), wxEVT_GRID_CELL_LEFT_DCLICK, frame->grid(), row, column);
    frame->grid()->GetEventHandler()->ProcessEvent(e);
  };
  // Without a mouse: the Photos menu holds every command of the buttons and of the grid's mouse
  // gestures, enabled for the selection; the buttons have mnemonics, and Tab leaves the grid.
  frame->grid()->ClearSelection();
  frame->updateSelectionStates();
  for (int item = 1; item < 8; ++item)
    if (item != 4) EXPECT_FALSE(frame->menuItemEnabled(MainFrame::kPhotosMenu, item)) << item;
  EXPECT_TRUE(frame->menuItemEnabled(MainFrame::kPhotosMenu, 0));
  frame->grid()->SelectRow(1);
  for (int item : {1, 2, 5, 6, 7}) EXPECT_TRUE(frame->menuItemEnabled(MainFrame::kPhotosMenu, item)) << item;
  EXPECT_FALSE(frame->menuItemEnabled(MainFrame::kPhotosMenu, 3)); // row 1 is not analysed
  for (const MainFrame::ButtonId b :
       {MainFrame::kAddPhotosButton, MainFrame::kRemoveButton, MainFrame::kReplaceButton, MainFrame::kEditParamsButton,
        MainFrame::kAnalyzeButton, MainFrame::kAnalyzeManuallyButton})
    EXPECT_NE(frame->button(b)->GetLabel().Find('&'), wxNOT_FOUND) << frame->button(b)->GetLabel();
  // Each letter once in the window, the menu bar's among them (Replace and the Photos menu had
  // both P: Alt+P opened the menu only).
  EXPECT_EQ(window_keys::mnemonicClashes(frame), "");
  // Tab in the grid goes on to the next control (the grid once kept every Tab for its cells).
  // (The grid's Tab event is taken, so the grid does not move its cursor along the row; the
  // focus then goes to the buttons, as the check scripts see with the real key.)
  wxGridEvent tab(frame->grid()->GetId(), wxEVT_GRID_TABBING, frame->grid(), 1, 0);
  EXPECT_TRUE(frame->grid()->ProcessWindowEvent(tab));
  EXPECT_EQ(frame->selectedRows().size(), 1u);
  // The arrow keys select the row they move the cursor to (no row was selected that way, so
  // the Photos menu stayed greyed without a mouse); Shift+Down extends the selection.
  frame->grid()->ClearSelection();
  frame->grid()->SetGridCursor(0, 0);
  auto key = [&](int code, bool shift) {
    wxKeyEvent e(wxEVT_KEY_DOWN);
    e.m_keyCode = code;
    e.m_shiftDown = shift;
    e.SetEventObject(frame->grid());
    frame->grid()->ProcessWindowEvent(e);
    wxTheApp->ProcessPendingEvents();
  };
  // With no row selected, the first Down selects the cursor's row (as GTK's lists do) and the
  // next moves on.
  key(WXK_DOWN, false);
  ASSERT_EQ(frame->selectedRows().size(), 1u);
  EXPECT_EQ(frame->selectedRows()[0], 0);
  EXPECT_EQ(frame->grid()->GetGridCursorRow(), 0);
  EXPECT_TRUE(frame->menuItemEnabled(MainFrame::kPhotosMenu, 1));
  key(WXK_DOWN, false);
  ASSERT_EQ(frame->selectedRows().size(), 1u);
  EXPECT_EQ(frame->selectedRows()[0], 1);
  key(WXK_UP, false);
  ASSERT_EQ(frame->selectedRows().size(), 1u);
  EXPECT_EQ(frame->selectedRows()[0], 0);
  key(WXK_DOWN, true);
  EXPECT_EQ(frame->selectedRows().size(), 2u);
  frame->grid()->ClearSelection();
  frame->grid()->SelectRow(1);
  frame->updateSelectionStates();
  wxTEST_DIALOG(command(frame, MainFrame::kPhotoFocalLength),
                ExpectDialog<SimpleFocalLengthDlg>([](SimpleFocalLengthDlg *d) {
                  d->field()->SetValue("35");
                  return wxID_OK;
                }));
  EXPECT_FLOAT_EQ(frame->entries()[1].focalLength, 35.0f);

  // The focal length of a photo that is not analysed; its parameter cells do nothing.
  wxTEST_DIALOG(doubleClick(1, 1), ExpectDialog<SimpleFocalLengthDlg>([](SimpleFocalLengthDlg *d) {
                  d->field()->SetValue("85");
                  return wxID_OK;
                }));
  EXPECT_FLOAT_EQ(frame->entries()[1].focalLength, 85.0f);
  EXPECT_EQ(frame->grid()->GetCellValue(1, 1), "85.000");
  EXPECT_TRUE(frame->modified());
  doubleClick(1, 3);
  doubleClick(0, 0);

  // The analysed photo: the large view in tuning mode over the new analysis.
  frame->setModified(false);
  bool tuning = false;
  wxTEST_DIALOG(doubleClick(0, 4), ExpectDialog<ViewerDialog>([&](ViewerDialog *v) {
                  tuning = v->paramField(0) != nullptr;
                  return 1;
                }));
  EXPECT_TRUE(tuning);
  EXPECT_TRUE(frame->modified());
  std::string title;

  // The distortion map from the grid's popup menu.
  std::string text, caption;
  wxTEST_DIALOG(frame->generateMapForRow(1), answer(wxID_NO, &text, &caption));
  EXPECT_EQ(caption, "File not analyzed");
  // "No" to making its folder: nothing is written, and that is said as the user's choice, not as
  // an error in the Error log. The question names the folder, which the user never typed.
  std::string question;
  wxTEST_DIALOG(frame->generateMapForRow(0), answer(wxID_NO, &question), answer(wxID_OK, &text, &caption));
  EXPECT_EQ(window_test::withoutBreaks(question),
            "The output directory \"" + folder + "/Processed\" doesn't exist. Do you want to create it and continue?");
  EXPECT_EQ(caption, "Distortion map not generated");
  // The path may break at its slashes (zero-width spaces), so that a long one wraps in the box.
  EXPECT_NE(text.find("\u200B"), std::string::npos) << text;
  wxString unbroken = wxString::FromUTF8(text.c_str());
  unbroken.Replace(wxString(wxUniChar(0x200B)), "");
  EXPECT_EQ(unbroken.utf8_string(),
            "Nothing was processed: the folder \"" + folder + "/Processed\" was not created, as you chose.");
  EXPECT_FALSE(exists(folder + "/Processed"));
  wxTEST_DIALOG(frame->generateMapForRow(0), answer(wxID_YES)); // creates "Processed"
  const std::string map = folder + "/Processed/a_DistortionMap.exr";
  ASSERT_TRUE(exists(map));
  FILE *pipe = popen(("exrheader '" + map + "'").c_str(), "r");
  std::string header;
  char buf[512];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) header += buf;
  if (pipe) pclose(pipe);
  EXPECT_NE(header.find("compression (type compression): none"), std::string::npos) << header;
  for (const char *channel :
       {"A, 32-bit floating-point", "B, 32-bit floating-point", "G, 32-bit floating-point", "R, 32-bit floating-point"})
    EXPECT_NE(header.find(channel), std::string::npos) << channel;

  // The popup menu's preview of the map (the menu carries the row).
  wxMenu popup;
  popup.SetClientData(nullptr); // row 0
  wxCommandEvent preview(wxEVT_MENU, MainFrame::kPreviewMap);
  preview.SetEventObject(&popup);
  wxTEST_DIALOG(frame->onMapMenu(preview), ExpectDialog<ViewerDialog>([&](ViewerDialog *v) {
                  title = v->GetTitle().utf8_string();
                  return 0;
                }));
  EXPECT_EQ(title.rfind("Distortion Map Preview - " + a, 0), 0u) << title;

  // A deleted photo: the numeric dialog instead of the view.
  std::remove(a.c_str());
  wxTEST_DIALOG(doubleClick(0, 2), ExpectDialog<SimpleParamsDlg>([](SimpleParamsDlg *) { return wxID_CANCEL; }));
  wxTEST_DIALOG(frame->generateMapForRow(0), ExpectDialog<ErrorDialog>([&](ErrorDialog *) { return wxID_OK; }));
}

// Every command of the menus has its letter, once in its menu: with the menu open by keyboard,
// the letter runs it ("Show detection details" had none).
TEST_F(MainWindow, EveryMenuItemHasItsOwnLetter) {
  open();
  wxMenuBar *bar = frame->GetMenuBar();
  for (size_t m = 0; m < bar->GetMenuCount(); ++m) {
    std::set<wxUniChar> letters;
    for (wxMenuItem *item : bar->GetMenu(m)->GetMenuItems()) {
      if (item->IsSeparator()) continue;
      const wxUniChar letter = window_keys::mnemonicOf(item->GetItemLabel());
      EXPECT_NE(letter, 0) << item->GetItemLabel();
      EXPECT_TRUE(letters.insert(letter).second) << item->GetItemLabel() << " in " << bar->GetMenuLabel(m);
    }
  }
}

TEST_F(MainWindow, HelpAboutChartAndThresholds) {
  open();
  wxString opened;
  auto previous = openInBrowser;
  bool started = true;
  openInBrowser = [&](const wxString &url) {
    opened = url;
    return started;
  };
  command(frame, MainFrame::kHelp);
  EXPECT_EQ(opened, helpAddress());
  EXPECT_FALSE(opened.empty());
  // Without a browser: where the help is, in place of the system's error.
  started = false;
  std::string text, caption;
  wxTEST_DIALOG(command(frame, MainFrame::kHelp), answer(wxID_OK, &text, &caption));
  openInBrowser = previous;
  // The README beside the program, as installed (the build keeps its copy at the same place).
  const std::string readme = std::string(KELO_BUILD_DIR) + "/share/doc/kelo/README.md";
  EXPECT_EQ(text, "No web browser could be started to show the help. It is the section \"lenscal: the window program\" "
                  "of the README: " +
                      readme);
  EXPECT_EQ(caption, "Information");
  wxTEST_DIALOG(command(frame, MainFrame::kAbout), answer(wxID_OK, &text, &caption));
  EXPECT_EQ(caption, "About Lenscal");
  EXPECT_NE(text.find("Version 1.10 (build from: "), std::string::npos);
  wxTEST_DIALOG(command(frame, MainFrame::kPrintChart),
                ExpectDialog<PrintChartDlg>([](PrintChartDlg *) { return wxID_CANCEL; }));
  wxTEST_DIALOG(command(frame, MainFrame::kErrorThresholds),
                ExpectDialog<ErrorThresholdsDlg>([](ErrorThresholdsDlg *) { return wxID_CANCEL; }));
}

} // namespace

namespace {

// Shows a dialog that the test hook answers, lets it draw and keeps its
// picture for review.
void shoot(wxWindow *window, const std::string &name) {
  window->Show();
  for (int i = 0; i < 15; ++i) {
    wxTheApp->Yield(true);
    wxMilliSleep(20);
  }
  window_test::screenshot(window, name);
  window->Hide();
}

// A chart photo carrying a real camera's EXIF block (goexif's sample of a
// phone: 4.28 mm, 35 mm equivalent 35).
std::string cameraPhoto(const std::string &photo, const std::string &out) {
  const char *sample = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/has-lens-info.jpg";
  const std::string script = "import sys\n"
                             "cam = open(sys.argv[1], 'rb').read(); photo = open(sys.argv[2], 'rb').read()\n"
                             "i = cam.index(b'\\xff\\xe1'); n = int.from_bytes(cam[i + 2:i + 4], 'big')\n"
                             "open(sys.argv[3], 'wb').write(photo[:2] + cam[i:i + 2 + n] + photo[2:])\n";
  // The script goes through the environment (no quoting of its quotes).
  setenv("KELO_SPLICE", script.c_str(), 1);
  const std::string run =
      std::string(KELO_PYTHON) + " -c \"$KELO_SPLICE\" '" + sample + "' '" + photo + "' '" + out + "'";
  return std::system(run.c_str()) == 0 ? out : std::string();
}

// The main window's close box, used (as the window manager sends it) while the correction
// dialog's batch runs: the toolkit refuses it while the dialog is modal. A main window that
// took it would be freed at the next idle time, with the dialog and its batch inside it.
TEST_F(MainWindow, TheCloseBoxDuringABatchIsRefused) {
  const std::string a = chartPhoto("a.jpg");
  DistortionProfile p;
  p.append(entry(a, 24, true));
  openWith(p);
  int closes = 0, reports = 0;
  // A close the window manager sends can be vetoed; the test's own forced one at its end
  // goes on to the window.
  frame->Bind(wxEVT_CLOSE_WINDOW, [&](wxCloseEvent &event) {
    if (!event.CanVeto()) return event.Skip();
    ++closes;
    event.Veto();
  });
  // The correction dialog runs its own modal loop; its report is answered.
  struct Hook : wxModalDialogHook {
    int *reports = nullptr;
    int Enter(wxDialog *d) override {
      if (dynamic_cast<NonAnnoyingDlg *>(d)) return ++*reports, 0;
      return wxID_NONE;
    }
    void Exit(wxDialog *) override {}
  } hook;
  hook.reports = &reports;
  hook.Register();
  DistortUndistortDlg *dialog = nullptr;
  int polls = 0;
  bool sent = false;
  window_test::whenReady([&] { return (dialog = window_test::modalDialog<DistortUndistortDlg>()) != nullptr; },
                         [&] {
                           for (int i = 0; i < 4; ++i) dialog->general()->list->Append(wxString::FromUTF8(a.c_str()));
                           dialog->general()->outputDir->SetValue(wxString::FromUTF8(folder.c_str()));
                           dialog->options()->threads->SetValue(2);
                           wxCommandEvent process(wxEVT_BUTTON, 0);
                           dialog->GetEventHandler()->ProcessEvent(process);
                           sent = dialog->bossThread() && window_test::sendWindowManagerClose(kMainWindowTitle);
                           // Two event loop passes after the close was sent, the toolkit has taken it up; the
                           // dialog is closed once its batch has been reported.
                           window_test::whenReady([&] { return ++polls >= 3 && !dialog->bossThread(); },
                                                  [&] {
                                                    wxCommandEvent close(wxEVT_BUTTON, wxID_CLOSE);
                                                    dialog->GetEventHandler()->ProcessEvent(close);
                                                  });
                         });
  command(frame, MainFrame::kCorrectDistort);
  hook.Unregister();
  EXPECT_TRUE(sent);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(frame->IsShown());
}

} // namespace

// A user's walk through the program, one screenshot per window:
// build/test-artefacts/lenscal/walk_*.png.
TEST_F(MainWindow, AUsersWalk) {
  preferences.setInt("dlg.addimages", 1); // the hints are answered once and for all
  preferences.setInt("dlg.btnadd", 1);
  preferences.setInt("distdlg.confirm", 1);
  const std::string chart = chartPhoto("chart.jpg");
  const std::string camera = cameraPhoto(chartPhoto("plain.jpg"), folder + "/camera.jpg");
  ASSERT_FALSE(camera.empty());
  open();
  shoot(frame, "walk_01_start");

  for (const std::string &photo : {chart, camera})
    wxTEST_DIALOG(click(frame, MainFrame::kAddPhotosButton), wxExpectModal<wxFileDialog>(photo));
  ASSERT_EQ(frame->entries().count(), 2);
  EXPECT_EQ(frame->grid()->GetCellValue(1, 1), "35.000"); // the camera's EXIF
  EXPECT_EQ(frame->grid()->GetCellValue(0, 1), "-");

  // The focal length of the chart photo by hand.
  auto doubleClickFocal = [this] {
    wxGridEvent e(frame->grid()->GetId(), wxEVT_GRID_CELL_LEFT_DCLICK, frame->grid(), 0, 1);
    frame->grid()->GetEventHandler()->ProcessEvent(e);
  };
  wxTEST_DIALOG(doubleClickFocal(), ExpectDialog<SimpleFocalLengthDlg>([](SimpleFocalLengthDlg *d) {
                  d->field()->SetValue("24");
                  shoot(d, "walk_02_focal_length");
                  return wxID_OK;
                }));
  shoot(frame, "walk_03_photos_added");

  wxTEST_DIALOG(click(frame, MainFrame::kAnalyzeButton), ExpectDialog<AnalysisProgressDlg>([](AnalysisProgressDlg *d) {
                  d->Show();
                  while (!d->finished()) wxTheApp->Yield(true);
                  shoot(d, "walk_04_analysis");
                  return 1;
                }));
  for (int row = 0; row < 2; ++row) EXPECT_TRUE(frame->entries()[row].flags & CalibrationEntry::kFitted) << row;
  shoot(frame, "walk_05_analysed");

  // Tune the first entry's k1 over the large view.
  frame->grid()->SelectRow(0);
  frame->updateSelectionStates();
  wxTEST_DIALOG(click(frame, MainFrame::kEditParamsButton), ExpectDialog<ViewerDialog>([](ViewerDialog *v) {
                  v->paramField(1)->SetValue("0.0625");
                  shoot(v, "walk_06_edit_params");
                  wxCommandEvent ok(wxEVT_BUTTON, ViewerDialog::kOkId);
                  wxAssertHandler_t handler = wxSetAssertHandler(nullptr); // OK ends a loop the hook never ran
                  v->GetEventHandler()->ProcessEvent(ok);
                  wxSetAssertHandler(handler);
                  return 1;
                }));
  EXPECT_DOUBLE_EQ(frame->entries()[0].k1, 0.0625);

  wxTEST_DIALOG(command(frame, MainFrame::kTestCorrection), ExpectDialog<ViewerDialog>([](ViewerDialog *v) {
                  shoot(v, "walk_07_test_correction");
                  return 0;
                }));

  const std::string profile = folder + "/walk.kllens";
  wxTEST_DIALOG(command(frame, MainFrame::kSaveProfile), wxExpectModal<wxFileDialog>(profile));
  EXPECT_FALSE(frame->modified());
  command(frame, MainFrame::kNewProfile);
  EXPECT_EQ(frame->entries().count(), 0);
  wxTEST_DIALOG(command(frame, MainFrame::kOpenProfile), wxExpectModal<wxFileDialog>(profile));
  ASSERT_EQ(frame->entries().count(), 2);
  EXPECT_DOUBLE_EQ(frame->entries()[0].k1, 0.0625);
  shoot(frame, "walk_08_reopened");

  // Correct a folder of images through the first entry.
  const std::string in = folder + "/in", out = folder + "/out";
  mkdir(in.c_str(), 0755);
  mkdir(out.c_str(), 0755);
  std::system(("cp '" + chart + "' '" + in + "/x.jpg' && cp '" + chart + "' '" + in + "/y.jpg'").c_str());
  frame->grid()->SelectRow(0);
  frame->updateSelectionStates();
  wxTEST_DIALOG(command(frame, MainFrame::kCorrectDistort),
                ExpectDialog<DistortUndistortDlg>([&](DistortUndistortDlg *d) {
                  d->general()->addDirectory_(wxString::FromUTF8(in.c_str()));
                  d->general()->outputDir->SetValue(wxString::FromUTF8(out.c_str()));
                  d->options()->useSelected->SetValue(true);
                  shoot(d, "walk_09_correct_images");
                  d->onProcess();
                  while (d->bossThread() && !d->bossThread()->batch.finished) wxTheApp->Yield(true);
                  for (int i = 0; i < 40 && d->progressTimer(); ++i) {
                    wxTheApp->Yield(true);
                    wxMilliSleep(50);
                  }
                  return wxID_CANCEL;
                }));
  EXPECT_TRUE(exists(out + "/x_UnDistorted.jpg"));
  EXPECT_TRUE(exists(out + "/y_UnDistorted.jpg"));

  // A lensfun lens replaces the list.
  wxTEST_DIALOG(command(frame, MainFrame::kImportProfile),
                wxExpectModal<wxFileDialog>("/usr/share/lensfun/version_1/slr-canon.xml"),
                ExpectDialog<LensfunFileImporter>([](LensfunFileImporter *d) {
                  chooseFirstLens(d);
                  shoot(d, "walk_10_lensfun_import");
                  return wxID_OK;
                }));
  EXPECT_GT(frame->entries().count(), 0);
  EXPECT_STREQ(frame->entries()[0].calibrationPhotoFile, "<N/A>");
  shoot(frame, "walk_11_imported");

  // Close: the imported lens is not saved.
  wxTEST_DIALOG(command(frame, MainFrame::kExit), answer(wxID_NO));
  frame = nullptr;
  wxTheApp->Yield(true);
}
