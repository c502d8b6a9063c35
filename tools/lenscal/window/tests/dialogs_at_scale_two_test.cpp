// Every dialog of lenscal on a small screen at a screen scale of 2 and a 16 pt desktop font (a
// 1280 x 800 or 1024 x 768 screen is 640 x 400 or 512 x 384 in the windows' units): each lies
// whole on the screen, and nothing in it is cut: every label, button and box shows its whole
// text, every field holds its whole value, every list shows its header and a few whole rows. The case runs in a process
// of its own, started by the next one with GDK_SCALE=2 (the toolkit reads the scale and the font once).

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "tools/lenscal/float_image.h"
#include "tools/lenscal/window/analysis_progress_dlg.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/exif_choice_dlg.h"
#include "tools/lenscal/window/lensfun_file_exporter.h"
#include "tools/lenscal/window/non_annoying_dlg.h"
#include "tools/lenscal/window/param_dialogs.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/print_chart_dlg.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/window_common/tests/command_output.h"
#include "tools/window_common/tests/keyboard_reach.h"

namespace {

bool insideScrolledContents(const wxWindow *w, const wxWindow *top) {
  for (const wxWindow *p = w->GetParent(); p && p != top; p = p->GetParent())
    if (dynamic_cast<const wxScrolledWindow *>(p)) return true;
  return false;
}

// The whole rows a list shows (under its header, for a report list); -1 for another control.
// A list box with no rows yet is measured with one put in and taken out again.
constexpr int kListRows = 3;
int rowsShown(wxWindow *w) {
  if (auto *list = dynamic_cast<wxListCtrl *>(w); list && list->InReportView()) return list->GetCountPerPage();
  auto *box = dynamic_cast<wxListBox *>(w);
  if (!box) return -1;
  if (box->GetCount() > 0) return box->GetCountPerPage();
  box->Append("row");
  for (int i = 0; i < 5; ++i) wxTheApp->Yield(true);
  const int shown = box->GetCountPerPage();
  box->Clear();
  return shown;
}

// What is cut in the shown controls of `top`, one line each; empty when nothing is.
std::string cutControls(wxWindow *top) {
  std::string cut;
  std::function<void(wxWindow *)> walk = [&](wxWindow *w) {
    for (wxWindow *child : w->GetChildren()) {
      if (!child->IsShown() || child->IsTopLevel()) continue;
      const wxSize size = child->GetSize(), best = child->GetBestSize();
      const std::string name = child->GetLabel().utf8_string();
      const bool labelled = dynamic_cast<wxStaticText *>(child) || dynamic_cast<wxButton *>(child) ||
                            dynamic_cast<wxCheckBox *>(child) || dynamic_cast<wxRadioButton *>(child);
      if (labelled && (size.x < best.x || size.y < best.y))
        cut += "\"" + name + "\" " + std::to_string(size.x) + " x " + std::to_string(size.y) + " of " +
               std::to_string(best.x) + " x " + std::to_string(best.y) + "\n";
      if (auto *field = dynamic_cast<wxTextCtrl *>(child); field && !field->IsMultiLine() && !field->IsEmpty()) {
        const int needed = field->GetSizeFromText(field->GetValue()).x;
        if (size.x < needed)
          cut += "field \"" + field->GetValue().utf8_string() + "\" " + std::to_string(size.x) + " of " +
                 std::to_string(needed) + "\n";
      }
      const int rows = rowsShown(child);
      if (rows >= 0 && rows < kListRows)
        cut += "list \"" + child->GetName().utf8_string() + "\" " + std::to_string(size.x) + " x " +
               std::to_string(size.y) + " shows " + std::to_string(rows) + " whole rows\n";
      // Outside a scrolled page, every control lies inside the window that holds it.
      if ((labelled || rows >= 0) && !insideScrolledContents(child, top) &&
          !wxRect(w->GetClientSize()).Contains(child->GetRect()))
        cut += "\"" + name + "\" at " + std::to_string(child->GetRect().GetRight()) + ", " +
               std::to_string(child->GetRect().GetBottom()) + " past its window's edge " +
               std::to_string(w->GetClientSize().x) + " x " + std::to_string(w->GetClientSize().y) + "\n";
      walk(child);
    }
  };
  walk(top);
  return cut;
}

// The scrolled contents of `top` that scroll sideways, one line each: a row wider than the
// screen leaves its end (side buttons, a field) reached only by scrolling across.
std::string sidewaysScrolls(wxWindow *top) {
  std::string wide;
  std::function<void(wxWindow *)> walk = [&](wxWindow *w) {
    for (wxWindow *child : w->GetChildren()) {
      if (!child->IsShown() || child->IsTopLevel()) continue;
      if (auto *scrolled = dynamic_cast<wxScrolledWindow *>(child);
          scrolled && scrolled->GetVirtualSize().x > scrolled->GetClientSize().x)
        wide += "contents " + std::to_string(scrolled->GetVirtualSize().x) + " wide in a view of " +
                std::to_string(scrolled->GetClientSize().x) + "\n";
      walk(child);
    }
  };
  walk(top);
  return wide;
}

void settle() {
  for (int i = 0; i < 10; ++i) {
    wxTheApp->Yield(true);
    usleep(20000);
  }
}

// Each dialog of the program, made over a parent window of its own.
struct Dialogs {
  struct Case {
    const char *name;
    std::function<wxDialog *(wxWindow *)> make;
    // What the user opens in the dialog next, looked at too (the error log's list of errors).
    std::function<void(wxDialog *)> reveal = nullptr;
    // Whether its contents fit the screen's width at a scale of 2 too (where other dialogs'
    // pages may scroll across).
    bool fitsAcross = false;
  };
  Dialogs() {
    preferences.reset();
    distortSettings.setDefaults();
    frame = new wxFrame(nullptr, wxID_ANY, "parent");
    frame->Show();
    CalibrationEntry entry;
    entry.calibrationPhotoFile = "/nowhere/photo.jpg";
    entry.focalLength = 24;
    entry.flags = CalibrationEntry::kFitted;
    profile.append(entry);
    map.create(320, 240);
    cases = {
        {"thresholds", [](wxWindow *p) { return new ErrorThresholdsDlg(p); }},
        {"distort", [this](wxWindow *p) { return new DistortUndistortDlg(p, &profile, {0}); }},
        {"print-chart", [](wxWindow *p) { return new PrintChartDlg(p); }},
        {"focal-length", [](wxWindow *p) { return new SimpleFocalLengthDlg(p, 24.0f); }},
        {"params", [this](wxWindow *p) { return new SimpleParamsDlg(p, profile[0]); }},
        {"exif-choice", [this](wxWindow *p) { return new HandleExifDlg(p, &choice, 3, {0}, noExif, profile); }},
        {"lensfun-export", [this](wxWindow *p) { return new LensfunFileExporter(p, "/nowhere/lenses.xml", &profile); }},
        {"analysis", [this](wxWindow *p) { return new AnalysisProgressDlg(p, &profile, &selection); },
         [](wxDialog *dlg) {
           // A photo's result chosen in the list: its four values at their widest.
           auto *analysis = static_cast<AnalysisProgressDlg *>(dlg);
           AnalysisQuality poor;
           poor.interCentralDist = poor.perspDiff = poor.axial90AngleDev = poor.imageRotationAngle = 999.9f;
           analysis->qualities.append(poor);
           analysis->list()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
           settle();
           // Chosen by keyboard too (the view does not follow the list's focus), its values are
           // brought into the view of the scrolled contents: the box of values whole, or from
           // its top where the view is smaller than it (four values of two lines each).
           const wxWindow *box = analysis->valueLabel(0)->GetParent(), *contents = box->GetParent();
           const wxRect view(wxPoint(0, 0), contents->GetClientSize());
           const wxRect shown(box->GetPosition(), box->GetSize()); // where the scrolled layout put it
           EXPECT_TRUE(view.Contains(shown) || (shown.y >= view.y && shown.y < view.y + 10))
               << shown.y << " to " << shown.GetBottom() << " in a view of " << view.y << " to " << view.GetBottom();
           for (int m = 0; m < 4; ++m) {
             wxString value = analysis->valueLabel(m)->GetLabel();
             value.Replace("\n", " ");
             EXPECT_EQ(value, measureText(m, 999.9f)) << m;
           }
         },
         true},
        {"map-preview",
         [this](wxWindow *p) { return new ViewerDialog(p, "Distortion Map Preview - photo.jpg", &map); }},
        {"error-log",
         [](wxWindow *p) {
           return new ErrorDialog(p, wxArrayString(1, std::string(300, 'n').c_str()),
                                  wxArrayString(1, "No space left on device"), "Could not write 1 image");
         },
         [](wxDialog *dlg) {
           wxCommandEvent show(wxEVT_BUTTON, ErrorDialog::kShowErrorsId);
           dlg->ProcessWindowEvent(show);
         }},
    };
  }
  ~Dialogs() { frame->Destroy(); }
  wxFrame *frame = nullptr;
  DistortionProfile profile;
  NoExifChoice choice;
  wxArrayInt selection = [] {
    wxArrayInt first;
    first.Add(0);
    return first;
  }();
  FPImage map;
  std::vector<std::string> noExif = {"/nowhere/a.jpg"};
  std::vector<Case> cases;
};

} // namespace

