#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "imagefiles/region_data.h"
#include "tools/kdenoise/denoise_frame.h"
#include "tools/kdenoise/kdenoise_app.h"
#include "tools/kdenoise/preview_window.h"
#include "tools/kdenoise/region_image.h"
#include "utils/file_names.h"
#include "utils/file_replacement.h"
#include "utils/path_utils.h"

namespace {

// A noise level the denoiser can read: float pixels of a channel with its alias.
bool hasNoiseLevel(const KUtils::KLRegionData &region) {
  for (int i = 0; i < region.getNumChannels(); ++i) {
    const KUtils::KLRegionChannel *c = region.channel(i);
    if (c->aliasId == 142 && c->type != 4 && region.hasPixels(*c)) return true;
  }
  return false;
}

// A colour of fewer than three components (a bare R, R and G, or x and y) would be denoised as
// black: the reason it cannot be taken, or null for a colour the denoiser reads (or none at all,
// which the denoiser refuses itself).
const char *colourRefusal(const KUtils::KLRegionData &region) {
  const KUtils::KLRegionChannel *c = region.channel(region.findChannelByAlias(KUtils::REGION_ALIAS_COLOR));
  if (!c || c->type == KUtils::REGION_CHANNEL_COLOR || c->type == KUtils::REGION_CHANNEL_RGBA ||
      c->type == KUtils::REGION_CHANNEL_VECTOR)
    return nullptr;
  return c->type == KUtils::REGION_CHANNEL_FLOAT2 ? "its colour has two components where red, green and blue are needed"
                                                  : "its colour has one component where red, green and blue are needed";
}

// Only the colour is written, so a single pass holds only the channels it reads: the
// render elements of a multipass render would otherwise take most of the memory.
bool (*channelsRead(const KDenoiseApp &app))(int, const char *) {
  return app.options.singlePass ? &DenoiseFrame::singlePassReads : nullptr;
}

// A noise level in a render image's layout: a float channel with its alias that some tag fills.
bool layoutHasNoiseLevel(const KUtils::KLRegionData &region, const RenderImageLayout &layout) {
  for (int i = 0; i < region.getNumChannels(); ++i) {
    const KUtils::KLRegionChannel *c = region.channel(i);
    if (c->aliasId == 142 && c->type != 4 && KUtils::KLRegionData::bytesPerChannelType(c->type) > 0 &&
        static_cast<size_t>(i) < layout.channelFilled.size() && layout.channelFilled[static_cast<size_t>(i)])
      return true;
  }
  return false;
}

// A render image that the denoiser reads a band of rows at a time: its layout is read
// first, its pixels only as the bands ask for them.
class RenderImageRows : public KUtils::FrameRows {
public:
  RenderImageRows(KDenoiseApp &app, const char *name) : app(app), name(name) {}
  // The layout into the region (its channels and frame, no pixels).
  bool readLayout(KUtils::KLRegionData &region, RIRenderRegion *renderRegion, ExrWindows *windows) {
    if (!readRegionLayout(&app.log, name, &region, layout, renderRegion, windows)) return false;
    width = region.width;
    height = region.height;
    return true;
  }
  bool readRows(int top, int bottom, KUtils::KLRegionData &band) override {
    if (readRegionRows(&app.log, name, &band, layout, top, bottom, top == 0, channelsRead(app))) return true;
    failed = true;
    return false;
  }
  const RenderImageLayout &getLayout() const { return layout; }
  const char *getName() const { return name; }
  bool failed = false;

private:
  KDenoiseApp &app;
  const char *name;
  RenderImageLayout layout;
};

// Whether the frame and its neighbours are denoised a band of rows at a time: render images,
// which are read by rows, in a pass the denoiser takes so.
bool denoisedInBands(const KDenoiseApp &app, int first, int last) {
  if (!app.denoiser->takesBands(app.options)) return false;
  for (int j = first; j <= last; ++j)
    if (isExrName(app.files[static_cast<size_t>(j)].c_str())) return false;
  return true;
}

bool sameWindows(const ExrWindows &a, const ExrWindows &b) {
  return a.known == b.known && a.frameX == b.frameX && a.frameY == b.frameY &&
         std::equal(a.display, a.display + 4, b.display) && std::equal(a.data, a.data + 4, b.data);
}

// Reads a neighbour of the frame `name` into the slot through `read` (true when it could be
// read; it gives where the pixels lie) and says whether it joins the blend: pixels are
// blended with those at the same place in the picture.
template <class Read>
bool neighbourJoins(KDenoiseApp &app, const char *name, const char *neighbour, const KUtils::KLRegionData &slot,
                    Read read) {
  ExrWindows placed;
  if (!read(placed)) {
    app.log.error("Could not read \"%s\"; it is left out of the blend.", neighbour);
    ++app.failures;
    return false;
  }
  if (!sameWindows(placed, app.windows) || slot.width != app.regions[0].width || slot.height != app.regions[0].height) {
    app.log.warning("\"%s\" holds another part of the picture than \"%s\"; it is left out of the blend.", neighbour,
                    name);
    return false;
  }
  return true;
}

// The first image fixes the preview's size for the whole run.
void preparePreview(KDenoiseApp &app, const KUtils::KLRegionData &region, bool first) {
  if (first) {
    app.previewWidth = std::max(1, region.width);
    app.previewHeight = std::max(1, region.height);
    app.previewPixels.assign(static_cast<size_t>(app.previewWidth) * app.previewHeight, 0);
    app.preview.pixels = app.previewPixels.data();
    app.preview.width = app.previewWidth;
    app.preview.height = app.previewHeight;
    app.preview.window = app.window;
    app.window->showImage(app.preview.pixels, app.previewWidth, app.previewHeight);
  } else {
    for (uint32_t &p : app.previewPixels) previewStore(&p, 0);
  }
  app.window->requestRepaint();
}

// The image writers write beside the output and put the file in its place once
// complete, so that no cut-off file ever carries an output name and a failed write
// keeps the file that was there.
// A failure is reported once, under the name the user asked for.
bool writeOutput(KDenoiseApp &app, const char *outputName, const KUtils::KLRegionData &region) {
  KUtils::ErrorChain err = writeRegionImage(&app.log, &region, outputName, &app.windows, &app.renderRegion);
  if (!err.isError()) return true;
  // The file streams give the system's error number; anything else keeps its own text.
  const int code = err.getCode(0);
  const KUtils::CharString text = err.getText();
  app.log.error("Could not write \"%s\": %s", outputName,
                code > 0 ? KUtils::fileWriteErrorText(code).c_str() : (text.ptr() ? text.ptr() : "unknown error"));
  return false;
}

// The output name for the engine the denoiser would use now. An output that is one of
// the inputs (a link to it, another name of it) is refused: the input would be lost.
bool nameOutput(KDenoiseApp &app, const char *input) {
  const char *suffix = app.denoiser->getEngineState() == 1 && app.openclMode != 0 ? "_denoised_ocl" : "_denoised";
  app.outputName = makeOutputName(input, app.sequence, suffix);
  KUtils::FileIdentity output;
  if (KUtils::identifyFile(app.outputName.c_str(), output) && app.inputFiles.count(output)) {
    app.log.error("The output \"%s\" is one of the input files; nothing is written for \"%s\".", app.outputName.c_str(),
                  input);
    return false;
  }
  return true;
}

// An output that cannot be written (a folder, pipe, device or socket in its place, a name
// longer than the system takes) is refused before the image is read and denoised.
bool outputWritable(KDenoiseApp &app) {
  int kind = KUtils::checkOutputFile(app.outputName.c_str());
  if (kind == 0 && access(app.outputName.c_str(), F_OK) != 0 && errno != ENOENT) kind = errno;
  if (kind != 0) {
    app.log.error("Could not write \"%s\": %s", app.outputName.c_str(), KUtils::fileWriteErrorText(kind).c_str());
    return false;
  }
  return true;
}

} // namespace

