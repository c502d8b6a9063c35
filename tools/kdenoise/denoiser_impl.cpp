#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "imagefiles/region_data.h"
#include "tools/kdenoise/denoise_frame.h"
#include "tools/kdenoise/denoise_multithreaded.h"
#include "tools/kdenoise/denoiser.h"
#include "tools/kdenoise/ocl/ocl_engine.h"
#include "tools/kdenoise/opencl_runtime.h"
#include "utils/progress_callback.h"
#include "utils/thread_manager.h"
#include "utils/timer.h"

namespace {

using Frames = std::vector<std::unique_ptr<DenoiseFrame>>;

// The log's stored state: 1 asks every running denoise to stop.
bool stopAsked(KUtils::ProgressCallback *log) { return log && log->getAbortCode() == 1; }

// Rows of a band: a multiple of the engine's blocks, enough of them to keep every thread
// busy to the band's end, several times the rows read around it, which are read twice, and
// a third of the frame at least: each band reads its file anew, and a third of the inputs
// beside the result holds the memory below what the whole inputs take by half.
int bandRows(int height, int around, int threads) {
  constexpr int kBlock = DenoiseMultithreaded::kBlockRows;
  const int64_t least = std::max<int64_t>(
      {256, 4 * static_cast<int64_t>(around), int64_t(kBlock) * 6 * threads, (static_cast<int64_t>(height) + 2) / 3});
  const int64_t bands = std::max<int64_t>(1, height / least);
  const int64_t rows = (height + bands - 1) / bands;
  return static_cast<int>(std::min<int64_t>(std::max(height, 1), (rows + kBlock - 1) / kBlock * kBlock));
}

// Whether rows first .. last of the channel are black as DenoiseChannel::isBlack sees it.
bool rowsBlack(const DenoiseChannel &c, int first, int last) {
  float rgb[3];
  for (int y = first; y <= last; ++y)
    for (int x = 0; x < c.width; ++x) {
      c.getPixel(x, y, rgb);
      if (rgb[0] + rgb[1] + rgb[2] > 1e-6f) return false;
    }
  return true;
}

// The rows of each band of a frame of that height.
int rowsOfBands(const DenoiseOptions &options, int height) {
  if (options.bandRows > 0) return std::min(options.bandRows, std::max(height, 1));
  return bandRows(height, DenoiseMultithreaded::rowsAround(options), KUtils::getDefaultNumThreads());
}

// Whether a denoise is refused before it starts, with the reason in `result`: no window
// (no candidates, every pixel would come out black), or a stop already asked for.
bool refused(KUtils::ErrorChain &result, const DenoiseOptions &options) {
  KUtils::ProgressCallback *const progress = options.progress;
  if (!(options.radius > 0.0f) || !std::isfinite(options.radius)) {
    if (progress) progress->error("The denoising radius must be a number above 0.");
    result.add("denoise", 4, "The radius is not a number above 0");
    return true;
  }
  if (stopAsked(progress)) {
    result.add("denoise", 1, "Denoising was stopped");
    return true;
  }
  return false;
}

class DenoiserImpl : public KUtils::Denoiser {
public:
  DenoiserImpl(int mode, const char *query, PreviewTarget *preview, KUtils::ProgressCallback *log)
      : deviceQuery(query ? query : ""), preview(preview), log(log) {
    if (mode == 0) return;
    engineState = 1;
    if (loadOpenCL() != 0) {
      engineState = 0;
      return;
    }
    try {
      oclEngine = std::make_unique<OCLDenoiseImpl>();
      KUtils::ErrorChain err = oclEngine->init(mode, deviceQuery.ptr() ? deviceQuery.ptr() : "", 0.45f, log);
      if (err.isError()) {
        if (log) {
          const KUtils::CharString text = err.getText();
          log->error("Failed finding OpenCL devices for KDenoise: %s",
                     text.ptr() && *text.ptr() ? text.ptr() : "unknown error");
        }
        engineState = 2;
      }
    } catch (...) {
      if (log) log->error("Failed initializing OpenCL devices for KDenoise");
      oclEngine.reset();
      engineState = 2;
    }
  }

