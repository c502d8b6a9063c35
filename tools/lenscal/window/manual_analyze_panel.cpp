/*
 * Turns mouse and key events over the photo into changes of the marked edges and paints the
 * result. The active tool sits on top of the panel's handler stack, so an event reaches the
 * panel's own handlers if the tool has none for it or calls Skip. The tools keep just their
 * feedback state, such as the press point or the circle, and pass strokes on to the panel's
 * ManualMarking base, which holds the edges and the undo history. Changes show through Refresh,
 * after which onPaint draws the image, the edges and the tool's feedback in that order. Mouse
 * positions are panel pixels, while edges are stored in image coordinates and converted for
 * drawing.
 */
#include "tools/lenscal/window/manual_analyze_panel.h"

#include "tools/lenscal/window/dialog_keys.h"

#include <wx/dcbuffer.h>
#include <wx/image.h>
#include <wx/menu.h>

#include <algorithm>
#include <cmath>

#include "tools/lenscal/window/manual_analyze_dlg.h"

namespace {

FloatPair positionOf(const wxMouseEvent &event) {
  return {static_cast<float>(event.GetX()), static_cast<float>(event.GetY())};
}

// Cuts the fraction off: 12.6 becomes 12.
wxPoint pixel(FloatPair p) { return wxPoint(static_cast<int>(p.x), static_cast<int>(p.y)); }

} // namespace

// Empty defaults, so that a tool overrides just the steps it needs.
void Tool::draw(wxPaintEvent &, wxDC &) {}
void Tool::deactivate() {}
void Tool::activate() {}

// The edge selector.

EdgeSelector::EdgeSelector(ManualAnalyzeImagePanel *panel) : Tool(panel) {
  Bind(wxEVT_LEFT_DOWN, &EdgeSelector::onLeftDown, this);
  Bind(wxEVT_LEFT_UP, &EdgeSelector::onLeftUp, this);
  Bind(wxEVT_MOTION, &EdgeSelector::onMotion, this);
  Bind(wxEVT_LEAVE_WINDOW, &EdgeSelector::onLeaveWindow, this);
}

void EdgeSelector::onLeftDown(wxMouseEvent &event) {
  const ManualMarking::PressResult r = panel->pressStroke(positionOf(event), press);
  // Without Skip, a press outside goes no further than this handler.
  if (r == ManualMarking::PressOutside) return;
  if (r == ManualMarking::PressSnapped) panel->Refresh(false);
  event.Skip();
}

void EdgeSelector::onMotion(wxMouseEvent &event) {
  current = positionOf(event);
  // Without the button down there is no line to redraw, so the position is merely noted.
  if (event.LeftIsDown()) panel->Refresh(false);
  event.Skip();
}

void EdgeSelector::onLeaveWindow(wxMouseEvent &event) {
  // The press point stays, so a drag that leaves the panel and comes back with the button down
  // goes on from the same start.
  current = {-1, -1};
  panel->Refresh(false);
  event.Skip();
}

void EdgeSelector::onLeftUp(wxMouseEvent &event) {
  // No stroke was begun: the press was never set, or deactivate cleared it.
  if (press.x < 0) return;
  // Tracing a long edge holds the window thread while it runs.
  panel->releaseStroke(press, positionOf(event));
  // Cleared before the repaint, so that the stroke's line disappears and the traced edge shows
  // instead.
  press = {-1, -1};
  panel->Refresh(false);
}

void EdgeSelector::draw(wxPaintEvent &, wxDC &dc) {
  if (!(press.x > 0 && current.x > 0)) return;
  dc.SetPen(wxPen(wxColour(0, 0, 0), 1, wxPENSTYLE_SOLID));
  dc.SetBrush(wxBrush(wxColour(255, 255, 255), wxBRUSHSTYLE_SOLID));
  // The order matters, as the circles are filled: the line runs over the first circle, and the
  // second covers the line's end.
  dc.DrawCircle(pixel(press), 10);
  dc.DrawLine(pixel(press), pixel(current));
  dc.DrawCircle(pixel(current), 10);
}

// Drops a stroke in progress when the tool is replaced.
void EdgeSelector::deactivate() {
  press = {-1, -1};
  current = {-1, -1};
}

// The eraser.

Eraser::Eraser(ManualAnalyzeImagePanel *panel) : Tool(panel) {
  Bind(wxEVT_MOUSEWHEEL, &Eraser::onMouseWheel, this);
  Bind(wxEVT_LEAVE_WINDOW, &Eraser::onLeaveWindow, this);
  Bind(wxEVT_KEY_DOWN, &Eraser::onKeyDown, this);
  Bind(wxEVT_LEFT_DOWN, &Eraser::onLeftDown, this);
  Bind(wxEVT_LEFT_UP, &Eraser::onLeftUp, this);
  Bind(wxEVT_MOTION, &Eraser::onMotion, this);
}

void Eraser::eraseAt(FloatPair m) {
  panel->ManualMarking::eraseAt(m, radius);
  panel->Refresh(false);
}

