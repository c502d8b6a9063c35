#pragma once

// OpenEXR files in the bitmap library: headers summarised into IMGINFO, whole
// images loaded into an ImgBuffer as floats in bands of bounded memory, one
// level of a tiled file, packed ARGB, and 8-bit or float images saved as half
// RGBA. Every file is opened through the system's stream adapters.

#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfForward.h>
#include <OpenEXR/ImfRgba.h>

#include <cstdint>
#include <string>

#include "imagefiles/bitmap/img_info.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"

namespace KUtils {
class PixelBufferInterface;
}

// Makes sure OpenEXR's global thread pool exists; safe from any thread. Unless the
// program chose a count (setExrThreadCount), the pool gets the program's default
// thread count (KELO_NUM_THREADS, else the processors it may use), so that files are
// decoded and encoded on as many threads as the rest of the work. Also sets the
// largest image and tile sizes OpenEXR accepts from a header.
void initExrThreads();

// The thread count OpenEXR decodes and encodes with, chosen by the program (0 or 1:
// on the calling thread alone; at most 64); kept over the default of initExrThreads.
// Call it before files are read or written, as OpenEXR's own setter asks.
void setExrThreadCount(int threads);

// Walks the attribute list of the file's header(s) and throws Iex::InputExc
// when an attribute claims more bytes than the file holds: OpenEXR allocates
// an attribute's declared size before it reads it. A file that cannot be
// opened or is not EXR passes (OpenEXR reports those itself).
void checkExrAttributeSizes(const char *fileName);

// Throws Iex::InputExc unless every chunk of the file's first part (with everyPart, of
// every scanline and tiled part) is there to be read: inside the file, no more bytes in
// all than the file holds, and each at least what its compression needs for the pixels
// it decodes to. The loaders check this before they allocate for the data window, so
// that an offset table that points nowhere costs nothing.
void checkExrChunks(const char *fileName, bool everyPart = false);

// Classifies the header's channels: R, G, B (any case) make colour, Y makes
// luminance, a lone R, G or B without Y is luminance too, A adds alpha; Y with
// the chroma RY or BY of a scanline file is colour (see exrHasLuminanceChroma). With
// info, fills size, bits, channels and both windows, and for luminance
// images lumaName gets the channel to read. info may be null.
void readExrImageInfo(const Imf::Header &header, IMGINFO *info, KUtils::CharString *lumaName);

// The name under which the header stores colour channel `upper` ("R", "G" or "B"): the name
// itself, else the same letter in the other case (readExrImageInfo counts either as colour),
// else `upper` (absent: the reader's fill value).
std::string exrColourChannelName(const Imf::Header &header, const char *upper);

// True for a scanline file of luminance and chroma (Y with RY or BY at half resolution both
// ways, as OpenEXR writes them, and no R, G or B): its
// colour is what OpenEXR's RGBA interface makes of them, and LoadEXRFile reads it so.
// OpenEXR's tiled RGBA interface reads only the luminance of a tiled file, so one stays grey.
bool exrHasLuminanceChroma(const Imf::Header &header);

KUtils::ErrorChain LoadEXRHeader(const char *fileName, IMGINFO *info);
KUtils::ErrorChain LoadEXRFile(const char *fileName, ImgBuffer *dst, IMGINFO *info);
KUtils::ErrorChain LoadEXRLevel(const char *fileName, ImgBuffer *dst, IMGINFO *info, int level);
// pixels must hold width x height values of the data window.
KUtils::ErrorChain LoadEXRFileARGB(const char *fileName, uint32_t *pixels, IMGINFO *info);

// The most work memory LoadEXRFile takes for its bands.
constexpr uint32_t kExrBandBytes = 209715200; // 200 MiB
// Rows read per band: bandBytes / (width x pixel bytes), at least 1, at most height.
int exrRowsPerBand(int width, int height, bool grey, uint32_t bandBytes);
// Rows OpenEXR decodes per band of LoadEXRFile: two chunks of chunkRows per pool thread
// (at least 64 rows), in whole chunks, within memoryRows (exrRowsPerBand).
int exrDecodeBandRows(int memoryRows, int chunkRows, int threads);
// Scanlines per chunk of the file (a tile's height when it is tiled).
int exrChunkRows(const Imf::Header &header);
// LoadEXRFile with another band size (tests, and callers that must use less memory).
KUtils::ErrorChain LoadEXRFileBanded(const char *fileName, ImgBuffer *dst, IMGINFO *info, uint32_t bandBytes);

// A raw ARGB buffer as a half RGBA file, PIZ compressed.
KUtils::ErrorChain SaveEXRBitmapFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
// Four floats per pixel as a half RGBA file, PIZ compressed.
KUtils::ErrorChain SaveEXRFloatFile(const char *fileName, const IMGINFO *info, const float *rgba);

// One channel of a pixel buffer (alpha from alphaChannel, -1 for none) as
// float or half R, G, B (A) by the EXR settings of the image writer, with its
// compression, extra attributes, camera and information pairs. Flag 0x40
// writes an integer channel as one UINT channel named after it. Code 7 when
// the buffer fails a row or the file cannot be written.
KUtils::ErrorChain SaveEXRFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int alphaChannel,
                                  int flags, float pixelAspect);

// One level of a tiled RGBA file; OpenEXR's exceptions pass to the caller.
void ReadEXRTiledLevel(const char *fileName, int level, Imf::Array2D<Imf::Rgba> &pixels, int *width, int *height);

// The "SHA-1=" text of the file's "comments" attribute; 1 when found.
int readExrContentHash(const char *fileName, char *buffer, int bufferSize);
