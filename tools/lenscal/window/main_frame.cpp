// The main window itself: construction, layout, closing, and the profile
// commands (New, Open, Save, Save As, lensfun Import and Export, Help, About).

#include "tools/lenscal/window/main_frame.h"

#include <algorithm>
#include <iterator>

#include <wx/button.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/lens_cal_icon.h"
#include "tools/lenscal/window/lenscal_app.h"
#include "tools/lenscal/window/lensfun_file_exporter.h"
#include "tools/lenscal/window/lensfun_file_importer.h"
#include "tools/lenscal/window/main_window_rules.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/lenscal/window/print_chart_dlg.h"
#include "tools/window_common/list_keys.h"
#include "tools/window_common/mnemonic_labels.h"
#include "tools/window_common/screen_fit.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/message_text.h"
#include "utils/system_info.h"

// The build's setting of Help's address (KELO_LENSCAL_HELP_URL).
#include "lenscal_help_address.h"

wxString helpAddress() {
  if (KELO_LENSCAL_HELP_URL[0]) return wxString::FromUTF8(KELO_LENSCAL_HELP_URL);
  // The README installed with the program (PREFIX/bin/lenscal, PREFIX/share/doc/kelo/README.md).
  char folder[4096];
  KUtils::getModuleDirectory(folder, sizeof folder);
  std::string path = folder;
  if (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/share/doc/kelo/README.md";
  return "file://" + wxString::FromUTF8(path.c_str()) + "#lenscal-the-window-program";
}

std::function<bool(const wxString &url)> openInBrowser = [](const wxString &url) {
  return wxLaunchDefaultBrowser(url);
};

namespace {

const char kProfileWildcard[] = "Kelo lens files (*.kllens)|*.kllens|All files (*.*)|*.*";

// What went wrong in the user's words (the functions it went through go to the debug output).
wxString chainText(const KUtils::ErrorChain &err) { return userErrorText(err); }

} // namespace

MainFrame::MainFrame(const wxString &title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame") {
  SetIcon(wxIcon(lens_cal_xpm));
  buildMenus();
  panel_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, "panel");

  grid_ = new wxGrid(panel_, kGridId, wxPoint(10, 10), wxSize(606, 15), wxWANTS_CHARS, "grid");
  grid_->CreateGrid(0, 8, wxGrid::wxGridSelectRows);
  grid_->EnableEditing(false);
  grid_->SetRowLabelSize(15);
  // Where the window is narrower than the columns (a screen scale of 2), those past its edge
  // are reached by scrolling across: the bar says so, drawn whether or not the pointer is over
  // the grid (cut at "K1", the grid looked as if it ended there).
  showScrollBars(grid_);
  // Tab and Shift+Tab leave the grid at once for the buttons (the arrows move within it, and
  // the selection stays): without a mouse every button is reached.
  // The next stop is found among the grid's neighbours: moved from the inner window a click
  // leaves the focus on, the toolkit's first stop was the grid itself, which shows nothing.
  grid_->Bind(wxEVT_GRID_TABBING, [this](wxGridEvent &event) {
    const wxWindowList &stops = panel_->GetChildren();
    const int count = static_cast<int>(stops.size());
    int at = stops.IndexOf(grid_);
    for (int step = 1; at >= 0 && step < count; ++step) {
      wxWindow *next = stops[(at + (event.ShiftDown() ? count - step : step)) % count];
      if (next->IsShown() && next->IsEnabled() && next->CanAcceptFocusFromKeyboard()) {
        next->SetFocusFromKbd();
        return;
      }
    }
    grid_->Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
  });
  // Tab and Shift+Tab give the focus to the grid itself, not to its cells' window, whose own
  // focus events repaint the cursor's frame: the frame, drawn only while the grid has the focus,
  // came only with the next arrow, and a keyboard user saw no mark in the grid. The cells are
  // painted again as the focus comes and goes, with the cursor on a row.
  grid_->Bind(wxEVT_SET_FOCUS, &MainFrame::onGridFocus, this);
  grid_->Bind(wxEVT_KILL_FOCUS, &MainFrame::onGridFocus, this);
  // The row the arrow keys move the cursor to becomes the selection, as in a list: Remove,
  // Replace and the Photos menu otherwise stayed greyed for a keyboard user, whose cursor row
  // was never selected (only Shift+Space selected it). Shift keeps extending the selection; a
  // cursor set by the program (a load, a sort) selects nothing. After the grid's own handling
  // of the key, which moves the cursor and clears the selection.
  grid_->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent &event) {
    // With no row selected, the first Up or Down selects the cursor's row, as in GTK's lists:
    // tabbed into, the grid has its cursor on the first row, and Down went on to the second.
    const int cursor = grid_->GetGridCursorRow();
    if (selectsFocusedRowFirst(event) && cursor >= 0 && cursor < grid_->GetNumberRows() && selectedRows().empty()) {
      grid_->SelectRow(cursor);
      updateSelectionStates();
      return;
    }
    // Enter opens the cell as a double-click does (the focal length, a fitted row's
    // parameters), as Enter activates a row in GTK's lists; the grid's own Enter moved the
    // cursor down and dropped the selection, which greyed Remove and the Photos menu.
    if ((event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER) && !event.HasAnyModifiers()) {
      const int column = grid_->GetGridCursorCol();
      if (cursor >= 0 && cursor < entries_.count()) {
        if (!grid_->IsInSelection(cursor, 0)) {
          grid_->SelectRow(cursor);
          updateSelectionStates();
        }
        activateCell(cursor, column);
      }
      return;
    }
    event.Skip();
    static const int kRowKeys[] = {WXK_UP,  WXK_DOWN,      WXK_PAGEUP,      WXK_PAGEDOWN,    WXK_HOME,
                                   WXK_END, WXK_NUMPAD_UP, WXK_NUMPAD_DOWN, WXK_NUMPAD_HOME, WXK_NUMPAD_END};
    if (event.ShiftDown() ||
        std::find(std::begin(kRowKeys), std::end(kRowKeys), event.GetKeyCode()) == std::end(kRowKeys))
      return;
    CallAfter([this] {
      const int row = grid_->GetGridCursorRow();
      if (row < 0 || row >= grid_->GetNumberRows() || grid_->IsInSelection(row, 0)) return;
      grid_->SelectRow(row);
      updateSelectionStates();
    });
  });
  static const char *const kTitles[8] = {"Calibration photo", "Focal length", "K0", "K1", "K2", "Sqz", "Lx", "Ly"};
  for (int c = 0; c < 8; ++c) grid_->SetColLabelValue(c, kTitles[c]);
  buildPathLine();
  buildButtons();

  // The client area holds the controls with a margin; the stored size, else
  // 700 x 480 (shown at least as wide as the minimum).
  int right = 0, bottom = 0;
  for (wxWindow *child : panel_->GetChildren()) {
    const wxRect r = child->GetRect();
    right = std::max(right, r.GetRight() + 1);
    bottom = std::max(bottom, r.GetBottom() + 1);
  }
  SetClientSize(right + 10, bottom + 75);
  const int x = preferences.getInt("mf.posx", 0), y = preferences.getInt("mf.posy", 0);
  const bool stored = main_window::storedPositionUsable(x, y, wxSystemSettings::GetMetric(wxSYS_SCREEN_X),
                                                        wxSystemSettings::GetMetric(wxSYS_SCREEN_Y));
  // The window opens whole on the screen it was on (or the first): a stored size from a
  // larger screen is cut to this one's work area, and without a stored position it is
  // centred, where a window manager that places new windows under the pointer would leave
  // part of it off the screen.
  const int display = stored ? wxDisplay::GetFromPoint(wxPoint(x, y)) : wxNOT_FOUND;
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  const wxSize room = roomOnWorkArea(area);
  // On a screen narrower than the row of buttons (a screen scale of 2) the window may be as
  // narrow as the screen, and the buttons go into more rows.
  const int leastWidth = std::min(826, room.x);
  const int rowsAtLeast = buttonRowsAt(leastWidth - (GetSize().x - GetClientSize().x));
  const wxSize least(leastWidth, 234 + (buttonHeight_ - 30) + (rowsAtLeast - 1) * buttonRowStep());
  SetMinSize(least);
  const int w = preferences.getInt("mf.w", 0), h = preferences.getInt("mf.h", 0);
  wxSize wanted = w > 0 && h > 0 ? wxSize(w, h) : wxSize(700, 480);
  wanted.IncTo(least);
  const main_window::WindowPlace placed =
      main_window::placeInArea({stored ? x : area.x + (area.width - wanted.x) / 2,
                                stored ? y : area.y + (area.height - wanted.y) / 2, wanted.x, wanted.y},
                               {area.x, area.y, room.x, room.y}, least.x, least.y);
  // The toolkit tells the window manager a place only when it differs from the one the window
  // was made with (0, 0). A window put at the work area's corner (one as large as the area, at a
  // screen scale of 2) would be placed by the manager instead, which places it while it is still
  // small, near the middle, and leaves it there, half off the screen, once it has its size.
  if (GetPosition() == wxPoint(placed.x, placed.y)) Move(placed.x + 1, placed.y);
  SetSize(placed.x, placed.y, placed.width, placed.height);

  Bind(wxEVT_CLOSE_WINDOW, &MainFrame::onClose, this);
  Bind(wxEVT_SIZE, &MainFrame::onSize, this);
  grid_->Bind(wxEVT_GRID_LABEL_LEFT_CLICK, &MainFrame::onLabelClick, this);
  grid_->Bind(wxEVT_GRID_RANGE_SELECTED, &MainFrame::onRangeSelect, this);
  grid_->Bind(wxEVT_GRID_CELL_LEFT_DCLICK, &MainFrame::onCellDoubleClick, this);
  grid_->Bind(wxEVT_GRID_CELL_RIGHT_CLICK, &MainFrame::onCellRightClick, this);

  setModified(false);
  if (!startupProfilePath.empty()) {
    // The file named on the command line is the profile's file, as one opened from the menu:
    // Save writes it back without asking for a name.
    wxFileName loaded(startupProfilePath);
    loaded.MakeAbsolute();
    profileFileName_ = loaded.GetFullPath();
    setEntries(startupProfileEntries);
    resetManualData();
  }
  initialized_ = true;
  updateSelectionStates();
  widenToColumns();
  wxSizeEvent size(GetSize());
  onSize(size);
  // Under a window manager that reports its frame's size, the toolkit shows a window whose
  // size was set before it is mapped only once that frame is known, and lays it out first at
  // a width of a pixel or two: a menu bar then cannot fit its menus (GTK says so on every
  // start). The menu bar is kept hidden until the window is on the screen at its real size.
  GetMenuBar()->Show(false);
}

