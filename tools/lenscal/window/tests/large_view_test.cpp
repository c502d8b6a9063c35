// The large view: the zoom ladder, view bounds and pans as pure functions,
// the frame buffer byte for byte, and the dialog in its three modes with a
// real modal loop.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/msgdlg.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "tools/lenscal/float_image.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/window/large_view_render.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/tests/window_test_support.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/lenscal/distortion_profile_file.h"
#include "utils/tests/files_test_support.h"

namespace {

LargeView viewOf(int iw, int ih, int drawW, int drawH) {
  LargeView v;
  v.imageWidth = iw;
  v.imageHeight = ih;
  v.setCanvasSize(drawW + 10, drawH + 10);
  return v;
}

TEST(LargeViewZoom, LadderTextsAndEnds) {
  LargeView v = viewOf(4000, 3000, 400, 300);
  v.fitWhenUnset();
  EXPECT_EQ(v.zoom, 10.0f);
  EXPECT_EQ(v.cx, 2000.0f);
  EXPECT_EQ(v.cy, 1500.0f);
  EXPECT_EQ(zoomText(v.zoom), " @ 10%");
  LargeView out = v;
  out.zoomStep(true, 1);
  EXPECT_NEAR(out.zoom, 32.0 / 3.0, 1e-5);
  LargeView in = v;
  in.zoomStep(false, 1);
  EXPECT_EQ(in.zoom, 8.0f);
  EXPECT_EQ(zoomText(in.zoom), " @ 12.50%");
  EXPECT_EQ(zoomText(4.0f), " @ 25%");

  float levels[LargeView::kLevelCount];
  v.levels(levels);
  EXPECT_NEAR(levels[0], 1.0 / 192.0, 1e-9);
  EXPECT_EQ(levels[30], 128.0f);
  EXPECT_TRUE(std::is_sorted(levels, levels + 31));
  LargeView low = v;
  low.zoomStep(false, 40); // past the end
  EXPECT_EQ(low.zoom, levels[0]);
  low.zoomStep(false, 1);
  EXPECT_EQ(low.zoom, levels[0]);
  LargeView high = v;
  high.zoomStep(true, 40);
  EXPECT_EQ(high.zoom, 128.0f);
  high.zoomStep(true, 1);
  EXPECT_EQ(high.zoom, 128.0f);
  // An unset zoom steps from the fit level.
  LargeView fresh = viewOf(4000, 3000, 400, 300);
  fresh.zoomStep(false, 1);
  EXPECT_EQ(fresh.zoom, 8.0f);
}

TEST(LargeViewZoom, SmallImagesOpenMagnifiedButTheirFitLevelIsOne) {
  LargeView v = viewOf(200, 100, 400, 300);
  v.fitWhenUnset();
  EXPECT_EQ(v.zoom, 0.5f); // magnified to fit
  EXPECT_EQ(v.fitLevel(), 1.0f);
  float levels[LargeView::kLevelCount];
  v.levels(levels);
  EXPECT_EQ(std::count(levels, levels + 31, 1.0f), 2);
  v.zoomStep(true, 1); // from 0.5 one level out
  EXPECT_NEAR(v.zoom, 0.6666667, 1e-6);
}

TEST(LargeViewZoom, BoundsClampAndPans) {
  LargeView v = viewOf(4000, 3000, 400, 300);
  v.fitWhenUnset();
  v.zoom = 2.0f;
  v.updateBounds();
  EXPECT_EQ(v.minX, 400.0f);
  EXPECT_EQ(v.maxX, 3600.0f);
  EXPECT_EQ(v.minY, 300.0f);
  EXPECT_EQ(v.maxY, 2700.0f);
  EXPECT_TRUE(v.pan(-20, 0));
  EXPECT_EQ(v.cx, 1960.0f);
  EXPECT_TRUE(v.pan(-10000, 10000));
  EXPECT_EQ(v.cx, 400.0f);
  EXPECT_EQ(v.cy, 2700.0f);
  EXPECT_FALSE(v.pan(-1, 1)); // at the corner: nothing moves, nothing to render

  // A narrow image is centred and cannot move in x.
  LargeView narrow = viewOf(100, 3000, 400, 300);
  narrow.zoom = 2.0f;
  narrow.cx = 50;
  narrow.cy = 1500;
  narrow.updateBounds();
  EXPECT_EQ(narrow.minX, 50.0f);
  EXPECT_EQ(narrow.maxX, 50.0f);
  EXPECT_FALSE(narrow.pan(30, 0));
  EXPECT_TRUE(narrow.pan(30, 20));
  EXPECT_EQ(narrow.cx, 50.0f);
  EXPECT_EQ(narrow.cy, 1540.0f);
}

TEST(LargeViewZoom, RightDragStepsOf32Pixels) {
  int rest = 0;
  EXPECT_EQ(rightDragSteps(31, rest), 0);
  EXPECT_EQ(rest, 31);
  EXPECT_EQ(rightDragSteps(1, rest), 1);
  EXPECT_EQ(rest, 0);
  EXPECT_EQ(rightDragSteps(-33, rest), -1);
  EXPECT_EQ(rest, -1);
  EXPECT_EQ(rightDragSteps(70, rest), 2);
  EXPECT_EQ(rest, 5);
}

// --- frame buffer --------------------------------------------------------------

struct Canvas {
  std::vector<unsigned char> rgb;
  int w;
  unsigned at(int x, int y) const {
    const unsigned char *p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
  }
  int count(unsigned colour) const {
    int n = 0;
    for (size_t i = 0; i < rgb.size(); i += 3)
      n += (unsigned(rgb[i]) << 16 | unsigned(rgb[i + 1]) << 8 | rgb[i + 2]) == colour;
    return n;
  }
};

Canvas render(const LargeView &v, const LargeViewContent &c) { return Canvas{renderLargeView(v, c), v.canvasWidth}; }

TEST(LargeViewRender, GreyPixelsFramesAndBorderByteForByte) {
  Gray8bit grey;
  grey.setSize(4, 2);
  ASSERT_TRUE(grey.allocate());
  for (int i = 0; i < 8; ++i) grey.data[i] = static_cast<unsigned char>(i * 30);
  LargeView v = viewOf(4, 2, 6, 4); // canvas 16 x 14
  v.zoom = 1.0f;
  v.cx = 2;
  v.cy = 1;
  v.updateBounds();
  LargeViewContent c;
  c.grey = &grey;
  const Canvas out = render(v, c);
  ASSERT_EQ(out.rgb.size(), 16u * 14 * 3);
  // The expected canvas, pixel by pixel: image at (6, 6), black frame around
  // it, grey outer ring, white elsewhere.
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 16; ++x) {
      unsigned want = 0xFFFFFF;
      if (x == 0 || y == 0 || x == 15 || y == 13)
        want = 0x7F7F7F;
      else if (x >= 6 && x < 10 && y >= 6 && y < 8)
        want = 0x010101u * grey.data[(y - 6) * 4 + (x - 6)];
      else if (x >= 5 && x <= 10 && y >= 5 && y <= 8)
        want = 0;
      EXPECT_EQ(out.at(x, y), want) << x << "," << y;
    }
  // Nothing to draw without an image or a drawing area.
  EXPECT_TRUE(renderLargeView(v, LargeViewContent()).empty());
  LargeView tiny = viewOf(4, 2, 0, 4);
  tiny.zoom = 1;
  EXPECT_TRUE(renderLargeView(tiny, c).empty());
}

