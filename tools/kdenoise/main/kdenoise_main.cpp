// kdenoise: denoises rendered images (.klimg render images or EXR files), one
// file or a sequence with neighbour frames, and writes a denoised copy of each
// beside it, showing the progress in a preview window when a display is there.

#include <OpenEXR/ImfThreading.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "tools/kdenoise/kdenoise_app.h"
#include "tools/kdenoise/preview_window.h"
#include "utils/thread_manager.h"
#include "utils/console.h"
#include "utils/escaped_exception.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

namespace {

int exitStatus(const KDenoiseApp &app, int workerStatus) {
  return workerStatus != 0 || app.failures > 0 || app.undone > 0 ? STATUS_FAILED : STATUS_OK;
}

// The worker's road: whatever escapes it (out of memory) fails the run with its reason,
// and the window is told to close, as nothing will be shown in it any more.
int runWorker(KDenoiseApp &app) {
  const int status = KUtils::runCatchingAll("kdenoise", -1, [&] { return runFiles(app); });
  if (status == -1) {
    app.done.store(1);
    if (app.window) app.window->requestClose();
  }
  return status;
}

// In the console the printed lines report what was written and skipped: losing them on
// an open standard output fails the run (started without one, the user asked for none).
int finishConsole(int status) { return KUtils::finishStandardOutput(status, STATUS_FAILED); }

// The program's road; `windowed` tells whether the preview window showed the run.
int run(int argc, char **argv, bool &windowed) {
  // The banner heads a run and the usage; a refused command line prints nothing on
  // standard output, and the version is the one line asked for.
  auto banner = [] {
    std::printf("Kelo Denoiser tool for denoising still images and image sequences.\n");
    std::printf("Build from %s\n\n", __DATE__);
    KUtils::flushStandardOutput();
  };
  bool helpAsked = false;
  for (int i = 1; i < argc; ++i)
    helpAsked = helpAsked || KUtils::standardRequest(argv[i]) == KUtils::StandardRequest::Help ||
                std::strncmp(argv[i], "-help", 5) == 0;
  if (helpAsked) banner();

  auto app = std::make_unique<KDenoiseApp>();
  const int parsed = parseCommandLine(*app, argc, argv);
  if (parsed >= 0) return parsed;
  if (!helpAsked) banner();
  // The result is the denoised files; what the console shows are messages about them.
  KUtils::setStandardOutputRole(KUtils::StandardOutputRole::Messages);

  std::unique_ptr<PreviewWindow> window;
  if (app->display) {
    window = PreviewWindow::connect();
    if (!window) {
      KUtils::flushStandardOutput();
      std::fprintf(stderr, "Could not register window class, not using display.\n");
      app->display = 0;
    }
  }

  app->log.setVerboseLevel(app->verboseLevel);
  applyPresets(*app);
  std::unique_ptr<KUtils::Denoiser> denoiser(
      createDenoiser(app->openclMode, app->deviceQuery.ptr() ? app->deviceQuery.ptr() : "", &app->preview, &app->log));
  app->denoiser = denoiser.get();

  const int collected = collectFiles(*app);
  if (collected >= 0) return collected;
  Imf::setGlobalThreadCount(KUtils::getDefaultNumThreads());

  if (app->display && !window->create("KDenoise", app->previewWidth, app->previewHeight)) {
    // Without a window the files are still denoised; only the preview is lost.
    KUtils::flushStandardOutput();
    std::fprintf(stderr, "Could not create the preview window, not using display.\n");
    app->display = 0;
  }
  if (!app->display) return exitStatus(*app, runWorker(*app));

  app->window = window.get();
  windowed = true;
  if (app->openclMode == 0) {
    std::printf("Forcing CPU implementation.\n");
    KUtils::flushStandardOutput();
  }
  int workerStatus = 0;
  std::thread worker([&] { workerStatus = runWorker(*app); });
  const PreviewWindow::End end = window->run([&] {
    if (app->autoClose && app->done.load()) window->requestClose();
  });
  // Closing the window mid-run stops the work after the current file, which
  // is still written whole; the stop is asked for before the window goes, so
  // that whoever sees it gone knows no further file will be started.
  if (end == PreviewWindow::End::ClosedByUser) app->stopRequested.store(true);
  // A display that went away only takes the preview: the files are denoised as
  // without a display, and the program ends when they are done.
  if (end == PreviewWindow::End::DisplayLost) {
    app->previewLost.store(true);
    app->log.warning("The display went away; the files are denoised without the preview window.");
  }
  window->destroy();
  worker.join();
  return exitStatus(*app, workerStatus);
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  bool windowed = false;
  const int status = KUtils::runCatchingAll("kdenoise", STATUS_FAILED, [&] { return run(argc, argv, windowed); });
  // The window showed the run; a program started from the desktop may have no
  // standard output at all, which is no failure there.
  return windowed ? status : finishConsole(status);
}
