#pragma once

// The program's main window: the lens profile being edited (its calibration
// photos in a grid), the menu bar and the button row of every command. The
// window itself, the profile commands and closing are in main_frame.cpp; the
// photo list in main_frame_list.cpp; the analysis and correction commands in
// main_frame_commands.cpp; editing one entry and its distortion map in
// main_frame_entry_editing.cpp.

#include <wx/frame.h>
#include <wx/grid.h>

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/edge_tracing.h"

class wxButton;
class wxMenu;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

// Help's documentation address (a build setting) and the seam that opens it
// in the desktop's browser; tests replace the opener.
wxString helpAddress();
extern std::function<bool(const wxString &url)> openInBrowser;

class MainFrame : public wxFrame {
public:
  explicit MainFrame(const wxString &title);
  ~MainFrame() override;

  // Menu and button ids (buttons and menus are told apart by event type).
  enum MenuId {
    kNewProfile = 101,
    kOpenProfile,
    kSaveProfile,
    kSaveProfileAs,
    kImportProfile,
    kExportProfile,
    kExit,
    kPrintChart,
    kConsolidate,
    kShowDetails,
    kErrorThresholds,
    kTestCorrection,
    kCorrectDistort,
    kHelp,
    kAbout,
    // The Photos menu: every command of the buttons and of the grid's mouse gestures.
    kPhotoAdd = 120,
    kPhotoRemove,
    kPhotoReplace,
    kPhotoEditParams,
    kPhotoFocalLength,
    kPhotoGenerateMap,
    kPhotoPreviewMap
  };
  // The position of the Photos menu on the menu bar.
  static constexpr int kPhotosMenu = 3;
  enum ButtonId {
    kAnalyzeButton = 102,
    kAddPhotosButton = 103,
    kRemoveButton = 104,
    kReplaceButton = 105,
    kEditParamsButton = 106,
    kAnalyzeManuallyButton = 109
  };
  static constexpr int kGridId = 108;
  enum MapMenuId { kGenerateMap = 110, kPreviewMap = 111 };

  // Profile state and commands.
  void setModified(bool flag);
  bool confirmDiscardChanges();
  bool saveProfile(bool asNew);
  wxString askSaveFileName();
  bool confirmProfileProblems();

  // The photo list.
  void fillRow(int row, bool &lacks35mm, bool markModified);
  void setEntries(const DistortionProfile &list);
  wxArrayInt selectedRows() const;
  void addEntry(const wxString &fileName, bool &lacks35mm);
  void removeEntry(int row);
  void updateMenuStates();
  void updateSelectionStates();
  wxString describeProfileProblems(bool selectedOnly) const;

  // The analysis commands' choice of photos.
  void selectRowsForAnalysis(wxArrayInt &selection);
  bool photosAvailable(const wxArrayInt &selection) const;
  // Both of them, with the refusal's message; false when nothing is to run.
  bool choosePhotosToAnalyze(wxArrayInt &selection);

  // One entry.
  void editEntryParams(int row);
  void generateMapForRow(int row);