  void denoise(KUtils::ErrorChain &result, const DenoiseOptions &options, int count, KUtils::KLRegionData **regions,
               const int *frameNumbers) override;
  void denoiseSingle(KUtils::ErrorChain &result, const DenoiseOptions &options, KUtils::KLRegionData *region) override {
    const int zero = 0;
    denoise(result, options, 1, &region, &zero);
  }
  bool takesBands(const DenoiseOptions &options, int height) override {
    return engineState == 0 && options.singlePass && options.newOutput && !options.useRegion &&
           (height <= 0 || rowsOfBands(options, height) < height);
  }
  void denoiseBands(KUtils::ErrorChain &result, const DenoiseOptions &options, int count, KUtils::FrameRows **frames,
                    const int *frameNumbers, KUtils::KLRegionData *output) override;
  int getEngineState() override { return engineState; }
  uint64_t getTotalTime() override { return totalTime.load(); }

private:
  // One denoise call: its options, frames and output.
  struct Call {
    DenoiseOptions options;
    Frames frames;
    DenoiseChannel *output = nullptr;
    // The pass writes the output's pixels instead of adding to them: the
    // colour itself takes the result (see denoise).
    bool replaceOutput = false;
    bool aborted = false;
    std::string failure; // why a pass failed (out of memory), when one did
  };

  void elementPass(Call &call, int elementId, const int *filterIds);
  // True when the OpenCL engine did the pass.
  bool runEngines(Call &call, DenoiseChannel **elements, DenoiseChannel **filters, const DenoiseChannel *name);

  std::unique_ptr<OCLDenoiseImpl> oclEngine;
  int engineState = 0;
  KUtils::CharString deviceQuery;
  PreviewTarget *preview;
  KUtils::ProgressCallback *log;
  std::atomic<uint64_t> totalTime{0};
};

void DenoiserImpl::denoise(KUtils::ErrorChain &result, const DenoiseOptions &options, int count,
                           KUtils::KLRegionData **regions, const int *frameNumbers) {
  result.clear();
  Call call;
  call.options = options;
  KUtils::ProgressCallback *const progress = options.progress;
  std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager *)> ownThreads(nullptr,
                                                                                       KUtils::deleteThreadManager);
  if (!call.options.threads) {
    ownThreads.reset(KUtils::newThreadManager());
    call.options.threads = ownThreads.get();
  }
  totalTime.exchange(0);

  // A call takes the frame and up to ten neighbours on each side.
  count = std::min(count, DenoiseMultithreaded::kMaxFrames);
  for (int i = 0; i < count; ++i) {
    auto frame = std::make_unique<DenoiseFrame>();
    frame->build(regions[i], static_cast<float>(frameNumbers[i]));
    frame->deriveRemainder(call.options.singlePass, call.options.threads);
    call.frames.push_back(std::move(frame));
  }
  if (count <= 0 || refused(result, call.options)) return;

  DenoiseFrame &f0 = *call.frames[0];
  DenoiseChannel *remainder = f0.findChannel(ELEMENT_REMAINDER);
  if (!remainder) {
    // Nothing to denoise: the colour stays as it is, and the caller learns why.
    if (progress) progress->error("Input image does not contain an RGB color render element.");
    result.add("denoise", 2, "No RGB color render element");
    return;
  }
  if (progress) {
    if (!f0.findWorldPositions()) progress->warning("worldPositions render element not found.");
    if (!f0.findWorldNormals()) progress->warning("worldNormals render element not found.");
    if (!f0.findChannel(ELEMENT_NOISE_LEVEL)) progress->warning("Noise levels render element not found.");
    if (!call.options.singlePass && !f0.findChannel(ELEMENT_BACKGROUND))
      progress->warning("Background render element not found.");
  }
  KUtils::Timer clock;

