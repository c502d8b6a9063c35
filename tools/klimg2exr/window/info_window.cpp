#include "tools/klimg2exr/window/info_window.h"

#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <algorithm>

#include "tools/klimg2exr/window/main_window.h"

namespace Klimg2Exr {

namespace {

// More than a title bar and the borders of the usual window managers.
constexpr int kUnknownFrameHeight = 40;

} // namespace

wxBEGIN_EVENT_TABLE(InfoWindow, wxFrame) EVT_CLOSE(InfoWindow::onClose) wxEND_EVENT_TABLE()

    InfoWindow::InfoWindow(MainWindow *owner, wxWindowID id, const wxString &title)
    // Transient for the main window: the window manager keeps it above that window (a click on
    // the main window to convert again does not bury the messages) and treats it as its own.
    : wxFrame(owner, id, title, wxDefaultPosition, wxSize(450, 300),
              wxDEFAULT_FRAME_STYLE | (owner ? wxFRAME_FLOAT_ON_PARENT : 0)),
      owner(owner) {
  auto *panel = new wxPanel(this);
  text = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(430, 280),
                        wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);
  auto *sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(text, 1, wxEXPAND | wxALL, 5);
  panel->SetSizer(sizer);
  CentreOnParent();
  // Escape closes it, as it closes a dialog: the text has the keyboard focus, and without a
  // mouse the window manager's close box was the only way out.
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent &event) {
    if (event.GetKeyCode() == WXK_ESCAPE && !event.HasAnyModifiers())
      Close();
    else
      event.Skip();
  });
}

void InfoWindow::clear() { text->Clear(); }

void InfoWindow::showInFront() {
  // Shown again (it was already on the screen, behind the progress dialog or the main window's
  // focus) it is brought to the front with the focus, so that its news is seen.
  Show();
  Raise();
}

void InfoWindow::appendText(const wxString &more) {
  text->AppendText(more);
  fitText();
}

void InfoWindow::fitText() {
  // 450 x 300 is the least size: the window grows to show its longest line and its lines
  // whole (up to the screen's work area, beyond which the text scrolls), and never shrinks
  // under the user.
  int widest = 0;
  const wxString all = text->GetValue();
  wxString rest = all;
  int lines = 0;
  while (!rest.empty() && lines < 1000) {
    const wxString line = rest.BeforeFirst('\n');
    rest = rest.AfterFirst('\n');
    widest = std::max(widest, text->GetTextExtent(line).x);
    ++lines;
  }
  const int lineHeight = text->GetCharHeight();
  const int display = wxDisplay::GetFromWindow(this);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  // Room for the margins, the scroll bars and the frame.
  const int extra = 60;
  const wxSize now = GetSize();
  const int width = std::min(std::max(now.x, widest + extra), area.width);
  const int height = std::min(std::max(now.y, (lines + 1) * lineHeight + extra), area.height * 3 / 4);
  if (width == now.x && height == now.y) return;
  // Grown where it stands, it would run past the right or bottom edge of the screen: it
  // moves back as far as it needs to stay whole on the work area. A window not shown yet
  // does not know the frame that the window manager will add around it: room is kept for it.
  const int frame = IsShown() ? 0 : kUnknownFrameHeight;
  const wxPoint at = GetPosition();
  const int x = std::max(area.x, std::min(at.x, area.GetRight() + 1 - width));
  const int y = std::max(area.y, std::min(at.y, area.GetBottom() + 1 - height - frame));
  SetSize(x, y, width, height);
}

wxString InfoWindow::getText() const { return text->GetValue(); }

void InfoWindow::onClose(wxCloseEvent &) {
  if (owner)
    owner->closeChildWindow(GetId());
  else
    Destroy();
}

} // namespace Klimg2Exr
