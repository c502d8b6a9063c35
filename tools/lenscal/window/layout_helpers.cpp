/*
 * Small helpers for windows whose controls are placed by hand or by sizers: they measure children,
 * enlarge controls to the size their content needs, and keep windows on the screen. Two of them
 * attach a handler to a window's show event and do their work only the first time it is shown.
 */
#include "tools/lenscal/window/layout_helpers.h"

#include <wx/font.h>

#include <wx/display.h>
#include <wx/sizer.h>

#include <algorithm>
#include <memory>

void setBoldFont(wxWindow *window) {
  wxFont font = window->GetFont();
  font.SetWeight(wxFONTWEIGHT_BOLD);
  window->SetFont(font);
}

void changeFontSize(wxWindow *window, int delta) {
  wxFont font = window->GetFont();
  font.SetPointSize(font.GetPointSize() + delta);
  window->SetFont(font);
}

int rightEdge(const wxWindow *window) { return window->GetPosition().x + window->GetSize().x; }

int bottomEdge(const wxWindow *window) { return window->GetPosition().y + window->GetSize().y; }

int windowHeight(const wxWindow *window) { return window->GetSize().y; }

// Gaps of 10 between the buttons and at both ends: three buttons of 80 need 3 * 90 + 10 = 280.
int buttonRowWidth(int count, int buttonWidth) { return count * (buttonWidth + 10) + 10; }

// Only computes the places; moving the buttons is left to the caller, whose arrays must hold count
// entries. In a client area 280 wide, three buttons of 80 start at x = (280 - 270 + 10) / 2 = 10.
void layoutButtonRow(const wxWindow *window, wxPoint *positions, wxSize *sizes, int count, int buttonWidth,
                     int buttonHeight) {
  const wxSize client = window->GetClientSize();
  int x = (client.x - count * (buttonWidth + 10) + 10) / 2;
  const int y = client.y - buttonHeight - 15;
  for (int i = 0; i < count; ++i, x += buttonWidth + 10) {
    positions[i] = wxPoint(x, y);
    sizes[i] = wxSize(buttonWidth, buttonHeight);
  }
}

wxSize fittedClientSize(int largestRight, int largestBottom, int marginX, int marginY, int minWidth, int minHeight) {
  return wxSize(std::max(largestRight + marginX, minWidth), std::max(largestBottom + marginY, minHeight));
}

void fitToChildren(wxWindow *window, int marginX, int marginY, int minWidth, int minHeight) {
  int right = 0, bottom = 0;
  for (const wxWindow *child : window->GetChildren()) {
    right = std::max(right, rightEdge(child));
    bottom = std::max(bottom, bottomEdge(child));
  }
  window->SetClientSize(fittedClientSize(right, bottom, marginX, marginY, minWidth, minHeight));
}

wxString trimmed(const wxString &text) {
  wxString t = text;
  t.Trim(true).Trim(false);
  return t;
}

// The minimum never falls below the size the control already has; the control is returned so that
// the call can be nested in another.
wxWindow *growToBestSize(wxWindow *control) {
  const wxSize given = control->GetSize(), best = control->GetBestSize();
  control->SetMinSize(wxSize(std::max(given.x, best.x), std::max(given.y, best.y)));
  return control;
}

// The pointers are kept until the window is first shown, so the controls must live that long.
void growToBestSizeWhenShown(wxWindow *topLevel, std::vector<wxWindow *> controls, std::function<void()> then) {
  // Shared, because the handler is a copied closure and the flag has to outlast this call.
  auto done = std::make_shared<bool>(false);
  topLevel->Bind(wxEVT_SHOW, [topLevel, controls, done, then](wxShowEvent &event) {
    event.Skip();
    if (!event.IsShown() || *done) return;
    *done = true;
    for (wxWindow *control : controls) {
      // Drops the cached best size, so that the next line measures the control afresh.
      control->InvalidateBestSize();
      const wxSize least = control->GetMinSize(), best = control->GetBestSize();
      control->SetMinSize(wxSize(std::max(least.x, best.x), std::max(least.y, best.y)));
    }
    if (wxSizer *sizer = topLevel->GetSizer()) {
      // The sizer's minimum is for the client area; the window's own size includes its borders and
      // title.
      const wxSize needed = topLevel->ClientToWindowSize(sizer->GetMinSize());
      topLevel->SetMinSize(needed);
      const wxSize now = topLevel->GetSize();
      if (now.x < needed.x || now.y < needed.y) topLevel->SetSize(std::max(now.x, needed.x), std::max(now.y, needed.y));
      topLevel->Layout();
    }
    if (then) then();
  });
}

void centreWhenFirstShown(wxTopLevelWindow *dialog) {
  auto done = std::make_shared<bool>(false);
  dialog->Bind(wxEVT_SHOW, [dialog, done](wxShowEvent &event) {
    event.Skip();
    if (!event.IsShown() || *done) return;
    *done = true;
    // After the toolkit has mapped it and the window manager has placed it.
    dialog->CallAfter([dialog] {
      if (dialog->GetParent())
        dialog->CentreOnParent();
      else
        dialog->CentreOnScreen();
      // Centring on a parent near the screen's edge can push the dialog partly outside.
      keepWithinWorkArea(dialog);
    });
  });
}

void keepWithinWorkArea(wxWindow *window) {
  const int display = wxDisplay::GetFromWindow(window);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  const wxRect now = window->GetRect();
  // The outer max wins when the window is wider than the area, so its left edge stays visible. In
  // an area from 0 to 1920, a window 400 wide at x = 1700 moves to 1520.
  const int x = std::max(area.x, std::min(now.x, area.GetRight() + 1 - now.width));
  const int y = std::max(area.y, std::min(now.y, area.GetBottom() + 1 - now.height));
  if (x != now.x || y != now.y) window->Move(x, y);
}

// Only ever reduces the size; the position is for keepWithinWorkArea to settle.
wxSize sizeWithinWorkArea(const wxWindow *window, wxSize size) {
  const int display = wxDisplay::GetFromWindow(window);
  const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : static_cast<unsigned>(display)).GetClientArea();
  return wxSize(std::min(size.x, area.width), std::min(size.y, area.height));
}
