#pragma once

// The manual analysis of one calibration photo: the photo at a working size
// with its edge map, the image panel on which the user marks edges that are
// straight in the scene, and Analyze, which fits k1 and k2 so that they
// become straight and writes the result into the photo's entry (flagged as
// coming from the manual analysis). The dialog keeps its size, position and
// maximised state in the preference store.

#include <wx/dialog.h>

#include <string>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/edge_tracing.h"
#include "tools/lenscal/image_buffers_8bit.h"

class ManualAnalyzeImagePanel;
class wxButton;

class ManualAnalyzeDlg : public wxDialog {
public:
  // Builds the dialog and loads the entry's photo (an error box when it
  // cannot be loaded; then `loaded` is false and the dialog is not to be
  // shown). Works on a copy of `record`.
  ManualAnalyzeDlg(wxWindow *parent, CalibrationEntry *entry, const ManualAnalysisData &record);
  ~ManualAnalyzeDlg() override;

  bool loadImage(const char *fileName);
  // Bold label for the active tool's button (0 the selector, 1 the eraser).
  void showActiveTool(int tool);
  // Whether to analyse: needs a visible edge, and asks when no two of them
  // are roughly perpendicular.
  bool checkSelectedEdges();

  void onAnalyze(wxCommandEvent &event);
  void onSelector(wxCommandEvent &event);
  void onEraser(wxCommandEvent &event);

  ManualAnalyzeImagePanel *imagePanel() const { return panel; }
  const Color8Bit &workingImage() const { return workImage; }
  const Color8Bit &edgeMapImage() const { return edgeMap; }
  wxButton *eraserButton() const { return eraserButton_; }
  wxButton *selectorButton() const { return selectorButton_; }
  bool isLoaded() const { return loaded; }

  static constexpr int kEraserId = 106;
  static constexpr int kSelectorId = 105;
  static constexpr int kAnalyzeId = 104;

private:
  void switchTool(int tool);
  void onSize(wxSizeEvent &event);
  void onMove(wxMoveEvent &event);

  CalibrationEntry *entry;
  std::string photoFile;
  Color8Bit workImage;
  Color8Bit edgeMap;
  ManualAnalyzeImagePanel *panel = nullptr;
  wxButton *eraserButton_ = nullptr;
  wxButton *selectorButton_ = nullptr;
  bool loaded = true;
};
