#include "tools/lenscal/window/analysis_progress_dlg.h"

#include <wx/button.h>
#include <wx/control.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/gauge.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <cmath>

#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/window_common/list_keys.h"
#include "tools/window_common/screen_fit.h"
#include "tools/lenscal/window/lenscal_app.h"
#include "tools/lenscal/window/preferences.h"
#include "utils/escaped_exception.h"
#include "tools/lenscal/window/viewer_dialog.h"
#include "tools/window_common/file_names.h"

wxIMPLEMENT_DYNAMIC_CLASS(wxShowImageEvent, wxNotifyEvent);
wxDEFINE_EVENT(showImageEventType, wxShowImageEvent);
wxDEFINE_EVENT(progressEventType, wxCommandEvent);

namespace {

struct Measure {
  const char *label;
  const char *tooltip;
  const char *unit;
};

const Measure kMeasures[4] = {
    {"Inter-central distance:",
     "Shows the distance between the center of image to the center of grid, expressed in % of the size of a "
     "single cell",
     "%"},
    {"Perspective distortion:", "Shows the amount of perspective distortion, in %", "%"},
    {"Central angle:", "Shows the angle between the grid's Ox and Oy axes, in degrees", " deg"},
    {"Grid misalignment:", "Shows the grid rotation in respect to the image frame, in degrees", " deg"},
};

double threshold(int measure) {
  switch (measure) {
  case 0: return maxInterCentralDist;
  case 1: return maxPerspDiff;
  case 2: return maxAxial90AngleDev;
  default: return maxImageRotationAngle;
  }
}

float measureValue(const AnalysisQuality &q, int measure) {
  switch (measure) {
  case 0: return q.interCentralDist;
  case 1: return q.perspDiff;
  case 2: return q.axial90AngleDev;
  default: return q.imageRotationAngle;
  }
}

} // namespace

const char *qualityWord(const AnalysisQuality &quality) {
  static const char *const words[5] = {"perfect", "very good", "good", "average", "poor"};
  int n = 0;
  for (int m = 0; m < 4; ++m)
    if (measureValue(quality, m) >= threshold(m) * 0.5) ++n;
  return words[n];
}

wxString measureText(int measure, float value) {
  if (value == -1.0f) return "-";
  const double limit = threshold(measure);
  const char *grade = value < limit * 0.5 ? "Good" : value < limit ? "Poor" : "Inacceptable";
  const char *unit = kMeasures[measure].unit;
  char text[256];
  std::snprintf(text, sizeof text, "%s (%.1f%s, acceptable: <%.1f%s)", grade, std::floor(value * 10.0f) / 10.0f, unit,
                limit, unit);
  return wxString::FromUTF8(text);
}

// --- thread -----------------------------------------------------------------

std::function<KUtils::ErrorChain(CalibrationEntry &, AnalysisQuality &, ShowImageInterface *)> dialogPhotoAnalysis =
    analyzePhoto;

AnalysisThread::AnalysisThread(AnalysisProgressDlg *dlg)
    : wxThread(wxTHREAD_JOINABLE), dialog(dlg),
      showGrids(startupShowsAnalysisStages || preferences.getInt("options.debug_grids", 0) != 0) {}

wxThread::ExitCode AnalysisThread::Entry() {
  // Whatever escapes the run (out of memory where nothing below caught it) ends the run
  // with its reason in the debug output; the dialog still learns that the thread is done,
  // so OK comes on and the photos finished before it are kept.
  KUtils::runCatchingAll("lenscal: analysis thread", 0, [this] {
    analyseSelection();
    return 0;
  });
  {
    wxMutexLocker hold(dialog->lock_);
    dialog->threadDone_ = true;
  }
  try {
    wxQueueEvent(dialog, new wxCommandEvent(progressEventType, 0));
  } catch (...) {
    KUtils::reportEscapedException("lenscal: analysis thread");
  }
  return 0;
}

