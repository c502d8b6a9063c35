/*
 * Picks the codec for an image file and passes loading, header reading, content hashes and saving
 * on to it. Loading goes by the file name first and falls back on the leading bytes of the file
 * when that fails, so a misnamed file can still be read. Saving goes by the name alone, through a
 * second table whose first extension per row is the key to the saver. Float images keep their
 * floats for EXR and HDR and are reduced to 8-bit ARGB for the rest. The tables are constant, and
 * the functions share no other state.
 */
#include "imagefiles/bitmap/image_formats.h"

#include <cstdio> // before jpeglib.h, which needs FILE

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <OpenEXR/openexr_base.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/bmp/bmp_file.h"
#include "imagefiles/bitmap/dds/dds_file.h"
#include "imagefiles/bitmap/exr/exr_bitmap.h"
#include "imagefiles/bitmap/hdr/hdr_file.h"
#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/bitmap/psd/psd_file.h"
#include "imagefiles/bitmap/pic/pic_file.h"
#include "imagefiles/bitmap/png/png_file.h"
#include "imagefiles/bitmap/sgi/sgi_file.h"
#include "imagefiles/bitmap/tga/tga_file.h"
#include "imagefiles/bitmap/tiff/tiff_file.h"
#include "imagefiles/bitmap/tiff/tiff_support.h"
#include "utils/file_names.h"
#include "utils/img_error.h"
#include "utils/path_utils.h"

// A row's index is not its type value; findLoaderRow translates. PSD has no loadFile because its
// loader also takes layer and alpha names, so files must be loaded through loadRow, which handles
// that row itself. loadHeader is set in each row and is called without a check.
const ImageLoaderDesc kImageLoaders[kImageLoaderCount] = {
    {".PNG", LoadPNGFile, LoadPNGHeader, nullptr, kImagePNG},
    {".TGA", LoadTGAFile, LoadTGAHeader, nullptr, kImageTGA},
    {".JPG|.JPEG|.JPE", LoadJPGFile, LoadJPGHeader, nullptr, kImageJPEG},
    {".BMP", LoadBMPFile, LoadBMPHeader, nullptr, kImageBMP},
    {".EXR", LoadEXRFile, LoadEXRHeader, readExrContentHash, kImageEXR},
    {".HDR", LoadHDRFile, LoadHDRHeader, nullptr, kImageHDR},
    {".SGI|.RGB|.RGBA", LoadSGIFile, LoadSGIHeader, nullptr, kImageSGI},
    {".PIC", LoadPICFile, LoadPICHeader, nullptr, kImagePIC},
    {".TIF|.TIFF", LoadTIFFile, LoadTIFHeader, readTiffContentHash, kImageTIFF},
    {".PSD", nullptr, LoadPSDHeader, nullptr, kImagePSD},
    {".DDS", LoadDDSFile, LoadDDSHeader, nullptr, kImageDDS},
};

// The first extension of a row is its key, compared with kImageSavers and in isRawImageFormat, so
// changing it means changing those too. Row order matters as well: extensions match by prefix and
// the first matching row wins.
const ImageFormatDesc kImageFormatDescs[kImageFormatCount] = {
    {"png", "Portable Network Graphics (*.png)"},
    {"bmp", "Windows bitmap (*.bmp)"},
    {"tga", "Targa image file (*.tga)"},
    {"hdr", "Radiance High-Dynamic Range image (*.hdr)"},
    {"sgi;rgb;rgba", "Silicon Graphics (*.sgi *.rgb *.rgba)"},
    {"jpg;jpeg", "JPEG image file (*.jpg *.jpeg)"},
    {"exr", "OpenEXR image file (*.exr)"},
    {"pic", "Softimage PICT file (*.pic)"},
    {"tif;tiff", "Tagged image file format (*.tif *.tiff)"},
    {"psd", "Photoshop (*.psd)"},
    {"klimg", "Kelo image file (*.klimg)"},
};