// Without a mouse, Alt and a letter press a button or go to a field: each letter once in a
// dialog (on both pages of one with pages), or the toolkit picks one of two at random.
TEST(Dialogs, EachMnemonicOnceInADialog) {
  Dialogs all;
  for (const Dialogs::Case &c : all.cases) {
    std::unique_ptr<wxDialog> dlg(c.make(all.frame));
    EXPECT_EQ(window_keys::mnemonicClashes(dlg.get()), "") << c.name;
  }
}

TEST(DialogsOnASmallScreen, DISABLED_FitWholeAtScaleTwo) {
  const wxRect area = wxDisplay(0u).GetClientArea();
  ASSERT_LE(area.width, 1024) << "meant for a small screen";
  const std::string shots = std::getenv("KELO_DIALOG_SHOTS") ? std::getenv("KELO_DIALOG_SHOTS") : "";
  Dialogs all;
  for (const Dialogs::Case &c : all.cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<wxDialog> dlg(c.make(all.frame));
    dlg->Show();
    settle();
    const wxRect r = dlg->GetRect();
    EXPECT_LE(r.width, area.width);
    EXPECT_LE(r.height, area.height);
    EXPECT_TRUE(area.Contains(r)) << r.x << ", " << r.y << ", " << r.width << " x " << r.height << " on " << area.width
                                  << " x " << area.height;
    auto *notebook = dynamic_cast<wxNotebook *>(dlg->FindWindow("notebook"));
    for (size_t page = 0; page < (notebook ? notebook->GetPageCount() : 1); ++page) {
      if (notebook) {
        notebook->SetSelection(page);
        settle();
      }
      EXPECT_EQ(cutControls(dlg.get()), "") << "page " << page;
      // A dialog smaller than its layout needs squeezes its rows over a box's edge (the last
      // field of a box of fields cut in half at 20 pt), which no control's own size shows.
      if (wxSizer *layout = dlg->GetSizer()) {
        const wxSize client = dlg->GetClientSize(), least = layout->GetMinSize();
        EXPECT_TRUE(client.x >= least.x && client.y >= least.y)
            << client.x << " x " << client.y << " for a layout of " << least.x << " x " << least.y << ", page " << page;
      }
      // At a scale of 2 the screen is narrower than some pages, which scroll across by design;
      // at a scale of 1 every page fits the width.
      if (area.width > 700 || c.fitsAcross) EXPECT_EQ(sidewaysScrolls(dlg.get()), "") << "page " << page;
      if (!shots.empty())
        std::system(("import -window root '" + shots + "/" + c.name + "-" + std::to_string(page) + ".png'").c_str());
    }
    if (c.reveal) {
      c.reveal(dlg.get());
      settle();
      EXPECT_TRUE(area.Contains(dlg->GetRect())) << "once opened further";
      EXPECT_EQ(cutControls(dlg.get()), "") << "once opened further";
      if (area.width > 700 || c.fitsAcross) EXPECT_EQ(sidewaysScrolls(dlg.get()), "") << "once opened further";
      if (!shots.empty()) std::system(("import -window root '" + shots + "/" + c.name + "-more.png'").c_str());
    }
    dlg->Hide();
  }
}

