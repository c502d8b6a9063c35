#pragma once

#include <wx/app.h>
#include <wx/testing.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/window.h>

#include <algorithm>
#include <functional>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "tools/lenscal/window/window_capture.h"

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
  saveWindowImage(window, path);
  return path;
}

// Polls every 50 ms until ready() holds, then runs fn once; gives up (and
// runs fn anyway, so that a modal loop still ends) after timeoutMs.
inline void whenReady(std::function<bool()> ready, std::function<void()> fn, int timeoutMs = 60000) {
  auto *timer = new wxTimer();
  auto *waited = new int(0);
  timer->Bind(wxEVT_TIMER, [timer, waited, ready, fn, timeoutMs](wxTimerEvent &) {
    *waited += 50;
    if (!ready() && *waited < timeoutMs) return;
    timer->Stop();
    fn();
    wxTheApp->CallAfter([timer, waited] {
      delete timer;
      delete waited;
    });
  });
  timer->Start(50);
}

// Runs the event loop until `ended` is set: the watch of a dialog (whenReady) ends, with its last
// poll, before the dialog that it reads goes.
inline void waitForTheWatch(const bool &ended) {
  while (!ended) {
    wxTheApp->Yield(true);
    wxMilliSleep(10);
  }
}

// The top-level dialog of type T that runs a modal loop, if any.
template <class T> T *modalDialog() {
  for (wxWindow *w : wxTopLevelWindows)
    if (auto *d = dynamic_cast<T *>(w); d && d->IsModal()) return d;
  return nullptr;
}

// A message box's text without the zero-width spaces that let a long path wrap.
inline std::string withoutBreaks(const std::string &text) {
  std::string plain = text;
  for (size_t at; (at = plain.find("\u200B")) != std::string::npos;) plain.erase(at, 3);
  return plain;
}

// The longest run of characters of `text` at which the toolkit's message box cannot break it (no
// blank, line break or zero-width space): what a long path makes the box's width.
inline size_t longestUnbrokenRun(const std::string &text) {
  const wxString shown = wxString::FromUTF8(text.c_str());
  size_t run = 0, longest = 0;
  for (wxUniChar c : shown) {
    run = (c == ' ' || c == '\n' || c == 0x200B) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

} // namespace window_test

// Answers a modal dialog of type T (answered through wxTEST_DIALOG) with what
// fn returns; fn may look at the dialog and change it first.
template <class T> class ExpectDialog : public wxExpectModalBase<T, ExpectDialog<T>> {
public:
  explicit ExpectDialog(std::function<int(T *)> fn) : fn_(std::move(fn)) {}

protected:
  int OnInvoked(T *dlg) const override { return fn_(dlg); }

private:
  std::function<int(T *)> fn_;
};