namespace {

// The raw ARGB savers, by the key extension of a description-table row.
struct ImageSaverDesc {
  // Must equal the first extension of a row in kImageFormatDescs, in lower case, since
  // SaveImageFile compares with strcmp.
  const char *key;
  ImageSaveFunction save;
};

// Formats without an entry here, such as hdr and psd, are answered with ImgNotSupported by
// SaveImageFile.
const ImageSaverDesc kImageSavers[] = {
    {"png", SavePNGFile},       {"tga", SaveTGAFile}, {"jpg", SaveJPGFile}, {"bmp", SaveBMPFile},
    {"exr", SaveEXRBitmapFile}, {"sgi", SaveSGIFile}, {"pic", SavePICFile}, {"tif", SaveTIFFile},
};

constexpr int kDetectBytes = 1024;

// Returns the code of the loader's result, 0 for success, and replaces whatever result held
// before.
int loadRow(int row, const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
            IMGINFO *info, KUtils::ErrorChain &result) {
  const ImageLoaderDesc &d = kImageLoaders[row];
  if (d.type == kImagePSD)
    result = LoadPSDFile(fileName, layerName, alphaName, image, info);
  else
    result = d.loadFile(fileName, image, info);
  return result.getCode(0);
}

int findPatternRow(const char *fileName) {
  for (int row = 0; row < kImageLoaderCount; ++row)
    if (matchesExtensionPattern(fileName, kImageLoaders[row].pattern)) return row;
  return -1;
}

// The extension as the description table sees it: after the last '.', or
// the whole name without one.
const char *extensionOf(const char *fileName) {
  const char *dot = std::strrchr(fileName, '.');
  return dot ? dot + 1 : fileName;
}

// True when ext is a prefix of the entry, so "jpe" finds "jpeg" and "tif" finds "tiff". entry need
// not end at entryLength, as it points into a list separated by semicolons.
bool startsWithIgnoringCase(const char *entry, size_t entryLength, const char *ext, size_t extLength) {
  if (extLength > entryLength) return false;
  for (size_t i = 0; i < extLength; ++i)
    if (std::tolower(static_cast<unsigned char>(entry[i])) != std::tolower(static_cast<unsigned char>(ext[i])))
      return false;
  return true;
}

// out gets no size check: it must hold the longest first extension and its terminator, six bytes
// for "klimg". The callers here pass 64.
void copyFirstExtension(int row, char *out) {
  const char *ext = kImageFormatDescs[row].extensions;
  const char *semi = std::strchr(ext, ';');
  const size_t n = semi ? size_t(semi - ext) : std::strlen(ext);
  std::memcpy(out, ext, n);
  out[n] = 0;
}

// Signed on purpose of the caller's test: a stored 0xFFFF becomes -1 and fails the > 0 check on
// the TGA size.
int16_t le16(const unsigned char *p) { return int16_t(p[0] | (p[1] << 8)); }
uint32_t be16(const unsigned char *p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Returns a type, not a table row. The fixed signatures are compared without looking at n, so b
// must have at least 8 readable bytes; detectImageTypeInternal ensures this with a zero-filled
// buffer.
int detectFromBytes(const unsigned char *b, int n) {
  static const unsigned char kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::memcmp(b, kPng, 8) == 0) return kImagePNG;
  if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF && b[3] >= 0xC0) return kImageJPEG;
  if (b[0] == 'B' && b[1] == 'M') return kImageBMP;
  if (b[0] == 0x76 && b[1] == 0x2F && b[2] == 0x31 && b[3] == 0x01) return kImageEXR;
  if (b[0] == '#' && b[1] == '?') return kImageHDR;
  if (b[0] == 0x01 && b[1] == 0xDA) return kImageSGI;
  if (b[0] == 0x53 && b[1] == 0x80 && b[2] == 0xF6 && b[3] == 0x34) return kImagePIC;
  if ((b[0] == 'I' && b[1] == 'I' && b[2] == 0x2A && b[3] == 0) ||
      (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 0x2A))
    return kImageTIFF;
  // TGA has no signature at its start, so its header fields are tested for plausible values, and
  // this comes after the short signatures. A PSD file does not pass as TGA: its third byte is 'P',
  // 80, which is not an accepted image type.
  if (n >= 18) {
    const int type = b[2], depth = b[16];
    if ((type <= 3 || (type >= 9 && type <= 11)) && le16(b + 12) > 0 && le16(b + 14) > 0 &&
        (depth <= 8 || depth % 8 == 0))
      return kImageTGA;
  }
  // The PSD header takes 26 bytes, with its numbers stored high byte first. Besides the signature,
  // its fields must be in range, so a text that happens to start with 8BPS is not enough.
  if (n >= 26 && std::memcmp(b, "8BPS", 4) == 0) {
    const uint32_t version = be16(b + 4), channels = be16(b + 12), height = be32(b + 14), width = be32(b + 18);
    const uint32_t depth = be16(b + 22), mode = be16(b + 24);
    const bool depthOk = depth == 1 || depth == 8 || depth == 16 || depth == 32;
    const bool modeOk = mode <= 4 || mode == 7 || mode == 8 || mode == 9;
    // Version 2 (the large document layout, up to 300000 pixels a side) is a Photoshop file too,
    // which the Photoshop loader answers as not supported.
    const uint32_t side = version == 2 ? 300000 : 30000;
    if ((version == 1 || version == 2) && channels >= 1 && channels <= 56 && height >= 1 && height <= side &&
        width >= 1 && width <= side && depthOk && modeOk)
      return kImagePSD;
  }
  return -1;
}

} // namespace

