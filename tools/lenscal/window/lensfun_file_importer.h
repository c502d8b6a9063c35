#pragma once

// The dialog of the lensfun import: the lenses of a lensfun database file by
// maker and model; the chosen one's distortion calibrations become profile
// entries, one per distortion element in file order.

#include <wx/dialog.h>
#include <wx/listbox.h>

#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "tools/lenscal/lensfun_import.h"
#include "utils/xml_document.h"

class wxButton;

class LensfunFileImporter : public wxDialog {
public:
  // Reads the file and fills the list; a file that cannot be read whole gives an
  // empty list and its reason in readError().
  LensfunFileImporter(wxWindow *parent, const wxString &filePath);

  // Empty when the file was read whole, else why not.
  const wxString &readError() const { return readError_; }

  // After OK: replaces `out` by the chosen lens's entries (empty when no row
  // was chosen). False, with `out` emptied and the reason in `problem`, when a
  // value of the lens's calibrations is not a number.
  bool getEntries(KUtils::Table<CalibrationEntry, 100> &out, std::string &problem);

  wxListBox *lensList() { return lensList_; }
  const wxString &lensName() const { return lensName_; }

private:
  void onSelect(wxCommandEvent &event);

  wxString lensName_;
  wxString readError_;
  PXML document_;
  wxListBox *lensList_ = nullptr;
  wxButton *ok_ = nullptr;
  std::vector<LensfunLens> lenses_;
};
