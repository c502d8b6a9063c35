#include "tools/kdenoise/region_image.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "imagefiles/exr_file.h"
#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"
#include "imagefiles/ri_file_mt.h"
#include "tools/kdenoise/read_region_data_cb.h"
#include "tools/kdenoise/rgb_channel_callback.h"
#include "utils/file_replacement.h"
#include "utils/progress_callback.h"

using KUtils::ErrorChain;

namespace {

// The render-image writer ignores the header value; the EXR writer's 16
// makes half-float channels.
constexpr int kExrHeaderBits = 16;
constexpr int kRenderImageHeaderBits = 32;

// Why a render image's render region cannot frame its pixels, or empty: it must lie inside the
// resolution and hold no pixels the file lacks (the pixels read lie around it), or the frame
// would be made of pixels the file does not hold, denoised as black.
std::string renderRegionRefusal(const RIRenderRegion &held, int imageWidth, int imageHeight, const int *heldBounds) {
  if (held.kind == -1) return std::string();
  const int64_t right = static_cast<int64_t>(held.left) + held.width,
                bottom = static_cast<int64_t>(held.top) + held.height;
  const std::string where = "its render region (" + std::to_string(held.left) + ", " + std::to_string(held.top) + ", " +
                            std::to_string(held.width) + " x " + std::to_string(held.height) + ")";
  if (held.width <= 0 || held.height <= 0) return "the file is damaged: " + where + " is empty";
  if (held.left < 0 || held.top < 0 || right > imageWidth || bottom > imageHeight)
    return "the file is damaged: " + where + " does not lie inside its resolution of " + std::to_string(imageWidth) +
           " x " + std::to_string(imageHeight);
  if (heldBounds &&
      (held.left < heldBounds[0] || held.top < heldBounds[1] || right > heldBounds[2] || bottom > heldBounds[3]))
    return "the file is damaged: " + where + " reaches past the pixels it holds";
  return std::string();
}

// A render image's render region, smaller than its resolution, is the frame: the pixels
// outside it are not the file's. The windows then say where it lies, the resolution as the
// display window and the region as the data window.
void keepRenderRegion(KUtils::KLRegionData *region, const RIRenderRegion &held, ExrWindows *windows) {
  if (held.kind == -1) return;
  const int imageWidth = region->width, imageHeight = region->height;
  const int right = held.left + held.width, bottom = held.top + held.height;
  if (held.width == imageWidth && held.height == imageHeight) return;
  region->cropTo(held.left, held.top, right, bottom);
  if (!windows) return;
  windows->known = true;
  windows->frameX = held.left;
  windows->frameY = held.top;
  const int display[4] = {0, 0, imageWidth - 1, imageHeight - 1};
  const int data[4] = {held.left, held.top, right - 1, bottom - 1};
  std::memcpy(windows->display, display, sizeof display);
  std::memcpy(windows->data, data, sizeof data);
}

} // namespace

bool isExrName(const char *fileName) {
  if (!fileName) return false;
  const char *dot = std::strrchr(fileName, '.');
  return dot && strcasecmp(dot, ".exr") == 0;
}

bool reportError(KUtils::ProgressCallback *log, const ErrorChain &err, const char *context) {
  if (!err.isError()) return false;
  if (log && context) {
    char text[1024];
    err.getText(text, sizeof text);
    log->error("%s: (%s)", context, text);
  }
  return true;
}

