// The main window's list of calibration photos: the grid rows, the
// selection, adding, removing and replacing photos, sorting, the problem
// report, consolidation and the rules that enable the commands.

#include <wx/button.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>

#include <algorithm>
#include <cstdio>

#include "tools/lenscal/exif_reader.h"
#include "tools/lenscal/window/file_name_renderer.h"
#include "tools/lenscal/window/image_file_chooser.h"
#include "tools/lenscal/window/main_frame.h"
#include "tools/lenscal/window/main_window_rules.h"
#include "tools/lenscal/window/non_annoying_dlg.h"
#include "tools/window_common/file_names.h"
#include "utils/char_string.h"

namespace {

std::vector<int> toVector(const wxArrayInt &rows) { return std::vector<int>(rows.begin(), rows.end()); }

// A path holding a line feed would end its line in the profile file.
bool refusedPath(const wxString &name) { return name.Find('\n') != wxNOT_FOUND || name.Find('\r') != wxNOT_FOUND; }

} // namespace

// Writes one entry into its grid row and, when the entry has no focal length, first tries to take
// one from the photo's EXIF data, so filling a row can change entries_. lacks35mm is set here but
// never cleared, so a caller can pass one flag through many rows and test it once at the end.
void MainFrame::fillRow(int row, bool &lacks35mm, bool markModified) {
  if (row >= entries_.count()) return;
  CalibrationEntry &e = entries_[row];
  grid_->SetCellRenderer(row, 0, new MyFileNameRenderer);
  grid_->SetCellValue(row, 0, fileNameText(e.calibrationPhotoFile.c_str()));
  if (e.focalLength <= 0) {
    ExifReader exif;
    float focal = 0, focal35 = 0, computed35 = 0;
    if (exif.open(e.calibrationPhotoFile)) {
      // found is a set of bits, and the order of the tests is the preference: the 35 mm value from
      // the tag, then the computed one, then the real focal length. Only the last raises
      // lacks35mm.
      const int found = exif.readExifLensInfo(focal, focal35, computed35);
      if (found & ExifReader::kFocal35FromTag) {
        e.focalLength = focal35;
      } else if (found & ExifReader::kFocal35Computed) {
        e.focalLength = computed35;
      } else if (found & ExifReader::kFocalLength) {
        e.focalLength = focal;
        lacks35mm = true;
      }
    }
  }
  grid_->SetCellValue(row, 1, e.focalLength <= 0 ? wxString("-") : wxString::Format("%.3f", e.focalLength));
  const double params[6] = {e.k0, e.k1, e.k2, e.squeeze, e.lambda_x, e.lambda_y};
  // The six parameters sit in columns 2 to 7. Without kFitted their numbers are not results, so a
  // dash is shown.
  for (int i = 0; i < 6; ++i)
    grid_->SetCellValue(row, 2 + i,
                        (e.flags & CalibrationEntry::kFitted) ? wxString::Format("%.4lf", params[i]) : wxString("-"));
  // A wider text (the fitted numbers after an analysis, at a large desktop font) widens the
  // window where the screen has room, as at its opening: the last columns were otherwise pushed
  // past the grid's right edge, behind a scroll bar that GTK hides until the pointer comes.
  if (noteRowTextWidths(row) && initialized_) {
    // noteRowTextWidths() is tested first, so it also runs for rows filled before initialized_ is
    // set; only the resizing waits for that flag.
    widenToColumns();
    layoutControls();
  }
  if (markModified) setModified(true);
}

// The rows are filled without marking the profile modified, which is left to the caller.
// manualData_ is not touched either: onConsolidate() calls resetManualData() right after this to
// bring the records back in step.
void MainFrame::setEntries(const DistortionProfile &list) {
  entries_ = list;
  rebuildRows(false);
  updateSelectionStates();
  updateMenuStates();
}

void MainFrame::rebuildRows(bool markModified) {
  grid_->BeginBatch();
  if (grid_->GetNumberRows() > 0) grid_->DeleteRows(0, grid_->GetNumberRows());
  grid_->AppendRows(entries_.count());
  bool lacks35mm = false;
  for (int row = 0; row < entries_.count(); ++row) fillRow(row, lacks35mm, markModified);
  grid_->EndBatch();
}

// wxGrid reports a selection in separate lists for cells, rows, blocks and columns. They are
// gathered here and merged by main_window::selectedRowsOf(), whose result is ascending and free of
// duplicates; onRemove() relies on that order.
wxArrayInt MainFrame::selectedRows() const {
  main_window::GridSelection selection;
  const wxGridCellCoordsArray cells = grid_->GetSelectedCells();
  for (size_t i = 0; i < cells.size(); ++i) selection.cellRows.push_back(cells[i].GetRow());
  for (int row : grid_->GetSelectedRows()) selection.rows.push_back(row);
  const wxGridCellCoordsArray tops = grid_->GetSelectionBlockTopLeft();
  const wxGridCellCoordsArray bottoms = grid_->GetSelectionBlockBottomRight();
  for (size_t i = 0; i < tops.size() && i < bottoms.size(); ++i)
    selection.blocks.push_back({tops[i].GetRow(), bottoms[i].GetRow()});
  selection.wholeColumn = !grid_->GetSelectedCols().empty();
  wxArrayInt rows;
  for (int row : main_window::selectedRowsOf(selection, grid_->GetNumberRows())) rows.Add(row);
  return rows;
}

