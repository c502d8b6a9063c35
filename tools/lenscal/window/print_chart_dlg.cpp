#include "tools/lenscal/window/print_chart_dlg.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/mimetype.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "tools/lenscal/calibration_chart.h"
#include "tools/lenscal/window/file_dialogs.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/window_common/screen_fit.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/window_common/file_names.h"
#include "tools/window_common/message_text.h"
#include "utils/user_numbers.h"
#include "utils/char_string.h"
#include "utils/debug_output.h"
#include "utils/file_replacement.h"
#include "utils/held_folder.h"
#include "utils/path_utils.h"
#include "utils/system_info.h"

wxString chartCountsFor(int index, const wxString &numerator, const wxString &denominator, int &first, int &second,
                        int &focus) {
  focus = 0;
  if (index >= 0 && index < kChartPresetCount) {
    first = kChartPresets[index].first;
    second = kChartPresets[index].second;
    return wxString();
  }
  // Whole numbers of the user's writing: "1,5" as much as "1.5", never "1" of "1,5".
  double numerator_ = 0, denominator_ = 0;
  if (KUtils::readUserNumber(numerator.utf8_str().data(), KUtils::RealRange{0.1, 1e9}, &numerator_) !=
      KUtils::ValueReading::Taken) {
    focus = 1;
    return "Invalid numerator value";
  }
  if (KUtils::readUserNumber(denominator.utf8_str().data(), KUtils::RealRange{0.1, 1e9}, &denominator_) !=
      KUtils::ValueReading::Taken) {
    focus = 2;
    return "Invalid denumerator value";
  }
  const float num = static_cast<float>(numerator_), den = static_cast<float>(denominator_);
  const float r = num / den;
  if (r < 0.2f || r > 5.0f) {
    focus = 1;
    return "The numerical value of aspect ratio must be between 0.2 and 5.0!";
  }
  if (!searchChartCounts(r, first, second)) {
    // No even grid fits this ratio closely enough; a chart with the search's
    // "no count" would be nonsense.
    focus = 1;
    return "No calibration grid fits this aspect ratio. Please enter a slightly different ratio.";
  }
  return wxString();
}

namespace {

const char kChartFolderPrefix[] = "lenscal-charts-";

// The charts written for a viewer. The viewer runs on its own and reads the file whenever it
// likes, so a chart stays while lenscal runs, and goes when it ends. They share a folder that
// lenscal holds while it runs: one that a lenscal killed outright left is removed by the next
// one that shows a chart.
struct ViewedCharts {
  std::mutex lock;
  KUtils::HeldFolder folder;
  ~ViewedCharts() { removeAll(); }
  void removeAll() {
    std::lock_guard<std::mutex> hold(lock);
    folder.remove();
  }
  // The folder, made on the first chart; empty when it cannot be. Called under the lock.
  std::string held() {
    if (!folder.path().empty()) return folder.path();
    char base[4096];
    if (!KUtils::getPrivateTempFolder(base, sizeof base)) return std::string();
    for (const KUtils::SweptFolder &left : KUtils::sweepAbandonedFolders(base, kChartFolderPrefix))
      if (left.removed)
        KUtils::debugPrintf("[lenscal] the chart folder %s of a lenscal that has ended is removed\n",
                            left.path.c_str());
      else
        KUtils::debugPrintf("[lenscal] the chart folder %s of a lenscal that has ended stays: %s\n", left.path.c_str(),
                            left.reason.c_str());
    folder.make(base, kChartFolderPrefix);
    return folder.path();
  }
};

ViewedCharts &viewedCharts() {
  static ViewedCharts charts;
  return charts;
}

} // namespace

void removeViewedCharts() { viewedCharts().removeAll(); }

wxString writeChartToTempFile(int first, int second) {
  std::lock_guard<std::mutex> hold(viewedCharts().lock);
  const std::string folder = viewedCharts().held();
  if (folder.empty()) return wxString();
  KUtils::CharString path;
  KUtils::makeTempFileName(path, (folder + "/mvtarget").c_str(), ".ps");
  if (path.length() == 0) return wxString();
  if (!writeChartPostScript(path.ptr(), first, second)) {
    std::remove(path.ptr());
    return wxString();
  }
  return wxString::FromUTF8(path.ptr());
}