  // The result accumulates in the denoiser element when it may, else in a
  // fresh channel that replaces the colour at the end. A single pass on the
  // processor over the whole image writes it into the colour itself, which it
  // first tone-maps where it is: every pixel of the output is written once,
  // each block's rows once no block that reads them is still to finish, and
  // neither a tone-mapped copy nor a fresh image the size of the colour is
  // made. A pass that fails then leaves the colour half written, which the
  // caller does not use.
  std::unique_ptr<DenoiseChannel> fresh;
  DenoiseChannel *target = f0.findChannel(ELEMENT_DENOISER);
  DenoiseChannel *const colour = f0.findChannel(ELEMENT_COLOR);
  if (call.options.newOutput && call.options.singlePass && !call.options.useRegion && engineState == 0 && colour &&
      colour->floatsPerPixel() == 3 && colour->width == remainder->width && colour->height == remainder->height) {
    target = colour;
    call.replaceOutput = true;
  } else if (!target || call.options.newOutput || target->floatsPerPixel() != 3 || target->width != remainder->width ||
             target->height != remainder->height) {
    fresh = std::make_unique<DenoiseChannel>();
    fresh->allocate(remainder->width, remainder->height, 2);
    target = fresh.get();
  } else if (call.options.useRegion) {
    target->clearRect(call.options.regionX, call.options.regionY, call.options.regionWidth, call.options.regionHeight);
  } else {
    target->clear();
  }
  call.output = target;
  if (engineState == 1 && oclEngine) oclEngine->prepare(*remainder);

  if (!call.options.singlePass) {
    static const int reflection[] = {ELEMENT_REFLECTION_FILTER}, diffuse[] = {ELEMENT_DIFFUSE_FILTER},
                     refraction[] = {ELEMENT_REFRACTION_FILTER};
    elementPass(call, ELEMENT_SPECULAR, reflection);
    elementPass(call, ELEMENT_GLOBAL_ILLUMINATION, diffuse);
    elementPass(call, ELEMENT_LIGHTING, diffuse);
    elementPass(call, ELEMENT_REFLECTION, reflection);
    elementPass(call, ELEMENT_REFRACTION, refraction);
    elementPass(call, ELEMENT_ATMOSPHERE, nullptr);
    if (const DenoiseChannel *background = f0.findChannel(ELEMENT_BACKGROUND)) {
      target->add(*background);
      if (engineState == 1 && oclEngine) oclEngine->addBackground(*background);
    }
  }
  if (!remainder->isBlack()) {
    static const int fraction[] = {ELEMENT_REMAINDER_FRACTION};
    elementPass(call, ELEMENT_REMAINDER, call.options.singlePass ? nullptr : fraction);
  } else if (call.replaceOutput) {
    target->clear(); // nothing to denoise: black, as a fresh output would be
  }

  if (call.aborted || stopAsked(progress)) {
    // A pass that did not run would leave black or half-denoised pixels: the
    // colour stays untouched and the caller writes nothing.
    result.add("denoise", 3, call.failure.empty() ? "Denoising was aborted" : call.failure.c_str());
  } else if (fresh) {
    if (DenoiseChannel *color = f0.findChannel(ELEMENT_COLOR)) color->copyFrom(*fresh);
  }
  if (progress)
    progress->info("Denoising complete in %.2f s",
                   static_cast<double>(clock.elapsed(KUtils::Timer::MILLISECONDS)) / 1000.0);
  if (engineState == 1 && oclEngine) oclEngine->finish();
}

