#pragma once

// The preview window of kdenoise: a plain X11 window that shows the preview
// pixels while the worker denoises. Only the thread that runs the window's
// loop talks to the display; the worker asks for a repaint, a new image size
// or the end of the loop through thread-safe requests that wake the loop.
// A display that goes away (its server ends, the connection breaks) ends the
// loop; the process goes on without the window.

#include <cstdint>
#include <functional>
#include <memory>

#include "tools/kdenoise/denoise_options.h"

class PreviewWindow : public PreviewRepaint {
public:
  // A connection to the display named by DISPLAY; null when there is none.
  static std::unique_ptr<PreviewWindow> connect();

  ~PreviewWindow() override = default;
  // The window "title" with a client area of width x height, not yet shown.
  // False when the display refuses it.
  virtual bool create(const char *title, int width, int height) = 0;
  // From any thread: show `pixels` (width x height, 0x00RRGGBB, read through
  // previewLoad) and size the client area to fit.
  virtual void showImage(const uint32_t *pixels, int width, int height) = 0;
  // From any thread: end the loop.
  virtual void requestClose() = 0;
  enum class End { Requested, ClosedByUser, DisplayLost };
  // Handles events until the window is closed by the user or requestClose, or
  // the display is lost; afterEvent runs after every wake-up.
  virtual End run(const std::function<void()> &afterEvent) = 0;
  virtual void destroy() = 0;
};
