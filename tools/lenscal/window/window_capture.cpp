/*
 * Copies a window's pixels through a memory bitmap into a PNG file.
 */
#include "tools/lenscal/window/window_capture.h"

#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

bool saveWindowImage(wxWindow *window, const std::string &path) {
  window->Update();
  wxWindowDC dc(window);
  const wxSize size = window->GetSize();
  wxBitmap bitmap(size.x, size.y, 24);
  wxMemoryDC memory(bitmap);
  memory.Blit(0, 0, size.x, size.y, &dc, 0, 0);
  // Releases the bitmap from the DC first, so that saving sees the finished drawing.
  memory.SelectObject(wxNullBitmap);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  return bitmap.SaveFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG);
}
