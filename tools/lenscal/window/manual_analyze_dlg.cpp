/*
 * Runs the dialog in which edges marked on one photo are turned into distortion parameters. The
 * constructor builds the controls, loads the photo through loadImage, which hands the panel
 * pointers to the dialog's two image buffers, and then places the window and sets the panel's
 * ready flag. From there the panel collects the marked edges in its own data, and onAnalyze checks
 * them and has the fit write into the caller's entry, so the entry must outlive the dialog. Size
 * and position go into the preference store as the window changes, and the destructor saves them.
 */
#include "tools/lenscal/window/manual_analyze_dlg.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include <algorithm>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/edge_map_filters.h"
#include "tools/lenscal/manual_edge_fit.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/lenscal/window/main_window_rules.h"
#include "tools/lenscal/window/manual_analyze_panel.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/window_common/message_text.h"

ManualAnalyzeDlg::ManualAnalyzeDlg(wxWindow *parent, CalibrationEntry *entry_, const ManualAnalysisData &record)
    : wxDialog(parent, wxID_ANY, "Manual Analysis...", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxMAXIMIZE_BOX | wxRESIZE_BORDER, "dialog"),
      entry(entry_), photoFile(entry_ ? entry_->calibrationPhotoFile.c_str() : "") {
  // Read before onSize and onMove are bound, because those handlers write the same keys. The
  // default -1 means nothing is stored.
  const int w = preferences.getInt("mnlanl.w", -1);
  const int h = preferences.getInt("mnlanl.h", -1);
  const int x = preferences.getInt("mnlanl.posx", -1);
  const int y = preferences.getInt("mnlanl.posy", -1);
  const int maximized = preferences.getInt("mnlanl.maximized", 0);

  auto *top = new wxBoxSizer(wxVERTICAL);
  auto *middle = new wxBoxSizer(wxHORIZONTAL);
  auto *toolColumn = new wxBoxSizer(wxVERTICAL);
  eraserButton_ =
      new wxButton(this, kEraserId, "&Eraser", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  selectorButton_ =
      new wxButton(this, kSelectorId, "&Selector", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button");
  toolColumn->Add(eraserButton_);
  toolColumn->Add(selectorButton_);
  middle->Add(toolColumn);
  middle->AddSpacer(5);
  panel = new ManualAnalyzeImagePanel(this, wxID_ANY, record);
  panel->SetMinSize(wxSize(200, 200));
  middle->Add(panel, 1, wxEXPAND);
  top->Add(middle, 1, wxEXPAND);
  top->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
           wxEXPAND);
  auto *buttons = new wxBoxSizer(wxHORIZONTAL);
  // The row is shared in the proportions 2:4:1:4:4. Of 750 pixels, each button gets 200, with 100
  // to the left, 50 between them and 200 to the right.
  buttons->AddStretchSpacer(2);
  buttons->Add(
      new wxButton(this, kAnalyzeId, "&Analyze", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button"), 4);
  buttons->AddStretchSpacer(1);
  buttons->Add(
      new wxButton(this, wxID_CANCEL, "&Cancel", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "button"), 4);
  buttons->AddStretchSpacer(4);
  top->Add(buttons, 0, wxEXPAND);
  SetSizer(top);
  // Derives the dialog's minimum size from the controls and the panel's 200 by 200; it is read
  // back below as `least`.
  top->SetSizeHints(this);

  Bind(wxEVT_BUTTON, &ManualAnalyzeDlg::onAnalyze, this, kAnalyzeId);
  Bind(wxEVT_BUTTON, &ManualAnalyzeDlg::onSelector, this, kSelectorId);
  Bind(wxEVT_BUTTON, &ManualAnalyzeDlg::onEraser, this, kEraserId);
  Bind(wxEVT_SIZE, &ManualAnalyzeDlg::onSize, this);
  Bind(wxEVT_MOVE, &ManualAnalyzeDlg::onMove, this);

  // Needs the panel to exist, since a successful load passes it the images.
  loaded = loadImage(photoFile.c_str());
  // The photo is what the user works on: without a stored place the dialog opens over three
  // quarters of the work area (its controls alone would make it a few hundred pixels wide,
  // with a thumbnail of a photo); a stored place is kept on the screen.
  const int display = wxDisplay::GetFromPoint(x > 0 ? wxPoint(x, y) : wxGetMousePosition());
  // A point on no display, such as a place stored for a monitor since unplugged, falls back to the
  // first display.
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  const wxSize least = GetMinSize();
  if (x > 0 && w > 0 && h > 0) {
    // A negative y, as when none is stored, becomes the top of the work area.
    const main_window::WindowPlace placed = main_window::placeInArea(
        {x, y < 0 ? area.y : y, w, h}, {area.x, area.y, area.width, area.height}, least.x, least.y);
    SetSize(placed.x, placed.y, placed.width, placed.height);
  } else {
    // A work area of 1920 by 1080 gives 1440 by 810, unless the controls need more.
    SetSize(std::max(area.width * 3 / 4, least.x), std::max(area.height * 3 / 4, least.y));
    CentreOnScreen();
  }
  // Comes after the normal size is set, so that leaving the maximised state has a size to return
  // to.
  if (maximized != 0) Maximize(true);
  showActiveTool(0);
  panel->SetFocus();
  panel->ready = true;
  // Makes the panel compute where the image goes.
  const wxSize size = GetSize();
  // Setting an unchanged size would raise no size event, so the width grows by one pixel and goes
  // back. The panel ignores size events until ready is set, which is why this comes last.
  SetSize(size.GetWidth() + 1, size.GetHeight());
  SetSize(size);
}

ManualAnalyzeDlg::~ManualAnalyzeDlg() {
  preferences.save();
  // The panel holds pointers to both images, so it goes before they are freed. Deleting a child
  // window also takes it off the dialog's child list, so the base class does not delete it again.
  delete panel;
  panel = nullptr;
  workImage.free();
  edgeMap.free();
}

bool ManualAnalyzeDlg::loadImage(const char *fileName) {
  workImage.free();
  edgeMap.free();
  IMGINFO info{};
  KUtils::ErrorChain error = LoadImageFileSimple(fileName, &workImage, &info);
  // A load can fail in two ways: with an error, whose own text is shown, or without one but with
  // no pixels, which gets the general message.
  if (error.isError() || !workImage.data) {
    const wxString text =
        error.isError() ? userErrorText(error) : wxString::Format("Cannot read `%s'", wxString::FromUTF8(fileName));
    wxMessageBox(wrappableText(text), "Error while loading image", wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  int w = 0, h = 0;
  edge_map::workingSize(workImage.width, workImage.height, w, h);
  // Resized before the edge map is built, so the map comes from the working picture and not from
  // the full photo.
  if (w != workImage.width || h != workImage.height) workImage.resize(w, h);
  edge_map::buildEdgeMap(workImage, edgeMap);
  panel->setImages(&workImage, &edgeMap);
  return true;
}

void ManualAnalyzeDlg::showActiveTool(int tool) {
  // Only the weight changes: each button keeps its own face and size.
  wxButton *buttons[2] = {selectorButton_, eraserButton_};
  // The index matches the panel's tool table: 0 the selector, 1 the eraser.
  for (int i = 0; i < 2; ++i) {
    if (i == tool) {
      setBoldFont(buttons[i]);
    } else {
      wxFont font = buttons[i]->GetFont();
      font.SetWeight(wxFONTWEIGHT_NORMAL);
      buttons[i]->SetFont(font);
    }
  }
}

bool ManualAnalyzeDlg::checkSelectedEdges() {
  if (manual_fit::visibleEdgeCount(panel->data) == 0) {
    wxMessageBox("There are no selected edges. Please select several horizontal and several vertical edges.", "Error",
                 wxOK | wxICON_ERROR, nullptr);
    return false;
  }
  if (manual_fit::hasPerpendicularPair(panel->data)) return true;
  wxMessageDialog ask(this,
                      "You haven't selected proper edges. For good results there have to be atleast two "
                      "perpendicular edges.Do you want to make more selections?",
                      "Warning!", wxYES_NO | wxICON_EXCLAMATION);
  // The question is whether to mark more edges, so "No" means go on with the analysis.
  return ask.ShowModal() == wxID_NO;
}

void ManualAnalyzeDlg::onAnalyze(wxCommandEvent &) {
  // Stopping here leaves the dialog open with its marks, as does a failed fit below, so the user
  // can mark more and try again.
  if (!checkSelectedEdges()) return;
  KUtils::ErrorChain error = manual_fit::analyzeMarkedEdges(panel->data, *entry);
  if (error.isError()) {
    // The entry keeps its parameters rather than taking a fit without finite values.
    wxMessageBox(userErrorText(error), "Error", wxOK | wxICON_ERROR, nullptr);
    return;
  }
  Close();
}

void ManualAnalyzeDlg::switchTool(int tool) {
  panel->activateTool(tool);
  showActiveTool(tool);
}

void ManualAnalyzeDlg::onSelector(wxCommandEvent &) { switchTool(0); }
void ManualAnalyzeDlg::onEraser(wxCommandEvent &) { switchTool(1); }

void ManualAnalyzeDlg::onSize(wxSizeEvent &event) {
  if (IsMaximized()) {
    // While maximised, the stored width and height are left alone: a 900 by 700 window maximised
    // to the full screen still has 900 by 700 to come back to.
    preferences.setInt("mnlanl.maximized", 1);
  } else {
    preferences.setInt("mnlanl.w", event.GetSize().GetWidth());
    preferences.setInt("mnlanl.h", event.GetSize().GetHeight());
    preferences.setInt("mnlanl.maximized", 0);
  }
  // Lets the dialog's default handling lay out the sizer at the new size.
  event.Skip();
}

void ManualAnalyzeDlg::onMove(wxMoveEvent &event) {
  preferences.setInt("mnlanl.posx", event.GetPosition().x);
  preferences.setInt("mnlanl.posy", event.GetPosition().y);
  event.Skip();
}