namespace {

// A pipe, device or folder is refused at once: nothing waits on it or reads it without end.
bool openableFile(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region) {
  const int kind = fileName ? KUtils::checkOutputFile(fileName) : EINVAL;
  if (kind == 0) return true;
  region->reset();
  if (log)
    log->error("Could not open raw image file name \"%s\": %s", fileName ? fileName : "",
               KUtils::fileOpenErrorText(kind).c_str());
  return false;
}

// One read of the file through the reader into the region (emptied first), the callback
// set up by `configure`; `held` receives the render region, the others what readRegionImage
// gives them (an EXR file's windows only once it is read whole). False when the file cannot be
// opened or the read stops early: the reason is reported and the region left empty. With
// `quiet`, only errors are reported.
template <class Configure>
bool readThrough(KUtils::ProgressCallback *log, const char *fileName, RIFileBase &reader, ExrFile *exr,
                 KUtils::KLRegionData *region, RICameraInfo *camera, RIRenderRegion &held, RISceneInfo *sceneInfo,
                 ExrWindows *windows, bool quiet, int heldBounds[4], bool &pixelsHeld, Configure configure) {
  region->reset();
  pixelsHeld = false;
  ErrorChain err = reader.Open(fileName ? fileName : "", nullptr);
  if (err.isError()) {
    if (log) {
      char text[1024];
      err.getText(text, sizeof text);
      log->error("Could not open raw image file name \"%s\": %s", fileName ? fileName : "", text);
    }
    return false;
  }
  if (log && !quiet) log->info("Reading file \"%s\"", fileName);
  int result;
  const char *failure = nullptr;
  std::string exrFailure;
  {
    ReadRegionDataCb callback(region, camera, &held, sceneInfo);
    configure(callback);
    struct stat st;
    if (stat(fileName, &st) == 0) callback.setFileBytes(st.st_size);
    try {
      result = reader.readTags(&callback);
    } catch (const std::bad_alloc &) {
      result = RIFormat::kCodeOutOfMemory;
    } catch (...) {
      result = -1;
    }
    failure = callback.getFailure();
    pixelsHeld = callback.heldBounds(heldBounds);
    // The EXR reader says what of the file it cannot use.
    if (exr && exr->readFailure()[0]) exrFailure = exr->readFailure();
    if (exr && windows && result == 0) *windows = exr->windowsRead();
  }
  reader.Close();
  // A part the callback refused (no memory for it, a frame too large) fails the read even
  // where the reader went on: the image is not whole.
  if (result == 0 && failure) result = -1;
  if (result == 0) return true;
  // A render image's reader says why it stopped (a cut file, damaged data).
  const char *why = failure                                ? failure
                    : result == RIFormat::kCodeOutOfMemory ? "out of memory"
                    : !exrFailure.empty()                  ? exrFailure.c_str()
                    : exr                                  ? nullptr
                                                           : renderImageReadError(result);
  if (log && why)
    log->error("Error reading raw image file name \"%s\": %s", fileName, why);
  else if (log)
    log->error("Error reading raw image file name \"%s\"", fileName);
  region->reset();
  return false;
}

// A render image whose render region cannot frame the pixels it holds is refused with the
// reason; the region is left empty.
bool renderRegionFrames(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                        const RIRenderRegion &held, const int *heldBounds) {
  const std::string why = renderRegionRefusal(held, region->width, region->height, heldBounds);
  if (why.empty()) return true;
  if (log) log->error("Error reading raw image file name \"%s\": %s", fileName, why.c_str());
  region->reset();
  return false;
}

// A render image's reader that hands the regions over in the file's order and asks about
// each tag before its data is read, so that the tags passed over are never inflated.
std::unique_ptr<RIFileMT> orderedReader() {
  auto reader = std::make_unique<RIFileMT>(nullptr, 0);
  reader->setOrderedDelivery(true);
  return reader;
}

} // namespace

bool readRegionImage(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                     RICameraInfo *camera, RIRenderRegion *renderRegion, RISceneInfo *sceneInfo, ExrWindows *windows,
                     bool (*wanted)(int aliasId, const char *name)) {
  if (windows) *windows = ExrWindows();
  if (!region || !openableFile(log, fileName, region)) return false;
  std::unique_ptr<RIFileBase> reader;
  ExrFile *exr = nullptr;
  // Only the pixels a file holds are denoised: an EXR file's data window, a render image's
  // render region. Where it lies in the picture goes with the frame to its output.
  if (isExrName(fileName)) {
    reader.reset(exr = new ExrFile(1));
    exr->setFrameIsDataWindow(true);
  } else
    reader.reset(new RIFileMT(nullptr, 0));
  RIRenderRegion held = {-1, 0, 0, 0, 0};
  int heldBounds[4] = {0, 0, 0, 0};
  bool pixelsHeld = false;
  if (!readThrough(log, fileName, *reader, exr, region, camera, held, sceneInfo, windows, false, heldBounds, pixelsHeld,
                   [&](ReadRegionDataCb &callback) { callback.setChannelWanted(wanted); }))
    return false;
  if (!exr && !renderRegionFrames(log, fileName, region, held, pixelsHeld ? heldBounds : nullptr)) return false;
  if (renderRegion) *renderRegion = held;
  if (!exr) keepRenderRegion(region, held, windows);
  if (log) log->info("File read successfully.");
  return true;
}

bool readRegionLayout(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                      RenderImageLayout &layout, RIRenderRegion *renderRegion, ExrWindows *windows) {
  if (windows) *windows = ExrWindows();
  layout = RenderImageLayout();
  if (!region || !openableFile(log, fileName, region)) return false;
  std::unique_ptr<RIFileMT> reader = orderedReader();
  RIRenderRegion held = {-1, 0, 0, 0, 0};
  std::vector<char> filled;
  int heldBounds[4] = {0, 0, 0, 0};
  bool pixelsHeld = false;
  if (!readThrough(log, fileName, *reader, nullptr, region, nullptr, held, nullptr, nullptr, true, heldBounds,
                   pixelsHeld, [&](ReadRegionDataCb &callback) { callback.setLayoutOnly(&filled); }))
    return false;
  if (!renderRegionFrames(log, fileName, region, held, pixelsHeld ? heldBounds : nullptr)) return false;
  if (renderRegion) *renderRegion = held;
  // Without pixels the crop only moves the rectangle onto the frame.
  keepRenderRegion(region, held, windows);
  layout.left = region->x0;
  layout.top = region->y0;
  layout.width = region->width;
  layout.height = region->height;
  layout.channelFilled = std::move(filled);
  layout.channelFilled.resize(static_cast<size_t>(region->getNumChannels()), 0);
  return true;
}

