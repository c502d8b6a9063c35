// The manual analysis dialog on a virtual display: working sizes, a photo
// that cannot be loaded, the edge check's boxes, the stored geometry and the
// maximised state (with a window manager), and real strokes, erasing, keys
// and a right click driven through XTest (wxUIActionSimulator). End to end:
// a photo of straight bars taken through a known lens, its edges marked by
// simulated strokes, Analyze, and the fitted correction straightening the
// bars' true points.

#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/lenscal/manual_edge_fit.h"
#include "tools/lenscal/marked_line.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/window/manual_analyze_dlg.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/manual_analyze_panel.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "utils/scratch_folder.h"

namespace {

// Lets the toolkit handle what arrived (XTest input, paints) for ms milliseconds.
void pump(int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  do {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
}

bool pumpUntil(const std::function<bool()> &done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(10);
  }
  return true;
}

struct Bar {
  double x0, y0, x1, y1;
  FloatPair strokeA, strokeB;
};

struct PhotoLines {
  double params[6] = {1, 0, 0, 1, 0, 0};
  std::vector<Bar> bars;
};

PhotoLines readLines(const std::string &path) {
  PhotoLines out;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == "params") {
      for (double &p : out.params) in >> p;
    } else if (word == "bar") {
      Bar b;
      in >> b.x0 >> b.y0 >> b.x1 >> b.y1;
      out.bars.push_back(b);
    } else if (word == "stroke" && !out.bars.empty()) {
      Bar &b = out.bars.back();
      in >> b.strokeA.x >> b.strokeA.y >> b.strokeB.x >> b.strokeB.y;
    }
  }
  return out;
}

class ManualAnalyzeDlgTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string dir = KUtils::scratchPattern("lenscal-manual");
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    folder = dir;
    const std::string gen = std::string(KELO_PYTHON) + " " + KELO_SOURCE_DIR + "/tools/lenscal/tests/manual_photo.py ";
    ASSERT_EQ(std::system((gen + folder + "/bars.png 1600 1200 -0.12 0.03 " + folder + "/bars.txt").c_str()), 0);
    lines = readLines(folder + "/bars.txt");
    ASSERT_EQ(lines.bars.size(), 8u);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + folder).c_str()); }

  void SetUp() override {
    oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", folder.c_str(), 1);
    // A roomy dialog at a known place unless a test asks otherwise.
    preferences.setInt("mnlanl.w", 1100);
    preferences.setInt("mnlanl.h", 900);
    preferences.setInt("mnlanl.posx", 10);
    preferences.setInt("mnlanl.posy", 10);
    preferences.setInt("mnlanl.maximized", 0);
  }
  void TearDown() override { setenv("HOME", oldHome.c_str(), 1); }

  static std::string photo(const std::string &name, int w, int h) {
    const std::string path = folder + "/" + name;
    wxImage image(w, h);
    image.SetRGB(wxRect(0, 0, w, h), 200, 200, 200);
    image.SetRGB(wxRect(w / 4, h / 2, w / 2, 4), 30, 30, 30);
    EXPECT_TRUE(image.SaveFile(path, wxBITMAP_TYPE_PNG));
    return path;
  }

  static CalibrationEntry entryFor(const std::string &path) {
    CalibrationEntry e;
    e.calibrationPhotoFile = path.c_str();
    return e;
  }

  // Shows the dialog without a modal loop and waits until the panel knows
  // where the image is drawn.
  static void showAndWait(ManualAnalyzeDlg *dlg) {
    dlg->Show();
    ASSERT_TRUE(pumpUntil([&] { return dlg->IsShownOnScreen() && dlg->imagePanel()->displayWidth > 0; }));
    pump(200);
  }

  // The dialog over the bars photo with a fresh record, shown.
  static ManualAnalyzeDlg *openOnScreen(CalibrationEntry &entry) {
    auto *dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisData());
    EXPECT_TRUE(dlg->isLoaded());
    showAndWait(dlg);
    return dlg;
  }

  static wxPoint onScreen(ManualAnalyzeDlg *dlg, FloatPair image) {
    const FloatPair s = dlg->imagePanel()->imageToScreen(image);
    return dlg->imagePanel()->ClientToScreen(
        wxPoint(static_cast<int>(std::lround(s.x)), static_cast<int>(std::lround(s.y))));
  }

  // A real mouse drag from a to b (image positions) with the left button.
  static void drag(ManualAnalyzeDlg *dlg, FloatPair a, FloatPair b) {
    wxUIActionSimulator sim;
    sim.MouseMove(onScreen(dlg, a));
    pump(30);
    sim.MouseDown();
    pump(30);
    for (int i = 1; i <= 8; ++i) {
      sim.MouseMove(onScreen(dlg, {a.x + (b.x - a.x) * i / 8, a.y + (b.y - a.y) * i / 8}));
      pump(15);
    }
    sim.MouseUp();
    pump(60);
  }

  static void key(int keycode, int modifiers = wxMOD_NONE) {
    wxUIActionSimulator sim;
    sim.Char(keycode, modifiers);
    pump(60);
  }

  static std::string folder;
  static PhotoLines lines;
  std::string oldHome;
};