void AnalysisThread::analyseSelection() {
  int n;
  {
    wxMutexLocker hold(dialog->lock_);
    n = static_cast<int>(dialog->selection_->size());
  }
  for (int i = 0; i < n && !abort; ++i) {
    CalibrationEntry entry;
    int index;
    {
      wxMutexLocker hold(dialog->lock_);
      index = (*dialog->selection_)[i];
      entry = (*dialog->entries_)[index];
    }
    AnalysisQuality quality;
    wxString failure;
    try {
      KUtils::ErrorChain error = dialogPhotoAnalysis(entry, quality, showGrids ? this : nullptr);
      if (error.isError()) failure = userErrorText(error);
    } catch (...) {
      // One photo too large for the memory left fails alone: its row says why and the
      // next photo is analysed.
      char reason[256];
      failure = wxString::FromUTF8(KUtils::currentExceptionReason(reason, sizeof reason));
      quality = AnalysisQuality();
    }
    {
      wxMutexLocker hold(dialog->lock_);
      dialog->qualities.append(quality);
      if (!failure.empty()) {
        dialog->errors.Add("ERROR: " + failure);
      } else {
        dialog->errors.Add(wxString());
        (*dialog->entries_)[index] = entry;
      }
      ++dialog->processed_;
    }
    wxQueueEvent(dialog, new wxCommandEvent(progressEventType, 0));
  }
}

void AnalysisThread::showImage(const ShowImageData *data) {
  auto *event = new wxShowImageEvent(showImageEventType, 0);
  event->data = *data;
  wxQueueEvent(dialog, event);
  // The image and its points stay valid while the analysis waits here.
  while (dialog->imageShown_.WaitTimeout(500) == wxSEMA_TIMEOUT)
    if (abort) return;
}

// --- dialog -----------------------------------------------------------------

ResizeableListCtrl::ResizeableListCtrl(wxWindow *parent, int id, const wxSize &size)
    : wxListCtrl(parent, id, wxDefaultPosition, size, wxLC_REPORT | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator,
                 "listCtrl") {
  Bind(wxEVT_SIZE, [this](wxSizeEvent &event) {
    const int width = GetClientSize().x;
    if (GetColumnCount() >= 2) {
      SetColumnWidth(0, width / 3);
      SetColumnWidth(1, width - width / 3);
      showNames();
    }
    event.Skip();
  });
}

void ResizeableListCtrl::setNames(const wxArrayString &names) {
  names_ = names;
  showNames();
}

void ResizeableListCtrl::showNames() {
  // The list cuts a text too wide for its column at its end, where photos of one lens differ
  // (their numbers, their focal lengths): the name loses its start instead, to the room the list
  // draws a text in (the column less its margins).
  constexpr int kTextMargins = 16;
  const int room = GetColumnWidth(0) - kTextMargins;
  wxClientDC dc(this);
  dc.SetFont(GetFont());
  const int rows = std::min(GetItemCount(), static_cast<int>(names_.size()));
  for (int i = 0; i < rows; ++i) {
    const wxString shown =
        room > 0 ? wxControl::Ellipsize(names_[i], dc, wxELLIPSIZE_START, room, wxELLIPSIZE_FLAGS_NONE) : names_[i];
    if (GetItemText(i, 0) != shown) SetItemText(i, shown);
  }
}

