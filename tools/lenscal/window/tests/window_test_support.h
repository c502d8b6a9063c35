#pragma once

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <functional>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace window_test {

// Runs fn from the event loop after ms milliseconds (a modal loop that the
// test has just entered, for example); the timer deletes itself.
inline void runLater(int ms, std::function<void()> fn) {
  auto *timer = new wxTimer();
  timer->Bind(wxEVT_TIMER, [timer, fn](wxTimerEvent &) {
    fn();
    timer->Stop();
    wxTheApp->CallAfter([timer] { delete timer; });
  });
  timer->StartOnce(ms);
}

// Saves what the window shows as a PNG under <build>/test-artefacts/lenscal
// for review; returns the path.
inline std::string screenshot(wxWindow *window, const std::string &name) {
  const std::string dir = std::string(KELO_BUILD_DIR) + "/test-artefacts";
  mkdir(dir.c_str(), 0755);
  const std::string folder = dir + "/lenscal";
  mkdir(folder.c_str(), 0755);
  const std::string path = folder + "/" + name + ".png";
  window->Update();
  wxWindowDC dc(window);
  const wxSize size = window->GetSize();
  wxBitmap bitmap(size.x, size.y, 24);
  wxMemoryDC memory(bitmap);
  memory.Blit(0, 0, size.x, size.y, &dc, 0, 0);
  memory.SelectObject(wxNullBitmap);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG))
    wxImage::AddHandler(new wxPNGHandler);
  bitmap.SaveFile(path, wxBITMAP_TYPE_PNG);
  return path;
}

}  // namespace window_test
