/*
 * Shows a picture in a modal dialog and lets the user zoom, pan and, with the tuning row, change
 * six lens parameters while watching the result. The canvas turns mouse, wheel and key events into
 * calls on the dialog; the dialog changes view_, and render() has renderLargeView make an RGB
 * frame that goes back to the canvas to be painted. Size events do nothing until laidOut_ is set,
 * so each constructor fills in the image size and builds the controls first. Parameter edits go to
 * working_, and only OK copies them to the caller's entry.
 */
#include "tools/lenscal/window/viewer_dialog.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wrapsizer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/lenscal/float_image.h"
#include "tools/lenscal/image_buffers_8bit.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/window/dialog_keys.h"
#include "tools/lenscal/window/error_words.h"
#include "tools/lenscal/window/layout_helpers.h"
#include "tools/lenscal/window/main_window_rules.h"
#include "tools/lenscal/window/param_values.h"
#include "tools/lenscal/window/preferences.h"
#include "tools/window_common/screen_fit.h"

namespace {

const char *const kParamNames[6] = {"K0", "K1", "K2", "Sqz", "Lx", "Ly"};
const char *const kPrecisionTexts[4] = {"0.1", "0.01", "0.001", "0.0001"};
// The slider's value less one is the index here and in kPrecisionTexts, so position 3 shows and
// steps by 0.001.
const double kPrecisionSteps[4] = {0.1, 0.01, 0.001, 0.0001};

wxString paramText(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4lf", v);
  return text;
}

// Reads field text of parameter i as the model can use it (see param_values.h).
bool readNumber(int i, const wxString &text, double &v) {
  return paramValueProblem(i, kParamNames[i], text.utf8_str().data(), v).empty();
}

} // namespace

// Returns a reference into e, so the same call reads and writes the field; i has to be 0 to 5, as
// it is not checked.
double &entryParam(CalibrationEntry &e, int i) {
  double *const params[6] = {&e.k0, &e.k1, &e.k2, &e.squeeze, &e.lambda_x, &e.lambda_y};
  return *params[i];
}

// --- canvas -----------------------------------------------------------------

PictureCanvas::PictureCanvas(ViewerDialog *owner)
    : wxWindow(owner, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, "panel"), owner_(owner) {
  SetMinSize(wxSize(50, 50));
  SetBackgroundStyle(wxBG_STYLE_PAINT); // the buffer covers everything; no erasing
  Bind(wxEVT_SIZE, &PictureCanvas::onSize, this);
  Bind(wxEVT_PAINT, &PictureCanvas::onPaint, this);
  Bind(wxEVT_KEY_UP, &PictureCanvas::onKeyUp, this);
  for (auto type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP, wxEVT_MIDDLE_DOWN, wxEVT_MIDDLE_UP, wxEVT_RIGHT_DOWN,
                    wxEVT_RIGHT_UP, wxEVT_MOTION})
    Bind(type, &PictureCanvas::onMouse, this);
  Bind(wxEVT_MOUSEWHEEL, &PictureCanvas::onWheel, this);
}

// Takes over the frame, three bytes (RGB) to a pixel, so rgb has to hold width * height * 3 bytes:
// onPaint hands it to wxImage with these sizes.
void PictureCanvas::setBuffer(std::vector<unsigned char> rgb, int width, int height) {
  buffer_ = std::move(rgb);
  bufferWidth_ = width;
  bufferHeight_ = height;
  Refresh(true);
  // Paints now instead of when the event loop gets to it, so that a drag shows each frame as it is
  // made.
  Update();
}

// The view is rendered at the screen's own pixels: under a scale factor (GDK_SCALE=2) a window
// pixel is several screen pixels, and a buffer of window pixels would be shown doubled.
double PictureCanvas::deviceScale() const { return std::max(1.0, GetContentScaleFactor()); }

void PictureCanvas::onSize(wxSizeEvent &event) {
  const wxSize size = GetSize();
  const double scale = deviceScale();
  // The dialog works in screen pixels: a canvas of 400 x 300 at a scale of 2 is reported as 800 x
  // 600.
  owner_->canvasResized(static_cast<int>(std::lround(size.x * scale)), static_cast<int>(std::lround(size.y * scale)));
  Refresh(true);
  event.Skip();
}