std::string ManualAnalyzeDlgTest::folder;
PhotoLines ManualAnalyzeDlgTest::lines;

TEST_F(ManualAnalyzeDlgTest, WorksOnPhotosAtTheirWorkingSize) {
  struct Case {
    int w, h, workW, workH;
  } cases[] = {
      {3000, 2000, 1600, 1066}, {1000, 1500, 800, 1200},  {1600, 1200, 1600, 1200},
      {1500, 1300, 1600, 1386}, {2000, 1900, 1600, 1520},
  };
  for (const Case &c : cases) {
    CalibrationEntry entry = entryFor(photo("size.png", c.w, c.h));
    ManualAnalysisData record;
    auto *dlg = new ManualAnalyzeDlg(nullptr, &entry, record);
    EXPECT_TRUE(dlg->isLoaded());
    EXPECT_EQ(dlg->workingImage().width, c.workW) << c.w << "x" << c.h;
    EXPECT_EQ(dlg->workingImage().height, c.workH) << c.w << "x" << c.h;
    EXPECT_EQ(dlg->edgeMapImage().width, c.workW);
    EXPECT_EQ(dlg->edgeMapImage().height, c.workH);
    EXPECT_EQ(dlg->imagePanel()->data.width, c.workW);
    EXPECT_EQ(dlg->GetTitle(), "Manual Analysis...");
    dlg->Destroy();
  }
  pump(50);
}

TEST_F(ManualAnalyzeDlgTest, APhotoThatCannotBeLoadedGivesTheLoadersMessage) {
  CalibrationEntry entry = entryFor(folder + "/missing.png");
  entry.k1 = 0.5;
  ManualAnalysisData record;
  wxString caption, message;
  ManualAnalyzeDlg *dlg = nullptr;
  wxTEST_DIALOG(dlg = new ManualAnalyzeDlg(nullptr, &entry, record),
                ExpectDialog<wxMessageDialog>([&](wxMessageDialog *box) {
                  caption = box->GetCaption();
                  message = box->GetMessage();
                  return wxID_OK;
                }));
  EXPECT_FALSE(dlg->isLoaded());
  EXPECT_EQ(caption, "Error while loading image");
  EXPECT_NE(message.Find("open"), wxNOT_FOUND) << message;
  EXPECT_EQ(entry.k1, 0.5);
  dlg->Destroy();
}

TEST_F(ManualAnalyzeDlgTest, TheEdgeCheckAsksForPerpendicularEdges) {
  CalibrationEntry entry = entryFor(photo("check.png", 800, 600));
  ManualAnalysisData record;
  auto *dlg = new ManualAnalyzeDlg(nullptr, &entry, record);
  ManualAnalyzeImagePanel *panel = dlg->imagePanel();
  wxString caption, message;
  auto answer = [&](int id) {
    return ExpectDialog<wxMessageDialog>([&, id](wxMessageDialog *box) {
      caption = box->GetCaption();
      message = box->GetMessage();
      return id;
    });
  };
  bool ok = true;
  wxTEST_DIALOG(ok = dlg->checkSelectedEdges(), answer(wxID_OK));
  EXPECT_FALSE(ok);
  EXPECT_EQ(caption, "Error");
  EXPECT_EQ(message, "There are no selected edges. Please select several horizontal and several vertical edges.");

  auto edgeAt = [&](double degrees) {
    SelectedEdge e;
    e.direction = {static_cast<float>(std::cos(degrees * M_PI / 180)),
                   static_cast<float>(std::sin(degrees * M_PI / 180))};
    panel->data.edges.append(e);
  };
  edgeAt(0);
  edgeAt(70);
  wxTEST_DIALOG(ok = dlg->checkSelectedEdges(), answer(wxID_YES));
  EXPECT_FALSE(ok); // Yes: go on marking
  EXPECT_EQ(caption, "Warning!");
  EXPECT_EQ(message, "You haven't selected proper edges. For good results there have to be atleast two perpendicular "
                     "edges.Do you want to make more selections?");
  wxTEST_DIALOG(ok = dlg->checkSelectedEdges(), answer(wxID_NO));
  EXPECT_TRUE(ok); // No: analyse anyway
  edgeAt(80);
  EXPECT_TRUE(dlg->checkSelectedEdges()); // 80 degrees from the first: no question
  dlg->Destroy();
  pump(20);
}