bool matchesExtensionPattern(const char *fileName, const char *pattern) {
  if (!fileName || !pattern) return false;
  const size_t nameLength = std::strlen(fileName);
  const char *alt = pattern;
  while (*alt) {
    const char *bar = std::strchr(alt, '|');
    const size_t n = bar ? size_t(bar - alt) : std::strlen(alt);
    // The name must be longer than the extension, so a file called just ".png" does not match.
    // Empty alternatives are skipped. "a.jpeg" fails on ".JPG" and matches the next alternative,
    // ".JPEG".
    if (n > 0 && nameLength > n && strncasecmp(fileName + nameLength - n, alt, n) == 0) return true;
    if (!bar) break;
    alt = bar + 1;
  }
  return false;
}

int findLoaderRow(int type) {
  for (int row = 0; row < kImageLoaderCount; ++row)
    if (kImageLoaders[row].type == type) return row;
  return -1;
}

// Returns a row of kImageLoaders, or -1. result may be null when the caller does not need the
// reason for a failure.
int detectImageTypeInternal(KUtils::ErrorChain *result, const char *fileName) {
  if (!fileName || !*fileName) {
    if (result)
      KUtils::makeImgError(*result, "detectImageTypeInternal", KUtils::ImgCannotOpenFile, "No filename provided!");
    return -1;
  }
  // Zero-filled because a file may be shorter than the bytes the signature tests look at.
  unsigned char bytes[kDetectBytes] = {};
  FILE *f = KUtils::openFileWithRetry(fileName, "rb");
  if (!f) {
    if (result) KUtils::reportOpenFailure(*result, "detectImageTypeInternal");
    return -1;
  }
  const size_t n = std::fread(bytes, 1, sizeof bytes, f);
  // The error flag has to be read before fclose, after which f is no longer valid.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (n == 0 || failed) {
    if (result)
      KUtils::makeImgError(*result, "detectImageTypeInternal", KUtils::ImgReadError, "Failed to read the header!");
    return -1;
  }
  const int type = detectFromBytes(bytes, int(n));
  if (type < 0) {
    if (result) KUtils::makeImgError(*result, nullptr, KUtils::ImgFormatError, nullptr);
    return -1;
  }
  return findLoaderRow(type);
}

int getImageFileType(const char *fileName) {
  const int row = detectImageTypeInternal(nullptr, fileName);
  return row < 0 ? -1 : kImageLoaders[row].type;
}