void PictureCanvas::onPaint(wxPaintEvent &) {
  // Made even when there is nothing to draw: a paint handler has to create its wxPaintDC, or the
  // window is not marked as painted.
  wxPaintDC dc(this);
  if (buffer_.empty()) return;
  // The image borrows the bytes; the bitmap copies them, one buffer pixel to a screen pixel.
  wxImage image(bufferWidth_, bufferHeight_, buffer_.data(), true);
  dc.DrawBitmap(wxBitmap(image, -1, deviceScale()), 0, 0, false);
}

void PictureCanvas::onKeyUp(wxKeyEvent &event) {
  if (const int step = plusMinusKey(event)) {
    owner_->zoomStep(step < 0, 1);
    return;
  }
  switch (event.GetKeyCode()) {
  case WXK_ESCAPE:
    if (owner_->IsModal()) owner_->EndModal(0);
    break;
  case WXK_LEFT:
  case WXK_NUMPAD4: owner_->pan(-20, 0); break;
  case WXK_RIGHT:
  case WXK_NUMPAD6: owner_->pan(20, 0); break;
  case WXK_UP:
  case WXK_NUMPAD8: owner_->pan(0, -20); break;
  case WXK_DOWN:
  case WXK_NUMPAD2: owner_->pan(0, 20); break;
  default: event.Skip();
  }
}

void PictureCanvas::onMouse(wxMouseEvent &event) {
  // Panning follows the pointer in the view's (screen) pixels; the right drag's zoom steps stay
  // in window pixels, the distance the hand moves.
  const double scale = deviceScale();
  const wxPoint at(static_cast<int>(std::lround(event.GetPosition().x * scale)),
                   static_cast<int>(std::lround(event.GetPosition().y * scale)));
  const int windowY = event.GetPosition().y;
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_LEFT_DOWN) {
    leftDrag_ = true;
    lastLeft_ = at;
  } else if (type == wxEVT_LEFT_UP) {
    // A release after a drag only clears the mark; a click without motion refreshes the view and
    // its title.
    if (moved_)
      moved_ = false;
    else
      owner_->refreshView();
    leftDrag_ = false;
  } else if (type == wxEVT_MIDDLE_DOWN) {
    middleDrag_ = true;
    lastMiddle_ = at;
  } else if (type == wxEVT_MIDDLE_UP) {
    middleDrag_ = false;
  } else if (type == wxEVT_RIGHT_DOWN) {
    rightDrag_ = true;
    lastRightY_ = windowY;
  } else if (type == wxEVT_RIGHT_UP) {
    // Cleared so that nothing of this drag counts in the next one.
    zoomRemainder_ = 0;
    rightDrag_ = false;
  } else if (type == wxEVT_MOTION) {
    // Both tests are needed: the flag shows that the press came to this canvas, the button state
    // that it is still down even if the release went elsewhere.
    if (event.LeftIsDown() && leftDrag_) {
      // Previous minus current position: a pointer that goes 10 pixels right gives pan(-10, 0),
      // the direction of the left arrow key.
      owner_->pan(lastLeft_.x - at.x, lastLeft_.y - at.y);
      lastLeft_ = at;
      moved_ = true;
    }
    if (event.MiddleIsDown() && middleDrag_) {
      owner_->pan(lastMiddle_.x - at.x, lastMiddle_.y - at.y);
      lastMiddle_ = at;
    }
    if (event.RightIsDown() && rightDrag_) {
      // Takes the movement since the last event, not since the press; zoomRemainder_ lives from
      // one event to the next until the button is released.
      const int steps = rightDragSteps(windowY - lastRightY_, zoomRemainder_);
      lastRightY_ = windowY;
      if (steps > 0)
        owner_->zoomStep(true, steps);
      else if (steps < 0)
        owner_->zoomStep(false, -steps);
    }
  }
  event.Skip();
}

// One step for each event, whatever the size of the rotation; positive rotation, away from the
// user, zooms in.
void PictureCanvas::onWheel(wxMouseEvent &event) { owner_->zoomStep(event.GetWheelRotation() <= 0, 1); }

// --- dialog -----------------------------------------------------------------

