#pragma once

// "Print Calibration Grid": the camera's aspect ratio in, the chart as a
// PostScript file out, saved where the user says or opened in the desktop's
// PostScript viewer.

#include <wx/dialog.h>

class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

// The grid counts for a ratio choice: the preset index (0..7), or 8 with the
// custom numerator and denominator texts. Empty on success, else the message
// to show; focus is then 1 for the numerator field, 2 for the denominator.
wxString chartCountsFor(int index, const wxString &numerator, const wxString &denominator, int &first, int &second,
                        int &focus);

// Writes the chart to a new file of this user's private temporary folder and
// returns its path; empty when that fails.
wxString writeChartToTempFile(int first, int second);
// Removes the charts written for viewing; done when the program ends.
void removeViewedCharts();
// The desktop's open command for a PostScript file; empty when none is known.
wxString postScriptOpenCommand(const wxString &path);

class PrintChartDlg : public wxDialog {
public:
  explicit PrintChartDlg(wxWindow *parent);

  static constexpr int kRadioCount = 9;
  static constexpr int kRadioId = 101;
  static constexpr int kViewId = 102;
  static constexpr int kSaveId = 103;
  static constexpr int kCancelId = 104;

  wxRadioButton *radio(int i) const { return radios_[i]; }
  wxTextCtrl *numerator() const { return numerator_; }
  wxTextCtrl *denominator() const { return denominator_; }
  wxStaticText *colon() const { return colon_; }
  // The counts of the current choice, with the error box on failure.
  bool gridCounts(int &first, int &second);
  // The path the last view wrote (for tests).
  const wxString &lastViewPath() const { return lastViewPath_; }

private:
  void onRadio(wxCommandEvent &event);
  void onView(wxCommandEvent &event);
  void onSave(wxCommandEvent &event);

  wxRadioButton *radios_[kRadioCount] = {};
  wxTextCtrl *numerator_ = nullptr;
  wxTextCtrl *denominator_ = nullptr;
  wxStaticText *colon_ = nullptr;
  wxString lastViewPath_;
};