KDenoiseApp::KDenoiseApp() : log(KUtils::DefaultProgress::FLAG_STDOUT | KUtils::DefaultProgress::FLAG_DEBUG_OUTPUT) {
  log.init(nullptr);
  options.newOutput = 1;
  options.progress = &log;
}

namespace {

// What became of a file denoised in bands.
enum class BandsEnd { Written, Failed, NoNoiseLevel, Whole };

// Reads the layout of the file and its neighbours, denoises it a band of rows at a time and
// writes the result: the same checks, messages and output as reading it whole, with only
// the colour and the rows a band works on in memory.
BandsEnd denoiseFileInBands(KDenoiseApp &app, int i, int first, int last, bool display) {
  const char *name = app.files[static_cast<size_t>(i)].c_str();
  std::vector<std::unique_ptr<RenderImageRows>> frames;
  frames.push_back(std::make_unique<RenderImageRows>(app, name));
  if (!frames[0]->readLayout(app.regions[0], &app.renderRegion, &app.windows)) {
    app.log.error("Could not read \"%s\"; nothing is written for it.", name);
    return BandsEnd::Failed;
  }
  // A frame that one band holds whole is read whole.
  if (!app.denoiser->takesBands(app.options, app.regions[0].height)) return BandsEnd::Whole;
  app.log.info("Reading file \"%s\"", name);
  if (const char *why = colourRefusal(app.regions[0])) {
    app.log.error("\"%s\" cannot be denoised: %s; nothing is written for it.", name, why);
    return BandsEnd::Failed;
  }
  std::vector<int> positions = {i};
  app.regionCount = 1;
  if (!app.thresholdGiven && !layoutHasNoiseLevel(app.regions[0], frames[0]->getLayout())) {
    app.log.error("Input image does not contain a noise level render element; use the -threshold option to manually "
                  "specify average image noise level");
    return BandsEnd::NoNoiseLevel;
  }
  if (display) preparePreview(app, app.regions[0], app.processed == 0);
  for (int j = first; j <= last && app.regionCount < KDenoiseApp::kMaxRegions; ++j) {
    if (j == i) continue;
    KUtils::KLRegionData &slot = app.regions[app.regionCount];
    const char *neighbour = app.files[static_cast<size_t>(j)].c_str();
    auto rows = std::make_unique<RenderImageRows>(app, neighbour);
    if (!neighbourJoins(app, name, neighbour, slot,
                        [&](ExrWindows &placed) { return rows->readLayout(slot, nullptr, &placed); }))
      continue;
    frames.push_back(std::move(rows));
    positions.push_back(j);
    ++app.regionCount;
  }

  ++app.processed;
  // The result: three floats a pixel of the frame, written by every band.
  KUtils::KLRegionData output;
  output.setChannelCount(1);
  output.setChannel(0, KUtils::REGION_CHANNEL_COLOR, KUtils::REGION_ALIAS_COLOR, "RGB color");
  output.setRect(0, 0, app.regions[0].width, app.regions[0].height);
  KUtils::ErrorChain err;
  for (;;) {
    try {
      output.ensureChannelBuffer(0);
    } catch (const std::bad_alloc &) {
      err.add("denoise", 3, "out of memory");
      break;
    }
    std::vector<KUtils::FrameRows *> sources;
    for (auto &f : frames) sources.push_back(f.get());
    app.denoiser->denoiseBands(err, app.options, static_cast<int>(sources.size()), sources.data(), positions.data(),
                               &output);
    // A neighbour whose pixels cannot be read is left out of the blend, as it is when it is
    // read whole, and the frame denoised again without it.
    size_t broken = 0;
    while (broken < frames.size() && !frames[broken]->failed) ++broken;
    if (!err.isError() || broken == 0 || broken == frames.size()) break;
    app.log.error("Could not read \"%s\"; it is left out of the blend.", frames[broken]->getName());
    ++app.failures;
    frames.erase(frames.begin() + static_cast<long>(broken));
    positions.erase(positions.begin() + static_cast<long>(broken));
    --app.regionCount;
  }
  if (err.isError()) {
    if (!frames.empty() && frames[0]->failed) {
      app.log.error("Could not read \"%s\"; nothing is written for it.", name);
    } else {
      const KUtils::CharString why = err.getText();
      app.log.error("\"%s\" was not denoised (%s); nothing is written for it.", name, why.ptr() ? why.ptr() : "");
    }
    return BandsEnd::Failed;
  }
  if (!writeOutput(app, app.outputName.c_str(), output)) return BandsEnd::Failed;
  app.log.info("Denoising took: %2fs", static_cast<double>(app.denoiser->getTotalTime()) * 0.001);
  return BandsEnd::Written;
}

} // namespace