ViewerDialog::ViewerDialog(wxWindow *parent, const wxString &titleBase, const Gray8bit *image,
                           const CalibrationPoints *points, CalibrationEntry *stored, bool tuning)
    : wxDialog(parent, wxID_ANY, "Large view", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMAXIMIZE_BOX, "dialog"),
      titleBase_(titleBase), grey_(image), points_(points), stored_(stored), tuning_(tuning) {
  // A copy to edit: *stored keeps its values for Revert and for a dialog closed without OK.
  if (stored) working_ = *stored;
  if (image) {
    // Set before readGeometry(), which lets size events through to a view that has to know its
    // image.
    view_.imageWidth = image->width;
    view_.imageHeight = image->height;
  }
  build(tuning, false);
  readGeometry();
  canvas_->SetFocus();
}

ViewerDialog::ViewerDialog(wxWindow *parent, const wxString &label0, const wxString &label1, const FPImage *image0,
                           const FPImage *image1)
    : wxDialog(parent, wxID_ANY, "Large view", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMAXIMIZE_BOX, "dialog"),
      floatMode_(true) {
  labels_[0] = label0;
  labels_[1] = label1;
  images_[0] = image0;
  images_[1] = image1;
  if (image0) {
    view_.imageWidth = image0->width;
    view_.imageHeight = image0->height;
  }
  build(false, true);
  readGeometry();
  canvas_->SetFocus();
}

ViewerDialog::ViewerDialog(wxWindow *parent, const wxString &titleBase, const FPImage *image)
    : wxDialog(parent, wxID_ANY, "Large view", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "dialog"),
      titleBase_(titleBase), floatMode_(true) {
  // In float mode refreshView() takes the title from labels_, so the preview has to put its title
  // there too.
  labels_[0] = titleBase;
  images_[0] = image;
  if (image) {
    view_.imageWidth = image->width;
    view_.imageHeight = image->height;
  }
  build(false, false);
  if (image) {
    // The image's size, but no larger than the screen's work area.
    const int display = wxDisplay::GetFromWindow(parent ? parent : this);
    const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
    SetSize(std::min(image->width, area.width), std::min(image->height, area.height));
  }
  // The first view is fitted only now, against the canvas of the final size:
  // the size events while the dialog was built carry a canvas of a few pixels.
  laidOut_ = true;
  Layout();
  const wxSize canvas = canvas_->GetSize();
  canvasResized(canvas.x, canvas.y);
  canvas_->SetFocus();
}

ViewerDialog::~ViewerDialog() = default;