bool readRegionRows(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                    const RenderImageLayout &layout, int top, int bottom, bool firstBand,
                    bool (*wanted)(int aliasId, const char *name)) {
  if (!region || !openableFile(log, fileName, region)) return false;
  std::unique_ptr<RIFileMT> reader = orderedReader();
  RIRenderRegion held = {-1, 0, 0, 0, 0};
  int heldBounds[4] = {0, 0, 0, 0};
  bool pixelsHeld = false;
  ReadRegionDataCb::RowWindow window;
  window.left = layout.left;
  window.right = layout.left + layout.width;
  window.top = layout.top + top;
  window.bottom = layout.top + bottom;
  window.frameTop = layout.top;
  window.frameBottom = layout.top + layout.height;
  window.takeOutside = firstBand;
  if (!readThrough(log, fileName, *reader, nullptr, region, nullptr, held, nullptr, nullptr, true, heldBounds,
                   pixelsHeld, [&](ReadRegionDataCb &callback) {
                     callback.setChannelWanted(wanted);
                     callback.setRowWindow(window);
                   }))
    return false;
  // A channel that no tag of these rows filled still has the pixels the others give it: zeros.
  for (int i = 0; i < region->getNumChannels(); ++i) {
    const KUtils::KLRegionChannel *c = region->channel(i);
    if (static_cast<size_t>(i) < layout.channelFilled.size() && layout.channelFilled[static_cast<size_t>(i)] &&
        (!wanted || wanted(c->aliasId, c->name)))
      region->ensureChannelBuffer(i, KUtils::PageSize::kSmall);
  }
  return true;
}

ErrorChain writeRegionImage(KUtils::ProgressCallback *log, const KUtils::KLRegionData *region, const char *fileName,
                            const ExrWindows *windows, const RIRenderRegion *renderRegion) {
  if (log) log->info("Writing image file \"%s\"", fileName ? fileName : "");
  if (!region) return ErrorChain("writeRegionImage", -1, "No region data.");
  const int width = region->width, height = region->height;
  const bool exr = isExrName(fileName);
  std::unique_ptr<RIFileBase> writer;
  if (exr) {
    ExrFile *file = new ExrFile(0);
    writer.reset(file);
    if (windows && windows->known) file->setWindows(*windows);
  } else
    writer.reset(new RIFile());
  const int bits = exr ? kExrHeaderBits : kRenderImageHeaderBits;

  ErrorChain result = writer->Create(fileName ? fileName : "", nullptr);
  if (result.isError()) return result;
  writer->WriteHeader(bits);
  // A render image's frame is its render region, placed in its resolution.
  const bool placed = !exr && windows && windows->known;
  if (placed)
    writer->WTResolution(windows->display[2] - windows->display[0] + 1, windows->display[3] - windows->display[1] + 1,
                         1.0f);
  else
    writer->WTResolution(width, height, 1.0f);
  const int left = placed ? windows->frameX - windows->display[0] : 0;
  const int top = placed ? windows->frameY - windows->display[1] : 0;

  KUtils::RGBChannelCallback rgb;
  KUtils::KLRegionData out;
  const KUtils::KLRegionChannel *color = region->channel(region->findChannelByAlias(126));
  const bool hasColor = color && region->hasPixels(*color);
  if (hasColor && color->data->getElementSize() == 12) {
    // The colour is three floats a pixel already: its pixels are written as they are.
    out.setRect(left, top, left + width, top + height);
    out.addChannel(rgb.getType(), rgb.getName(), rgb.getAliasId(), rgb.getFlags(), color->data);
  } else {
    try {
      out.addChannel(&rgb);
      out.setRect(left, top, left + width, top + height);
      out.allocateBuffers();
    } catch (const std::bad_alloc &) {
      result = ErrorChain("writeRegionImage", -1, "Out of memory for the output image.");
    }
    const KUtils::KLRegionChannel *dst = out.channel(0);
    if (!result.isError() && hasColor && dst && out.hasPixels(*dst)) {
      // Three floats a pixel, whatever else the source element holds.
      const int e = color->data->getElementSize();
      if (e >= 12)
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x)
            std::memcpy(dst->data->getElement(x + y * width), color->data->getElement(x + y * width), 12);
    }
  }

  if (!result.isError()) {
    result = writer->WTChannelInfo(&out);
  }
  if (!result.isError()) {
    const RIRenderRegion whole = {0, left, top, width, height};
    RIRenderRegion written = whole;
    if (placed && renderRegion && renderRegion->kind != -1) written.kind = renderRegion->kind;
    result = writer->WTRenderRegion(&written);
  }
  if (!result.isError()) {
    result = writer->WTRegion(&out, -1, 0, 0);
  }
  // Only a whole image is closed, which puts it in place; the writer drops the rest.
  if (!result.isError()) result = writer->Close();
  if (!result.isError() && log) log->info("File written successfully.");
  return result;
}
