#include "tools/lenscal/window/file_name_renderer.h"

#include <wx/dc.h>

#include <string>

#include "tools/lenscal/window/main_window_rules.h"

void MyFileNameRenderer::Draw(wxGrid &grid, wxGridCellAttr &attr, wxDC &dc, const wxRect &rect, int row, int col,
                              bool isSelected) {
  wxGridCellRenderer::Draw(grid, attr, dc, rect, row, col, isSelected);
  // The colours of the row's other cells, selected or not, in an active window or not: the
  // text was drawn in whatever colours the last drawing left.
  SetTextColoursAndFont(grid, attr, dc, isSelected);
  const std::string value = grid.GetCellValue(row, col).utf8_string();
  const std::string text = main_window::fitMiddle(
      value, rect.width - 4, [&dc](const std::string &t) { return dc.GetTextExtent(wxString::FromUTF8(t)).x; });
  dc.DrawText(wxString::FromUTF8(text), rect.x + 2, rect.y + 2);
}

wxSize MyFileNameRenderer::GetBestSize(wxGrid &, wxGridCellAttr &, wxDC &dc, int, int) {
  return wxSize(30, dc.GetTextExtent("Tq").y + 8);
}