// Builds the canvas and the rows asked for. The control pointers of a row left out stay null, so
// code shared by all modes has to test them, as render() does with apply_.
void ViewerDialog::build(bool tuningRow, bool radioRow) {
  endModalOnEscape(this, 0);
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  canvas_ = new PictureCanvas(this);
  sizer->Add(canvas_, 1, wxEXPAND | wxALL, 5);
  if (tuningRow) {
    // On this toolkit the six fields with their spin buttons are wider than a 1024-pixel
    // screen: each parameter is one unit, and the units wrap onto a second line where the
    // window is narrower than them all.
    auto *row = new wxWrapSizer(wxHORIZONTAL);
    for (int i = 0; i < 6; ++i) {
      auto *unit = new wxBoxSizer(wxHORIZONTAL);
      unit->Add(new wxStaticText(this, wxID_ANY, wxString(kParamNames[i]) + ": "), 0, wxALIGN_CENTER_VERTICAL);
      fields_[i] = roomForText(new wxTextCtrl(this, kFirstFieldId + i, paramText(entryParam(working_, i)),
                                              wxDefaultPosition, wxSize(68, 24)),
                               "-0.00000");
      fields_[i]->SetMaxLength(8);
      unit->Add(fields_[i], 0, wxALIGN_CENTER_VERTICAL);
      spins_[i] =
          new wxSpinButton(this, kFirstSpinId + i, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL | wxSP_ARROW_KEYS);
      spins_[i]->SetRange(0, 10000);
      // The middle of the range, equal to the start of lastSpin_: only the difference between
      // positions counts, and there is room for 5000 steps each way.
      spins_[i]->SetValue(5000);
      unit->Add(spins_[i], 0, wxALIGN_CENTER_VERTICAL);
      unit->AddSpacer(10);
      row->Add(unit, 0, wxBOTTOM, 2);
    }
    sizer->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    sizer->AddSpacer(4);
    // The precision, the check box and the buttons wrap as the fields do: at a screen scale of 2
    // the row was wider than a 1024-pixel screen, Use defaults and OK past its edge.
    auto *row2 = row2_ = new wxWrapSizer(wxHORIZONTAL);
    auto *precision = new wxBoxSizer(wxHORIZONTAL);
    precision->Add(new wxStaticText(this, wxID_ANY, "Tuning precision: "), 0, wxALIGN_CENTER_VERTICAL);
    slider_ = new wxSlider(this, kSliderId, 1, 1, 4, wxDefaultPosition, wxSize(80, 32), wxSL_HORIZONTAL);
    precision->Add(slider_);
    precisionLabel_ = new wxStaticText(this, wxID_ANY, "0.1     ");
    precision->Add(precisionLabel_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    precision->AddSpacer(15);
    row2->Add(precision, 0, wxBOTTOM, 2);
    apply_ = new wxCheckBox(this, kApplyId, "Apply &correction");
    apply_->SetValue(true);
    row2->Add(apply_, 0, wxALIGN_CENTER_VERTICAL | wxBOTTOM | wxRIGHT, 2);
    row2->Add(new wxButton(this, kRevertId, "&Revert params"), 0, wxBOTTOM, 2);
    row2->Add(new wxButton(this, kDefaultsId, "Use &defaults"), 0, wxBOTTOM, 2);
    auto *ok = new wxButton(this, kOkId, "&OK");
    ok->SetDefault();
    enterOnSpinButtonPressesDefault(this);
    row2->Add(ok, 0, wxBOTTOM, 2);
    sizer->Add(row2, 0, wxALL, 10);
    Bind(wxEVT_SPIN, &ViewerDialog::onSpin, this, kFirstSpinId, kFirstSpinId + 5);
    Bind(wxEVT_TEXT, &ViewerDialog::onText, this, kFirstFieldId, kFirstFieldId + 5);
    // One move of the slider can arrive as several of these events; onSlider reads the slider
    // itself, so a repeated call does no harm and an empty event is enough.
    for (auto type :
         {wxEVT_SCROLL_TOP, wxEVT_SCROLL_BOTTOM, wxEVT_SCROLL_LINEUP, wxEVT_SCROLL_LINEDOWN, wxEVT_SCROLL_PAGEUP,
          wxEVT_SCROLL_PAGEDOWN, wxEVT_SCROLL_THUMBTRACK, wxEVT_SCROLL_THUMBRELEASE, wxEVT_SCROLL_CHANGED})
      slider_->Bind(type, [this](wxScrollEvent &e) {
        wxCommandEvent c;
        onSlider(c);
        e.Skip();
      });
    Bind(wxEVT_SLIDER, &ViewerDialog::onSlider, this, kSliderId);
    Bind(wxEVT_BUTTON, &ViewerDialog::onRevert, this, kRevertId);
    Bind(wxEVT_BUTTON, &ViewerDialog::onDefaults, this, kDefaultsId);
    Bind(wxEVT_BUTTON, &ViewerDialog::onOk, this, kOkId);
    Bind(wxEVT_CHECKBOX, &ViewerDialog::onApply, this, kApplyId);
  }
  if (radioRow) {
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP starts the group that the second button joins; both have the same id, so onRadio
    // asks the button which is on.
    radios_[0] = new wxRadioButton(this, kRadioId, labels_[0], wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    radios_[1] = new wxRadioButton(this, kRadioId, labels_[1]);
    radios_[0]->SetValue(true);
    row->Add(radios_[0]);
    row->AddSpacer(10);
    row->Add(radios_[1]);
    sizer->Add(row, 0, wxALL, 10);
    Bind(wxEVT_RADIOBUTTON, &ViewerDialog::onRadio, this, kRadioId);
  }
  tuning_ = tuningRow;
  SetSizer(sizer);
  sizer->SetSizeHints(this);
  if (row2_) {
    // The least width is the bottom row's on one line where the screen has room for it: a
    // narrower window wraps the fields onto more lines than the least height counts, and the
    // toolkit squeezes them. Only a screen narrower than the row (a scale of 2) wraps it.
    int oneLine = 20;
    // Added to 20, the row's border of 10 on both sides: items of 200, 130, 110, 100 and 60 would
    // give 620.
    for (wxSizerItem *item : row2_->GetChildren()) oneLine += item->CalcMin().x;
    const int least = std::min(ClientToWindowSize(wxSize(oneLine, 0)).x, roomOnWorkArea(workAreaOf(this)).x);
    if (GetMinSize().x < least) SetMinSize(wxSize(least, GetMinSize().y));
  }
}

void ViewerDialog::readGeometry() {
  // Set ahead of SetSize(), so that the size event it causes renders the first view.
  laidOut_ = true;
  // The stored place and size, whole; anything else (named on standard error) opens it at the
  // default place and size.
  int geometry[4] = {-1, -1, 680, 520};
  preferences.getInts("viewdlg.geometry", geometry, 4);
  int x = geometry[0], y = geometry[1], w = geometry[2], h = geometry[3];
  // Kept on the screen: a stored size or place from a larger screen would open it past the edges.
  const int display = wxDisplay::GetFromPoint(x >= 0 && y >= 0 ? wxPoint(x, y) : wxGetMousePosition());
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  if (w > 0 && h > 0) {
    const wxSize least = GetMinSize();
    const main_window::WindowPlace placed = main_window::placeInArea(
        {x < 0 ? area.x : x, y < 0 ? area.y : y, w, h}, {area.x, area.y, area.width, area.height}, least.x, least.y);
    // A negative coordinate means that no place was stored: the area's corner only stood in for it
    // in placeInArea(), and the -1 goes on to SetSize(), which leaves that coordinate alone. With
    // the defaults -1 -1 680 520 only the size is taken from placed.
    if (x >= 0) x = placed.x;
    if (y >= 0) y = placed.y;
    w = placed.width;
    h = placed.height;
  }
  SetSize(x, y, w, h, wxSIZE_AUTO);
}

void ViewerDialog::saveGeometry() {
  const wxPoint at = GetPosition();
  const wxSize size = GetSize();
  char text[96];
  // The same four numbers in the order readGeometry() reads; four 32-bit values of up to 11
  // characters with 3 blanks and the end mark need 48 bytes.
  std::snprintf(text, sizeof text, "%d %d %d %d", at.x, at.y, size.x, size.y);
  preferences.value("viewdlg.geometry") = text;
}

void ViewerDialog::canvasResized(int width, int height) {
  if (!laidOut_) return;
  view_.setCanvasSize(width, height);
  if (view_.hasImage()) {
    // -1 marks a zoom not chosen yet, so only the first usable size fits the picture; later ones
    // keep the zoom and just correct the bounds and the centre.
    if (view_.zoom == -1.0f) refreshView();
    view_.updateBounds();
    view_.clampCentre();
  }
  render();
}

void ViewerDialog::refreshView() {
  // A canvas too small to draw in leaves the zoom unset, and a later size event tries again.
  if (!laidOut_ || !view_.hasImage() || view_.drawWidth <= 0 || view_.drawHeight <= 0) return;
  view_.fitWhenUnset();
  if (floatMode_) titleBase_ = labels_[selected_];
  SetTitle(titleBase_ + zoomText(view_.zoom));
  view_.updateBounds();
  view_.clampCentre();
  render();
}

void ViewerDialog::zoomStep(bool out, int n) {
  if (!view_.hasImage() || view_.drawWidth <= 0 || view_.drawHeight <= 0) return;
  view_.zoomStep(out, n);
  SetTitle(titleBase_ + zoomText(view_.zoom));
  render();
}

void ViewerDialog::pan(int dx, int dy) {
  if (view_.pan(dx, dy)) render();
}

// Gathers the mode's picture, points and parameters and has a whole frame made from them. Only one
// of grey and image is passed on, chosen by floatMode_.
void ViewerDialog::render() {
  if (!canvas_) return;
  LargeViewContent content;
  content.grey = floatMode_ ? nullptr : grey_;
  content.image = floatMode_ ? images_[selected_] : nullptr;
  content.points = points_;
  content.stored = stored_;
  content.working = stored_ ? &working_ : nullptr;
  content.tuning = tuning_;
  // Without the tuning row there is no check box, and the correction is on.
  content.applyCorrection = apply_ ? apply_->GetValue() : true;
  std::vector<unsigned char> rgb = renderLargeView(view_, content);
  if (rgb.empty()) return;
  canvas_->setBuffer(std::move(rgb), view_.canvasWidth, view_.canvasHeight);
}

void ViewerDialog::refillFields() {
  // ChangeValue() raises no text event. With SetValue() the first field's event would run onText,
  // which would read the other five fields' old text back into working_ before they were refilled;
  // the callers render afterwards instead.
  for (int i = 0; i < 6; ++i) fields_[i]->ChangeValue(paramText(entryParam(working_, i)));
}

void ViewerDialog::onSpin(wxSpinEvent &event) {
  if (!laidOut_) return;
  const int i = event.GetId() - kFirstSpinId;
  const int k = slider_->GetValue();
  const double step = kPrecisionSteps[std::max(1, std::min(4, k)) - 1];
  double value;
  if (readNumber(i, fields_[i]->GetValue(), value)) {
    const int position = event.GetPosition();
    // Only the movement counts: at precision 0.001 a step from 5000 to 5001 turns 1.2000 into
    // 1.2010.
    value += (position - lastSpin_[i]) * step;
    lastSpin_[i] = position;
  } else {
    value = KUtils::MeasuredCameraDistortion::kDefaultParams[i];
  }
  fields_[i]->SetValue(paramText(value)); // raises the text event: re-read and render
}

void ViewerDialog::onText(wxCommandEvent &) {
  if (!laidOut_) return;
  // All six are read again, whichever changed. Unusable text counts as the default in the picture,
  // but the field keeps what was typed, so that typing can go on.
  for (int i = 0; i < 6; ++i) {
    double value;
    entryParam(working_, i) =
        readNumber(i, fields_[i]->GetValue(), value) ? value : KUtils::MeasuredCameraDistortion::kDefaultParams[i];
  }
  render();
}

void ViewerDialog::onSlider(wxCommandEvent &) {
  const int k = slider_->GetValue();
  if (k >= 1 && k <= 4) precisionLabel_->SetLabel(kPrecisionTexts[k - 1]);
}

void ViewerDialog::onRevert(wxCommandEvent &) {
  if (!laidOut_) return;
  if (stored_) working_ = *stored_;
  refillFields();
  render();
}

void ViewerDialog::onDefaults(wxCommandEvent &) {
  if (!laidOut_) return;
  for (int i = 0; i < 6; ++i) entryParam(working_, i) = KUtils::MeasuredCameraDistortion::kDefaultParams[i];
  refillFields();
  render();
}

void ViewerDialog::onOk(wxCommandEvent &) {
  // A field that the model cannot use is shown with its default, but OK does not store the
  // default in its place unseen: the user learns which field and why, and the dialog stays.
  for (int i = 0; tuning_ && i < 6; ++i) {
    double value;
    const std::string problem = paramValueProblem(i, kParamNames[i], fields_[i]->GetValue().utf8_str().data(), value);
    if (problem.empty()) continue;
    fields_[i]->SetFocus();
    wxMessageBox(wxString::FromUTF8(problem.c_str()), "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  // onText has kept working_ in step with the fields, so nothing is read again here; the 1 below
  // tells the caller of an accepted entry, while Escape gives 0.
  if (stored_) *stored_ = working_;
  EndModal(1);
}

void ViewerDialog::onApply(wxCommandEvent &) {
  if (laidOut_) render();
}

void ViewerDialog::onRadio(wxCommandEvent &) {
  // The zoom and the centre stay, so both pictures are shown at the same part.
  selected_ = radios_[0]->GetValue() ? 0 : 1;
  titleBase_ = labels_[selected_];
  // A zoom not fitted yet is -1 and is left out of the title.
  SetTitle(titleBase_ + (view_.zoom > 0 ? zoomText(view_.zoom) : std::string()));
  render();
}

int showLargeView(wxWindow *parent, const wxString &title, const Gray8bit *image, const CalibrationPoints *points,
                  CalibrationEntry *stored, bool tuning) {
  ViewerDialog dlg(parent, analysedPhotoCaption(title), image, points, stored, tuning);
  const int r = dlg.ShowModal();
  // Stored after OK and after cancelling alike, while dlg still exists; the next dialog reads it
  // in readGeometry().
  dlg.saveGeometry();
  return r;
}

int showImageComparison(wxWindow *parent, const wxString &label0, const wxString &label1, const FPImage *image0,
                        const FPImage *image1) {
  ViewerDialog dlg(parent, label0, label1, image0, image1);
  const int r = dlg.ShowModal();
  dlg.saveGeometry();
  return r;
}

int showImagePreview(wxWindow *parent, const wxString &title, const FPImage *image) {
  // Sized to its image, the preview neither reads nor stores the geometry.
  ViewerDialog dlg(parent, title, image);
  return dlg.ShowModal();
}