AnalysisProgressDlg::AnalysisProgressDlg(wxWindow *parent, DistortionProfile *entries, wxArrayInt *selection)
    : wxDialog(parent, wxID_ANY, "Analyzing photos...", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER, "dialog"),
      entries_(entries), selection_(selection) {
  const int n = static_cast<int>(selection->size());
  // The progress, the list and the details scroll where the screen is too small for them (a
  // screen scale of 2 at a large font); OK and Cancel stay in view below them.
  auto *contents = contents_ =
      new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxHSCROLL | wxTAB_TRAVERSAL);
  auto *inside = new wxBoxSizer(wxVERTICAL);
  auto *progress = new wxBoxSizer(wxHORIZONTAL);
  progress->Add(new wxStaticText(contents, wxID_ANY, "Progress:"), 0, wxALIGN_CENTER_VERTICAL);
  progress->AddSpacer(7);
  gauge_ =
      new wxGauge(contents, wxID_ANY, std::max(n, 1), wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL | wxGA_SMOOTH);
  progress->Add(gauge_, 1, wxALIGN_CENTER_VERTICAL);
  inside->Add(progress, 0, wxEXPAND | wxALL, 5);

  list_ = new ResizeableListCtrl(contents, kListId, wxSize(300, 200));
  list_->Hide();
  list_->AppendColumn("File", wxLIST_FORMAT_LEFT, 100);
  list_->AppendColumn("Status", wxLIST_FORMAT_LEFT, 200);
  for (int i = 0; i < n; ++i) {
    const CalibrationEntry &e = (*entries)[(*selection)[i]];
    const long row = list_->InsertItem(i, wxFileName(fileNameText(e.calibrationPhotoFile.c_str())).GetFullName());
    list_->SetItem(row, 1, i == 0 ? "Analyzing..." : "");
    rowIds_.append(static_cast<int>(row));
  }
  wxArrayString names;
  for (int i = 0; i < n; ++i) names.Add(list_->GetItemText(i));
  list_->Show();
  giveDialogListKeys(list_);
  // The file column (a third of the list) as wide as the longest name, within the screen; the
  // list at least its header and a few rows high, so that the results are read rather than
  // squeezed out by the details below it.
  int widestName = 0;
  for (int i = 0; i < n; ++i) widestName = std::max(widestName, list_->GetTextExtent(names[i]).x);
  list_->setNames(names);
  // The width the contents may take on the screen beside their vertical scroll bar (the
  // frame's as the toolkit knows it so far).
  const int bar = std::max(0, wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this));
  const int contentsRoom = roomOnWorkArea(workAreaOf(this)).x - (GetSize().x - GetClientSize().x) - bar;
  list_->SetMinSize(wxSize(std::min(std::max(300, 3 * (widestName + 24)), std::max(300, contentsRoom - 10)),
                           std::max(200, listHeightForRows(list_, 4))));
  inside->Add(list_, 1, wxEXPAND | wxALL, 5);

  auto *details = new wxStaticBoxSizer(wxVERTICAL, contents, "Details:");
  wxBoxSizer *rows[4] = {};
  for (int m = 0; m < 4; ++m) {
    auto *row = rows[m] = new wxBoxSizer(wxHORIZONTAL);
    auto *label = new wxStaticText(details->GetStaticBox(), wxID_ANY, kMeasures[m].label);
    label->SetToolTip(kMeasures[m].tooltip);
    row->Add(label);
    row->AddSpacer(5);
    // Room for the widest text the line shows, so that the dialog opens wide enough for it (as
    // the label measures it: the text's own extent is a pixel short of that).
    valueLabels_[m] = new wxStaticText(details->GetStaticBox(), wxID_ANY, measureText(m, 999.9f));
    valueLabels_[m]->SetMinSize(valueLabels_[m]->GetBestSize());
    valueLabels_[m]->SetLabel("-");
    row->Add(valueLabels_[m]);
    details->Add(row, 0, wxALL, 5);
  }
  inside->Add(details, 0, wxEXPAND | wxALL, 5);
  contents->SetSizer(inside);

  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(contents, 1, wxEXPAND);
  okButton_ = new wxButton(this, kOkId, "&OK");
  okButton_->Disable();
  okButton_->SetDefault();
  // Stopping the run is a choice on the screen, not only the Escape key's or the close box's:
  // it says what becomes of the results.
  cancelButton_ = new wxButton(this, wxID_CANCEL, "&Cancel");
  cancelButton_->SetToolTip("Stop the analysis after the photo under way; the profile keeps none of its results");
  auto *buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(okButton_, 0, wxRIGHT, 10);
  buttons->Add(cancelButton_);
  sizer->Add(buttons, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizer(sizer);
  // On a narrow screen (a scale of 2 at a large font) each value goes below its name, and a
  // value still too wide takes two lines when it is shown, so that the grades are read whole.
  // (No second line is kept for every value beforehand: on the smallest screens the four
  // values would not be in view together.) The room left is less the box's frame, the rows'
  // borders and a scroll bar beside the contents. (The box's frame is measured: under some
  // themes and fonts it takes far more than a few units.)
  const int boxRoom = contentsRoom - 10;
  if (details->GetMinSize().x > boxRoom) {
    for (wxBoxSizer *row : rows) row->SetOrientation(wxVERTICAL);
    int widestRow = 0;
    for (wxBoxSizer *row : rows) widestRow = std::max(widestRow, row->GetMinSize().x);
    const int room = boxRoom - (details->GetMinSize().x - widestRow);
    for (wxStaticText *value : valueLabels_)
      if (value->GetMinSize().x > room) {
        valueWidth_ = room;
        value->SetMinSize(wxSize(room, value->GetMinSize().y));
        value->SetSize(value->GetMinSize());
      }
    // The box measures itself by the values' sizes until the layout gives them new ones: at
    // their unwrapped width, it held the contents wider than the screen until a row was
    // chosen.
    details->GetStaticBox()->InvalidateBestSize();
  }
  fitWithinWorkArea(this, contents);
  // A stored size is taken where it is at least what the contents need.
  const wxSize fitted = sizeWithinWorkArea(this, GetSize());
  SetSize(fitted);
  const int w = preferences.getInt("adlg.w", 0), h = preferences.getInt("adlg.h", 0);
  if (w > 0 && h > 0) SetSize(sizeWithinWorkArea(this, wxSize(std::max(w, fitted.x), std::max(h, fitted.y))));
  // With no window to stand over (lensprobe's dialog), the window manager placed it where the
  // pointer was, half off the screen: it stands in the middle of the work area instead.
  centreWhenFirstShown(this);

  Bind(wxEVT_CLOSE_WINDOW, &AnalysisProgressDlg::onClose, this);
  Bind(wxEVT_BUTTON, &AnalysisProgressDlg::onOK, this, kOkId);
  Bind(
      wxEVT_BUTTON, [this](wxCommandEvent &) { end(); }, wxID_CANCEL);
  Bind(wxEVT_LIST_ITEM_SELECTED, &AnalysisProgressDlg::onItemSelected, this, kListId);
  Bind(showImageEventType, &AnalysisProgressDlg::onShowImage, this);
  Bind(progressEventType, &AnalysisProgressDlg::onProgress, this);
  // Esc acts as OK once the run has ended, and as the close box while it runs: the run stops
  // after the photo under way and its results are not taken.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &event) {
    if (event.GetKeyCode() != WXK_ESCAPE) {
      event.Skip();
      return;
    }
    if (okButton_->IsEnabled()) {
      wxCommandEvent ok(wxEVT_BUTTON, kOkId);
      onOK(ok);
    } else {
      end();
    }
  });
}