int runFiles(KDenoiseApp &app) {
  if (!app.denoiser) return 0;
  int status = 0;
  const int count = static_cast<int>(app.files.size());
  const bool display = app.display && app.window;
  int stoppedAt = count;
  for (int i = 0; i < count; ++i) {
    if (app.stopRequested.load()) {
      stoppedAt = i;
      break;
    }
    const char *name = app.files[static_cast<size_t>(i)].c_str();
    if (app.frameListGiven && !std::binary_search(app.frames.begin(), app.frames.end(), frameNumberOf(name))) continue;
    if (!nameOutput(app, name)) {
      ++app.failures;
      continue;
    }
    if (app.skipExisting && KUtils::fileExists(app.outputName.c_str())) {
      app.log.info("Output file \"%s\" exists, skipping.", app.outputName.c_str());
      continue;
    }
    if (!outputWritable(app)) {
      ++app.failures;
      continue;
    }
    app.regionCount = 0;
    const int first = std::max(0, i - app.neighbours), last = std::min(count - 1, i + app.neighbours);
    if (denoisedInBands(app, first, last)) {
      const BandsEnd end = denoiseFileInBands(app, i, first, last, display);
      if (end == BandsEnd::NoNoiseLevel) {
        status = 1;
        break;
      }
      if (end == BandsEnd::Failed) ++app.failures;
      if (end != BandsEnd::Whole) continue;
    }
    if (!readRegionImage(&app.log, name, &app.regions[0], nullptr, &app.renderRegion, nullptr, &app.windows,
                         channelsRead(app))) {
      app.log.error("Could not read \"%s\"; nothing is written for it.", name);
      ++app.failures;
      continue;
    }
    if (const char *why = colourRefusal(app.regions[0])) {
      app.log.error("\"%s\" cannot be denoised: %s; nothing is written for it.", name, why);
      ++app.failures;
      continue;
    }
    app.regionPointers[0] = &app.regions[0];
    app.framePositions[0] = i;
    app.regionCount = 1;
    if (!app.thresholdGiven && !hasNoiseLevel(app.regions[0])) {
      app.log.error("Input image does not contain a noise level render element; use the -threshold option to manually "
                    "specify average image noise level");
      status = 1;
      break;
    }
    if (display) preparePreview(app, app.regions[0], app.processed == 0);

    for (int j = first; j <= last && app.regionCount < KDenoiseApp::kMaxRegions; ++j) {
      if (j == i) continue;
      KUtils::KLRegionData &slot = app.regions[app.regionCount];
      const char *neighbour = app.files[static_cast<size_t>(j)].c_str();
      if (!neighbourJoins(app, name, neighbour, slot, [&](ExrWindows &placed) {
            return readRegionImage(&app.log, neighbour, &slot, nullptr, nullptr, nullptr, &placed, channelsRead(app));
          }))
        continue;
      app.regionPointers[app.regionCount] = &slot;
      app.framePositions[app.regionCount] = j;
      ++app.regionCount;
    }

    ++app.processed;
    KUtils::ErrorChain err;
    const int engineBefore = app.denoiser->getEngineState();
    app.denoiser->denoise(err, app.options, app.regionCount, app.regionPointers, app.framePositions);
    if (err.isError()) {
      const KUtils::CharString why = err.getText();
      app.log.error("\"%s\" was not denoised (%s); nothing is written for it.", name, why.ptr() ? why.ptr() : "");
      ++app.failures;
      continue;
    }
    if (engineBefore != app.denoiser->getEngineState()) {
      // OpenCL failed during this file and the processor finished it: the
      // output is named after the engine that did the work.
      if (!nameOutput(app, name) || !outputWritable(app)) {
        ++app.failures;
        continue;
      }
      app.log.warning("\"%s\" was denoised on the processor after OpenCL failed; writing \"%s\".", name,
                      app.outputName.c_str());
    }
    if (!writeOutput(app, app.outputName.c_str(), app.regions[0])) {
      ++app.failures;
      continue;
    }
    app.log.info("Denoising took: %2fs", static_cast<double>(app.denoiser->getTotalTime()) * 0.001);
  }
  // Files the run did not come to because the window was closed: the run is not a
  // success, and says how many are left.
  if (app.stopRequested.load()) {
    for (int i = stoppedAt; i < count; ++i) {
      const char *name = app.files[static_cast<size_t>(i)].c_str();
      if (!app.frameListGiven || std::binary_search(app.frames.begin(), app.frames.end(), frameNumberOf(name)))
        ++app.undone;
    }
    if (app.undone > 0) app.log.warning("The window was closed: %i file(s) were not denoised.", app.undone);
  }
  app.done.store(1);
  if (display) {
    // A run that showed no image (every input unreadable, every output already there, no
    // frame of the list) never put its window on the screen: nobody could close it.
    if (app.autoClose || app.processed == 0)
      app.window->requestClose();
    else if (!app.previewLost.load() && !app.stopRequested.load())
      app.log.info("Close the denoiser window to exit.");
  }
  return status;
}
