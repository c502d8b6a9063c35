#pragma once

// The drawing area of the manual analysis: the working image fitted into the
// panel, the marked edges with their traced points, and the two mouse tools
// (the edge selector, which turns a rough stroke along an edge into a traced
// edge, and the eraser, which rubs out traced points). The active tool is
// pushed on the panel's event-handler stack so that it sees the mouse first.
// Right click on an edge offers "Remove Line"; keys E and S switch the tools,
// Ctrl+Z and Ctrl+Y undo and redo. The logic is ManualMarking's.

#include <wx/bitmap.h>
#include <wx/panel.h>

#include "tools/lenscal/manual_marking.h"
#include "utils/table.h"

class ManualAnalyzeDlg;
class ManualAnalyzeImagePanel;
class wxDC;

// A mouse tool of the panel.
class Tool : public wxEvtHandler {
public:
  explicit Tool(ManualAnalyzeImagePanel *panel) : panel(panel) {}
  // Feedback drawn over the image and the edges.
  virtual void draw(wxPaintEvent &event, wxDC &dc);
  // The tool is being replaced.
  virtual void deactivate();
  // The tool becomes the active one.
  virtual void activate();

  ManualAnalyzeImagePanel *panel;
};

// Marks an edge with one stroke: the press snaps to an edge pixel, the
// release (more than 35 image pixels away, snapped too) adds and traces it.
class EdgeSelector : public Tool {
public:
  explicit EdgeSelector(ManualAnalyzeImagePanel *panel);
  void draw(wxPaintEvent &event, wxDC &dc) override;
  void deactivate() override;

  FloatPair press{-1, -1};   // panel position of the snapped press
  FloatPair current{-1, -1}; // last mouse position

private:
  void onLeftDown(wxMouseEvent &event);
  void onLeftUp(wxMouseEvent &event);
  void onMotion(wxMouseEvent &event);
  void onLeaveWindow(wxMouseEvent &event);
};

// Rubs out traced points under a circle; one drag is one undo step. The wheel
// and the keys '-' and '+' change the circle's radius.
class Eraser : public Tool {
public:
  explicit Eraser(ManualAnalyzeImagePanel *panel);
  void draw(wxPaintEvent &event, wxDC &dc) override;
  void deactivate() override;
  void eraseAt(FloatPair m);

  FloatPair mouse{-1, -1};
  float radius = 10; // panel pixels

private:
  void onMouseWheel(wxMouseEvent &event);
  void onLeaveWindow(wxMouseEvent &event);
  void onKeyDown(wxKeyEvent &event);
  void onLeftDown(wxMouseEvent &event);
  void onLeftUp(wxMouseEvent &event);
  void onMotion(wxMouseEvent &event);
};

class ManualAnalyzeImagePanel : public wxPanel, public ManualMarking {
public:
  ManualAnalyzeImagePanel(ManualAnalyzeDlg *dialog, wxWindowID id, const ManualAnalysisData &record);
  ~ManualAnalyzeImagePanel() override;

  // The working image and its edge map (owned by the dialog).
  void setImages(Color8Bit *image, Color8Bit *edgeMap);
  // Makes tool 0 (the edge selector) or 1 (the eraser) the active one.
  void activateTool(int index);
  void onRemoveLine(wxCommandEvent &event);

  bool ready = false;
  ManualAnalyzeDlg *dialog;
  KUtils::Table<Tool *, 100> tools;
  Tool *activeTool = nullptr;

private:
  void onPaint(wxPaintEvent &event);
  void onSize(wxSizeEvent &event);
  void onRightDown(wxMouseEvent &event);
  void onKeyUp(wxKeyEvent &event);
  void onEnterWindow(wxMouseEvent &event);
  void drawEdges(wxDC &dc);

  // The image at the display size, made again when that changes.
  wxBitmap scaled_;
};