void Eraser::onMotion(wxMouseEvent &event) {
  mouse = positionOf(event);
  if (event.LeftIsDown()) eraseAt(mouse);
  // Repaints without the button too, because the circle follows the pointer.
  panel->Refresh(false);
  event.Skip();
}

void Eraser::onLeftDown(wxMouseEvent &event) {
  // Opened before the first erasing, so that the press and the drag after it fall into the same
  // undo step.
  panel->startEraserStroke();
  eraseAt(positionOf(event));
  panel->Refresh(false);
}

void Eraser::onLeftUp(wxMouseEvent &event) {
  panel->endEraserStroke();
  event.Skip();
}

void Eraser::onMouseWheel(wxMouseEvent &event) {
  radius = ManualMarking::wheelRadius(radius, event.GetWheelRotation());
  panel->Refresh(false);
  event.Skip();
}

void Eraser::onKeyDown(wxKeyEvent &event) {
  // No lower bound: a radius of 0 or less erases nothing.
  radius += plusMinusKey(event);
  panel->Refresh(false);
  event.Skip();
}

void Eraser::onLeaveWindow(wxMouseEvent &event) {
  // A negative position hides the circle while the pointer is outside.
  mouse = {-1, -1};
  panel->Refresh(false);
  event.Skip();
}

void Eraser::draw(wxPaintEvent &, wxDC &dc) {
  if (!(mouse.x >= 0 && mouse.y >= 0)) return;
  dc.SetBrush(wxBrush(wxColour(254, 234, 191), wxBRUSHSTYLE_SOLID));
  dc.SetPen(wxPen(wxColour(178, 119, 0), 1, wxPENSTYLE_SOLID));
  // The fraction is cut for drawing only: a radius of 10.7 is drawn as 10 but erases with 10.7.
  dc.DrawCircle(pixel(mouse), static_cast<int>(radius));
}

// Hides the circle but keeps the radius for the next time the eraser is chosen.
void Eraser::deactivate() { mouse = {-1, -1}; }

// The panel.

ManualAnalyzeImagePanel::ManualAnalyzeImagePanel(ManualAnalyzeDlg *dialog_, wxWindowID id,
                                                 const ManualAnalysisData &record)
    : wxPanel(dialog_, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel"),
      ManualMarking(record), dialog(dialog_) {
  // Painted whole through a buffer.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  // The order fixes the indices used by activateTool, the dialog's buttons and the keys: 0 the
  // selector, 1 the eraser.
  tools.append(new EdgeSelector(this));
  tools.append(new Eraser(this));
  activeTool = tools[0];
  PushEventHandler(activeTool);
  Bind(wxEVT_PAINT, &ManualAnalyzeImagePanel::onPaint, this);
  Bind(wxEVT_SIZE, &ManualAnalyzeImagePanel::onSize, this);
  Bind(wxEVT_RIGHT_DOWN, &ManualAnalyzeImagePanel::onRightDown, this);
  Bind(wxEVT_KEY_UP, &ManualAnalyzeImagePanel::onKeyUp, this);
  Bind(wxEVT_ENTER_WINDOW, &ManualAnalyzeImagePanel::onEnterWindow, this);
}

// The active tool must come off the handler stack before it is deleted, and before the window base
// is destroyed, which expects no pushed handlers.
ManualAnalyzeImagePanel::~ManualAnalyzeImagePanel() {
  // The tools are deleted here, not through the handler stack.
  if (activeTool) PopEventHandler(false);
  for (int i = 0; i < tools.count(); ++i) delete tools[i];
  tools.freeMem();
  history.freeMem();
}

void ManualAnalyzeImagePanel::setImages(Color8Bit *image, Color8Bit *edgeMap) {
  ManualMarking::setImages(image, edgeMap);
  // onPaint rescales just when the size differs, so a new picture of equal display size would
  // otherwise show the old bitmap.
  scaled_ = wxBitmap();
}

// Keeps exactly one tool on the handler stack: the old one is popped before the new one is pushed.
// Popping with false leaves it alive, since the table still owns it. An index outside the table
// changes nothing.
void ManualAnalyzeImagePanel::activateTool(int index) {
  if (index < 0 || index >= tools.count()) return;
  activeTool->deactivate();
  Tool *old = activeTool;
  activeTool = tools[index];
  activeTool->activate();
  if (old) PopEventHandler(false);
  PushEventHandler(activeTool);
  Refresh(false);
}

void ManualAnalyzeImagePanel::onSize(wxSizeEvent &event) {
  // Sizes reported while the dialog is still being built are ignored; the dialog forces a fresh
  // size event once it has set ready.
  if (!ready) return;
  fitInto(event.GetSize().GetWidth(), event.GetSize().GetHeight());
  Refresh(false);
}

void ManualAnalyzeImagePanel::onPaint(wxPaintEvent &event) {
  wxBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  // Covers a paint that comes before a size event has fitted the image.
  if (ready && displayWidth <= 0) {
    const wxSize size = GetClientSize();
    fitInto(size.GetWidth(), size.GetHeight());
  }
  const Color8Bit *image = data.image;
  const int dw = static_cast<int>(displayWidth), dh = static_cast<int>(displayHeight);
  if (image && image->data && image->width > 0 && image->height > 0 && dw > 0 && dh > 0) {
    // Scaled to the screen's pixels (twice the window's under GDK_SCALE=2), not doubled after.
    const double scale = std::max(1.0, GetContentScaleFactor());
    // A display width of 600 at scale 2 gives a bitmap 1200 pixels wide, which still takes up 600
    // in the panel because the bitmap is told its scale.
    const int pw = static_cast<int>(std::lround(dw * scale)), ph = static_cast<int>(std::lround(dh * scale));
    if (!scaled_.IsOk() || scaled_.GetWidth() != pw || scaled_.GetHeight() != ph) {
      // A view of the image's bytes, not a copy.
      wxImage view(image->width, image->height, image->data, true);
      scaled_ = wxBitmap(view.Scale(pw, ph, wxIMAGE_QUALITY_NORMAL), -1, scale);
    }
    dc.DrawBitmap(scaled_, static_cast<int>(offsetX), static_cast<int>(offsetY), false);
  }
  drawEdges(dc);
  if (activeTool) activeTool->draw(event, dc);
  event.Skip();
}

void ManualAnalyzeImagePanel::drawEdges(wxDC &dc) {
  for (int i = 0; i < data.edges.count(); ++i) {
    const SelectedEdge &e = data.edges[i];
    if (!e.visible) continue;
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(i == data.selected ? wxColour(0, 255, 255) : wxColour(0, 255, 0), 1, wxPENSTYLE_SOLID));
    const FloatPair a = imageToScreen(e.start), b = imageToScreen(e.end);
    dc.DrawCircle(pixel(a), 10);
    dc.DrawCircle(pixel(b), 10);
    if (a.x > 0 && b.x > 0) dc.DrawLine(pixel(a), pixel(b));
    FloatPair m0, m1;
    // The marker's ends are in image coordinates and are converted like the edge's own.
    e.widthMarker(m0, m1);
    dc.SetPen(wxPen(wxColour(255, 0, 0), 1, wxPENSTYLE_SOLID));
    dc.DrawLine(pixel(imageToScreen(m0)), pixel(imageToScreen(m1)));
    dc.SetBrush(wxBrush(wxColour(255, 0, 0), wxBRUSHSTYLE_SOLID));
    // Bounded by both tables, as a point is drawn just when its flag is 1.
    for (int j = 0; j < e.points.count() && j < e.pointFlags.count(); ++j) {
      if (e.pointFlags[j] != 1) continue;
      const FloatPair p = imageToScreen(e.points[j]);
      // Rounds to the nearest pixel where pixel() would cut: 12.6 gives 13 here.
      dc.DrawCircle(static_cast<int>(std::floor(p.x + 0.5f)), static_cast<int>(std::floor(p.y + 0.5f)), 3);
    }
  }
}

