// Reading JPEG files and arrays.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <jerror.h>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/jpeg/jpeg_error.h"
#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "utils/img_error.h"

namespace {

// Memory input: the whole array is the buffer; running out of it is an error
// rather than the end of the image that libjpeg's own sources make of it.
void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

constexpr char kDataEnded[] = "Premature end of JPEG data";

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// The most scans a picture may have. A progressive picture needs a dozen or so; each scan
// costs a pass over the whole picture whatever its size, so thousands of scans of a few
// bytes each (an AC scan of nothing but end-of-band runs) would cost minutes for a file of
// a megabyte. libjpeg-turbo's own tools guard the same way (djpeg -maxscans).
constexpr int kMaxScans = 500;

// The scans of a large picture are bounded by the work they make too: every block a scan
// covers is decoded again, so a few hundred scans of a 16384 x 16384 picture (a file of a
// megabyte) took minutes. An encoder's progression goes over each block about six times
// (libjpeg's own) and never near this many; small pictures keep their few hundred scans.
constexpr uint64_t kMaxPasses = 32;
constexpr uint64_t kFreeBlockVisits = uint64_t(1) << 21;

// libjpeg's progress monitor with the reader's count of the blocks the scans so far cover.
struct ScanLimit {
  jpeg_progress_mgr pub{};
  int countedScan = 0;
  uint64_t blockVisits = 0;
};

uint64_t blocksOf(const jpeg_component_info *c) { return uint64_t(c->width_in_blocks) * uint64_t(c->height_in_blocks); }

void stopRead(j_common_ptr cinfo, const char *reason) {
  JpegErrorManager *manager = reinterpret_cast<JpegErrorManager *>(cinfo->err);
  std::snprintf(manager->reason, sizeof manager->reason, "%s", reason);
  longjmp(manager->jump, 1);
}

// Called as libjpeg reads, before each row of a scan is decoded: too many scans, or scans
// that together pass over the picture too often, end the read.
void limitScans(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    char reason[64];
    std::snprintf(reason, sizeof reason, "More than %d scans in the JPEG data", kMaxScans);
    stopRead(cinfo, reason);
  }
  ScanLimit *limit = reinterpret_cast<ScanLimit *>(d->progress);
  if (d->input_scan_number == limit->countedScan || d->comps_in_scan <= 0) return;
  limit->countedScan = d->input_scan_number;
  for (int k = 0; k < d->comps_in_scan && k < MAX_COMPS_IN_SCAN; ++k)
    if (d->cur_comp_info[k]) limit->blockVisits += blocksOf(d->cur_comp_info[k]);
  uint64_t pictureBlocks = 0;
  for (int c = 0; c < d->num_components; ++c) pictureBlocks += blocksOf(&d->comp_info[c]);
  if (limit->blockVisits > std::max(kMaxPasses * pictureBlocks, kFreeBlockVisits)) {
    char reason[80];
    std::snprintf(reason, sizeof reason, "The JPEG's scans pass over the picture more than %d times", int(kMaxPasses));
    stopRead(cinfo, reason);
  }
}

boolean fillInputBuffer(j_decompress_ptr cinfo) {
  JpegErrorManager *manager = reinterpret_cast<JpegErrorManager *>(cinfo->err);
  std::snprintf(manager->reason, sizeof manager->reason, "%s", kDataEnded);
  cinfo->err->msg_code = JERR_INPUT_EMPTY;
  cinfo->err->error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  return FALSE;
}

void skipInputData(j_decompress_ptr cinfo, long n) {
  if (n <= 0) return;
  jpeg_source_mgr *src = cinfo->src;
  const size_t skip = size_t(n) < src->bytes_in_buffer ? size_t(n) : src->bytes_in_buffer;
  src->next_input_byte += skip;
  src->bytes_in_buffer -= skip;
}

// Ink times black on the 0..255 scale, rounded.
unsigned inkTimesBlack(unsigned ink, unsigned black) { return (ink * black + 127) / 255; }

