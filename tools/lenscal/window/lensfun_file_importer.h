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

class LensfunFileImporter : public wxDialog {
public:
  // Reads the file and fills the list (an unreadable file gives an empty list).
  LensfunFileImporter(wxWindow *parent, const wxString &filePath);

  // After OK: replaces `out` by the chosen lens's entries (empty when no row
  // was chosen).
  void getEntries(KUtils::Table<CalibrationEntry, 100> &out);

  wxListBox *lensList() { return lensList_; }
  const wxString &lensName() const { return lensName_; }

private:
  void onSelect(wxCommandEvent &event);

  wxString lensName_;
  PXML document_;
  wxListBox *lensList_ = nullptr;
  std::vector<LensfunLens> lenses_;
};