void ManualAnalyzeImagePanel::onRightDown(wxMouseEvent &event) {
  const int winner = hitTest(screenToImage(positionOf(event)));
  // A click that hits no edge clears the selection and opens no menu.
  if (winner < 0) {
    data.selected = -1;
    Refresh(true);
    return;
  }
  data.selected = winner;
  Refresh(false);
  // Paints at once, so that the edge is highlighted before the menu takes over.
  Update();
  wxMenu menu;
  menu.Append(wxID_REMOVE, "Remove Line");
  menu.AppendSeparator();
  menu.Append(wxID_ANY, "Cancel");
  menu.Bind(wxEVT_MENU, &ManualAnalyzeImagePanel::onRemoveLine, this);
  // Returns once the menu is closed, so the menu can live on the stack, and the repaint after it
  // shows a removal.
  PopupMenu(&menu, event.GetPosition());
  Refresh(true);
}

void ManualAnalyzeImagePanel::onRemoveLine(wxCommandEvent &event) {
  // The handler is bound for every item of the menu, so "Cancel" arrives here too. What goes is
  // the edge that onRightDown selected.
  if (event.GetId() != wxID_REMOVE) return;
  removeSelected();
}

void ManualAnalyzeImagePanel::onKeyUp(wxKeyEvent &event) {
  const int key = event.GetKeyCode();
  // Key events carry the capital letter whether or not Shift is held.
  if (key == 'E') {
    activateTool(1);
  } else if (key == 'S') {
    activateTool(0);
  } else if (key == 'Z' && event.ControlDown()) {
    undo();
    // undo and redo need a repaint here, whereas activateTool does its own.
    Refresh(false);
  } else if (key == 'Y' && event.ControlDown()) {
    redo();
    Refresh(false);
  }
  event.Skip();
}

void ManualAnalyzeImagePanel::onEnterWindow(wxMouseEvent &event) {
  // Keys go to the focused window, and a click on a tool button moves the focus there; taking it
  // back on entry keeps the shortcuts working over the photo.
  SetFocus();
  event.Skip();
}
