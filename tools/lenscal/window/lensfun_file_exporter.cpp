#include "tools/lenscal/window/lensfun_file_exporter.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <algorithm>
#include <vector>

#include "tools/lenscal/lensfun_export.h"
#include "tools/window_common/file_names.h"

LensfunFileExporter::LensfunFileExporter(wxWindow *parent, const wxString &filePath, const DistortionProfile *entries)
    : wxDialog(parent, wxID_ANY, "Lensfun file exporter", wxDefaultPosition, wxSize(500, 250), wxDEFAULT_DIALOG_STYLE),
      entries_(entries), filePath_(filePath) {
  auto *top = new wxBoxSizer(wxVERTICAL);
  auto *box = new wxStaticBoxSizer(wxVERTICAL, this, "Lens parameters");
  // One column of labels as wide as the widest of them (on this toolkit's font "Camera crop
  // factor" is wider than a quarter of the dialog), the fields beside them all at one edge.
  auto *grid = new wxFlexGridSizer(2, 2, 6);
  grid->AddGrowableCol(1);
  box->Add(grid, 1, wxEXPAND | wxALL, 2);
  auto row = [&](const char *label) {
    grid->Add(new wxStaticText(box->GetStaticBox(), wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    auto *text = new wxTextCtrl(box->GetStaticBox(), wxID_ANY);
    grid->Add(text, 1, wxEXPAND);
    return text;
  };
  makerText = row("Lens maker");
  modelText = row("Lens model");
  focalMinText = row("Focal min");
  focalMaxText = row("Focal max");
  cropFactorText = row("Camera crop factor");
  top->Add(box, 1, wxEXPAND | wxALL, 5);
  auto *buttons = new wxBoxSizer(wxHORIZONTAL);
  auto *exportButton = new wxButton(this, wxID_OK, "&Export");
  // Enter in a field exports, as the button does (a description lensfun would refuse keeps
  // the dialog open).
  exportButton->SetDefault();
  buttons->Add(exportButton);
  buttons->AddStretchSpacer();
  buttons->Add(new wxButton(this, wxID_CANCEL, "&Cancel"));
  top->Add(buttons, 0, wxEXPAND | wxALL, 5);
  SetSizer(top);
  // The size it opens at, or larger where the font needs it: at 20 pt the last row was cut
  // off at the box's bottom edge.
  const wxSize needed = ClientToWindowSize(top->GetMinSize());
  SetMinSize(needed);
  SetSize(wxSize(std::max(GetSize().x, needed.x), std::max(GetSize().y, needed.y)));
  Layout();
  Bind(wxEVT_BUTTON, &LensfunFileExporter::onExport, this, wxID_OK);
}

void LensfunFileExporter::onExport(wxCommandEvent &) {
  const std::string maker(makerText->GetValue().utf8_str()), model(modelText->GetValue().utf8_str()),
      focalMin(focalMinText->GetValue().utf8_str()), focalMax(focalMaxText->GetValue().utf8_str()),
      crop(cropFactorText->GetValue().utf8_str());
  LensfunLensDescription lens;
  lens.maker = maker.c_str();
  lens.model = model.c_str();
  lens.focalMin = focalMin.c_str();
  lens.focalMax = focalMax.c_str();
  lens.cropFactor = crop.c_str();
  static const DistortionProfile kNoEntries;
  // A description lensfun would refuse or misread keeps the dialog open for
  // the user to mend it.
  std::string reason;
  std::vector<int> leftOut;
  std::vector<std::string> warnings;
  const DistortionProfile &profile = entries_ ? *entries_ : kNoEntries;
  if (!writeLensfunFile(fileNameBytes(filePath_).c_str(), profile, lens, &reason, &leftOut, &warnings)) {
    wxMessageBox(wxString::FromUTF8(reason.c_str()), "Error", wxOK | wxICON_ERROR, this);
    return;
  }
  // The file holds fewer calibrations than the profile: the user is told which and why.
  if (!leftOut.empty()) {
    wxString text = "These calibration photos have no focal length and were left out of the lensfun file "
                    "(lensfun looks its corrections up by focal length):";
    for (int i : leftOut) text += "\n" + fileNameText(profile[i].calibrationPhotoFile.c_str());
    text += "\n\nSet their focal lengths and export again to include them.";
    wxMessageBox(text, "Warning", wxOK | wxICON_WARNING, this);
  }
  // Calibrations that lensfun's models hold only approximately are named, with how far off.
  if (!warnings.empty()) {
    wxString text = "lensfun's distortion models cannot hold these calibrations exactly:";
    for (const std::string &w : warnings) text += "\n" + wxString::FromUTF8(w.c_str());
    wxMessageBox(text, "Warning", wxOK | wxICON_WARNING, this);
  }
  EndModal(wxID_OK);
}