// Tries the loader the extension names, and looks at the content if there is none or it fails. A
// PNG file named .jpg first fails in LoadJPGFile, is then detected as PNG and loaded by
// LoadPNGFile. info may be null.
KUtils::ErrorChain LoadImageFile(const char *fileName, const char *layerName, const char *alphaName, ImgBuffer *image,
                                 IMGINFO *info) {
  KUtils::ErrorChain result;
  if (info) *info = IMGINFO();
  if (!fileName || !KUtils::fileExists(fileName)) {
    KUtils::makeImgError(result, "LoadImageFile", KUtils::ImgCannotOpenFile, "Failed to open file: no such file");
    return result;
  }
  const int row = findPatternRow(fileName);
  if (row >= 0 && loadRow(row, fileName, layerName, alphaName, image, info, result) == 0) return result;
  KUtils::ErrorChain detection;
  const int detected = detectImageTypeInternal(&detection, fileName);
  // Some formats (DDS) cannot be told by their content: when the content
  // names no format, the extension's loader knows best why the file failed.
  if (detected < 0) return row >= 0 ? result : detection;
  // The content confirms the loader that has just failed, so its error stands and the file is not
  // read a second time.
  if (detected == row) return result;
  loadRow(detected, fileName, layerName, alphaName, image, info, result);
  return result;
}

KUtils::ErrorChain LoadImageFileSimple(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return LoadImageFile(fileName, nullptr, nullptr, image, info);
}

// Follows the same two steps as LoadImageFile, but info must not be null because it is reset
// straight away.
KUtils::ErrorChain LoadImageHeader(const char *fileName, IMGINFO *info) {
  KUtils::ErrorChain result;
  *info = IMGINFO();
  if (!fileName || !KUtils::fileExists(fileName)) {
    KUtils::makeImgError(result, "LoadImageHeader", KUtils::ImgCannotOpenFile, "Failed to open file: no such file");
    return result;
  }
  const int row = findPatternRow(fileName);
  if (row >= 0) {
    result = kImageLoaders[row].loadHeader(fileName, info);
    if (result.getCode(0) == 0) return result;
  }
  KUtils::ErrorChain detection;
  const int detected = detectImageTypeInternal(&detection, fileName);
  // With no format detected, the error from the extension's loader is preferred; without such a
  // loader, the reason the detection failed is returned.
  if (detected < 0) return row >= 0 ? result : detection;
  if (detected == row) return result;
  return kImageLoaders[detected].loadHeader(fileName, info);
}

// Copies what follows the last "SHA-1=" in text, at most 40 characters, the length of a SHA-1 in
// hex. buffer needs room for 41 bytes. Returns 1 when the marker is found, even if fewer
// characters follow it, and 0 otherwise.
int extractContentHash(const char *text, char *buffer) {
  if (!text) return 0;
  static const char kMarker[] = "SHA-1=";
  const size_t markerLength = sizeof kMarker - 1;
  const size_t length = std::strlen(text);
  if (length < markerLength) return 0;
  // Goes backwards so that the last marker wins. The decrement inside the test lets the unsigned
  // index reach 0 without wrapping: for a text of 9 characters start takes the values 3, 2, 1, 0.
  for (size_t start = length - markerLength + 1; start-- > 0;) {
    if (std::memcmp(text + start, kMarker, markerLength) == 0) {
      const char *hash = text + start + markerLength;
      size_t n = std::strlen(hash);
      if (n > 40) n = 40;
      std::memcpy(buffer, hash, n);
      buffer[n] = 0;
      return 1;
    }
  }
  return 0;
}

int getImageContentHash(const char *fileName, char *buffer, int bufferSize) {
  if (!fileName || !buffer || !KUtils::fileExists(fileName)) return 0;
  const int row = findPatternRow(fileName);
  // A row without a hash reader, or one that finds nothing, is not final: the content may show
  // that the file is of another type that does carry a hash.
  if (row >= 0 && kImageLoaders[row].readContentHash) {
    const int found = kImageLoaders[row].readContentHash(fileName, buffer, bufferSize);
    if (found) return found;
  }
  const int detected = detectImageTypeInternal(nullptr, fileName);
  if (detected >= 0 && detected != row && kImageLoaders[detected].readContentHash)
    return kImageLoaders[detected].readContentHash(fileName, buffer, bufferSize);
  return 0;
}