  // Command handlers (also called by the tests).
  void onNewProfile(wxCommandEvent &event);
  void onOpenProfile(wxCommandEvent &event);
  void onSaveProfile(wxCommandEvent &event);
  void onSaveProfileAs(wxCommandEvent &event);
  void onImportProfile(wxCommandEvent &event);
  void onExportProfile(wxCommandEvent &event);
  void onExit(wxCommandEvent &event);
  void onPrintTestChart(wxCommandEvent &event);
  void onConsolidate(wxCommandEvent &event);
  void onErrorThresholds(wxCommandEvent &event);
  void onTestCorrection(wxCommandEvent &event);
  void onCorrectDistort(wxCommandEvent &event);
  void onHelp(wxCommandEvent &event);
  void onAbout(wxCommandEvent &event);
  void onAddPhotos(wxCommandEvent &event);
  void onRemove(wxCommandEvent &event);
  void onReplace(wxCommandEvent &event);
  void onEditParams(wxCommandEvent &event);
  void onAnalyze(wxCommandEvent &event);
  void onAnalyzeManually(wxCommandEvent &event);
  void onClose(wxCloseEvent &event);
  void onSize(wxSizeEvent &event);
  // The buttons below the grid, in their order, and where they go at a client width (see
  // main_window::buttonRows); returns the number of rows.
  static constexpr int kButtonCount = 6;
  static constexpr int kButtonRowStep = 40; // at the usual font: buttons 30 high, 10 apart
  int buttonRowStep() const { return buttonHeight_ + 10; }
  std::array<wxButton *, kButtonCount> rowButtons() const;
  int buttonRowsAt(int clientWidth, int *xs = nullptr, int *row = nullptr) const;
  void onLabelClick(wxGridEvent &event);
  void onRangeSelect(wxGridRangeSelectEvent &event);
  void onCellDoubleClick(wxGridEvent &event);
  // What a double-click or Enter on a cell opens: the focal length, or a fitted row's parameters.
  void activateCell(int row, int column);
  void onCellRightClick(wxGridEvent &event);
  void onMapMenu(wxCommandEvent &event);
  // The Photos menu's commands on the selected row (the buttons' are routed to their handlers).
  void onPhotoMenu(wxCommandEvent &event);
  void editFocalLengthOfRow(int row);
  // Paints the grid's cells again as the focus comes to the grid or leaves it (see the constructor).
  void onGridFocus(wxFocusEvent &event);

  // Shows the whole path of the row's photo below the grid (nothing for no row).
  void showPathOfRow(int row);

  // For the tests.
  DistortionProfile &entries() { return entries_; }
  std::vector<std::unique_ptr<ManualAnalysisData>> &manualData() { return manualData_; }
  wxGrid *grid() const { return grid_; }
  wxTextCtrl *pathField() const { return pathField_; }
  wxButton *button(ButtonId id) const;
  bool modified() const { return modified_; }
  const wxString &profileFileName() const { return profileFileName_; }
  const int *sortState() const { return sortState_; }
  bool menuItemEnabled(int menu, int position) const;
  bool detailsShown() const;

private:
  void buildMenus();
  void buildButtons();
  void buildPathLine();
  void resetManualData();
  // Deletes every grid row and fills one per entry.
  void rebuildRows(bool markModified);
  void applySort(const std::vector<int> &order);
  // The grid's columns and the buttons placed for the client size; the columns are at least as
  // wide as their labels and the widest texts noted in them.
  void layoutControls();
  void leastColumnWidths(int least[9]) const;
  int columnsClientWidth() const;
  void widenToColumns();
  // Notes the widths of a row's texts; true when one is wider than its column's widest so far.
  bool noteRowTextWidths(int row);

  wxString profileFileName_;
  wxPanel *panel_ = nullptr;
  bool modified_ = false;
  wxButton *analyze_ = nullptr, *analyzeManually_ = nullptr, *remove_ = nullptr, *replace_ = nullptr,
           *addPhotos_ = nullptr, *editParams_ = nullptr;
  wxGrid *grid_ = nullptr;
  wxStaticText *pathLabel_ = nullptr;
  wxTextCtrl *pathField_ = nullptr; // the cursor row's whole path
  int pathLineHeight_ = 0;
  wxMenu *analysisMenu_ = nullptr;
  wxMenu *photosMenu_ = nullptr;
  bool initialized_ = false;
  bool menuBarShowQueued_ = false;
  DistortionProfile entries_;
  // One record per entry, in entry order (the record type is not assignable,
  // so the list holds pointers).
  std::vector<std::unique_ptr<ManualAnalysisData>> manualData_;
  int sortState_[8] = {};
  int textWidths_[9] = {}; // the widest text noted in each column (the row labels' first)
  int buttonHeight_ = 30;
};

// The manual analysis of one photo: shows the manual analysis dialog for the
// entry and its record when the photo loads. The dialog is built apart; until
// it is in this program, the stand-in says so. Tests replace the step.
extern std::function<void(wxWindow *parent, CalibrationEntry &entry, ManualAnalysisData &data)> manualAnalysisStep;
