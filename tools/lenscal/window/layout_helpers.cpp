#include "tools/lenscal/window/layout_helpers.h"

#include <wx/font.h>

#include <algorithm>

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

int buttonRowWidth(int count, int buttonWidth) { return count * (buttonWidth + 10) + 10; }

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