wxString postScriptOpenCommand(const wxString &path) {
  std::unique_ptr<wxFileType> type(wxTheMimeTypesManager->GetFileTypeFromExtension("ps"));
  if (!type) return wxString();
  wxString command;
  if (!type->GetOpenCommand(&command, wxFileType::MessageParameters(path, "application/postscript"))) return wxString();
  return command;
}

PrintChartDlg::PrintChartDlg(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Print Calibration Grid", wxDefaultPosition, wxSize(300, 240), wxDEFAULT_DIALOG_STYLE,
               "dialog") {
  // The choices scroll where the screen is too small for them (a screen scale of 2 at a large
  // font); View, Save and Cancel stay in view below them.
  auto *panel = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL | wxNO_BORDER);
  auto *title = new wxStaticText(panel, wxID_ANY, "Choose the aspect ratio of your camera:", wxPoint(8, 8));
  auto *hint = new wxStaticText(panel, wxID_ANY, "(will be used to determine calibration grid size)",
                                wxPoint(8, bottomEdge(title) + 2));
  changeFontSize(hint, -2);
  hint->SetSize(hint->GetBestSize());
  // On a narrow screen (a scale of 2 at a large font) the two lines wrap within it.
  const int room = roomOnWorkArea(workAreaOf(this)).x - 48;
  for (wxStaticText *text : {title, hint})
    if (text->GetSize().x > room) {
      wrapLabel(text, room);
      text->SetSize(text->GetBestSize());
    }
  hint->Move(8, bottomEdge(title) + 2);

  // Two columns: the left holds indices 0, 2, 4, 6 and "Custom".
  int y = bottomEdge(hint) + 10;
  int leftRight = 0;
  for (int i = 0; i < kRadioCount; i += 2) {
    const wxString label = i < kChartPresetCount ? wxString(kChartPresets[i].label) : wxString("Custom");
    radios_[i] = new wxRadioButton(panel, kRadioId, label, wxPoint(20, y), wxDefaultSize, i == 0 ? wxRB_GROUP : 0);
    if (i + 1 < kRadioCount) {
      radios_[i + 1] =
          new wxRadioButton(panel, kRadioId, kChartPresets[i + 1].label, wxPoint(rightEdge(radios_[i]), y));
      leftRight = std::max(leftRight, rightEdge(radios_[i]));
      y = bottomEdge(radios_[i + 1]) + 4;
    }
  }
  for (int i = 1; i < kRadioCount; i += 2) radios_[i]->Move(leftRight + 20, radios_[i]->GetPosition().y);

  const wxRect custom = radios_[8]->GetRect();
  numerator_ = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(custom.GetRight() + 1 + 10, custom.y - 2),
                              wxSize(55, custom.height + 2));
  colon_ = new wxStaticText(panel, wxID_ANY, ":", wxPoint(rightEdge(numerator_) + 3, custom.y));
  denominator_ =
      new wxTextCtrl(panel, wxID_ANY, "", wxPoint(rightEdge(colon_) + 3, custom.y - 2), wxSize(55, custom.height + 2));
  numerator_->Disable();
  colon_->Disable();
  denominator_->Disable();
  radios_[2]->SetValue(true);

  int right = 0, bottom = 0;
  for (const wxWindow *child : panel->GetChildren()) {
    right = std::max(right, rightEdge(child));
    bottom = std::max(bottom, bottomEdge(child));
  }
  // The buttons as large as their labels need at the desktop's font and scale (at least the
  // usual 80 x 30), all of one size, in a row below the choices.
  const char *const labels[3] = {"&View...", "&Save", "&Cancel"};
  wxButton *buttons[3];
  int buttonWidth = 80, buttonHeight = 30;
  auto *buttonPanel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
  for (int i = 0; i < 3; ++i) {
    buttons[i] = new wxButton(buttonPanel, kViewId + i, labels[i]);
    buttonWidth = std::max(buttonWidth, buttons[i]->GetBestSize().x);
    buttonHeight = std::max(buttonHeight, buttons[i]->GetBestSize().y);
  }
  const wxSize wanted =
      fittedClientSize(right, bottom, 10, buttonHeight + 45, std::max(280, buttonRowWidth(3, buttonWidth)), 0);
  // Within the work area, with space for the window manager's frame; the choices' page keeps its
  // whole size and scrolls in what is left above the buttons.
  const wxSize frame = GetSize() - GetClientSize();
  const wxSize space = roomOnWorkArea(workAreaOf(this)) - frame;
  const wxSize client(std::min(wanted.x, space.x), std::min(wanted.y, space.y));
  const int rowHeight = buttonHeight + 30;
  panel->SetVirtualSize(wxSize(right + 10, bottom + 15));
  if (client != wanted) panel->SetScrollRate(10, 10);
  SetClientSize(client);
  SetMinClientSize(client);
  SetMaxClientSize(client);
  panel->SetSize(0, 0, client.x, client.y - rowHeight);
  buttonPanel->SetSize(0, client.y - rowHeight, client.x, rowHeight);
  wxPoint positions[3];
  wxSize sizes[3];
  layoutButtonRow(buttonPanel, positions, sizes, 3, buttonWidth, buttonHeight);
  for (int i = 0; i < 3; ++i) buttons[i]->SetSize(wxRect(positions[i], sizes[i]));
  // Enter saves the chart (View needs a PostScript viewer the system may not have).
  buttons[1]->SetDefault();

  Bind(wxEVT_RADIOBUTTON, &PrintChartDlg::onRadio, this, kRadioId);
  Bind(wxEVT_BUTTON, &PrintChartDlg::onView, this, kViewId);
  Bind(wxEVT_BUTTON, &PrintChartDlg::onSave, this, kSaveId);
  Bind(
      wxEVT_BUTTON,
      [this](wxCommandEvent &) {
        if (IsModal())
          EndModal(wxID_CANCEL);
        else
          Close();
      },
      kCancelId);
  SetEscapeId(kCancelId);
}