MainFrame::~MainFrame() {
  // The grid loses the focus while the window is taken down, after this part of it is gone.
  grid_->Unbind(wxEVT_SET_FOCUS, &MainFrame::onGridFocus, this);
  grid_->Unbind(wxEVT_KILL_FOCUS, &MainFrame::onGridFocus, this);
}

void MainFrame::onGridFocus(wxFocusEvent &event) {
  event.Skip();
  if (event.GetEventType() == wxEVT_SET_FOCUS && grid_->GetNumberRows() > 0 && grid_->GetGridCursorRow() < 0)
    grid_->SetGridCursor(0, 0);
  grid_->GetGridWindow()->Refresh();
}

void MainFrame::buildMenus() {
  auto *profile = new wxMenu;
  profile->Append(kNewProfile, "&New Profile...\tCtrl-N");
  profile->Append(kOpenProfile, "&Open Profile...\tCtrl-O");
  profile->Append(kSaveProfile, "&Save Profile\tCtrl-S");
  profile->Append(kSaveProfileAs, "Save Profile &As...");
  profile->Append(kImportProfile, "&Import Profile...");
  profile->Append(kExportProfile, "&Export Profile...");
  profile->AppendSeparator();
  profile->Append(kExit, "E&xit\tCtrl-Q");

  analysisMenu_ = new wxMenu;
  analysisMenu_->Append(kPrintChart, "Print Test &Chart...");
  analysisMenu_->Append(kConsolidate, "Con&solidate profile", "Merges photos with equal focal lengths together");
  analysisMenu_->AppendSeparator();
  analysisMenu_->AppendCheckItem(kShowDetails, "Show detection &details",
                                 "Displays a detailed preview of the detected grid points");
  analysisMenu_->Append(kErrorThresholds, "Error &thresholds...",
                        "Allows you to tune various thresholds the analyzer uses\nto determine whether a calibration "
                        "photo is good or bad");
  analysisMenu_->Check(kShowDetails, preferences.getInt("options.debug_grids", 0) != 0);

  auto *correction = new wxMenu;
  correction->Append(kTestCorrection, "&Test correction");
  correction->Append(kCorrectDistort, "&Correct/Distort images...");

  photosMenu_ = new wxMenu;
  photosMenu_->Append(kPhotoAdd, "&Add photos...", "Add more calibration files to this lens profile");
  photosMenu_->Append(kPhotoRemove, "&Remove", "Remove the selected entries of the profile");
  photosMenu_->Append(kPhotoReplace, "Re&place...", "Replace the selected entry with a new calibration file");
  photosMenu_->Append(kPhotoEditParams, "&Edit params...", "Adjust the distortion parameters visually");
  photosMenu_->AppendSeparator();
  photosMenu_->Append(kPhotoFocalLength, "Set &focal length...", "Set the focal length of the selected entry");
  photosMenu_->Append(kPhotoGenerateMap, "&Generate Distortion Map (EXR 32bits NoCompression)...");
  photosMenu_->Append(kPhotoPreviewMap, "Pre&view Distortion Map");

  auto *help = new wxMenu;
  help->Append(kHelp, "&Help");
  help->AppendSeparator();
  help->Append(kAbout, "&About");

  auto *bar = new wxMenuBar;
  bar->Append(profile, "Pro&file");
  bar->Append(analysisMenu_, "A&nalysis");
  bar->Append(correction, "&Correction");
  bar->Append(photosMenu_, "&Photos");
  bar->Append(help, "&Help");
  SetMenuBar(bar);

  struct Route {
    int id;
    void (MainFrame::*handler)(wxCommandEvent &);
  };
  static const Route kRoutes[] = {{kNewProfile, &MainFrame::onNewProfile},
                                  {kOpenProfile, &MainFrame::onOpenProfile},
                                  {kSaveProfile, &MainFrame::onSaveProfile},
                                  {kSaveProfileAs, &MainFrame::onSaveProfileAs},
                                  {kImportProfile, &MainFrame::onImportProfile},
                                  {kExportProfile, &MainFrame::onExportProfile},
                                  {kExit, &MainFrame::onExit},
                                  {kPrintChart, &MainFrame::onPrintTestChart},
                                  {kConsolidate, &MainFrame::onConsolidate},
                                  {kErrorThresholds, &MainFrame::onErrorThresholds},
                                  {kTestCorrection, &MainFrame::onTestCorrection},
                                  {kCorrectDistort, &MainFrame::onCorrectDistort},
                                  {kHelp, &MainFrame::onHelp},
                                  {kAbout, &MainFrame::onAbout},
                                  {kPhotoAdd, &MainFrame::onAddPhotos},
                                  {kPhotoRemove, &MainFrame::onRemove},
                                  {kPhotoReplace, &MainFrame::onReplace},
                                  {kPhotoEditParams, &MainFrame::onEditParams},
                                  {kPhotoFocalLength, &MainFrame::onPhotoMenu},
                                  {kPhotoGenerateMap, &MainFrame::onPhotoMenu},
                                  {kPhotoPreviewMap, &MainFrame::onPhotoMenu}};
  for (const Route &r : kRoutes) Bind(wxEVT_MENU, r.handler, this, r.id);
}

