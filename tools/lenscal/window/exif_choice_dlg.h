#pragma once

// Images without EXIF focal length before a batch that needs one per image:
// the check over the input images and the question what to do with them.

#include <wx/dialog.h>

#include <string>
#include <vector>

#include "tools/lenscal/focal_length_file.h"

class wxButton;
class wxStaticText;
class wxComboBox;
class wxRadioButton;
class wxTextCtrl;

class HandleExifDlg : public wxDialog {
public:
  HandleExifDlg(wxWindow *parent, NoExifChoice *choice, int imageCount, const std::vector<int> &validEntries,
                const std::vector<std::string> &noExifNames, const DistortionProfile &profile);

  static constexpr int kOkResult = 101;
  static constexpr int kCancelResult = 102;
  static constexpr int kBrowseId = 103;
  static constexpr int kRadioId = 104;
  static constexpr int kTextId = 105;

  wxRadioButton *radio(int mode) const { return radios_[mode]; }
  wxComboBox *entryChoice() const { return entryChoice_; }
  wxTextCtrl *focalText() const { return focalText_; }
  wxTextCtrl *fileText() const { return fileText_; }
  wxButton *okButton() const { return okButton_; }
  // Why OK is off; empty while it is on (or nothing is typed yet).
  wxString problemText() const;
  const wxString &message() const { return message_; }
  int mode() const;
  void applyRadioRule();
  void applyOkRule();

private:
  void onOk(wxCommandEvent &event);
  void onBrowse(wxCommandEvent &event);

  NoExifChoice *choice_;
  const std::vector<int> &validEntries_;
  const std::vector<std::string> &noExifNames_;
  const DistortionProfile &profile_;
  wxRadioButton *radios_[4] = {};
  wxComboBox *entryChoice_ = nullptr;
  wxTextCtrl *focalText_ = nullptr;
  wxTextCtrl *fileText_ = nullptr;
  wxButton *browseButton_ = nullptr;
  wxButton *okButton_ = nullptr;
  wxStaticText *problem_ = nullptr;
  wxString message_;
};

// Runs the check; false when the user cancelled (the look at the images or the question). needsFocal is cleared when
// the profile has exactly one fitted entry (then no image is read).
bool checkExifFocalLengths(wxWindow *owner, const DistortionProfile &profile, const std::vector<std::string> &images,
                           bool &needsFocal, std::vector<std::string> &noExifNames, NoExifChoice &choice);