AnalysisProgressDlg::~AnalysisProgressDlg() { stopAnalysis(); }

void AnalysisProgressDlg::startAnalysis() {
  thread_ = new AnalysisThread(this);
  if (thread_->Create(4194304) != wxTHREAD_NO_ERROR || thread_->Run() != wxTHREAD_NO_ERROR) {
    delete thread_;
    thread_ = nullptr;
  }
}

void AnalysisProgressDlg::stopAnalysis() {
  wxMutexLocker hold(stopLock_);
  if (thread_) {
    thread_->abort = true;
    if (!finished_) thread_->Wait();
    delete thread_;
    thread_ = nullptr;
  }
  const wxSize size = GetSize();
  preferences.setInt("adlg.w", size.x);
  preferences.setInt("adlg.h", size.y);
}

void AnalysisProgressDlg::end() {
  // While the thread runs, it is asked to stop after the photo under way and the dialog ends
  // once it has: waiting for it here would leave the window without an answer to any key,
  // paint or close for as long as that photo takes.
  if (thread_ && !finished_) {
    if (cancelled_) return;
    cancelled_ = true;
    thread_->abort = true;
    cancelButton_->Disable();
    wxMutexLocker hold(lock_);
    if (reported_ < rowIds_.count()) list_->SetItem(rowIds_[reported_], 1, "Stopping after this photo...");
    return;
  }
  stopAnalysis();
  if (IsModal()) EndModal(finished_ && !cancelled_ ? 1 : 0);
}

void AnalysisProgressDlg::onClose(wxCloseEvent &) { end(); }

void AnalysisProgressDlg::onOK(wxCommandEvent &) { end(); }

void AnalysisProgressDlg::onShowImage(wxShowImageEvent &event) {
  if (thread_ && !thread_->abort && event.data.image)
    showLargeView(this, wxString::FromUTF8(event.data.text), event.data.image, event.data.points, nullptr, false);
  imageShown_.Post();
}