void MainFrame::buildPathLine() {
  // The grid shortens a long path in its middle; this line shows the cursor row's path whole,
  // to be read, scrolled and copied from the keyboard (Tab from the grid, Alt+T) and read out
  // by a screen reader under its label.
  pathLabel_ = new wxStaticText(panel_, wxID_ANY, "Pa&th:", wxDefaultPosition, wxDefaultSize, 0, "pathLabel");
  pathField_ = new wxTextCtrl(panel_, wxID_ANY, wxString(), wxPoint(10, grid_->GetRect().GetBottom() + 11),
                              wxSize(600, -1), wxTE_READONLY, wxDefaultValidator, "pathField");
  labelFor(pathLabel_, pathField_);
  pathLineHeight_ = std::max(pathField_->GetBestSize().y, pathLabel_->GetBestSize().y);
  grid_->Bind(wxEVT_GRID_SELECT_CELL, [this](wxGridEvent &event) {
    event.Skip();
    showPathOfRow(event.GetRow());
  });
}

void MainFrame::showPathOfRow(int row) {
  const wxString path =
      row >= 0 && row < entries_.count() ? fileNameText(entries_[row].calibrationPhotoFile.c_str()) : wxString();
  if (pathField_->GetValue() != path) pathField_->ChangeValue(path);
}

