#include "tools/lenscal/window/lensfun_file_importer.h"
#include "tools/window_common/file_names.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

LensfunFileImporter::LensfunFileImporter(wxWindow *parent, const wxString &filePath)
    : wxDialog(parent, wxID_ANY, "Lensfun file importer", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE) {
  auto *top = new wxBoxSizer(wxVERTICAL);
  auto *box = new wxStaticBoxSizer(wxVERTICAL, this, "Choose which lens model you want to import");
  lensList_ = new wxListBox(box->GetStaticBox(), 0, wxDefaultPosition, wxSize(400, 250), 0, nullptr, wxLB_SINGLE);
  box->Add(lensList_, 1, wxEXPAND | wxALL, 5);
  top->Add(box, 1, wxEXPAND | wxALL, 5);
  auto *buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  auto *ok = new wxButton(this, wxID_OK, "OK");
  buttons->Add(ok);
  buttons->AddStretchSpacer();
  auto *cancel = new wxButton(this, wxID_CANCEL, "Cancel");
  buttons->Add(cancel);
  buttons->AddStretchSpacer();
  top->Add(buttons, 0, wxEXPAND | wxALL, 5);
  SetSizerAndFit(top);

  // A file read only in part would offer some of its lenses as if they were all.
  const int rc = document_.readFile(fileNameBytes(filePath).c_str());
  if (rc != 0) {
    readError_ = filePath + ": " + wxString::FromUTF8(document_.readErrorText(rc).c_str());
    return;
  }
  lenses_ = listLensfunLenses(document_);
  for (const LensfunLens &lens : lenses_) lensList_->Append(wxString::FromUTF8(lens.name.c_str()));
  lensList_->Bind(wxEVT_LISTBOX, &LensfunFileImporter::onSelect, this);
  // A double click on a lens chooses it, as OK after selecting it does; so does Enter (OK is
  // the default button once a lens is chosen).
  lensList_->Bind(wxEVT_LISTBOX_DCLICK, [this](wxCommandEvent &event) {
    onSelect(event);
    if (!lensName_.empty() && IsModal()) EndModal(wxID_OK);
  });
  // OK imports the chosen lens in place of the profile's entries: with none chosen it would
  // only empty the list, so it waits for a choice. GTK selects the first row of a list that
  // gets the focus when the dialog opens, without telling: the focus starts on Cancel.
  ok_ = ok;
  ok_->SetDefault();
  ok_->Disable();
  cancel->SetFocus();
}

void LensfunFileImporter::onSelect(wxCommandEvent &event) {
  lensName_ = event.GetString();
  ok_->Enable(!lensName_.empty());
}

bool LensfunFileImporter::getEntries(KUtils::Table<CalibrationEntry, 100> &out, std::string &problem) {
  out.setCount(0);
  if (lensName_.empty()) return true;
  const std::string name(lensName_.utf8_str());
  for (const LensfunLens &lens : lenses_) {
    if (lens.name != name) continue;
    for (int node : lens.distortions) {
      out.append(convertDistortion(document_, node, &problem));
      if (!problem.empty()) {
        out.setCount(0);
        return false;
      }
    }
    return true;
  }
  return true;
}
