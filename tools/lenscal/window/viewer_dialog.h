#pragma once

// The "Large view": one image shown large with pan and zoom. Three uses: a
// grey calibration photo with its detected grid (optionally with controls to
// tune the six lens parameters over it), two float images to compare, and a
// plain preview of one float image.

#include <wx/dialog.h>

#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/calibration_point.h"
#include "tools/lenscal/window/large_view_render.h"

class wxCheckBox;
class wxRadioButton;
class wxSlider;
class wxSpinButton;
class wxSpinEvent;
class wxStaticText;
class wxTextCtrl;
class ViewerDialog;

// Paints the dialog's frame buffer and passes mouse and keys to the dialog.
class PictureCanvas : public wxWindow {
public:
  explicit PictureCanvas(ViewerDialog *owner);

  void setBuffer(std::vector<unsigned char> rgb, int width, int height);
  const std::vector<unsigned char> &buffer() const { return buffer_; }
  int bufferWidth() const { return bufferWidth_; }
  int bufferHeight() const { return bufferHeight_; }
  // Screen pixels per window pixel (2 under GDK_SCALE=2): the buffer is made at screen pixels.
  double deviceScale() const;

private:
  void onSize(wxSizeEvent &event);
  void onPaint(wxPaintEvent &event);
  void onKeyUp(wxKeyEvent &event);
  void onMouse(wxMouseEvent &event);
  void onWheel(wxMouseEvent &event);

  ViewerDialog *owner_;
  std::vector<unsigned char> buffer_;
  int bufferWidth_ = 0;
  int bufferHeight_ = 0;
  bool leftDrag_ = false, middleDrag_ = false, rightDrag_ = false;
  bool moved_ = false;
  wxPoint lastLeft_, lastMiddle_;
  int lastRightY_ = 0;
  int zoomRemainder_ = 0;
};

class ViewerDialog : public wxDialog {
public:
  // Grey-image mode; stored may be null, points may be null.
  ViewerDialog(wxWindow *parent, const wxString &titleBase, const Gray8bit *image, const CalibrationPoints *points,
               CalibrationEntry *stored, bool tuning);
  // Comparison mode: two images switched by radio buttons.
  ViewerDialog(wxWindow *parent, const wxString &label0, const wxString &label1, const FPImage *image0,
               const FPImage *image1);
  // Preview mode: one image, no controls, sized to the image.
  ViewerDialog(wxWindow *parent, const wxString &titleBase, const FPImage *image);
  ~ViewerDialog() override;

  // "viewdlg.geometry" from the current position and size.
  void saveGeometry();

  // The view's operations, as the mouse, the wheel and the keys use them.
  void refreshView();
  void zoomStep(bool out, int n);
  void pan(int dx, int dy);
  void render();
  void canvasResized(int width, int height);

  const LargeView &view() const { return view_; }
  PictureCanvas *canvas() const { return canvas_; }
  const CalibrationEntry &workingEntry() const { return working_; }
  wxTextCtrl *paramField(int i) const { return fields_[i]; }
  wxSpinButton *spinButton(int i) const { return spins_[i]; }
  wxSlider *precisionSlider() const { return slider_; }
  wxStaticText *precisionLabel() const { return precisionLabel_; }
  wxRadioButton *radio(int i) const { return radios_[i]; }
  int selectedImage() const { return selected_; }
  bool laidOut() const { return laidOut_; }

  static constexpr int kFirstSpinId = 2;
  static constexpr int kFirstFieldId = 9;
  static constexpr int kSliderId = 16;
  static constexpr int kRevertId = 17;
  static constexpr int kDefaultsId = 18;
  static constexpr int kOkId = 19;
  static constexpr int kApplyId = 20;
  static constexpr int kRadioId = 21;

private:
  void build(bool tuningRow, bool radioRow);
  void readGeometry();
  void refillFields();
  void onSpin(wxSpinEvent &event);
  void onText(wxCommandEvent &event);
  void onSlider(wxCommandEvent &event);
  void onRevert(wxCommandEvent &event);
  void onDefaults(wxCommandEvent &event);
  void onOk(wxCommandEvent &event);
  void onApply(wxCommandEvent &event);
  void onRadio(wxCommandEvent &event);

  wxString titleBase_;
  bool laidOut_ = false;
  LargeView view_;
  const Gray8bit *grey_ = nullptr;
  PictureCanvas *canvas_ = nullptr;
  const CalibrationPoints *points_ = nullptr;
  CalibrationEntry *stored_ = nullptr;
  CalibrationEntry working_;
  bool tuning_ = false;
  wxTextCtrl *fields_[6] = {};
  wxSpinButton *spins_[6] = {};
  wxSlider *slider_ = nullptr;
  wxSizer *row2_ = nullptr; // the precision, Apply correction and the buttons
  wxCheckBox *apply_ = nullptr;
  wxStaticText *precisionLabel_ = nullptr;
  int lastSpin_[6] = {5000, 5000, 5000, 5000, 5000, 5000};
  bool floatMode_ = false;
  wxString labels_[2];
  const FPImage *images_[2] = {};
  int selected_ = 0;
  wxRadioButton *radios_[2] = {};
};

// Runners: build the dialog, show it modally, destroy it. The first two store
// the dialog's geometry afterwards; showLargeView returns 1 after "OK".
int showLargeView(wxWindow *parent, const wxString &title, const Gray8bit *image, const CalibrationPoints *points,
                  CalibrationEntry *stored, bool tuning);
int showImageComparison(wxWindow *parent, const wxString &label0, const wxString &label1, const FPImage *image0,
                        const FPImage *image1);
int showImagePreview(wxWindow *parent, const wxString &title, const FPImage *image);

// The entry's parameter i in model order (k0, k1, k2, squeeze, lambda_x, lambda_y).
double &entryParam(CalibrationEntry &entry, int i);
