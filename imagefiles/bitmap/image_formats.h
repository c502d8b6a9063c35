#pragma once

// The front end of the bitmap library: the formats it knows, finding a
// file's format from its name and its first bytes, loading an image or its
// header whatever the format, saving by output name, and the small lookups
// built on the two format tables.
//
// Every format plugs in the same way: a loader, a header reader and
// optionally a content-hash reader in the load table (kImageLoaders), and a
// raw ARGB saver in the save table. A format's code lives in its own folder
// under imagefiles/bitmap/.

#include <cstdint>

#include "imagefiles/bitmap/img_info.h"
#include "utils/char_string.h"
#include "utils/error_chain.h"
#include "utils/table.h"

// Image type ids.
enum ImageFileType : int32_t {
  kImageBMP = 0,
  kImageEXR = 1,
  kImageHDR = 2,
  kImageJPEG = 3,
  kImagePIC = 4,
  kImagePNG = 5,
  kImageSGI = 6,
  kImageTGA = 7,
  kImageTIFF = 8,
  kImagePSD = 9,
  kImageDDS = 10,
};

typedef KUtils::ErrorChain (*ImageLoadFunction)(const char *fileName, ImgBuffer *image, IMGINFO *info);
typedef KUtils::ErrorChain (*ImageHeaderFunction)(const char *fileName, IMGINFO *info);
typedef int (*ImageHashFunction)(const char *fileName, char *buffer, int bufferSize);
typedef KUtils::ErrorChain (*ImageSaveFunction)(const char *fileName, const IMGINFO *info, const uint32_t *pixels);

struct ImageLoaderDesc {
  char pattern[32];           // ".JPG|.JPEG|.JPE": upper-case extensions with their dot
  ImageLoadFunction loadFile; // null for Photoshop, which LoadImageFile calls itself
  ImageHeaderFunction loadHeader;
  ImageHashFunction readContentHash; // may be null
  int32_t type;
};

struct ImageFormatDesc {
  char extensions[64]; // "sgi;rgb;rgba": lower case, the first is the key
  char description[128];
};

constexpr int kImageLoaderCount = 11;
constexpr int kImageFormatCount = 11;
extern const ImageLoaderDesc kImageLoaders[kImageLoaderCount];
extern const ImageFormatDesc kImageFormatDescs[kImageFormatCount];

// --- loading ---------------------------------------------------------------

// By the load-table extension first; when that loader fails, by content.
// layerName and alphaName reach only the Photoshop loader; info may be null.
KUtils::ErrorChain LoadImageFile(const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
                                 IMGINFO *info);
KUtils::ErrorChain LoadImageFileSimple(const char *fileName, ImgBuffer *image, IMGINFO *info);
// info must not be null.
KUtils::ErrorChain LoadImageHeader(const char *fileName, IMGINFO *info);

// The load-table row recognised from the file's first 1024 bytes, or -1 (with
// the reason in result when given). DDS is known by its extension only.
int detectImageTypeInternal(KUtils::ErrorChain *result, const char *fileName);
// Row index of a type id in the load table, -1 when none.
int findLoaderRow(int type);
// The type id recognised from content, -1 when none.
int getImageFileType(const char *fileName);
// Load-table rule: some '|'-alternative of pattern ends the name (ASCII case
// ignored) and the name is longer than it.
bool matchesExtensionPattern(const char *fileName, const char *pattern);

// --- content hash ------------------------------------------------------------

// 1 with the hash text in buffer when the file's metadata holds one.
int getImageContentHash(const char *fileName, char *buffer, int bufferSize);
// The up to 40 characters after the last "SHA-1=" of text; 1 when the marker is there.
int extractContentHash(const char *text, char *buffer);

// --- extension lists (description table) ------------------------------------

// The row whose extensions begin with the name's extension, or -1; with
// firstExtension (at least 64 bytes) the row's key.
int getImageFormatIndex(const char *fileName, char *firstExtension);
void getImageFileExtensions(KUtils::Table<const char *> &list);
bool isImageFileExtensionKnown(const char *fileName);
// klimg always; exr when flags has 0x100.
bool isRawImageFormat(const char *fileName, int flags);
void makeImageFileName(const char *name, bool insertFrame, int frame, int digits, char *out, int outSize);

// --- library versions ----------------------------------------------------------

struct ImageLibraryVersion {
  KUtils::CharString name;
  KUtils::CharString version;
};
// libjpeg, libpng, libtiff and OpenEXR, as linked.
void getImageLibraryVersions(KUtils::Table<ImageLibraryVersion> &list);

// --- saving ------------------------------------------------------------------

// pixels: info->width x info->height ARGB values, top row first.
KUtils::ErrorChain SaveImageFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels);
// rgba: four floats per pixel, top row first.
KUtils::ErrorChain SaveImageFileFloat(const char *fileName, const IMGINFO *info, const float *rgba);
// A malloc'ed ARGB copy (free it with free), null when out of memory.
uint32_t *convertFloatToArgb(const IMGINFO *info, const float *rgba, IMGINFO *outInfo);