// On screens of 1280 x 800 and 1024 x 768 at a screen scale of 2 and a 16 pt desktop font, and on
// 1024 x 768 at a scale of 1 and a 20 pt font (a row of long labels ran past the screen's edge);
// under openbox too, whose frame the windows learn only once shown; and on 1024 x 768 at a scale
// of 2 and a 20 pt font, where the thresholds' and the chart's dialogs scroll, their buttons in view.
TEST(DialogsOnASmallScreen, FitWholeAtScaleTwo) {
  const std::string source = KELO_SOURCE_DIR;
  const std::string manager = source + "/tools/lenscal/window/tests/with_window_manager.sh ";
  for (const auto &[scale, font, screen, wm] :
       {std::tuple{"2", "16", "1280x800x24", false}, std::tuple{"2", "16", "1024x768x24", false},
        std::tuple{"1", "20", "1024x768x24", false}, std::tuple{"2", "16", "1024x768x24", true},
        std::tuple{"2", "20", "1024x768x24", false}}) {
    const std::string command = std::string("GDK_SCALE=") + scale + " KELO_TEST_DESKTOP_FONT='DejaVu Sans " + font +
                                "' " + source + "/scripts/xvfb-run-free.sh -s '-screen 0 " + screen + "' " +
                                (wm ? manager : "") + "/proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=DialogsOnASmallScreen.DISABLED_FitWholeAtScaleTwo 2>&1";
    const std::string what = std::string(screen) + " at scale " + scale + ", " + font + " pt" + (wm ? ", openbox" : "");
    int status = -1;
    const std::string out = window_test::commandOutput(command, &status);
    EXPECT_EQ(status, 0) << what << "\n" << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << what << "\n" << out;
  }
}