// Four components are CMYK (libjpeg gives a YCCK file back as CMYK too). They are stored
// as Adobe's programs write them, inverted (255 is no ink), so each colour is the stored
// value times the stored black. Readers take every four-component JPEG so, marker or not
// (libjpeg itself writes Adobe's marker into each); the picture is opaque.
// `argb` holds a row of the image's pixels.
void deliverScanline(ImgBuffer *image, int y, const JSAMPLE *line, int width, int components, uint32_t *argb) {
  for (int x = 0; x < width; ++x) {
    const JSAMPLE *c = line + size_t(x) * size_t(components);
    if (components == 4)
      argb[x] = makeArgb(255, inkTimesBlack(c[0], c[3]), inkTimesBlack(c[1], c[3]), inkTimesBlack(c[2], c[3]));
    else if (components == 3)
      argb[x] = makeArgb(255, c[0], c[1], c[2]);
    else
      argb[x] = makeArgb(255, c[0], c[0], c[0]);
  }
  image->setArgbRow(y, width, argb);
}

// The input bytes not yet read by libjpeg: what its buffer holds and, for a
// file, what follows in the file (UINT64_MAX when that cannot be told).
uint64_t unreadInput(j_decompress_ptr cinfo, FILE *file) {
  const uint64_t inFile = file ? KUtils::fileBytesLeft(file) : 0;
  return inFile == UINT64_MAX ? inFile : inFile + cinfo->src->bytes_in_buffer;
}

// Whether what follows the first scan header can be the scan the header
// announces. Huffman codes are at least one bit long: every block of a
// sequential scan takes at least a DC code and an end-of-block code, every
// block of a progressive first DC scan at least its DC code. Arithmetic
// coding has no such floor, and its data may lawfully stop short (the
// decoder supplies zeros to the end of the picture): a few bytes can be a
// whole plain picture of any size, so its scan must only have begun.
bool scanCanBePresent(j_decompress_ptr cinfo, FILE *file) {
  const uint64_t left = unreadInput(cinfo, file);
  if (left == UINT64_MAX) return true;
  uint64_t bits = 0;
  const bool firstDcScan = cinfo->Ss == 0 && cinfo->Ah == 0;
  if (!cinfo->arith_code && (!cinfo->progressive_mode || firstDcScan)) {
    const uint64_t perBlock = cinfo->progressive_mode ? 1 : 2;
    for (int k = 0; k < cinfo->comps_in_scan; ++k) {
      const jpeg_component_info *c = cinfo->cur_comp_info[k];
      bits += uint64_t(c->width_in_blocks) * uint64_t(c->height_in_blocks) * perBlock;
    }
  }
  return left >= std::max<uint64_t>((bits + 7) / 8, 1);
}