// Adds a grid row, an entry and a manual record together, since all three are reached by the same
// row number. The grid row and the entry must exist before fillRow() writes to them.
void MainFrame::addEntry(const wxString &fileName, bool &lacks35mm) {
  grid_->AppendRows(1);
  CalibrationEntry entry;
  entry.calibrationPhotoFile = fileNameBytes(fileName);
  entries_.append(entry);
  manualData_.push_back(std::make_unique<ManualAnalysisData>());
  fillRow(entries_.count() - 1, lacks35mm, true);
}

void MainFrame::removeEntry(int row) {
  if (row < 0 || row >= entries_.count()) return;
  grid_->DeleteRows(row, 1);
  // Closes the gap by moving the later entries one place forward: removing row 1 of 4 copies 2 to
  // 1 and 3 to 2, then the count drops to 3.
  for (int i = row; i + 1 < entries_.count(); ++i) entries_[i] = entries_[i + 1];
  entries_.setCount(entries_.count() - 1);
  manualData_.erase(manualData_.begin() + row);
  // A list emptied by the removal counts as unmodified.
  setModified(entries_.count() != 0);
}

void MainFrame::updateMenuStates() {
  showPathOfRow(grid_->GetGridCursorRow());
  const bool rows = grid_->GetNumberRows() > 0;
  analyze_->Enable(rows);
  analyzeManually_->Enable(rows);
  const bool testable = main_window::correctionTestable(entries_, toVector(selectedRows()));
  wxMenuBar *bar = GetMenuBar();
  // Items are addressed by menu number and position, so moving an item in the menus means changing
  // the numbers below. A missing menu or item is skipped.
  auto enable = [bar](int menu, int position, bool flag) {
    if (wxMenu *m = bar->GetMenu(menu))
      if (wxMenuItem *item = m->FindItemByPosition(position)) item->Enable(flag);
  };
  enable(2, 0, testable);
  enable(2, 1, rows);
  enable(1, 1, rows);
  // Stays true for an empty list, which is why rows is tested along with it below.
  bool allAnalysed = true;
  for (int i = 0; i < entries_.count(); ++i)
    allAnalysed = allAnalysed && (entries_[i].flags & CalibrationEntry::kFitted);
  enable(0, 5, rows && allAnalysed);
}

void MainFrame::updateSelectionStates() {
  updateMenuStates();
  const wxArrayInt rows = selectedRows();
  remove_->Enable(!rows.empty());
  replace_->Enable(rows.size() == 1);
  // The row comes from the grid, which can be ahead of entries_: addEntry() appends the grid row
  // before the entry.
  editParams_->Enable(rows.size() == 1 && rows[0] < entries_.count() &&
                      (entries_[rows[0]].flags & CalibrationEntry::kFitted));
  // The Photos menu offers what the buttons and the grid's mouse gestures do.
  const bool one = rows.size() == 1 && rows[0] < entries_.count();
  // The first three states are read back from the buttons, so this has to come after the Enable()
  // calls above.
  const std::pair<int, bool> items[] = {{MainFrame::kPhotoRemove, remove_->IsEnabled()},
                                        {MainFrame::kPhotoReplace, replace_->IsEnabled()},
                                        {MainFrame::kPhotoEditParams, editParams_->IsEnabled()},
                                        {MainFrame::kPhotoFocalLength, one},
                                        {MainFrame::kPhotoGenerateMap, one},
                                        {MainFrame::kPhotoPreviewMap, one}};
  for (const auto &item : items) photosMenu_->Enable(item.first, item.second);
}

void MainFrame::onRangeSelect(wxGridRangeSelectEvent &) { updateSelectionStates(); }

wxString MainFrame::describeProfileProblems(bool selectedOnly) const {
  std::vector<int> rows;
  if (selectedOnly) {
    rows = toVector(selectedRows());
  } else {
    for (int i = 0; i < entries_.count(); ++i) rows.push_back(i);
  }
  return wxString::FromUTF8(main_window::profileProblems(entries_, rows).c_str());
}