void MainFrame::buildButtons() {
  struct ButtonRow {
    wxButton *MainFrame::*member;
    int id;
    const char *label;
    int x, width;
    const char *tip;
    bool enabled;
    void (MainFrame::*handler)(wxCommandEvent &);
  };
  static const ButtonRow kButtons[] = {
      {&MainFrame::addPhotos_, kAddPhotosButton, "A&dd photos...", 10, 120,
       "Add more calibration files to this lens profile", true, &MainFrame::onAddPhotos},
      {&MainFrame::remove_, kRemoveButton, "&Remove", 140, 120, "Remove the selected entries of the profile", false,
       &MainFrame::onRemove},
      {&MainFrame::replace_, kReplaceButton, "Rep&lace", 270, 120,
       "Replace the selected entry with a new calibration file", false, &MainFrame::onReplace},
      {&MainFrame::editParams_, kEditParamsButton, "&Edit params...", 400, 120,
       "Adjust the distortion parameters visually, for the selected entry", false, &MainFrame::onEditParams},
      {&MainFrame::analyze_, kAnalyzeButton, "&Analyze...", 530, 120,
       "Analyze the new calibration photos, or re-analyze the selected entries", false, &MainFrame::onAnalyze},
      {&MainFrame::analyzeManually_, kAnalyzeManuallyButton, "Analyze &Manually", 660, 146,
       "Analyze the photos via manual selection of edges that should be straight", false,
       &MainFrame::onAnalyzeManually},
  };
  const int top = grid_->GetRect().GetBottom() + 1 + 10;
  for (const ButtonRow &s : kButtons) {
    auto *b =
        new wxButton(panel_, s.id, s.label, wxPoint(s.x, top), wxSize(s.width, 30), 0, wxDefaultValidator, "button");
    // As large as the label needs at the desktop's font and scale ("dd photos.." at 16 pt in
    // the usual 120 x 30), never smaller than the usual size.
    int textWidth = 0, textHeight = 0;
    b->GetTextExtent(wxControl::RemoveMnemonics(s.label), &textWidth, &textHeight);
    b->SetSize(std::max(s.width, textWidth + 24), std::max(30, textHeight + 12));
    buttonHeight_ = std::max(buttonHeight_, b->GetSize().y);
    b->Enable(s.enabled);
    b->Bind(wxEVT_BUTTON, s.handler, this);
    this->*s.member = b;
  }
}