TEST(LargeViewRender, FloatPixelsAndADownscaledView) {
  const float values[6] = {-0.5f, 0.0039f, 1.0f / 256, 0.25f, 0.999f, 7.0f};
  const unsigned char bytes[6] = {0, 0, 1, 64, 255, 255};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(displayByte(values[i]), bytes[i]) << values[i];
  FPImage image;
  ASSERT_TRUE(image.create(8, 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      float *p = image.pixel(x, y);
      p[0] = x / 8.0f;
      p[1] = y / 4.0f;
      p[2] = 0.5f;
      p[3] = 1.0f;
    }
  LargeView v = viewOf(8, 4, 20, 20);
  v.zoom = 2.0f; // every second pixel: a 4 x 2 picture centred on 30 x 30
  v.cx = 4;
  v.cy = 2;
  v.updateBounds();
  LargeViewContent c;
  c.image = &image;
  const Canvas out = render(v, c);
  const int ox = (30 - 4) / 2, oy = (30 - 2) / 2;
  for (int r = 0; r < 2; ++r)
    for (int col = 0; col < 4; ++col)
      EXPECT_EQ(out.at(ox + col, oy + r),
                unsigned(displayByte(2 * col / 8.0f)) << 16 | unsigned(displayByte(2 * r / 4.0f)) << 8 | 128u);
  EXPECT_EQ(out.at(ox - 1, oy - 1), 0u);
  EXPECT_EQ(out.at(ox + 4, oy + 2), 0u);
}

// A 40 x 40 grey image shown at zoom 1 on a 60 x 60 canvas: image pixel (x, y)
// lands on canvas (x + 10, y + 10).
struct OverlayFixture {
  Gray8bit grey;
  LargeView v = viewOf(40, 40, 50, 50);
  CalibrationPoints points;
  OverlayFixture() {
    grey.setSize(40, 40);
    grey.allocate();
    std::fill(grey.data, grey.data + 1600, 200);
    v.zoom = 1;
    v.cx = 20;
    v.cy = 20;
    v.updateBounds();
  }
  void add(double mx, double my, double ix = -1, double iy = -1) {
    CalibrationPoint p;
    p.measured = KUtils::DVector2(mx, my);
    p.ideal = KUtils::DVector2(ix, iy);
    points.append(p);
  }
};

bool isCross(const Canvas &out, int x, int y) {
  return out.at(x, y) == 0xFF0000 && out.at(x - 1, y - 1) == 0xFF0000 && out.at(x + 1, y + 1) == 0xFF0000 &&
         out.at(x - 1, y + 1) == 0xFF0000 && out.at(x + 1, y - 1) == 0xFF0000;
}

bool isRing(const Canvas &out, int x, int y) {
  return out.at(x, y - 3) == 0x0000FF && out.at(x - 3, y) == 0x0000FF && out.at(x + 2, y + 2) == 0x0000FF &&
         out.at(x + 1, y + 3) == 0x0000FF && out.at(x, y) != 0x0000FF;
}

TEST(LargeViewRender, CrossesAtDetectedPointsAndRingsAtIdealOnes) {
  OverlayFixture f;
  f.add(10, 10, 20.7, 20.2); // ideal truncated to (20, 20)
  f.add(45, 10);             // outside the image: no cross
  f.add(39.6, 5);            // rounds to column 40: outside the view
  f.add(30, 30.4);
  LargeViewContent c;
  c.grey = &f.grey;
  c.points = &f.points;
  const Canvas out = render(f.v, c);
  EXPECT_TRUE(isCross(out, 20, 20));
  EXPECT_TRUE(isCross(out, 40, 40));
  EXPECT_EQ(out.count(0xFF0000), 10);
  EXPECT_TRUE(isRing(out, 30, 30));
  EXPECT_EQ(out.count(0x0000FF), 16);
}

TEST(LargeViewRender, TheOverlayFollowsTheTunedParametersUnlessCorrectionIsOff) {
  OverlayFixture f;
  f.add(5, 5);
  f.add(35, 32);
  CalibrationEntry stored, working;
  stored.k1 = 0.3;
  working = stored;
  working.k1 = -0.4;
  LargeViewContent c;
  c.grey = &f.grey;
  c.points = &f.points;
  c.stored = &stored;
  c.working = &working;
  auto crossesAt = [&](const double *params) {
    KUtils::MeasuredCameraDistortion model;
    model.setImageSize(40, 40);
    const Canvas out = render(f.v, c);
    for (int i = 0; i < f.points.count(); ++i) {
      const KUtils::DVector2 q = model.undistortPoint(f.points[i].measured, params);
      const int x = static_cast<int>(std::floor(q.x + 0.5)) + 10, y = static_cast<int>(std::floor(q.y + 0.5)) + 10;
      if (!isCross(out, x, y)) return false;
    }
    return out.count(0xFF0000) == 10;
  };
  const double identity[6] = {1, 0, 0, 1, 0, 0};
  const double tuned[6] = {1, -0.4, 0, 1, 0, 0};
  const double storedParams[6] = {1, 0.3, 0, 1, 0, 0};
  c.tuning = true;
  EXPECT_TRUE(crossesAt(tuned));
  c.applyCorrection = false;
  EXPECT_TRUE(crossesAt(identity)); // at the detected positions
  c.tuning = false;                 // no tuning: the stored entry
  EXPECT_TRUE(crossesAt(storedParams));
  c.stored = nullptr;
  c.working = nullptr;
  EXPECT_TRUE(crossesAt(identity));
}

TEST(LargeViewRender, ManualEntriesRingTheProjectionsOnEachLinesFit) {
  OverlayFixture f;
  // Two lines, an empty one between two separators.
  f.add(5, 10, 30, 30);
  f.add(15, 13, 30, 30);
  f.add(25, 14, 30, 30);
  f.add(-1, 0);
  f.add(-1, 0);
  f.add(30, 5);
  f.add(30, 35);
  CalibrationEntry stored;
  stored.flags = CalibrationEntry::kManual | CalibrationEntry::kFitted;
  LargeViewContent c;
  c.grey = &f.grey;
  c.points = &f.points;
  c.stored = &stored;
  c.working = &stored;
  c.tuning = true;
  const Canvas out = render(f.v, c);
  // Least squares through the first line, computed here.
  const double xs[3] = {5, 15, 25}, ys[3] = {10, 13, 14};
  const double mx = 15, my = 37.0 / 3;
  double sxy = 0, sxx = 0;
  for (int i = 0; i < 3; ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  const double m = sxy / sxx, b = my - m * mx;
  for (int i = 0; i < 3; ++i) {
    const double t = (xs[i] + (ys[i] - b) * m) / (1 + m * m);
    EXPECT_TRUE(isRing(out, static_cast<int>(t) + 10, static_cast<int>(m * t + b) + 10)) << i;
  }
  EXPECT_FALSE(isRing(out, 40, 40)); // no ideal positions for manual entries
  // The vertical second line: its points are their own projections.
  EXPECT_TRUE(isRing(out, 40, 15));
  EXPECT_TRUE(isRing(out, 40, 45));
  EXPECT_EQ(out.count(0xFF0000), 25);
}

// --- the dialog -----------------------------------------------------------------

class LargeViewDialog : public testing::Test {
protected:
  void SetUp() override {
    preferences.reset();
    grey.setSize(400, 300);
    ASSERT_TRUE(grey.allocate());
    for (int y = 0; y < 300; ++y)
      for (int x = 0; x < 400; ++x) grey.data[y * 400 + x] = (x % 40 < 3 || y % 40 < 3) ? 0 : 230;
    for (int r = -2; r <= 2; ++r)
      for (int c = -3; c <= 3; ++c) {
        CalibrationPoint p;
        p.column = c;
        p.row = r;
        p.measured = KUtils::DVector2(200 + c * 40 + 0.5 * r, 150 + r * 40);
        p.ideal = KUtils::DVector2(200 + c * 40, 150 + r * 40);
        points.append(p);
      }
  }
  void TearDown() override { preferences.reset(); }

  // Runs the dialog's modal loop; fn runs once it shows and must end it.
  static int runModal(wxDialog &dlg, std::function<void()> fn) {
    window_test::runLater(400, [&dlg, fn] {
      fn();
      if (dlg.IsModal()) {
        ADD_FAILURE() << "the dialog was left open";
        dlg.EndModal(-99);
      }
    });
    return dlg.ShowModal();
  }

  static void spin(ViewerDialog &dlg, int i, int position) {
    dlg.spinButton(i)->SetValue(position);
    wxSpinEvent e(wxEVT_SPIN, ViewerDialog::kFirstSpinId + i);
    e.SetPosition(position);
    e.SetEventObject(dlg.spinButton(i));
    dlg.GetEventHandler()->ProcessEvent(e);
  }
  static void click(wxDialog &dlg, int id) {
    wxCommandEvent e(wxEVT_BUTTON, id);
    e.SetEventObject(dlg.FindWindow(id));
    dlg.GetEventHandler()->ProcessEvent(e);
  }
  static void key(wxWindow *w, wxEventType type, int code, bool shift = false) {
    wxKeyEvent e(type);
    e.m_keyCode = code;
    e.m_shiftDown = shift;
    e.SetEventObject(w);
    w->GetEventHandler()->ProcessEvent(e);
  }

  Gray8bit grey;
  CalibrationPoints points;
};

TEST_F(LargeViewDialog, OpensWithTheStoredGeometryAndSavesIt) {
  CalibrationEntry stored;
  {
    ViewerDialog dlg(nullptr, "photo.jpg", &grey, &points, &stored, false);
    EXPECT_EQ(dlg.GetSize(), wxSize(680, 520));
    EXPECT_TRUE(dlg.GetTitle().StartsWith("photo.jpg")) << dlg.GetTitle();
  }
  preferences.value("viewdlg.geometry") = "30 40 700 500";
  ViewerDialog dlg(nullptr, "photo.jpg", &grey, &points, &stored, false);
  EXPECT_EQ(dlg.GetSize(), wxSize(700, 500));
  dlg.SetSize(610, 470);
  dlg.saveGeometry();
  int x, y, w, h;
  ASSERT_EQ(std::sscanf(preferences.value("viewdlg.geometry").c_str(), "%d %d %d %d", &x, &y, &w, &h), 4);
  EXPECT_EQ(w, 610);
  EXPECT_EQ(h, 470);
  {
    // A size and place past the screen are cut and moved onto it.
    preferences.value("viewdlg.geometry") = "50000 40000 99999999 99999999";
    ViewerDialog big(nullptr, "photo.jpg", &grey, &points, &stored, false);
    const wxRect area = wxDisplay(0u).GetClientArea();
    EXPECT_TRUE(area.Contains(big.GetRect())) << big.GetRect().x << " " << big.GetRect().width;
  }
  // The runner stores it after the modal loop; a preview does not.
  preferences.value("viewdlg.geometry") = "1 2 3";
  wxTEST_DIALOG(showLargeView(nullptr, "t", &grey, &points, nullptr, false),
                ExpectDialog<ViewerDialog>([](ViewerDialog *) { return 0; }));
  EXPECT_EQ(std::sscanf(preferences.value("viewdlg.geometry").c_str(), "%d %d %d %d", &x, &y, &w, &h), 4);
  EXPECT_EQ(w, 680);
  FPImage image;
  ASSERT_TRUE(image.create(64, 48));
  preferences.value("viewdlg.geometry") = "1 2 3";
  wxTEST_DIALOG(showImagePreview(nullptr, "t", &image), ExpectDialog<ViewerDialog>([](ViewerDialog *) { return 0; }));
  EXPECT_EQ(preferences.value("viewdlg.geometry"), "1 2 3");
}

TEST_F(LargeViewDialog, GreyModeTitleZoomPanKeysWheelAndRightDrag) {
  ViewerDialog dlg(nullptr, "chart.png", &grey, &points, nullptr, false);
  const int r = runModal(dlg, [&] {
    const LargeView &v = dlg.view();
    ASSERT_GT(v.drawWidth, 0);
    EXPECT_NE(v.zoom, -1.0f);
    EXPECT_TRUE(dlg.GetTitle().StartsWith("chart.png @ ")) << dlg.GetTitle();
    EXPECT_EQ(dlg.canvas()->bufferWidth(), v.canvasWidth);
    window_test::screenshot(&dlg, "large_view_grey");
    PictureCanvas *canvas = dlg.canvas();
    // Each input does what the view's own step does.
    auto expectStep = [&](bool out, int n, std::function<void()> input) {
      LargeView want = v;
      want.zoomStep(out, n);
      input();
      EXPECT_EQ(v.zoom, want.zoom);
      EXPECT_EQ(dlg.GetTitle(), "chart.png" + zoomText(want.zoom));
    };
    expectStep(false, 1, [&] { key(canvas, wxEVT_KEY_UP, '+'); });
    expectStep(false, 1, [&] { key(canvas, wxEVT_KEY_UP, WXK_NUMPAD_ADD); });
    // The '+' of a keyboard that has it on Shift+'=' comes as the key '=' with Shift.
    expectStep(false, 1, [&] { key(canvas, wxEVT_KEY_UP, '=', true); });
    expectStep(true, 1, [&] { key(canvas, wxEVT_KEY_UP, '-'); });
    expectStep(true, 1, [&] { key(canvas, wxEVT_KEY_UP, '-'); });
    expectStep(false, 1, [&] {
      wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
      wheel.m_wheelRotation = 120;
      canvas->GetEventHandler()->ProcessEvent(wheel);
    });
    expectStep(false, 1, [&] { key(canvas, wxEVT_KEY_UP, '+'); });
    ASSERT_LT(v.minX, v.maxX); // zoomed in far enough to pan
    const float cx = v.cx, cy = v.cy;
    key(canvas, wxEVT_KEY_UP, WXK_LEFT);
    EXPECT_NEAR(v.cx, std::max(v.minX, cx - 20 * v.zoom), 1e-4);
    key(canvas, wxEVT_KEY_UP, WXK_NUMPAD2);
    EXPECT_NEAR(v.cy, std::min(v.maxY, cy + 20 * v.zoom), 1e-4);
    wxMouseEvent down(wxEVT_RIGHT_DOWN);
    down.m_y = 10;
    canvas->GetEventHandler()->ProcessEvent(down);
    wxMouseEvent move(wxEVT_MOTION);
    move.m_rightDown = true;
    move.m_y = 41;
    expectStep(true, 0, [&] { canvas->GetEventHandler()->ProcessEvent(move); }); // 31 pixels: nothing yet
    move.m_y = 42;
    expectStep(true, 1, [&] { canvas->GetEventHandler()->ProcessEvent(move); });
    move.m_y = 42 - 64;
    expectStep(false, 2, [&] { canvas->GetEventHandler()->ProcessEvent(move); });
    key(canvas, wxEVT_KEY_UP, WXK_ESCAPE);
  });
  EXPECT_EQ(r, 0);
}

// Run by the next case in a process of its own with GDK_SCALE=2 (the toolkit reads the scale
// once): the view is rendered at the screen's pixels, twice the window's in each direction.
TEST_F(LargeViewDialog, DISABLED_AtScaleTwoTheBufferHasTheScreensPixels) {
  ViewerDialog dlg(nullptr, "chart.png", &grey, &points, nullptr, false);
  const int r = runModal(dlg, [&] {
    PictureCanvas *canvas = dlg.canvas();
    ASSERT_EQ(canvas->GetContentScaleFactor(), 2.0);
    EXPECT_EQ(canvas->bufferWidth(), 2 * canvas->GetSize().x);
    EXPECT_EQ(canvas->bufferHeight(), 2 * canvas->GetSize().y);
    key(canvas, wxEVT_KEY_UP, WXK_ESCAPE);
  });
  EXPECT_EQ(r, 0);
}

// Runs the disabled case `name` of LargeViewDialog in a process of its own, started by
// `launcher` (the settings the toolkit reads once, a display of another size), and expects it
// to pass.
void expectAlonePasses(const std::string &launcher, const std::string &name) {
  const std::string command = launcher + " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_also_run_disabled_tests --gtest_filter=LargeViewDialog." + name + " 2>&1";
  int status = 0;
  const std::string out = files_test::run(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(LargeViewScale, UnderGdkScaleTwoTheViewUsesTheScreensPixels) {
  expectAlonePasses("GDK_SCALE=2", "DISABLED_AtScaleTwoTheBufferHasTheScreensPixels");
}

// What the lens model cannot use (a scale of 0 or below, a size past 1000, not a number,
// infinity) is drawn with the parameter's default, and OK refuses it with the reason, the dialog
// staying open; what OK stores is then saved and opened again whole.
TEST_F(LargeViewDialog, OkRefusesWhatTheModelCannotUseAndWhatItStoresLoadsAgain) {
  CalibrationEntry stored;
  stored.k1 = -0.05;
  stored.flags = CalibrationEntry::kFitted;
  ViewerDialog dlg(nullptr, "chart.png", &grey, &points, &stored, true);
  struct Case {
    int field;
    const char *text, *reason;
  } cases[] = {
      {0, "0", "K0 must be a number above 0 and at most 1000"},
      {0, "-1", "K0 must be a number above 0 and at most 1000"},
      {1, "1e30", "K1 must be a number from -1000 to 1000"},
      {3, "nan", "Sqz must be a number above 0 and at most 1000"},
      {4, "inf", "Lx must be a number from -1000 to 1000"},
      {5, "-1001", "Ly must be a number from -1000 to 1000"},
  };
  const int r = runModal(dlg, [&] {
    for (const Case &c : cases) {
      const wxString before = dlg.paramField(c.field)->GetValue();
      dlg.paramField(c.field)->SetValue(c.text);
      CalibrationEntry working = dlg.workingEntry();
      EXPECT_EQ(entryParam(working, c.field), KUtils::MeasuredCameraDistortion::kDefaultParams[c.field]) << c.text;
      std::string said;
      wxTEST_DIALOG(click(dlg, ViewerDialog::kOkId), ExpectDialog<wxMessageDialog>([&](wxMessageDialog *m) {
                      said = m->GetMessage().utf8_string();
                      EXPECT_EQ(m->GetCaption(), "Error");
                      return wxID_OK;
                    }));
      EXPECT_EQ(said, c.reason) << c.text;
      EXPECT_TRUE(dlg.IsModal()) << c.text;
      dlg.paramField(c.field)->SetValue(before);
    }
    dlg.paramField(3)->SetValue("1.5");
    click(dlg, ViewerDialog::kOkId);
  });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(stored.squeeze, 1.5);
  EXPECT_EQ(stored.k1, -0.05);
  files_test::TempDir tmp;
  const std::string path = tmp.path() + "/tuned.kllens";
  DistortionProfile saved, loaded;
  saved.append(stored);
  ASSERT_FALSE(KUtils::saveDistortionProfile(path.c_str(), saved).isError());
  ASSERT_FALSE(KUtils::loadDistortionProfile(path.c_str(), loaded).isError());
  ASSERT_EQ(loaded.count(), 1);
  EXPECT_EQ(loaded[0].squeeze, 1.5);
}

// Every field, spin button and button of the tuning rows lies inside the dialog's client area.
void expectTuningControlsInside(ViewerDialog &dlg) {
  const wxRect client(wxPoint(0, 0), dlg.GetClientSize());
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(client.Contains(dlg.paramField(i)->GetRect())) << "field " << i;
    EXPECT_TRUE(client.Contains(dlg.spinButton(i)->GetRect())) << "spin button " << i;
  }
  for (int id : {ViewerDialog::kRevertId, ViewerDialog::kDefaultsId, ViewerDialog::kOkId})
    EXPECT_TRUE(client.Contains(dlg.FindWindow(id)->GetRect())) << "button " << id;
  EXPECT_TRUE(client.Contains(dlg.precisionSlider()->GetRect()));
}

// The work area of a 1024 x 768 screen is about 1000 pixels wide: every field, spin
// button and button of the tuning rows stays inside a window that wide (the fields wrap).
TEST_F(LargeViewDialog, EveryTuningControlFitsAWindowAsNarrowAsASmallScreen) {
  CalibrationEntry stored;
  stored.flags = CalibrationEntry::kFitted;
  preferences.value("viewdlg.geometry") = "0 0 1000 700";
  ViewerDialog dlg(nullptr, "chart.png", &grey, &points, &stored, true);
  runModal(dlg, [&] {
    EXPECT_LE(dlg.GetSize().x, 1000);
    expectTuningControlsInside(dlg);
    dlg.EndModal(0);
  });
}

// Run by the next case with GDK_SCALE=2, where the screen is half as wide in the windows' units:
// the precision, Apply correction and the buttons wrap as the fields do (on one line they were
// wider than the screen, Use defaults and OK past its edge).
TEST_F(LargeViewDialog, DISABLED_AtScaleTwoEveryTuningControlIsOnTheScreen) {
  CalibrationEntry stored;
  stored.flags = CalibrationEntry::kFitted;
  preferences.value("viewdlg.geometry") = "0 0 1000 700";
  ViewerDialog dlg(nullptr, "chart.png", &grey, &points, &stored, true);
  const wxRect area = wxDisplay(0u).GetClientArea();
  runModal(dlg, [&] {
    EXPECT_LE(dlg.GetSize().x, area.width);
    expectTuningControlsInside(dlg);
    dlg.EndModal(0);
  });
}

TEST(LargeViewScale, UnderGdkScaleTwoEveryTuningControlIsOnTheScreen) {
  // A 1024 x 768 screen, 512 x 384 in the windows' units, and a 16 pt desktop font.
  expectAlonePasses("GDK_SCALE=2 KELO_TEST_DESKTOP_FONT='DejaVu Sans 16' " + std::string(KELO_SOURCE_DIR) +
                        "/scripts/xvfb-run-free.sh -s '-screen 0 1024x768x24'",
                    "DISABLED_AtScaleTwoEveryTuningControlIsOnTheScreen");
}

TEST_F(LargeViewDialog, TuningFieldsSpinsRevertDefaultsAndOk) {
  CalibrationEntry stored;
  stored.k1 = -0.05;
  stored.k2 = 0.01;
  stored.flags = CalibrationEntry::kFitted;
  ViewerDialog dlg(nullptr, "chart.png", &grey, &points, &stored, true);
  int r = runModal(dlg, [&] {
    EXPECT_EQ(dlg.paramField(1)->GetValue(), "-0.0500");
    spin(dlg, 1, 5001);
    EXPECT_EQ(dlg.paramField(1)->GetValue(), "0.0500");
    EXPECT_DOUBLE_EQ(dlg.workingEntry().k1, 0.05);
    dlg.precisionSlider()->SetValue(3);
    wxCommandEvent slide(wxEVT_SLIDER, ViewerDialog::kSliderId);
    dlg.GetEventHandler()->ProcessEvent(slide);
    EXPECT_EQ(dlg.precisionLabel()->GetLabel(), "0.001");
    spin(dlg, 1, 5003);
    EXPECT_EQ(dlg.paramField(1)->GetValue(), "0.0520");
    spin(dlg, 1, 5002);
    EXPECT_EQ(dlg.paramField(1)->GetValue(), "0.0510");
    // An unreadable text: the default in the overlay, the text as typed.
    dlg.paramField(2)->SetValue("abc");
    EXPECT_EQ(dlg.workingEntry().k2, 0.0);
    EXPECT_EQ(dlg.paramField(2)->GetValue(), "abc");
    dlg.paramField(3)->SetValue("1.25");
    EXPECT_EQ(dlg.workingEntry().squeeze, 1.25);
    spin(dlg, 2, 4000); // a spin on it puts the default in
    EXPECT_EQ(dlg.paramField(2)->GetValue(), "0.0000");
    spin(dlg, 2, 4001); // ... and the last position stayed 5000
    EXPECT_EQ(dlg.paramField(2)->GetValue(), "-0.9990");
    window_test::screenshot(&dlg, "large_view_tuning");
    click(dlg, ViewerDialog::kRevertId);
    EXPECT_EQ(dlg.paramField(1)->GetValue(), "-0.0500");
    EXPECT_EQ(dlg.paramField(2)->GetValue(), "0.0100");
    EXPECT_EQ(dlg.workingEntry().k1, -0.05);
    click(dlg, ViewerDialog::kDefaultsId);
    EXPECT_EQ(dlg.paramField(0)->GetValue(), "1.0000");
    EXPECT_EQ(dlg.paramField(1)->GetValue(), "0.0000");
    EXPECT_EQ(dlg.paramField(3)->GetValue(), "1.0000");
    dlg.paramField(0)->SetValue("0.9");
    EXPECT_EQ(stored.k1, -0.05); // nothing reaches the caller's entry before OK
    click(dlg, ViewerDialog::kOkId);
  });
  EXPECT_EQ(r, 1);
  EXPECT_EQ(stored.k0, 0.9);
  EXPECT_EQ(stored.k1, 0.0);
  EXPECT_EQ(stored.k2, 0.0);
  EXPECT_EQ(stored.flags, CalibrationEntry::kFitted);

  // Esc leaves the entry as it was.
  const CalibrationEntry before = stored;
  ViewerDialog dlg2(nullptr, "chart.png", &grey, &points, &stored, true);
  r = runModal(dlg2, [&] {
    dlg2.paramField(1)->SetValue("0.3");
    key(&dlg2, wxEVT_CHAR_HOOK, WXK_ESCAPE);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std::string(before.calibrationPhotoFile), std::string(stored.calibrationPhotoFile));
  const double was[6] = {before.k0, before.k1, before.k2, before.squeeze, before.lambda_x, before.lambda_y};
  const double is[6] = {stored.k0, stored.k1, stored.k2, stored.squeeze, stored.lambda_x, stored.lambda_y};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(was[i], is[i]) << i;
  EXPECT_EQ(before.focalLength, stored.focalLength);
  EXPECT_EQ(before.flags, stored.flags);
}

TEST_F(LargeViewDialog, ComparisonSwitchesImagesAndTitlesAndPreviewTakesTheImageSize) {
  FPImage red, blue;
  ASSERT_TRUE(red.create(320, 240));
  ASSERT_TRUE(blue.create(320, 240));
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      red.setPixel(x, y, KUtils::AColor(1, 0, 0, 1));
      blue.setPixel(x, y, KUtils::AColor(0, 0, 1, 1));
    }
  ViewerDialog dlg(nullptr, "Calibration image [corrected]", "Calibration image [original]", &red, &blue);
  const int r = runModal(dlg, [&] {
    EXPECT_TRUE(dlg.GetTitle().StartsWith("Calibration image [corrected] @ ")) << dlg.GetTitle();
    const PictureCanvas *c = dlg.canvas();
    auto centre = [c] {
      const unsigned char *p =
          &c->buffer()[(static_cast<size_t>(c->bufferHeight() / 2) * c->bufferWidth() + c->bufferWidth() / 2) * 3];
      return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
    };
    EXPECT_EQ(centre(), 0xFF0000u);
    window_test::screenshot(&dlg, "large_view_comparison");
    dlg.radio(1)->SetValue(true);
    wxCommandEvent e(wxEVT_RADIOBUTTON, ViewerDialog::kRadioId);
    e.SetEventObject(dlg.radio(1));
    dlg.GetEventHandler()->ProcessEvent(e);
    EXPECT_EQ(dlg.selectedImage(), 1);
    EXPECT_TRUE(dlg.GetTitle().StartsWith("Calibration image [original] @ ")) << dlg.GetTitle();
    EXPECT_EQ(centre(), 0x0000FFu);
    key(&dlg, wxEVT_CHAR_HOOK, WXK_ESCAPE);
  });
  EXPECT_EQ(r, 0);

  // The preview takes the image's size, within the screen's work area, and
  // its first view fits the whole image to the canvas the window ends with
  // (not to the tiny one of the first size event while it was built).
  FPImage large;
  ASSERT_TRUE(large.create(2000, 1500));
  const wxRect area = wxDisplay(0u).GetClientArea();
  ASSERT_LT(area.width, 2000);
  ASSERT_LT(area.height, 1500);
  struct Case {
    const FPImage *image;
    wxSize window;
    const char *shot;
  } const cases[] = {{&blue, wxSize(320, 240), "large_view_preview"},
                     {&large, wxSize(area.width, area.height), "large_view_preview_large"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shot);
    ViewerDialog preview(nullptr, "map.exr", c.image);
    EXPECT_TRUE(preview.laidOut());
    EXPECT_EQ(preview.GetSize(), c.window);
    runModal(preview, [&] {
      const LargeView &v = preview.view();
      const wxSize canvas = preview.canvas()->GetSize();
      EXPECT_EQ(wxSize(v.canvasWidth, v.canvasHeight), canvas);
      const float fit = std::max(static_cast<float>(c.image->width) / (canvas.x - LargeView::kMargin),
                                 static_cast<float>(c.image->height) / (canvas.y - LargeView::kMargin));
      EXPECT_FLOAT_EQ(v.zoom, fit);
      EXPECT_EQ(preview.GetTitle(), "map.exr" + zoomText(v.zoom));
      window_test::screenshot(&preview, c.shot);
      key(&preview, wxEVT_CHAR_HOOK, WXK_ESCAPE);
    });
  }
}

// Enter from the keyboard, as GTK delivers it: on a field it presses OK; on a spin button,
// where Tab from the field next to it lands, it presses OK too (GTK's spin button takes the
// key and drops it). Needs the window manager, which gives the dialog the keyboard focus.
class LargeViewUnderAWindowManager : public LargeViewDialog {};

TEST_F(LargeViewUnderAWindowManager, EnterOnAFieldOrASpinButtonPressesOk) {
  if (!std::getenv("KELO_TEST_WINDOW_MANAGER")) GTEST_SKIP() << "runs with a window manager only";
  Display *display = wxGetX11Display();
  auto press = [display](KeySym key) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), False, CurrentTime);
    XSync(display, False);
  };
  for (const bool onSpin : {false, true}) {
    SCOPED_TRACE(onSpin ? "focus on K1's spin button" : "focus on K1's field");
    CalibrationEntry stored;
    stored.k1 = -0.05;
    stored.flags = CalibrationEntry::kFitted;
    ViewerDialog dlg(nullptr, "chart.png", &grey, &points, &stored, true);
    wxWindow *target = onSpin ? static_cast<wxWindow *>(dlg.spinButton(1)) : dlg.paramField(1);
    int phase = 0, ticks = 0;
    bool pressed = false, fellBack = false, watchEnded = false;
    window_test::whenReady(
        [&] {
          switch (phase) {
          case 0: { // the dialog is up and has the keyboard: the window manager gives it to a new
                    // dialog; a click into its field (again each second) asks for it otherwise
            if (!dlg.IsShownOnScreen()) return false;
            if (!dlg.IsActive()) {
              if (ticks++ % 20 == 0) {
                const wxRect field = dlg.paramField(1)->GetScreenRect();
                XTestFakeMotionEvent(display, -1, field.GetLeft() + field.GetWidth() / 2,
                                     field.GetTop() + field.GetHeight() / 2, CurrentTime);
                XTestFakeButtonEvent(display, 1, True, CurrentTime);
                XTestFakeButtonEvent(display, 1, False, CurrentTime);
                XSync(display, False);
              }
              return false;
            }
            // A new K1, and the focus where the case puts it.
            dlg.paramField(1)->SetValue("0.25");
            phase = 1;
            return false;
          }
          case 1:
            if (wxWindow::FindFocus() != target) {
              target->SetFocus();
              return false;
            }
            press(XK_Return); // Enter, as the user presses it
            pressed = true;
            phase = 2;
            return false;
          default: return !dlg.IsModal();
          }
        },
        [&] {
          if (dlg.IsModal()) {
            fellBack = true;
            dlg.EndModal(-99);
          }
          watchEnded = true;
        },
        20000);
    const int r = dlg.ShowModal();
    while (!watchEnded) {
      wxTheApp->Yield(true);
      wxMilliSleep(10);
    }
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(fellBack); // Enter ended the dialog
    EXPECT_EQ(r, 1);
    EXPECT_EQ(stored.k1, 0.25);
  }
}

} // namespace
