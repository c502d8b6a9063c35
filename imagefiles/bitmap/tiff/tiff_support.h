#pragma once

// What every TIFF reader of the bitmap library shares: libtiff opened by
// UTF-8 name with the library's retry, libtiff kept quiet (its messages would
// otherwise go to the standard error stream of a window program), and the
// content hash kept in a TIFF's ImageDescription.

#include <tiffio.h>

#include "utils/error_chain.h"

// Turns libtiff's error and warning output off, once per process.
void silenceTiffMessages();

// TIFFOpen after the file opened under the retry rule of
// openFileWithRetry; null when either fails (errno 0 when libtiff refused
// the file's content). With tagDataCut, that flag is set whenever libtiff
// passes over a tag whose data the file does not hold (it is cut inside a
// directory's values: a colour map, a later directory's tags), which libtiff
// only warns about.
TIFF *openTiffWithRetry(const char *utf8Name, const char *mode, bool *tagDataCut = nullptr);

// The result of a failed open: code 3 when the file is readable (libtiff
// refused its content), else the open failure with context.
KUtils::ErrorChain tiffOpenFailure(const char *fileName, const char *context);

// Owns one libtiff handle and closes it when released.
struct TiffHandle {
  TiffHandle() = default;
  TiffHandle(const TiffHandle &) = delete;
  TiffHandle &operator=(const TiffHandle &) = delete;
  ~TiffHandle() { release(); }
  bool open(const char *utf8Name, const char *mode) {
    release();
    tagDataCut = false;
    handle = openTiffWithRetry(utf8Name, mode, &tagDataCut);
    return handle != nullptr;
  }
  void release() {
    if (handle) TIFFClose(handle);
    handle = nullptr;
  }
  TIFF *handle = nullptr;
  // A tag's values lay past the end of the file (set while the handle reads).
  bool tagDataCut = false;
};

// The failure of a file that tagDataCut marked: code 2, "the file is cut short inside the
// values of its directory".
KUtils::ErrorChain cutTagDataFailure(const char *context);

// Whether tiles of tileWidth x tileHeight suit a picture of width x height.
// A tile may be larger than the picture (writers use 64 x 64 tiles on tiny
// pictures), but one far beyond both the picture and any usual tile size is
// a damaged header: the readers would allocate the whole tile before the
// short file fails, hundreds of megabytes for a few bytes.
bool tiffTileSizeFits(uint32_t tileWidth, uint32_t tileHeight, int width, int height);

// Whether every strip or tile of the current directory is there to be read:
// an offset and a byte count that are not 0, data inside the file, and at
// least the bytes its compression needs for what the strip or tile decodes
// to (stored bytes times the compression's largest expansion). 0, code 3 for
// a damaged table, or code 2 for data past the end of the file. Checked
// before anything is allocated for the picture: libtiff pads a short table
// with zeros and, unmapped, reads an uncompressed strip at its full size
// from offset 0 (the file's own header as pixels).
int checkTiffStriles(TIFF *tif);

// The "SHA-1=" text of the ImageDescription tag; 1 when found.
int readTiffContentHash(const char *fileName, char *buffer, int bufferSize);
