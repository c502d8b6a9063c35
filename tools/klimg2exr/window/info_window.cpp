#include "tools/klimg2exr/window/info_window.h"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "tools/klimg2exr/window/main_window.h"

namespace Klimg2Exr {

wxBEGIN_EVENT_TABLE(InfoWindow, wxFrame) EVT_CLOSE(InfoWindow::onClose) wxEND_EVENT_TABLE()

    InfoWindow::InfoWindow(MainWindow *owner, wxWindowID id, const wxString &title)
    : wxFrame(owner, id, title, wxDefaultPosition, wxSize(450, 300)), owner(owner) {
  auto *panel = new wxPanel(this);
  text = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(430, 280),
                        wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(text, 1, wxEXPAND | wxALL, 5);
  panel->SetSizer(sizer);
  CentreOnParent();
}

void InfoWindow::clear() { text->Clear(); }

void InfoWindow::appendText(const wxString &more) { text->AppendText(more); }

wxString InfoWindow::getText() const { return text->GetValue(); }

void InfoWindow::onClose(wxCloseEvent &) {
  if (owner)
    owner->closeChildWindow(GetId());
  else
    Destroy();
}

} // namespace Klimg2Exr
