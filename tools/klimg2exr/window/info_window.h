#pragma once

// The Information and Messages windows: a resizable frame over one
// read-only text that the main window fills with listings and messages.

#include <wx/frame.h>

class wxTextCtrl;

namespace Klimg2Exr {

class MainWindow;

constexpr int kInformationWindowId = 6020;
constexpr int kMessagesWindowId = 6021;

class InfoWindow : public wxFrame {
public:
  // id: kInformationWindowId or kMessagesWindowId; owner may be null.
  InfoWindow(MainWindow *owner, wxWindowID id, const wxString &title);

  void clear();
  void appendText(const wxString &text);
  // Shows the window, in front of the main window with the keyboard focus.
  void showInFront();
  wxString getText() const;

private:
  void onClose(wxCloseEvent &event);
  void fitText();

  MainWindow *owner;
  wxTextCtrl *text;

  wxDECLARE_EVENT_TABLE();
};

} // namespace Klimg2Exr
