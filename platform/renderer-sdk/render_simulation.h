#pragma once

// The simulated render that runs on the renderer's own thread. A run calls, in this order:
// sequence start (sequences only); per frame render start, `steps` progress calls
// ("Rendering", i, steps) and one dump message, or the steps of the test's render script
// (render_script.h), then image updated (with an image that belongs to the library for the
// call), image ready; then sequence done (sequences only) and render last (1). The state is
// already "done" (4) at the image ready of the run's last image. A real-time render (render
// mode other than -1) whose options keep it running renders one more pass after each commit
// until it is stopped. A stop between progress steps or at a hold ends the run without the
// later callbacks.

#include <cstdint>
#include <memory>

#include "platform/renderer-sdk/renderer.h"

namespace KeloStandin {

class RenderSimulation {
public:
  static void run(std::shared_ptr<Renderer> renderer, RenderJob job);

  // Tests make renders longer or shorter; every renderer reads these at its next step.
  static void configure(int32_t steps, int32_t stepMilliseconds);
  static int32_t steps();
  static int32_t stepMilliseconds();
};

} // namespace KeloStandin