void DenoiserImpl::elementPass(Call &call, int elementId, const int *filterIds) {
  if (stopAsked(call.options.progress) || call.aborted) return;
  const int n = static_cast<int>(call.frames.size());
  DenoiseChannel *elements[DenoiseMultithreaded::kMaxFrames] = {};
  DenoiseChannel *filters[DenoiseMultithreaded::kMaxFrames] = {};
  for (int k = 0; k < n; ++k) {
    elements[k] = call.frames[static_cast<size_t>(k)]->findChannel(elementId);
    if (filterIds) filters[k] = call.frames[static_cast<size_t>(k)]->findChannel(filterIds[0]);
  }
  if (!elements[0] || elements[0]->isBlack()) return;

  // The engines compare pixels on tone-mapped values with the filter divided out.
  std::unique_ptr<DenoiseChannel> temporaries[DenoiseMultithreaded::kMaxFrames];
  DenoiseChannel *prepared[DenoiseMultithreaded::kMaxFrames] = {};
  for (int k = 0; k < n; ++k) {
    if (!elements[k]) continue;
    if (call.replaceOutput) {
      // The pass writes frame 0's result over its colour once no row needs the
      // tone-mapped values any more (see DenoiseMultithreaded); the frames' colours
      // are not needed otherwise, so they are tone-mapped where they are.
      elements[k]->toneMap(call.options.threads);
      prepared[k] = elements[k];
      continue;
    }
    temporaries[k] = std::make_unique<DenoiseChannel>();
    temporaries[k]->copyFrom(*elements[k], call.options.threads);
    if (filters[k]) temporaries[k]->divideByFilter(*filters[k]);
    temporaries[k]->toneMap(call.options.threads);
    prepared[k] = temporaries[k].get();
  }
  const bool onDevice = runEngines(call, prepared, filters, elements[0]);
  if (call.aborted) return;
  if (onDevice) {
    oclEngine->readBack(*call.output);
  } else if (preview && preview->pixels) {
    call.output->toPreview(preview);
    if (preview->window) preview->window->requestRepaint();
  }
}