void PrintChartDlg::onRadio(wxCommandEvent &) {
  const bool custom = radios_[8]->GetValue();
  numerator_->Enable(custom);
  colon_->Enable(custom);
  denominator_->Enable(custom);
}

bool PrintChartDlg::gridCounts(int &first, int &second) {
  int index = kRadioCount - 1;
  for (int i = 0; i < kRadioCount; ++i)
    if (radios_[i]->GetValue()) {
      index = i;
      break;
    }
  int focus = 0;
  const wxString problem =
      chartCountsFor(index, numerator_->GetValue(), denominator_->GetValue(), first, second, focus);
  if (problem.empty()) return true;
  wxMessageBox(problem, "Error", wxOK | wxICON_ERROR);
  (focus == 2 ? denominator_ : numerator_)->SetFocus();
  return false;
}

void PrintChartDlg::onView(wxCommandEvent &) {
  int first, second;
  if (!gridCounts(first, second)) return;
  // A name of our own in a folder of our own, not a fixed name in a shared
  // folder where anyone could put a link in its place.
  const wxString path = writeChartToTempFile(first, second);
  if (path.empty()) return;
  lastViewPath_ = path;
  const wxString command = postScriptOpenCommand(path);
  if (command.empty()) {
    wxMessageBox("Cannot open the generated PostScript file. Make sure you have a PostScript application available",
                 "Error", wxOK | wxICON_ERROR);
    return;
  }
  wxExecute(command, wxEXEC_ASYNC);
}

void PrintChartDlg::onSave(wxCommandEvent &) {
  int first, second;
  if (!gridCounts(first, second)) return;
  const RememberedFilePlace place{"pcd.saveDir", "pcd.saveName"};
  wxFileDialog dialog(this, "Choose file name...", place.folder(), place.fileName(),
                      saveWildcard("PostScript files (*.ps)|*.ps"), wxFD_SAVE | wxFD_OVERWRITE_PROMPT,
                      wxDefaultPosition, wxDefaultSize, "filedlg");
  boundChooserToWorkArea(&dialog, this);
  if (dialog.ShowModal() != wxID_OK) return;
  const wxString path = savedPath(dialog, this);
  if (path.empty()) return;
  int code = 0;
  if (!writeChartPostScript(fileNameBytes(path).c_str(), first, second, &code)) {
    wxMessageBox(wrappableText("Cannot save to the file `" + path +
                               "': " + wxString::FromUTF8(KUtils::fileWriteErrorText(code).c_str())),
                 "Error", wxOK | wxICON_ERROR);
    return;
  }
  place.remember(path);
}