// Returns the row in kImageFormatDescs, not in kImageLoaders; the two tables differ in order and
// content. firstExtension may be null; otherwise it receives the row's key, so "photo.JPEG" gives
// "jpg".
int getImageFormatIndex(const char *fileName, char *firstExtension) {
  if (!fileName) return -1;
  const char *ext = extensionOf(fileName);
  const size_t extLength = std::strlen(ext);
  for (int row = 0; row < kImageFormatCount; ++row) {
    const char *entry = kImageFormatDescs[row].extensions;
    while (true) {
      const char *semi = std::strchr(entry, ';');
      const size_t n = semi ? size_t(semi - entry) : std::strlen(entry);
      if (startsWithIgnoringCase(entry, n, ext, extLength)) {
        if (firstExtension) copyFirstExtension(row, firstExtension);
        return row;
      }
      if (!semi) break;
      entry = semi + 1;
    }
  }
  return -1;
}

void getImageFileExtensions(KUtils::Table<const char *> &list) {
  list.setCount(kImageFormatCount, false);
  // The entries point into the constant table, so the caller must not free them.
  for (int row = 0; row < kImageFormatCount; ++row) list[row] = kImageFormatDescs[row].extensions;
}

bool isImageFileExtensionKnown(const char *fileName) { return getImageFormatIndex(fileName, nullptr) >= 0; }

bool isRawImageFormat(const char *fileName, int flags) {
  char key[64];
  if (getImageFormatIndex(fileName, key) < 0) return false;
  if (strcasecmp(key, "klimg") == 0) return true;
  // EXR counts as raw when bit 0x100 of flags is set, klimg regardless of flags.
  return strcasecmp(key, "exr") == 0 && (flags & 0x100) != 0;
}

void makeImageFileName(const char *name, bool insertFrame, int frame, int digits, char *out, int outSize) {
  if (outSize < 1) return;
  KUtils::copyString(out, name ? name : "", outSize);
  if (!insertFrame) return;
  // The frame name is built in a separate buffer because out is its input, and is then copied
  // back, limited to outSize.
  char work[KUtils::kMaxPathBytes];
  KUtils::makeFrameFileName(out, digits, frame, work, sizeof work, true);
  KUtils::copyString(out, work, outSize);
}

void getImageLibraryVersions(KUtils::Table<ImageLibraryVersion> &list) {
  list.setCount(0);
  char text[128];
  // Takes whatever text holds at that moment, so text must be filled before each call.
  auto add = [&](const char *name) {
    ImageLibraryVersion *v = list.newElement();
    v->name = name;
    v->version = text;
  };
  // The last digit becomes a letter: 62 prints as 6b.
  std::snprintf(text, sizeof text, "%d%c", JPEG_LIB_VERSION / 10, 'a' + JPEG_LIB_VERSION % 10 - 1);
  add("libjpeg");
  const unsigned long png = png_access_version_number();
  // The number packs two decimal digits each for minor and patch: 10203 prints as 1.2.3.
  std::snprintf(text, sizeof text, "%lu.%lu.%lu", png / 10000, (png % 10000) / 100, png % 100);
  add("libpng");
  const char *tiff = TIFFGetVersion();
  const char *mark = tiff ? std::strstr(tiff, "Version") : nullptr;
  // "Version" and the character after it make 8, so the length test keeps start within the string.
  // When the word is not found, libtiff is left out of the list.
  if (mark && std::strlen(mark) >= 8) {
    const char *start = mark + 8;
    size_t n = 0;
    while (start[n] && !std::isspace(static_cast<unsigned char>(start[n])) && n < sizeof text - 1) ++n;
    std::memcpy(text, start, n);
    text[n] = 0;
    add("libtiff");
  }
  int major = 0, minor = 0, patch = 0;
  const char *extra = nullptr;
  exr_get_library_version(&major, &minor, &patch, &extra);
  std::snprintf(text, sizeof text, "%d.%d.%d%s", major, minor, patch, extra ? extra : "");
  add("OpenEXR");
}