void DenoiserImpl::denoiseBands(KUtils::ErrorChain &result, const DenoiseOptions &options, int count,
                                KUtils::FrameRows **sources, const int *frameNumbers, KUtils::KLRegionData *output) {
  result.clear();
  DenoiseOptions bandOptions = options;
  KUtils::ProgressCallback *const progress = options.progress;
  std::unique_ptr<KUtils::ThreadManager, void (*)(KUtils::ThreadManager *)> ownThreads(nullptr,
                                                                                       KUtils::deleteThreadManager);
  if (!bandOptions.threads) {
    ownThreads.reset(KUtils::newThreadManager());
    bandOptions.threads = ownThreads.get();
  }
  totalTime.exchange(0);
  count = std::min(count, DenoiseMultithreaded::kMaxFrames);
  if (count <= 0 || refused(result, options)) return;
  DenoiseChannel target;
  target.bindRegionChannel(output, 0);
  const int width = sources[0]->width, height = sources[0]->height;
  if (target.floatsPerPixel() != 3 || target.width != width || target.height != height || !target.hasStorage()) {
    result.add("denoise", 3, "The output does not fit the frame");
    return;
  }
  KUtils::Timer clock;
  const int around = DenoiseMultithreaded::rowsAround(options);
  const int rows = rowsOfBands(options, height);
  // One progress for all bands, counted in the engine's blocks.
  const int blocksPerBand = (rows + DenoiseMultithreaded::kBlockRows - 1) / DenoiseMultithreaded::kBlockRows;
  const int blocks = (height / rows) * blocksPerBand +
                     (height % rows + DenoiseMultithreaded::kBlockRows - 1) / DenoiseMultithreaded::kBlockRows;
  const bool shown = options.showProgress && progress;
  int blocksDone = 0;
  // The pass runs where the colour is not black: the result of a black colour is black.
  bool bright = false, aborted = false, told = false;
  std::string failure;
  for (int first = 0; first < height && !aborted && !result.isError(); first += rows) {
    const int last = std::min(height, first + rows) - 1;
    const int top = std::max(0, first - around), bottom = std::min(height, last + 1 + around);
    // Every frame's rows this band reads, as the channels of its frame.
    std::unique_ptr<KUtils::KLRegionData> bands[DenoiseMultithreaded::kMaxFrames];
    Frames frames;
    for (int k = 0; k < count && !result.isError(); ++k) {
      bands[k] = std::make_unique<KUtils::KLRegionData>();
      if (!sources[k]->readRows(top, bottom, *bands[k])) {
        result.add("denoise", 5, "The image could not be read");
        break;
      }
      auto frame = std::make_unique<DenoiseFrame>();
      frame->build(bands[k].get(), static_cast<float>(frameNumbers[k]));
      frame->deriveRemainder(1, bandOptions.threads);
      frames.push_back(std::move(frame));
    }
    if (result.isError()) break;
    DenoiseFrame &f0 = *frames[0];
    DenoiseChannel *const remainder = f0.findChannel(ELEMENT_REMAINDER);
    if (!remainder) {
      if (progress) progress->error("Input image does not contain an RGB color render element.");
      result.add("denoise", 2, "No RGB color render element");
      break;
    }
    if (progress && !told) {
      if (!f0.findWorldPositions()) progress->warning("worldPositions render element not found.");
      if (!f0.findWorldNormals()) progress->warning("worldNormals render element not found.");
      if (!f0.findChannel(ELEMENT_NOISE_LEVEL)) progress->warning("Noise levels render element not found.");
    }
    bright = bright || !rowsBlack(*remainder, first - top, last - top);

    // The engine compares pixels on tone-mapped values; the band's colours are not needed
    // otherwise, so three-float ones are tone-mapped where they are.
    std::unique_ptr<DenoiseChannel> temporaries[DenoiseMultithreaded::kMaxFrames];
    DenoiseMultithreaded::FrameInputs inputs[DenoiseMultithreaded::kMaxFrames];
    for (int k = 0; k < count; ++k) {
      const DenoiseFrame &f = *frames[static_cast<size_t>(k)];
      DenoiseChannel *element = f.findChannel(ELEMENT_REMAINDER);
      if (element && element->floatsPerPixel() != 3) {
        temporaries[k] = std::make_unique<DenoiseChannel>();
        temporaries[k]->copyFrom(*element, bandOptions.threads);
        element = temporaries[k].get();
      }
      if (element) element->toneMap(bandOptions.threads);
      DenoiseMultithreaded::FrameInputs &in = inputs[k];
      in.element = element;
      in.normals = f.findWorldNormals();
      in.positions = f.findWorldPositions();
      in.noiseLevel = f.findChannel(ELEMENT_NOISE_LEVEL);
      in.defocusAmount = f.findChannel(ELEMENT_DEFOCUS_AMOUNT);
      in.diffuseFilter = f.findChannel(ELEMENT_DIFFUSE_FILTER);
      in.reflectionFilter = f.findChannel(ELEMENT_REFLECTION_FILTER);
      in.refractionFilter = f.findChannel(ELEMENT_REFRACTION_FILTER);
      in.frameNumber = f.frameNumber;
      in.bandTop = top;
      in.frameHeight = height;
    }
    // The band's own rows, written whole into the output.
    bandOptions.useRegion = 1;
    bandOptions.regionX = 0;
    bandOptions.regionY = first;
    bandOptions.regionWidth = width;
    bandOptions.regionHeight = last + 1 - first;
    if (shown && !told) {
      char title[600];
      std::snprintf(title, sizeof title, "Denoising %s",
                    remainder->name.ptr() && *remainder->name.ptr() ? remainder->name.ptr() : "<unknown>");
      progress->setTitle(title);
      progress->setTask(title);
      progress->setTotal(blocks);
      progress->setProgress(0);
      progress->beginProgress();
    }
    told = true;
    DenoiseMultithreaded job(inputs, count, &target, bandOptions, preview, true);
    // A stored state above 1 belongs to someone else's job; the rows must not take it for a stop.
    const int state = progress ? progress->getAbortCode() : 0;
    if (state > 1) progress->setAbortCode(0);
    const int abort = job.run(bandOptions.threads, job.itemCount(), 0, progress, false);
    if (state > 1) progress->setAbortCode(state);
    blocksDone += job.blockCount();
    if (shown) progress->setProgress(blocksDone);
    if (abort != 0) aborted = true;
    if (!job.failure().empty()) failure = job.failure();
    if (stopAsked(progress)) aborted = true;
  }
  if (shown && told) progress->endProgress();
  totalTime.fetch_add(static_cast<uint64_t>(clock.elapsed(KUtils::Timer::MILLISECONDS)));
  if (result.isError()) {
    // The rows could not be read, or hold no colour: nothing was denoised.
  } else if (aborted || stopAsked(progress)) {
    result.add("denoise", 3, failure.empty() ? "Denoising was aborted" : failure.c_str());
  } else if (!bright) {
    target.clear(); // nothing to denoise: black
  }
  if (progress)
    progress->info("Denoising complete in %.2f s",
                   static_cast<double>(clock.elapsed(KUtils::Timer::MILLISECONDS)) / 1000.0);
}