wxButton *MainFrame::button(ButtonId id) const {
  switch (id) {
  case kAnalyzeButton: return analyze_;
  case kAddPhotosButton: return addPhotos_;
  case kRemoveButton: return remove_;
  case kReplaceButton: return replace_;
  case kEditParamsButton: return editParams_;
  case kAnalyzeManuallyButton: return analyzeManually_;
  }
  return nullptr;
}

bool MainFrame::menuItemEnabled(int menu, int position) const {
  wxMenu *m = GetMenuBar()->GetMenu(menu);
  wxMenuItem *item = m ? m->FindItemByPosition(position) : nullptr;
  return item && item->IsEnabled();
}

bool MainFrame::detailsShown() const { return analysisMenu_->IsChecked(kShowDetails); }

void MainFrame::resetManualData() {
  manualData_.clear();
  for (int i = 0; i < entries_.count(); ++i) manualData_.push_back(std::make_unique<ManualAnalysisData>());
}

void MainFrame::onSize(wxSizeEvent &) {
  if (!initialized_) return;
  // The first size event comes just before the window is mapped: the menu bar follows once
  // that is done (see the constructor).
  if (!menuBarShowQueued_ && !GetMenuBar()->IsShown()) {
    menuBarShowQueued_ = true;
    CallAfter([this] { GetMenuBar()->Show(true); });
  }
  layoutControls();
}

bool MainFrame::noteRowTextWidths(int row) {
  bool wider = false;
  const wxFont font = grid_->GetDefaultCellFont();
  for (int c = 0; c < 8; ++c) {
    int w = 0, h = 0;
    grid_->GetTextExtent(grid_->GetCellValue(row, c), &w, &h, nullptr, nullptr, &font);
    if (w > textWidths_[c + 1]) {
      textWidths_[c + 1] = w;
      wider = true;
    }
  }
  return wider;
}

void MainFrame::leastColumnWidths(int least[9]) const {
  // Each column as wide as its label and its widest text with the cell's margins (a number
  // "-0.0807" at a 16 pt font needs twice the usual share); the photo names shorten with an
  // ellipsis, down to the width of their label.
  const wxFont labelFont = grid_->GetLabelFont();
  const auto labelWidth = [&](const wxString &text) {
    int w = 0, h = 0;
    grid_->GetTextExtent(text, &w, &h, nullptr, nullptr, &labelFont);
    return w;
  };
  constexpr int kMargins = 12;
  least[0] = labelWidth(wxString::Format("%d", std::max(grid_->GetNumberRows(), 1))) + kMargins;
  for (int c = 0; c < 8; ++c)
    least[c + 1] = std::max(labelWidth(grid_->GetColLabelValue(c)), c == 0 ? 0 : textWidths_[c + 1]) + kMargins;
}

