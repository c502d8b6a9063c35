// Editing one calibration entry from the main window: its parameters over
// the large view of its photo, its focal length, and the distortion map of
// the grid cell's popup menu.

#include <wx/menu.h>
#include <wx/msgdlg.h>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/grid_quality.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/photo_analysis.h"
#include "tools/lenscal/window/batch_progress.h"
#include "tools/lenscal/window/distort_dialog.h"
#include "tools/lenscal/window/error_dialogs.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/param_dialogs.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/message_text.h"

namespace {

// Opens the large view in tuning mode on the picture the analysis (or the
// manual edges) hands over; the view writes the tuned parameters into the
// entry on OK.
class EditImageParams : public ShowImageInterface {
public:
  EditImageParams(wxWindow *parent, CalibrationEntry *entry) : parent_(parent), entry_(entry) {}

  void showImage(const ShowImageData *data) override {
    if (showLargeView(parent_, wxString::FromUTF8(data->text), data->image, data->points, entry_, true) == 1)
      accepted = true;
  }

  bool accepted = false;

private:
  wxWindow *parent_;
  CalibrationEntry *entry_;
};

} // namespace

void MainFrame::onEditParams(wxCommandEvent &) {
  const wxArrayInt rows = selectedRows();
  if (rows.size() == 1) editEntryParams(rows[0]);
}

void MainFrame::editEntryParams(int row) {
  if (row < 0 || row >= entries_.count()) return;
  CalibrationEntry &entry = entries_[row];
  bool lacks35mm = false;
  if (entry.flags & CalibrationEntry::kManual) {
    CalibrationEntry working = entry;
    EditImageParams editor(this, &working);
    Gray8bit image;
    IMGINFO info;
    LoadImageFileSimple(entry.calibrationPhotoFile, &image, &info); // a failed load shows an empty view
    const ManualAnalysisData &data = *manualData_[row];
    CalibrationPoints points;
    const double sx = data.width > 0 ? image.width / data.width : 1.0;
    const double sy = data.height > 0 ? image.height / data.height : 1.0;
    for (int e = 0; e < data.edges.count(); ++e) {
      const SelectedEdge &edge = data.edges[e];
      for (int i = 0; i < edge.resampled.count(); ++i) {
        CalibrationPoint p;
        p.measured = KUtils::DVector2(edge.resampled[i].x * sx, edge.resampled[i].y * sy);
        points.append(p);
      }
      CalibrationPoint end;
      end.measured = KUtils::DVector2(-1, -1);
      points.append(end);
    }
    ShowImageData request;
    std::snprintf(request.text, sizeof request.text, "%s", working.calibrationPhotoFile.c_str());
    request.image = &image;
    request.points = &points;
    editor.showImage(&request);
    if (editor.accepted) {
      entry = working;
      fillRow(row, lacks35mm, true);
    }
    return;
  }

  CalibrationEntry working = entry, analysed = entry;
  EditImageParams editor(this, &working);
  AnalysisQuality quality;
  KUtils::ErrorChain err = analyzePhoto(analysed, quality, &editor);
  if (err.isError() && err.getCode(0) == 1) {
    // The photo is gone: the numbers can still be edited.
    CalibrationEntry numeric = entry;
    if (editParams(this, numeric)) {
      entry = numeric;
      fillRow(row, lacks35mm, true);
    }
  } else if (err.isError()) {
    // The box comes after the photo's view has gone: it names the photo it is about.
    wxMessageBox(wrappableText(analysisFailureText(fileNameText(entry.calibrationPhotoFile.c_str()), err)), "Error",
                 wxOK | wxICON_ERROR, this);
  } else if (editor.accepted) {
    entry = working;
    fillRow(row, lacks35mm, true);
  }
}

void MainFrame::onCellDoubleClick(wxGridEvent &event) { activateCell(event.GetRow(), event.GetCol()); }

void MainFrame::activateCell(int row, int column) {
  if (row < 0 || row >= entries_.count() || column <= 0) return;
  if (column == 1) {
    editFocalLengthOfRow(row);
    return;
  }
  if (entries_[row].flags & CalibrationEntry::kFitted) editEntryParams(row);
}

void MainFrame::editFocalLengthOfRow(int row) {
  float focal = entries_[row].focalLength;
  if (editFocalLength(this, focal)) {
    entries_[row].focalLength = focal;
    bool lacks35mm = false;
    fillRow(row, lacks35mm, true);
  }
}

void MainFrame::onPhotoMenu(wxCommandEvent &event) {
  const wxArrayInt rows = selectedRows();
  if (rows.size() != 1 || rows[0] >= entries_.count()) return;
  const int row = rows[0];
  if (event.GetId() == kPhotoFocalLength)
    editFocalLengthOfRow(row);
  else if (event.GetId() == kPhotoGenerateMap)
    generateMapForRow(row);
  else if (event.GetId() == kPhotoPreviewMap)
    previewDistortionMap(this, fileNameText(entries_[row].calibrationPhotoFile.c_str()), entries_);
}

void MainFrame::onCellRightClick(wxGridEvent &event) {
  const int row = event.GetRow();
  if (row < 0 || row >= entries_.count()) return;
  wxMenu menu(fileNameText(entries_[row].calibrationPhotoFile.c_str()));
  menu.SetClientData(reinterpret_cast<void *>(static_cast<intptr_t>(row)));
  menu.Append(kGenerateMap, "Generate Distortion Map (EXR 32bits NoCompression)");
  menu.Append(kPreviewMap, "Preview Distortion Map");
  menu.Bind(wxEVT_MENU, &MainFrame::onMapMenu, this);
  PopupMenu(&menu);
}

void MainFrame::onMapMenu(wxCommandEvent &event) {
  auto *menu = wxDynamicCast(event.GetEventObject(), wxMenu);
  if (!menu) return;
  const int row = static_cast<int>(reinterpret_cast<intptr_t>(menu->GetClientData()));
  if (row < 0 || row >= entries_.count()) return;
  if (event.GetId() == kGenerateMap)
    generateMapForRow(row);
  else if (event.GetId() == kPreviewMap)
    previewDistortionMap(this, fileNameText(entries_[row].calibrationPhotoFile.c_str()), entries_);
}

void MainFrame::generateMapForRow(int row) {
  const CalibrationEntry &entry = entries_[row];
  if (!(entry.flags & CalibrationEntry::kFitted) &&
      wxMessageBox("The selected file is not yet analyzed.\n Are you sure you want to continue ?", "File not analyzed",
                   wxYES_NO | wxICON_ERROR, this) != wxYES)
    return;
  KUtils::ErrorChain err = generateDistortionMap(this, entry.calibrationPhotoFile, entries_);
  // Written, or cancelled by the user: nothing to report.
  if (!err.isError() || err.getCode(0) == kLensAborted) return;
  // The user chose not to make its folder: said as what it is, not as an error.
  if (err.getCode(0) == kLensFolderDeclined) {
    // The folder's path may be longer than the screen is wide: the box wraps it.
    wxMessageBox(wrappableText(userErrorText(err) + "."), "Distortion map not generated", wxOK | wxICON_INFORMATION,
                 this);
    return;
  }
  wxArrayString files, errors;
  files.Add(fileNameText(entry.calibrationPhotoFile.c_str()));
  errors.Add(userErrorText(err));
  showErrorLog(this, files, errors, "Errors encountered during processing:");
}
