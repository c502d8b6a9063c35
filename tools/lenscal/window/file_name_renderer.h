#pragma once

// The grid cell of a calibration photo's path: a path wider than the cell
// loses characters from its middle, so that the file name at its end stays
// visible.

#include <wx/grid.h>

class MyFileNameRenderer : public wxGridCellStringRenderer {
public:
  void Draw(wxGrid &grid, wxGridCellAttr &attr, wxDC &dc, const wxRect &rect, int row, int col,
            bool isSelected) override;
  wxSize GetBestSize(wxGrid &grid, wxGridCellAttr &attr, wxDC &dc, int row, int col) override;
  wxGridCellRenderer *Clone() const override { return new MyFileNameRenderer; }
};