int MainFrame::columnsClientWidth() const {
  int least[9];
  leastColumnWidths(least);
  const int bar = std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this), 0);
  int sum = 0;
  for (const int w : least) sum += w;
  // What columnWidths keeps beside the columns: the margins and the grid's scroll bar. Where the
  // window is too narrow for the columns whole, it is made wide enough for their usual shares
  // too, so that the widened numbers take nothing from the photo names.
  const int whole = sum + 21 + bar;
  return whole <= GetClientSize().x ? whole : std::max(whole, main_window::clientWidthForColumns(bar, least));
}

void MainFrame::widenToColumns() {
  // At a large desktop font the columns need more than the usual width; the window opens wide
  // enough to show every value whole where the screen has the room (at 20 pt K2 -0.0807 was
  // cut to "-0.080" at the right edge, the grid's scroll bar hidden until the pointer comes).
  const int lacking = columnsClientWidth() - GetClientSize().x;
  if (lacking <= 0) return;
  const wxRect area = workAreaOf(this);
  const int room = roomOnWorkArea(area).x;
  const int width = std::min(GetSize().x + lacking, room);
  if (width <= GetSize().x) return;
  const int x = std::max(area.x, std::min(GetPosition().x, area.x + room - width));
  SetSize(x, GetPosition().y, width, GetSize().y);
}

void MainFrame::layoutControls() {
  const wxSize client = GetClientSize();
  panel_->SetSize(client);
  int least[9];
  leastColumnWidths(least);
  int widths[9];
  main_window::columnWidths(client.x, std::max(wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this), 0), widths, least);
  // Until the window manager has given the window its size the client area can be a few
  // pixels: no width below one pixel, which the grid refuses (and would take as hiding).
  grid_->SetRowLabelSize(std::max(widths[0], 1));
  for (int c = 0; c < 8; ++c) grid_->SetColSize(c, std::max(widths[c + 1], 1));
  // The buttons in one row along the bottom, or in more where the window is narrower than it.
  int xs[kButtonCount], row[kButtonCount];
  const int rows = buttonRowsAt(client.x, xs, row);
  const int step = buttonRowStep();
  const int gridHeight = std::max(client.y - 40 - buttonHeight_ - (rows - 1) * step - pathLineHeight_, 1);
  grid_->SetSize(10, 10, std::max(client.x - 20, 1), gridHeight);
  // The cursor row's whole path in the line below the grid.
  const int pathTop = 10 + gridHeight + 10;
  const wxSize label = pathLabel_->GetBestSize();
  pathLabel_->Move(10, pathTop + (pathLineHeight_ - label.y) / 2);
  const int fieldX = 10 + label.x + 5;
  // (Never narrower than its frame and margins, which GTK cannot allocate below: the client
  // area is a few pixels until the window manager has sized the window.)
  pathField_->SetSize(fieldX, pathTop, std::max(client.x - 10 - fieldX, 50), pathLineHeight_);
  for (int i = 0; i < kButtonCount; ++i)
    rowButtons()[i]->Move(xs[i], client.y - 10 - buttonHeight_ - (rows - 1 - row[i]) * step);
}

std::array<wxButton *, MainFrame::kButtonCount> MainFrame::rowButtons() const {
  return {addPhotos_, remove_, replace_, editParams_, analyze_, analyzeManually_};
}

int MainFrame::buttonRowsAt(int clientWidth, int *xs, int *row) const {
  int widths[kButtonCount], x[kButtonCount], r[kButtonCount];
  for (int i = 0; i < kButtonCount; ++i) widths[i] = rowButtons()[i]->GetSize().x;
  return main_window::buttonRows(clientWidth, widths, kButtonCount, xs ? xs : x, row ? row : r);
}

void MainFrame::setModified(bool flag) {
  modified_ = flag;
  wxMenu *profile = GetMenuBar()->GetMenu(0);
  for (int position : {2, 3, 5})
    if (wxMenuItem *item = profile->FindItemByPosition(position)) item->Enable(flag);
}