void MainFrame::onAddPhotos(wxCommandEvent &) {
  wxArrayString names;
  chooseImageFiles(this, "Select calibration images", "ad", false, names);
  if (names.empty()) return;
  // Marks where the new photos begin. Refused names add no row, so the counts below go by entries_
  // and not by names.
  const int base = entries_.count();
  bool lacks35mm = false;
  grid_->BeginBatch();
  for (const wxString &name : names)
    if (!refusedPath(name)) addEntry(name, lacks35mm);
  grid_->EndBatch();
  updateMenuStates();
  const int added = entries_.count() - base;
  if (added < static_cast<int>(names.size()))
    wxMessageBox("File names holding a line break cannot be stored in a lens profile; they were left out.", "Warning",
                 wxOK | wxICON_WARNING, this);
  if (added == 0) return;
  // addEntry() has already tried the EXIF data. If 1 of 3 added photos got a focal length, 1 < 3
  // brings up the hint that begins with "Some of the".
  int withFocal = 0;
  for (int i = base; i < entries_.count(); ++i) withFocal += entries_[i].focalLength > 0;
  if (withFocal < added)
    showNonAnnoyingDlg(this,
                       wxString(withFocal == 0 ? "The " : "Some of the ") +
                           "images you added have no focal length set.\nYou should set it manually, by "
                           "double-clicking on the \"Focal length\" cells.",
                       "Information", "OK", "dlg.addimages");
  if (withFocal > 0 && lacks35mm)
    showNonAnnoyingDlg(this,
                       "Some (or all) of the images you just added lack information about their focal length\n"
                       "in 35mm film equivalent. Only the real (optical) focal length is present.",
                       "Warning", "OK", "dlg.btnadd");
}

void MainFrame::onRemove(wxCommandEvent &) {
  const wxArrayInt rows = selectedRows();
  if (!rows.empty()) {
    grid_->BeginBatch();
    // Goes from the last row to the first, because each removal shifts the rows after it: for rows
    // 1 and 3, taking 1 first would turn the old row 3 into row 2. The decrement inside the
    // condition lets the unsigned index stop at 0.
    for (size_t i = rows.size(); i-- > 0;) removeEntry(rows[i]);
    grid_->EndBatch();
  }
  updateSelectionStates();
}

void MainFrame::onReplace(wxCommandEvent &) {
  const wxArrayInt rows = selectedRows();
  if (rows.size() == 1) {
    wxArrayString names;
    chooseImageFiles(this, "Select calibration images", "ad", true, names);
    if (names.size() == 1 && refusedPath(names[0])) {
      wxMessageBox("File names holding a line break cannot be stored in a lens profile.", "Error", wxOK | wxICON_ERROR,
                   this);
    } else if (names.size() == 1) {
      const int r = rows[0];
      // A fresh entry drops what was fitted or entered for the old photo, and the manual record
      // goes with it. The new path is set afterwards, as this assignment would wipe it.
      entries_[r] = CalibrationEntry();
      manualData_[r] = std::make_unique<ManualAnalysisData>();
      entries_[r].calibrationPhotoFile = fileNameBytes(names[0]);
      bool lacks35mm = false;
      fillRow(r, lacks35mm, true);
      if (lacks35mm)
        showNonAnnoyingDlg(this,
                           "Warning: The file you just added has no information about focal length\n in 35mm "
                           "equivalent; only the real (optical) focal length is present",
                           "Warning", "OK", "dlg.btn_replace");
    }
  }
  updateSelectionStates();
}

void MainFrame::onLabelClick(wxGridEvent &event) {
  // Never passed on: a label click selects nothing.
  const int column = event.GetCol();
  if (column < 0 || column >= 8) return;
  // State 1 turns into 2 and anything else into 1, so repeated clicks alternate between ascending
  // and descending. Each column keeps its own state.
  sortState_[column] = sortState_[column] == 1 ? 2 : 1;
  applySort(main_window::sortedRows(entries_, column, sortState_[column]));
}

// order must name each old row exactly once: a missing row would lose its photo, and a repeated
// one would get a null manual record, because the records are moved out. Entries and records are
// reordered together so that their row numbers still match.
void MainFrame::applySort(const std::vector<int> &order) {
  DistortionProfile sorted;
  std::vector<std::unique_ptr<ManualAnalysisData>> records;
  for (int row : order) {
    sorted.append(entries_[row]);
    records.push_back(std::move(manualData_[row]));
  }
  entries_ = sorted;
  manualData_ = std::move(records);
  grid_->BeginBatch();
  bool lacks35mm = false;
  for (int row = 0; row < entries_.count(); ++row) fillRow(row, lacks35mm, false);
  grid_->EndBatch();
  showPathOfRow(grid_->GetGridCursorRow());
}

void MainFrame::onConsolidate(wxCommandEvent &) {
  DistortionProfile merged;
  switch (main_window::consolidate(entries_, merged)) {
  case main_window::Consolidation::kEmpty: return;
  case main_window::Consolidation::kNothingAnalysed:
    wxMessageBox("Nothing to consolidate (process the files first?)", "Error", wxOK | wxICON_ERROR, this);
    return;
  case main_window::Consolidation::kNothingToMerge:
    showNonAnnoyingDlg(this, "Nothing to consolidate", "Warning", "OK", "csp_nothing");
    return;
  case main_window::Consolidation::kMerged:
    setEntries(merged);
    // The merged list is shorter than the old one, so the old manual records no longer match by
    // row number.
    resetManualData();
    showNonAnnoyingDlg(this, "Profile consolidated", "Information", "OK", "csp_ok");
    setModified(true);
    return;
  }
}