void AnalysisProgressDlg::onProgress(wxCommandEvent &) {
  if (!reportProgress()) return;
  // A run the user cancelled ends the dialog once its thread is done.
  if (cancelled_) end();
}

bool AnalysisProgressDlg::reportProgress() {
  wxMutexLocker hold(lock_);
  if (finished_) return false;
  if (threadDone_) {
    finished_ = true;
    if (thread_) thread_->Wait();
  }
  bool wrote = false;
  while (reported_ < processed_) {
    wxString status = errors[reported_];
    if (status.empty()) status = wxString("OK (quality: ") + qualityWord(qualities[reported_]) + ")";
    list_->SetItem(rowIds_[reported_], 1, status);
    fitStatus(status);
    ++reported_;
    wrote = true;
  }
  if (wrote) gauge_->SetValue(reported_);
  if (reported_ < static_cast<int>(selection_->size())) {
    if (!cancelled_) list_->SetItem(rowIds_[reported_], 1, "Analyzing...");
  } else if (finished_ && !cancelled_) {
    // Only once the thread has ended: OK before that would count as a close
    // during the run, and the caller would throw the results away.
    okButton_->Enable();
    // A focus left on Cancel as it goes grey would be on nothing, where no key reaches the
    // dialog: it goes to OK.
    const bool onCancel = wxWindow::FindFocus() == cancelButton_;
    cancelButton_->Disable();
    if (onCancel) okButton_->SetFocus();
  }
  return finished_;
}

void AnalysisProgressDlg::fitStatus(const wxString &status) {
  // The status column keeps two thirds of the list: the dialog widens until a status fits
  // whole (an error's words are long), within the work area.
  const int needed = list_->GetTextExtent(status).x + 24;
  const int listWidth = list_->GetClientSize().x;
  const int column = listWidth - listWidth / 3;
  if (needed <= column) return;
  const int display = wxDisplay::GetFromWindow(this);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  const int grow = (needed - column) * 3 / 2 + 1;
  const wxSize size = GetSize();
  const int width = std::min(size.x + grow, area.width);
  if (width > size.x) {
    // A dialog whose contents scroll was held at its size; it still widens for a status.
    if (GetMaxSize().x != wxDefaultCoord && GetMaxSize().x < width) SetMaxSize(wxSize(width, GetMaxSize().y));
    SetSize(width, size.y);
    keepWithinWorkArea(this);
  }
  // The list's own size handler shares the new width out when the toolkit delivers it; the
  // column holds the text from now on. A status wider than the screen allows ends in the list's
  // ellipsis: a column past the list's edge cut it there with no sign that it went on.
  const int widened = listWidth + std::max(0, GetSize().x - size.x);
  const int room = std::min(needed, widened - list_->GetColumnWidth(0));
  if (list_->GetColumnWidth(1) < room) list_->SetColumnWidth(1, room);
}

void AnalysisProgressDlg::onItemSelected(wxListEvent &event) {
  const long row = event.GetIndex();
  int photo = -1;
  for (int i = rowIds_.count() - 1; i >= 0; --i)
    if (rowIds_[i] == row) {
      photo = i;
      break;
    }
  AnalysisQuality quality;
  {
    wxMutexLocker hold(lock_);
    if (photo < 0 || photo >= qualities.count()) return;
    quality = qualities[photo];
  }
  for (int m = 0; m < 4; ++m) {
    valueLabels_[m]->SetLabel(measureText(m, measureValue(quality, m)));
    if (valueWidth_ > 0) {
      wrapLabel(valueLabels_[m], valueWidth_);
      valueLabels_[m]->SetMinSize(wxSize(valueWidth_, valueLabels_[m]->GetBestSize().y));
    }
  }
  if (valueWidth_ > 0) fitWithinWorkArea(this, contents_);
  // Where the contents scroll, the values of the row just chosen (by the arrow keys too, which
  // do not move the view) are brought into it, once the contents' scrolled area has taken the
  // values' new height.
  contents_->Layout();
  CallAfter([this] { scrollIntoView(contents_, valueLabels_[0]->GetParent()); });
}
