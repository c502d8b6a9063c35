#pragma once

// The dialog of the lensfun export: the lens description lensfun needs and
// the profile does not hold; "&Export" writes the profile as a lensfun lens
// database of one lens.

#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "tools/lenscal/calibration_entry.h"

class LensfunFileExporter : public wxDialog {
public:
  LensfunFileExporter(wxWindow *parent, const wxString &filePath, const DistortionProfile *entries);

  wxTextCtrl *makerText = nullptr;
  wxTextCtrl *modelText = nullptr;
  wxTextCtrl *focalMinText = nullptr;
  wxTextCtrl *focalMaxText = nullptr;
  wxTextCtrl *cropFactorText = nullptr;

  // Writes the file and ends the dialog with wxID_OK; a file that cannot be
  // written gives an "Error" box and the dialog stays open.
  void onExport(wxCommandEvent &event);

private:
  const DistortionProfile *entries_;
  wxString filePath_;
};