// Reads from file, or else from data/size; the header only when image is null.
// When the data ends early the error (code 3) gets its reason in *reason.
int decodeJpeg(FILE *file, const uint8_t *data, size_t size, ImgBuffer *image, IMGINFO *info, std::string *reason) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_source_mgr memorySource;
  cinfo.err = initJpegErrorManager(&err);
  volatile bool allocated = false; // read after a jump back
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    if (allocated) image->deallocate();
    if (err.reason[0]) *reason = err.reason;
    return KUtils::ImgFormatError;
  }
  jpeg_create_decompress(&cinfo);
  ScanLimit progress;
  progress.pub.progress_monitor = limitScans;
  cinfo.progress = &progress.pub;
  if (file) {
    jpeg_stdio_src(&cinfo, file);
  } else {
    memorySource.init_source = initSource;
    memorySource.fill_input_buffer = fillInputBuffer;
    memorySource.skip_input_data = skipInputData;
    memorySource.resync_to_restart = jpeg_resync_to_restart;
    memorySource.term_source = termSource;
    memorySource.next_input_byte = data;
    memorySource.bytes_in_buffer = size;
    cinfo.src = &memorySource;
  }
  jpeg_read_header(&cinfo, TRUE);
  if (!KUtils::isBitmapSizeValid(cinfo.image_width, cinfo.image_height)) {
    jpeg_destroy_decompress(&cinfo);
    return KUtils::ImgFormatError;
  }
  if (!image) {
    info->width = int(cinfo.image_width);
    info->height = int(cinfo.image_height);
    info->channels = 4;
    info->bitsPerPixel = 128;
    info->bytesPerPixel = 16;
    jpeg_destroy_decompress(&cinfo);
    return KUtils::ImgNoError;
  }
  // The picture is allocated only for data that can fill it: a header over a
  // scan far too short for it is refused first.
  if (!scanCanBePresent(&cinfo, file)) {
    jpeg_destroy_decompress(&cinfo);
    *reason = kDataEnded;
    return KUtils::ImgFormatError;
  }
  // Colour pictures are decoded straight into the image's pixel order: blue,
  // green, red and an alpha libjpeg sets to 255 are an ARGB word in memory on a
  // little-endian machine, so a row needs no pass of its own before the image
  // takes it (libjpeg converts to either order with the same arithmetic).
  const bool direct = kLittleEndian && cinfo.out_color_space == JCS_RGB;
  if (direct) cinfo.out_color_space = JCS_EXT_BGRA;
  // The destination is allocated before libjpeg's own image buffers, so a
  // caller that cannot hold the image stops the read before they are made.
  jpeg_calc_output_dimensions(&cinfo);
  const int components = cinfo.output_components;
  if (components != 1 && components != 3 && components != 4) {
    jpeg_destroy_decompress(&cinfo);
    return KUtils::ImgFormatError;
  }
  const int width = int(cinfo.output_width), height = int(cinfo.output_height);
  image->setSize(width, height);
  if (!image->allocate()) {
    jpeg_destroy_decompress(&cinfo);
    return KUtils::ImgOutOfMemory;
  }
  allocated = true;
  jpeg_start_decompress(&cinfo);
  // libjpeg's pool aligns what it hands out for any type, and frees it with the decoder.
  uint32_t *const argb = static_cast<uint32_t *>(
      cinfo.mem->alloc_large(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, size_t(width) * sizeof(uint32_t)));
  if (direct) {
    // Into the image's own row where it has one, else through a row of ours.
    while (cinfo.output_scanline < cinfo.output_height) {
      uint32_t *const own = image->argbRowStorage(int(cinfo.output_scanline));
      uint32_t *const into = own ? own : argb;
      JSAMPROW row = reinterpret_cast<JSAMPROW>(into);
      jpeg_read_scanlines(&cinfo, &row, 1);
      image->setArgbRow(int(cinfo.output_scanline) - 1, width, into);
    }
  } else {
    JSAMPARRAY line =
        cinfo.mem->alloc_sarray(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, JDIMENSION(width * components), 1);
    while (cinfo.output_scanline < cinfo.output_height) {
      jpeg_read_scanlines(&cinfo, line, 1);
      deliverScanline(image, int(cinfo.output_scanline) - 1, line[0], width, components, argb);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (info) {
    const int channels = components == 4 ? 3 : components; // CMYK (and the direct colours) arrive as RGB
    info->width = width;
    info->height = height;
    info->channels = channels;
    info->bitsPerPixel = 8 * channels;
    info->bytesPerPixel = 4 * channels;
  }
  return KUtils::ImgNoError;
}

// result, or with a reason the same code under context with that text.
KUtils::ErrorChain withReason(const char *context, const KUtils::ErrorChain &result, const std::string &reason) {
  if (reason.empty()) return result;
  KUtils::ErrorChain out;
  KUtils::makeImgError(out, context, result.getCode(0), "%s", reason.c_str());
  return out;
}

KUtils::ErrorChain loadFile(const char *context, const char *fileName, ImgBuffer *image, IMGINFO *info) {
  std::string reason;
  const KUtils::ErrorChain result = KUtils::withBitmapFile(
      fileName, "rb", context, [&](FILE *f) { return decodeJpeg(f, nullptr, 0, image, info, &reason); });
  return withReason(context, result, reason);
}

KUtils::ErrorChain loadArray(const char *context, const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info) {
  std::string reason;
  const KUtils::ErrorChain result = KUtils::withBitmapArray(
      data, size, context, "JPEG", [&] { return decodeJpeg(nullptr, data, size_t(size), image, info, &reason); });
  return withReason(context, result, reason);
}

} // namespace

KUtils::ErrorChain LoadJPGHeader(const char *fileName, IMGINFO *info) {
  return loadFile("LoadJPGHeader", fileName, nullptr, info);
}

KUtils::ErrorChain LoadJPGFile(const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return loadFile("LoadJPGFile", fileName, image, info);
}

KUtils::ErrorChain LoadJPGArrayHeader(const uint8_t *data, int size, IMGINFO *info) {
  return loadArray("LoadJPGArrayHeader", data, size, nullptr, info);
}

KUtils::ErrorChain LoadJPGArray(const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info) {
  return loadArray("LoadJPGArray", data, size, image, info);
}