bool DenoiserImpl::runEngines(Call &call, DenoiseChannel **elements, DenoiseChannel **filters,
                              const DenoiseChannel *element) {
  KUtils::ProgressCallback *const progress = call.options.progress;
  const bool shown = call.options.showProgress && progress;
  if (shown) {
    char title[600];
    std::snprintf(title, sizeof title, "Denoising %s",
                  element->name.ptr() && *element->name.ptr() ? element->name.ptr() : "<unknown>");
    progress->setTitle(title);
    progress->setTask(title);
    progress->setTotal(elements[0]->height);
    progress->setProgress(0);
    progress->beginProgress();
  }
  if (engineState == 2 && call.options.abortOnOpenCLError) {
    if (progress)
      progress->error("OpenCL initializiation failed. Aborting CPU fallback, because of -abortOnOpenCLError=1");
    call.aborted = true;
    if (shown) progress->endProgress();
    return false;
  }

  const int n = static_cast<int>(call.frames.size());
  if (engineState == 1 && oclEngine) {
    DenoiseFrame *frames[DenoiseMultithreaded::kMaxFrames] = {};
    for (int k = 0; k < n; ++k) frames[k] = call.frames[static_cast<size_t>(k)].get();
    uint64_t elapsed = 0;
    const int status =
        oclEngine->run(call.options.threads, n, frames, elements, call.options, 1, &elapsed, filters, 1, preview);
    totalTime.fetch_add(elapsed);
    if (status == 0) {
      if (shown) progress->endProgress();
      return true;
    }
    engineState = 2;
    if (call.options.abortOnOpenCLError) {
      if (progress) progress->error("OpenCL denoizing failed. Aborting CPU fallback, because of -abortOnOpenCLError=1");
      call.aborted = true;
      if (shown) progress->endProgress();
      return false;
    }
    if (progress) progress->warning("Falling back to CPU denoising. The denoising might take longer than usual");
  }
  DenoiseMultithreaded::FrameInputs inputs[DenoiseMultithreaded::kMaxFrames];
  for (int k = 0; k < n; ++k) {
    const DenoiseFrame &f = *call.frames[static_cast<size_t>(k)];
    DenoiseMultithreaded::FrameInputs &in = inputs[k];
    in.element = elements[k];
    in.filter = filters[k];
    in.normals = f.findWorldNormals();
    in.positions = f.findWorldPositions();
    in.noiseLevel = f.findChannel(ELEMENT_NOISE_LEVEL);
    in.defocusAmount = f.findChannel(ELEMENT_DEFOCUS_AMOUNT);
    if (call.options.singlePass) {
      in.diffuseFilter = f.findChannel(ELEMENT_DIFFUSE_FILTER);
      in.reflectionFilter = f.findChannel(ELEMENT_REFLECTION_FILTER);
      in.refractionFilter = f.findChannel(ELEMENT_REFRACTION_FILTER);
    }
    in.frameNumber = f.frameNumber;
  }
  KUtils::Timer clock;
  DenoiseMultithreaded job(inputs, n, call.output, call.options, preview, call.replaceOutput);
  if (shown) progress->setTotal(job.itemCount());
  // A stored state above 1 belongs to someone else's job; the rows must not
  // take it for a stop.
  const int state = progress ? progress->getAbortCode() : 0;
  if (state > 1) progress->setAbortCode(0);
  const int abort = job.run(call.options.threads, job.itemCount(), 0, progress, shown);
  if (state > 1) progress->setAbortCode(state);
  if (abort != 0) call.aborted = true;
  if (!job.failure().empty()) call.failure = job.failure();
  totalTime.fetch_add(static_cast<uint64_t>(clock.lap(KUtils::Timer::MILLISECONDS)));
  if (shown) progress->endProgress();
  return false;
}

} // namespace

KUtils::Denoiser *createDenoiser(int mode, const char *query, PreviewTarget *preview, KUtils::ProgressCallback *log) {
  return new DenoiserImpl(mode, query, preview, log);
}
