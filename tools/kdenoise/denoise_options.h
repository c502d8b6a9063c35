#pragma once

// What the front end hands to every denoise call: the options of the filter and
// of the engines, and where a live preview of the result is drawn.

#include <cstdint>

namespace KUtils {
class ProgressCallback;
class ThreadManager;
} // namespace KUtils

// The window that shows a preview. Row jobs ask for a repaint from any thread;
// the window coalesces the requests and paints on its own thread.
class PreviewRepaint {
public:
  virtual ~PreviewRepaint() = default;
  virtual void requestRepaint() = 0;
};

// Where the denoiser draws its live preview: 0x00RRGGBB pixels, row by row.
// Worker rows write the pixels while the window thread reads them, so both
// sides go through relaxed atomic accesses (previewStore / previewLoad).
struct PreviewTarget {
  uint32_t *pixels = nullptr;
  int width = 0;
  int height = 0;
  PreviewRepaint *window = nullptr;
};

void previewStore(uint32_t *pixel, uint32_t value);
uint32_t previewLoad(const uint32_t *pixel);

struct DenoiseOptions {
  float strength = 1.0f;                    // multiplies the noise-level element
  float radius = 10.0f;                     // window radius in pixels
  int singlePass = 1;                       // 0: denoise the render elements separately
  int autoRadius = 0;                       // grow the radius with the noise level
  float threshold = 0.001f;                 // noise where no level is known, and its floor
  KUtils::ThreadManager *threads = nullptr; // null: each call makes its own
  KUtils::ProgressCallback *progress = nullptr;
  int newOutput = 0;     // 1: accumulate into a fresh channel, then copy to the colour
  int strips = -1;       // OpenCL engine: strips per image
  float memLimit = 0.0f; // OpenCL engine: gigabytes
  int useRegion = 0;     // restrict the work to the rectangle below
  int regionX = 0, regionY = 0, regionWidth = 0, regionHeight = 0;
  int showProgress = 1;
  int abortOnOpenCLError = 0; // never fall back to the processor
  int bandRows = 0;           // a denoise in bands: rows a band works on (0: as the image and threads ask)
};
