#pragma once

// Images moved between files and regions: a render image (.klimg) or an EXR
// file read into a region with all its render elements, and the colour of a
// region written to a new render image (one "RGB color" channel) or to a
// half-float EXR file. EXR is chosen by the last extension of the name.

#include <vector>

#include "imagefiles/exr_windows.h"
#include "imagefiles/ri_format.h"
#include "imagefiles/ri_scene_info.h"
#include "utils/error_chain.h"

namespace KUtils {
class KLRegionData;
class ProgressCallback;
} // namespace KUtils

// True when the name's last extension is ".exr" in any letter case.
bool isExrName(const char *fileName);

// Reads the file into the region (emptied first) through the EXR reader or
// the multi-threaded render-image reader, reporting to `log` (may be null).
// Only the pixels the file holds are read as the region: an EXR file's data window, a render
// image's render region (the region's rectangle placed there in the resolution).
// The optional destinations receive the camera, render region and scene information, and
// where the frame lies: an EXR file's windows, or for a render image with a render region its
// resolution as the display window and the region as the data window (else unknown). False
// when the file cannot be opened or its read stops early; the region is then left empty, so
// nothing half-read is used. With `wanted`, only the channels it takes (by alias id and name)
// get their pixels; the others stay listed without any, as channels the caller never reads.
bool readRegionImage(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                     RICameraInfo *camera = nullptr, RIRenderRegion *renderRegion = nullptr,
                     RISceneInfo *sceneInfo = nullptr, ExrWindows *windows = nullptr,
                     bool (*wanted)(int aliasId, const char *name) = nullptr);

// What of a render image a read of its rows needs: where its frame lies in the file and
// which channels any of its region tags fills.
struct RenderImageLayout {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<char> channelFilled;
};

// Reads the render image's tags but not its pixels: the region (emptied first) gets its
// channels, without storage, and the rectangle of its frame, which the layout records with
// the channels that its tags fill; the other destinations as readRegionImage gives them.
// False (and the error reported) where readRegionImage would fail before the pixels. Only
// errors are reported: the caller says that the file is being read.
bool readRegionLayout(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                      RenderImageLayout &layout, RIRenderRegion *renderRegion = nullptr, ExrWindows *windows = nullptr);

// Rows top .. bottom-1 of the frame of the render image laid out by readRegionLayout, into
// the region (emptied first), whose rectangle they become, with the channel list and pixels
// as readRegionImage gives them; every channel that some tag fills and `wanted` takes has
// storage, zero where the rows hold no pixel of it. Tags of other rows are not decoded, but
// the read of the rows from 0 (with `firstBand`) also decodes those wholly outside the
// frame's rows, so that reading every band checks the whole file as readRegionImage does.
// False when the read stops early (the error reported).
bool readRegionRows(KUtils::ProgressCallback *log, const char *fileName, KUtils::KLRegionData *region,
                    const RenderImageLayout &layout, int top, int bottom, bool firstBand,
                    bool (*wanted)(int aliasId, const char *name) = nullptr);

// Writes the region's colour (its channel with alias 126; black without one)
// to a new file, with the windows given (those of the file it was read from) where they
// are known: an EXR file's windows, a render image's resolution and render region (of the
// kind given, when one is); the error of the first step that failed, else an empty chain.
// Errors are returned, not logged: the caller reports them once, under the
// name the user knows the file by.
KUtils::ErrorChain writeRegionImage(KUtils::ProgressCallback *log, const KUtils::KLRegionData *region,
                                    const char *fileName, const ExrWindows *windows = nullptr,
                                    const RIRenderRegion *renderRegion = nullptr);

// Whether err holds an error; one that does is reported as "context: (text)"
// when a context is given.
bool reportError(KUtils::ProgressCallback *log, const KUtils::ErrorChain &err, const char *context);