KUtils::ErrorChain SaveImageFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  KUtils::ErrorChain result;
  char key[64];
  if (!fileName || getImageFormatIndex(fileName, key) < 0) {
    KUtils::makeImgErrorFromCode(result, KUtils::ImgNotSupported);
    return result;
  }
  // key comes from the table in lower case, so an exact comparison is enough even for a name
  // ending in .PNG.
  for (const ImageSaverDesc &saver : kImageSavers)
    if (std::strcmp(key, saver.key) == 0) return saver.save(fileName, info, pixels);
  KUtils::makeImgErrorFromCode(result, KUtils::ImgNotSupported);
  return result;
}

// Returns calloc memory that the caller must release with free, or null for an invalid size or
// when memory runs out. outInfo is written on success alone.
uint32_t *convertFloatToArgb(const IMGINFO *info, const float *rgba, IMGINFO *outInfo) {
  if (!KUtils::isBitmapSizeValid(info->width, info->height)) return nullptr;
  const size_t n = size_t(info->width) * size_t(info->height);
  uint32_t *out = static_cast<uint32_t *>(std::calloc(n, sizeof(uint32_t)));
  if (!out) return nullptr;
  auto byte = [](float v) -> uint32_t {
    // NaN is caught first, since converting it to an integer is undefined.
    if (!(v == v)) return 0; // NaN
    // Clamps before converting and then cuts off the fraction: 0.5 gives 127, 2.0 gives 255 and
    // -1.0 gives 0.
    const float c = std::min(std::max(v * 255.0f, 0.0f), 255.0f);
    return uint32_t(c);
  };
  for (size_t i = 0; i < n; ++i) {
    const float *p = rgba + 4 * i;
    out[i] = makeArgb(byte(p[3]), byte(p[0]), byte(p[1]), byte(p[2]));
  }
  *outInfo = *info;
  outInfo->bitsPerPixel = 32;
  outInfo->channels = 4;
  outInfo->bytesPerPixel = 4;
  return out;
}

KUtils::ErrorChain SaveImageFileFloat(const char *fileName, const IMGINFO *info, const float *rgba) {
  KUtils::ErrorChain result;
  const size_t length = fileName ? std::strlen(fileName) : 0;
  // The last four characters including the dot; for a shorter or null name the empty string
  // matches neither format.
  const char *tail = length >= 4 ? fileName + length - 4 : "";
  if (strcasecmp(tail, ".EXR") == 0) return SaveEXRFloatFile(fileName, info, rgba);
  if (strcasecmp(tail, ".HDR") == 0) {
    if (!KUtils::isBitmapSizeValid(info->width, info->height)) {
      KUtils::makeImgErrorFromCode(result, KUtils::ImgInternalError);
      return result;
    }
    const size_t n = size_t(info->width) * size_t(info->height);
    // SaveHDRFile takes three floats per pixel, so the image is repacked without alpha.
    std::unique_ptr<float[]> rgb(new (std::nothrow) float[n * 3]);
    if (!rgb) {
      KUtils::makeImgErrorFromCode(result, KUtils::ImgOutOfMemory);
      return result;
    }
    for (size_t i = 0; i < n; ++i)
      for (int c = 0; c < 3; ++c) rgb[3 * i + c] = rgba[4 * i + c];
    return SaveHDRFile(fileName, info, rgb.get());
  }
  // The other formats get 8 bits per channel; the copy carries the changed pixel layout and leaves
  // the caller's info as it was.
  IMGINFO converted = *info;
  uint32_t *argb = convertFloatToArgb(info, rgba, &converted);
  if (!argb) {
    KUtils::makeImgErrorFromCode(result, KUtils::ImgOutOfMemory);
    return result;
  }
  result = SaveImageFile(fileName, &converted, argb);
  // Released after the save whether or not it succeeded, as result already holds the outcome.
  std::free(argb);
  return result;
}