TEST_F(ManualAnalyzeDlgTest, KeepsItsGeometryInThePreferences) {
  preferences.setInt("mnlanl.w", 700);
  preferences.setInt("mnlanl.h", 500);
  preferences.setInt("mnlanl.posx", 40);
  preferences.setInt("mnlanl.posy", 30);
  CalibrationEntry entry = entryFor(photo("geometry.png", 800, 600));
  ManualAnalysisData record;
  auto *dlg = new ManualAnalyzeDlg(nullptr, &entry, record);
  EXPECT_EQ(dlg->GetSize(), wxSize(700, 500));
  showAndWait(dlg);
  // The window manager may still answer the dialog's first placing after our resize and put
  // the first size back, which the dialog rightly records: ask again until the size stays.
  bool kept = false;
  for (int tries = 0; tries < 5 && !kept; ++tries) {
    dlg->SetSize(wxSize(760, 540));
    kept = pumpUntil([] { return preferences.getInt("mnlanl.w", -1) == 760; }, 2000);
    pump(300);
    kept = kept && preferences.getInt("mnlanl.w", -1) == 760;
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(preferences.getInt("mnlanl.h", -1), 540);
  EXPECT_EQ(preferences.getInt("mnlanl.maximized", -1), 0);
  dlg->Move(120, 90);
  EXPECT_TRUE(pumpUntil([] { return preferences.getInt("mnlanl.posx", -1) > 40; }));
  EXPECT_GT(preferences.getInt("mnlanl.posy", -1), 0);
  // The selector is the active tool: its button is bold.
  EXPECT_EQ(dlg->selectorButton()->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(dlg->eraserButton()->GetFont().GetWeight(), wxFONTWEIGHT_NORMAL);
  // A remembered left edge of 0 leaves the placing to the toolkit.
  dlg->Destroy();
  pump(20);
  // Destruction wrote the store to the file.
  std::ifstream file(folder + "/.lenscal");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("mnlanl.w = 760"), std::string::npos) << text.str();
}

// Without a stored place the dialog opens over three quarters of the work area, the photo
// large enough to mark; a stored size past the screen is cut to it, on the screen.
TEST_F(ManualAnalyzeDlgTest, OpensLargeEnoughToWorkAndWithinTheScreen) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  CalibrationEntry entry = entryFor(photo("first.png", 800, 600));
  ManualAnalysisData record;
  // Stored w, h, x, y: none; larger than any screen and off it; a size without a height or a
  // width (which opened the dialog at its least size, with a strip of the photo).
  const int cases[][4] = {{-1, -1, -1, -1}, {99999, 99999, 5000, 5000}, {99999, 0, 5000, 125}, {0, 700, 40, 30}};
  for (const auto &c : cases) {
    const std::string stored = std::to_string(c[0]) + " x " + std::to_string(c[1]);
    preferences.setInt("mnlanl.w", c[0]);
    preferences.setInt("mnlanl.h", c[1]);
    preferences.setInt("mnlanl.posx", c[2]);
    preferences.setInt("mnlanl.posy", c[3]);
    auto *dlg = new ManualAnalyzeDlg(nullptr, &entry, record);
    const wxRect rect = dlg->GetRect();
    EXPECT_GE(rect.width, area.width * 3 / 4 - 1) << stored;
    EXPECT_GE(rect.height, area.height * 3 / 4 - 1) << stored;
    EXPECT_TRUE(area.Contains(rect)) << stored << ": " << rect.x << ", " << rect.y << " " << rect.width << " x "
                                     << rect.height;
    dlg->Destroy();
    pump(20);
  }
}