bool MainFrame::confirmDiscardChanges() {
  if (!modified_ || entries_.count() == 0) return true;
  const int answer = wxMessageBox("The current lens profile has unsaved modifications.\nSave them before proceeding?",
                                  "Question", wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
  if (answer == wxYES) return saveProfile(false);
  return answer == wxNO;
}

void MainFrame::onNewProfile(wxCommandEvent &) {
  if (!confirmDiscardChanges()) return;
  if (grid_->GetNumberRows() > 0) grid_->DeleteRows(0, grid_->GetNumberRows());
  manualData_.clear();
  entries_ = DistortionProfile();
  profileFileName_.clear();
  modified_ = false;
  updateSelectionStates();
  updateMenuStates();
  setModified(false);
}

void MainFrame::onOpenProfile(wxCommandEvent &) {
  if (!confirmDiscardChanges()) return;
  const RememberedFilePlace place{"mfopen.dir", "mfopen.deffile"};
  wxFileDialog dialog(this, "Open lens file", place.folder(), place.fileName(), openWildcard(kProfileWildcard),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "filedlg");
  boundChooserToWorkArea(&dialog, this);
  if (dialog.ShowModal() != wxID_OK) return;
  const wxString path = chosenPath(dialog);
  DistortionProfile list;
  KUtils::ErrorChain err = KUtils::loadDistortionProfile(fileNameBytes(path).c_str(), list);
  if (err.isError()) {
    // Which file could not be read, unless the reason already names it.
    const wxString reason = chainText(err);
    const wxString text = reason.Find(path) == wxNOT_FOUND ? "\"" + path + "\" cannot be read: " + reason : reason;
    wxMessageBox(wrappableText("Error: " + text), "Error loading lens profile", wxOK | wxICON_ERROR, this);
    return;
  }
  place.remember(path);
  profileFileName_ = path;
  modified_ = false;
  setEntries(list);
  resetManualData();
}

void MainFrame::onSaveProfile(wxCommandEvent &) { saveProfile(false); }
void MainFrame::onSaveProfileAs(wxCommandEvent &) { saveProfile(true); }

bool MainFrame::saveProfile(bool asNew) {
  // A profile file holds at least one entry: an empty one is not asked about and then
  // refused, the user is told at once.
  if (entries_.count() == 0) {
    wxMessageBox("The lens profile has no calibration photos: there is nothing to save.", "Warning",
                 wxOK | wxICON_WARNING, this);
    return false;
  }
  if (!confirmProfileProblems()) return false;
  const wxString target = profileFileName_.empty() || asNew ? askSaveFileName() : profileFileName_;
  if (target.empty()) return false;
  KUtils::ErrorChain err = KUtils::saveDistortionProfile(fileNameBytes(target).c_str(), entries_);
  if (err.isError()) {
    wxMessageBox(wrappableText(chainText(err)), "Error while saving the profile", wxOK | wxICON_ERROR, this);
    return false;
  }
  profileFileName_ = target;
  modified_ = false;
  return true;
}

bool MainFrame::confirmProfileProblems() {
  const wxString problems = describeProfileProblems(false);
  if (problems.empty()) return true;
  return wxMessageBox(problems + "\nDo you still want to save this profile as is?", "Warning: problems with profile",
                      wxYES_NO | wxICON_QUESTION, this) == wxYES;
}

wxString MainFrame::askSaveFileName() {
  const RememberedFilePlace place{"mfsave.dir", "mfsave.deffile"};
  wxString result;
  for (;;) {
    wxFileDialog dialog(this, "Save lens file as", place.folder(), place.fileName(), saveWildcard(kProfileWildcard),
                        wxFD_SAVE, wxDefaultPosition, wxDefaultSize, "filedlg");
    boundChooserToWorkArea(&dialog, this);
    if (dialog.ShowModal() != wxID_OK) return wxString();
    const wxString typed = chosenPath(dialog);
    const wxString path =
        wxString::FromUTF8(KUtils::withDefaultExtension(
                               typed.utf8_string(), KUtils::filterExtension(kProfileWildcard, dialog.GetFilterIndex()))
                               .c_str());
    const wxFileName name(path);
    if (!name.FileExists()) {
      result = path;
      break;
    }
    const int answer = wxMessageBox(wrappableText("\"" + name.GetFullName() + "\" already exists in \"" +
                                                  name.GetPath() + "\".\nDo you want to overwrite its contents ?"),
                                    "File already exists", wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
    if (answer == wxYES) {
      result = path;
      break;
    }
    if (answer != wxNO) return wxString();
  }
  place.remember(result);
  return result;
}

void MainFrame::onImportProfile(wxCommandEvent &) {
  wxFileDialog dialog(this, "Select file to import", wxString(), wxString(), openWildcard("lensfun file (*.xml)|*.xml"),
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST, wxDefaultPosition, wxDefaultSize, "filedlg");
  boundChooserToWorkArea(&dialog, this);
  if (dialog.ShowModal() != wxID_OK) return;
  LensfunFileImporter importer(this, chosenPath(dialog));
  if (!importer.readError().empty()) {
    wxMessageBox(wrappableText("Error: " + importer.readError()), "Error importing lens profile", wxOK | wxICON_ERROR,
                 this);
    return;
  }
  // Nothing chosen (OK waits for a choice; Enter could still end the dialog) changes nothing.
  if (importer.ShowModal() != wxID_OK || importer.lensName().empty()) return;
  // A lens whose values do not read is not imported: the profile stays as it was.
  KUtils::Table<CalibrationEntry, 100> imported;
  std::string problem;
  if (!importer.getEntries(imported, problem)) {
    wxMessageBox(wrappableText("Error: " + wxString::FromUTF8(problem.c_str())), "Error importing lens profile",
                 wxOK | wxICON_ERROR, this);
    return;
  }
  if (imported.count() == 0) {
    wxMessageBox("The lens \"" + importer.lensName() +
                     "\" holds no distortion calibration to import; the profile stays as it was.",
                 "Error importing lens profile", wxOK | wxICON_ERROR, this);
    return;
  }
  entries_ = imported;
  // The imported lens replaces the list at once (no question), and a later
  // Save writes it to the file the profile came from.
  rebuildRows(true);
  resetManualData();
  updateSelectionStates(); // the menus, and the buttons of a selection that went with the rows
}

void MainFrame::onExportProfile(wxCommandEvent &) {
  if (!confirmProfileProblems()) return;
  wxFileDialog dialog(this, "Save lens file as", wxString(), wxString(), saveWildcard("Lensfun files (*.xml)|*.xml"),
                      wxFD_SAVE | wxFD_OVERWRITE_PROMPT, wxDefaultPosition, wxDefaultSize, "filedlg");
  boundChooserToWorkArea(&dialog, this);
  if (dialog.ShowModal() != wxID_OK) return;
  const wxString path = savedPath(dialog, this);
  if (path.empty()) return;
  LensfunFileExporter exporter(this, path, &entries_);
  exporter.ShowModal();
}

void MainFrame::onPrintTestChart(wxCommandEvent &) {
  PrintChartDlg dialog(this);
  dialog.ShowModal();
}

void MainFrame::onExit(wxCommandEvent &) { Close(false); }

void MainFrame::onClose(wxCloseEvent &event) {
  preferences.setInt("options.debug_grids", detailsShown() ? 1 : 0);
  const wxSize size = GetSize();
  const wxPoint position = GetPosition();
  preferences.setInt("mf.w", size.x);
  preferences.setInt("mf.h", size.y);
  preferences.setInt("mf.posx", position.x);
  preferences.setInt("mf.posy", position.y);
  saveErrorThresholds();
  preferences.save();
  int answer = wxNO;
  // An empty profile cannot be saved: closing does not ask about it.
  if (modified_ && entries_.count() > 0)
    answer =
        wxMessageBox("Do you want to save the lens profile?", "Question", wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
  // "Yes" whose save did not happen (the file dialog or the problem question cancelled, the
  // write failed) keeps the window, as New and Open keep the profile then: the work is not lost.
  const bool unsaved = answer == wxYES && !saveProfile(false);
  if (event.CanVeto() && (answer == wxCANCEL || unsaved)) {
    event.Veto();
    return;
  }
  Destroy();
}

void MainFrame::onHelp(wxCommandEvent &) {
  // The help is the README's section on lenscal. Where no browser starts (or the README is not
  // where the build put it), the user is told where the help is instead of a system error.
  const wxString address = helpAddress();
  wxString file;
  const bool local = address.StartsWith("file://", &file);
  file = file.BeforeFirst('#');
  bool opened = false;
  if (!local || wxFileExists(file)) {
    wxLogNull quiet; // the toolkit's own words for a browser that did not start ("error 11: ...")
    opened = openInBrowser(address);
  }
  if (opened) return;
  const wxString where = local ? "the section \"lenscal: the window program\" of the README: " + file : address;
  wxMessageBox((local && !wxFileExists(file) ? "The help could not be found. It is "
                                             : "No web browser could be started "
                                               "to show the help. It is ") +
                   where,
               "Information", wxOK | wxICON_INFORMATION, this);
}

void MainFrame::onAbout(wxCommandEvent &) {
  wxMessageBox(wxString::FromUTF8(main_window::aboutText(__DATE__).c_str()), "About Lenscal",
               wxOK | wxICON_INFORMATION);
}