// Needs a window manager (the test runs again under openbox for this case).
TEST_F(ManualAnalyzeDlgTest, ADialogClosedMaximisedReopensMaximised) {
  if (!getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "no window manager on this display";
  CalibrationEntry entry = entryFor(photo("max.png", 800, 600));
  ManualAnalysisData record;
  auto *dlg = new ManualAnalyzeDlg(nullptr, &entry, record);
  showAndWait(dlg);
  dlg->Maximize(true);
  ASSERT_TRUE(pumpUntil([&] { return dlg->IsMaximized(); }));
  EXPECT_TRUE(pumpUntil([] { return preferences.getInt("mnlanl.maximized", 0) == 1; }));
  EXPECT_EQ(preferences.getInt("mnlanl.w", -1), 1100); // the size before stays
  window_test::screenshot(dlg, "manual_analysis_maximised");
  dlg->Destroy();
  pump(100);
  auto *again = new ManualAnalyzeDlg(nullptr, &entry, record);
  showAndWait(again);
  EXPECT_TRUE(pumpUntil([&] { return again->IsMaximized(); }));
  again->Maximize(false);
  ASSERT_TRUE(pumpUntil([&] { return !again->IsMaximized(); }));
  EXPECT_TRUE(pumpUntil([] { return preferences.getInt("mnlanl.maximized", -1) == 0; }));
  again->Destroy();
  pump(50);
}

TEST_F(ManualAnalyzeDlgTest, StrokesEraserKeysAndRightClickThroughRealInput) {
  CalibrationEntry entry = entryFor(folder + "/bars.png");
  ManualAnalyzeDlg *dlg = openOnScreen(entry);
  ManualAnalyzeImagePanel *panel = dlg->imagePanel();
  ASSERT_GT(panel->displayWidth, 600);

  // A horizontal and a vertical bar.
  // (Input is handled when the toolkit gets to it: the checks wait for it.)
  drag(dlg, lines.bars[1].strokeA, lines.bars[1].strokeB);
  ASSERT_TRUE(pumpUntil([&] { return panel->data.edges.count() == 1; }));
  drag(dlg, lines.bars[5].strokeA, lines.bars[5].strokeB);
  ASSERT_TRUE(pumpUntil([&] { return panel->data.edges.count() == 2; }));
  EXPECT_GT(panel->data.edges[0].points.count(), 300);
  // A short stroke (under 35 image pixels) adds nothing.
  drag(dlg, lines.bars[2].strokeA, {lines.bars[2].strokeA.x + 20, lines.bars[2].strokeA.y});
  pump(300);
  EXPECT_EQ(panel->data.edges.count(), 2);
  EXPECT_EQ(panel->historyEnd, 2);

  // E: the eraser; a drag across the horizontal edge erases some points.
  key('e');
  EXPECT_TRUE(pumpUntil([&] { return panel->activeTool == panel->tools[1]; }));
  const SelectedEdge &h = panel->data.edges[0];
  auto kept = [&] {
    int n = 0;
    for (int i = 0; i < h.pointFlags.count(); ++i) n += h.pointFlags[i];
    return n;
  };
  const int all = kept();
  const FloatPair mid = {(lines.bars[1].strokeA.x + lines.bars[1].strokeB.x) / 2, lines.bars[1].strokeA.y};
  drag(dlg, {mid.x - 30, mid.y - 40}, {mid.x + 30, mid.y + 40});
  EXPECT_TRUE(pumpUntil([&] { return kept() < all; }));
  pump(300);
  const int afterErase = kept();
  EXPECT_LT(afterErase, all);
  EXPECT_EQ(panel->historyEnd, 2 + 1 + (all - afterErase));
  window_test::screenshot(dlg, "manual_analysis_marked");
  key('z', wxMOD_CONTROL);
  EXPECT_TRUE(pumpUntil([&] { return kept() == all; }));
  key('y', wxMOD_CONTROL);
  EXPECT_TRUE(pumpUntil([&] { return kept() == afterErase; }));
  // The wheel and '-' change the eraser's radius.
  auto *eraser = static_cast<Eraser *>(panel->tools[1]);
  EXPECT_FLOAT_EQ(eraser->radius, 10);
  key('-');
  EXPECT_TRUE(pumpUntil([&] { return eraser->radius == 9; }));
  // '+' of the main keyboard (Shift+'=' here), as the keypad's.
  key('=', wxMOD_SHIFT);
  EXPECT_TRUE(pumpUntil([&] { return eraser->radius == 10; }));

  // S: the selector again; Ctrl+Z twice: the stroke, then the vertical edge.
  key('s');
  EXPECT_TRUE(pumpUntil([&] { return panel->activeTool == panel->tools[0]; }));
  key('z', wxMOD_CONTROL);
  key('z', wxMOD_CONTROL);
  EXPECT_TRUE(pumpUntil([&] { return !panel->data.edges[1].visible; }));
  EXPECT_EQ(kept(), all);
  key('y', wxMOD_CONTROL);
  EXPECT_TRUE(pumpUntil([&] { return panel->data.edges[1].visible; }));

  // The Eraser button switches too and makes its label bold; the Selector's label goes back to
  // normal and, like the Eraser's, keeps its own size: only the weight moves between them.
  wxFont larger = dlg->selectorButton()->GetFont();
  larger.SetPointSize(larger.GetPointSize() + 3);
  dlg->selectorButton()->SetFont(larger);
  const int selectorSize = larger.GetPointSize(), eraserSize = dlg->eraserButton()->GetFont().GetPointSize();
  wxCommandEvent press(wxEVT_BUTTON, ManualAnalyzeDlg::kEraserId);
  dlg->eraserButton()->GetEventHandler()->ProcessEvent(press);
  EXPECT_EQ(panel->activeTool, panel->tools[1]);
  EXPECT_EQ(dlg->eraserButton()->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(dlg->selectorButton()->GetFont().GetWeight(), wxFONTWEIGHT_NORMAL);
  dlg->onSelector(press);
  EXPECT_EQ(dlg->selectorButton()->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  EXPECT_EQ(dlg->eraserButton()->GetFont().GetWeight(), wxFONTWEIGHT_NORMAL);
  EXPECT_EQ(dlg->selectorButton()->GetFont().GetPointSize(), selectorSize);
  EXPECT_EQ(dlg->eraserButton()->GetFont().GetPointSize(), eraserSize);

  // Right click on the vertical edge: "Remove Line" from the pop-up menu.
  wxUIActionSimulator sim;
  const FloatPair onEdge = {lines.bars[5].strokeA.x, (lines.bars[5].strokeA.y + lines.bars[5].strokeB.y) / 2};
  sim.MouseMove(onScreen(dlg, onEdge));
  pump(50);
  // The menu runs its own loop: its keys come from timers. Escape later in
  // case the menu missed them, so that a failure cannot hang the run.
  bool menuSeen = false;
  window_test::whenReady([&] { return panel->data.selected == 1; },
                         [&] {
                           menuSeen = panel->data.selected == 1;
                           window_test::runLater(300, [] {
                             wxUIActionSimulator keys;
                             keys.Char(WXK_DOWN);
                             keys.Char(WXK_RETURN);
                           });
                         });
  wxTimer rescue;
  rescue.Bind(wxEVT_TIMER, [](wxTimerEvent &) { wxUIActionSimulator().Char(WXK_ESCAPE); });
  rescue.StartOnce(8000);
  sim.MouseClick(wxMOUSE_BTN_RIGHT);
  pumpUntil([&] { return !panel->data.edges[1].visible; }, 5000);
  rescue.Stop();
  EXPECT_TRUE(menuSeen);
  EXPECT_FALSE(panel->data.edges[1].visible);
  EXPECT_EQ(panel->data.selected, -1);
  pump(100);
  dlg->Destroy();
  pump(50);
}

// End to end: the bars photographed through k1 = -0.12, k2 = 0.03, all eight
// marked with real strokes, Analyze pressed with the mouse.
TEST_F(ManualAnalyzeDlgTest, AnalyzeStraightensTheMarkedEdgesOfADistortedPhoto) {
  CalibrationEntry entry = entryFor(folder + "/bars.png");
  ManualAnalyzeDlg *dlg = openOnScreen(entry);
  ManualAnalyzeImagePanel *panel = dlg->imagePanel();
  for (const Bar &b : lines.bars) {
    const int before = panel->data.edges.count();
    drag(dlg, b.strokeA, b.strokeB);
    ASSERT_TRUE(pumpUntil([&] { return panel->data.edges.count() == before + 1; }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_GT(panel->data.edges[i].points.count(), 200) << i;
  window_test::screenshot(dlg, "manual_analysis_all_edges");

  wxUIActionSimulator sim;
  wxWindow *analyze = dlg->FindWindow(ManualAnalyzeDlg::kAnalyzeId);
  ASSERT_NE(analyze, nullptr);
  sim.MouseMove(analyze->ClientToScreen(wxPoint(analyze->GetSize().x / 2, analyze->GetSize().y / 2)));
  pump(50);
  sim.MouseClick();
  ASSERT_TRUE(pumpUntil([&] { return !dlg->IsShown(); }, 20000));
  EXPECT_EQ(entry.flags & 3, 3);
  EXPECT_EQ(entry.k0, 1);
  EXPECT_TRUE(std::isfinite(entry.k1) && std::isfinite(entry.k2));

  // Each bar's true points (scene line -> photo through the true lens) mapped
  // back through the fitted correction: how far from straight, in pixels.
  KUtils::MeasuredCameraDistortion truth, fitted;
  truth.setParamArray(lines.params);
  truth.setImageSize(1600, 1200);
  const double found[6] = {entry.k0, entry.k1, entry.k2, entry.squeeze, entry.lambda_x, entry.lambda_y};
  fitted.setParamArray(found);
  fitted.setImageSize(1600, 1200);
  double worst = 0, uncorrected = 0;
  for (const Bar &b : lines.bars) {
    MarkedLine straight, bent;
    for (int i = 0; i <= 100; ++i) {
      const KUtils::DVector2 scene(b.x0 + (b.x1 - b.x0) * i / 100, b.y0 + (b.y1 - b.y0) * i / 100);
      const KUtils::DVector2 photo = truth.distortPoint(scene);
      straight.addPoint(fitted.undistortPoint(photo), false);
      bent.addPoint(photo, false);
    }
    straight.fit(true);
    bent.fit(true);
    worst = std::max(worst, straight.residual / 101);
    uncorrected = std::max(uncorrected, bent.residual / 101);
  }
  std::printf("fitted k1 %.5f k2 %.5f (true -0.12 0.03); mean distance from straight: %.3f px (uncorrected %.3f)\n",
              entry.k1, entry.k2, worst, uncorrected);
  EXPECT_GT(uncorrected, 3.0);
  EXPECT_LT(worst, 0.25);
  dlg->Destroy();
  pump(50);
}

// "Analyze Manually" of the main window runs this step per selected row: the
// dialog, shown only when it loaded the photo, writes the entry itself.
TEST_F(ManualAnalyzeDlgTest, TheMainWindowsStepOpensTheDialog) {
  CalibrationEntry entry = entryFor(folder + "/bars.png");
  ManualAnalysisData record;
  KUtils::MeasuredCameraDistortion truth;
  truth.setParamArray(lines.params);
  truth.setImageSize(1600, 1200);
  bool shown = false;
  wxTEST_DIALOG(manualAnalysisStep(nullptr, entry, record), ExpectDialog<ManualAnalyzeDlg>([&](ManualAnalyzeDlg *dlg) {
                  shown = true;
                  // Edges as exact as a perfect trace of the bars.
                  ManualAnalysisData &data = dlg->imagePanel()->data;
                  for (const Bar &b : lines.bars) {
                    SelectedEdge e;
                    e.owner = &data;
                    for (int i = 0; i <= 400; ++i) {
                      const KUtils::DVector2 p = truth.distortPoint(
                          KUtils::DVector2(b.x0 + (b.x1 - b.x0) * i / 400, b.y0 + (b.y1 - b.y0) * i / 400));
                      e.points.append({static_cast<float>(p.x), static_cast<float>(p.y)});
                      e.pointFlags.append(1);
                    }
                    e.direction = b.y0 == b.y1 ? FloatPair{1, 0} : FloatPair{0, 1};
                    data.edges.append(e);
                  }
                  wxCommandEvent analyze(wxEVT_BUTTON, ManualAnalyzeDlg::kAnalyzeId);
                  dlg->onAnalyze(analyze);
                  return wxID_CANCEL;
                }));
  EXPECT_TRUE(shown);
  EXPECT_EQ(entry.flags & 3, 3);
  EXPECT_NEAR(entry.k1, -0.12, 0.005);
  EXPECT_NEAR(entry.k2, 0.03, 0.005);
  // The record of the main window keeps no edges.
  EXPECT_EQ(record.edges.count(), 0);

  // A photo that cannot be loaded: the loader's box only, no dialog.
  CalibrationEntry missing = entryFor(folder + "/gone.png");
  wxTEST_DIALOG(manualAnalysisStep(nullptr, missing, record), wxExpectModal<wxMessageDialog>(wxID_OK));
  EXPECT_EQ(missing.flags, 0);
  pump(50);
}

} // namespace
