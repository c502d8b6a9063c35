// Reading JPEG files and arrays.

#include <cstdio>
#include <cstring>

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

boolean fillInputBuffer(j_decompress_ptr cinfo) {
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

void deliverScanline(ImgBuffer *image, int y, const JSAMPLE *line, int width, int components) {
  for (int x = 0; x < width; ++x) {
    const JSAMPLE *c = line + size_t(x) * size_t(components);
    uint32_t argb;
    if (components == 4)
      argb = makeArgb(c[3], c[0], c[1], c[2]); // CMYK components taken as red, green, blue, alpha
    else if (components == 3)
      argb = makeArgb(255, c[0], c[1], c[2]);
    else
      argb = makeArgb(255, c[0], c[0], c[0]);
    image->setPixel(x, y, argb);
  }
}

// Reads from file, or else from data/size; the header only when image is null.
int decodeJpeg(FILE *file, const uint8_t *data, size_t size, ImgBuffer *image, IMGINFO *info) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  jpeg_source_mgr memorySource;
  cinfo.err = initJpegErrorManager(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return KUtils::ImgFormatError;
  }
  jpeg_create_decompress(&cinfo);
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
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY line =
      cinfo.mem->alloc_sarray(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, JDIMENSION(width * components), 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    jpeg_read_scanlines(&cinfo, line, 1);
    deliverScanline(image, int(cinfo.output_scanline) - 1, line[0], width, components);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  if (info) {
    info->width = width;
    info->height = height;
    info->channels = components;
    info->bitsPerPixel = 8 * components;
    info->bytesPerPixel = 4 * components;
  }
  return KUtils::ImgNoError;
}

KUtils::ErrorChain loadFile(const char *context, const char *fileName, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapFile(fileName, "rb", context,
                                [&](FILE *f) { return decodeJpeg(f, nullptr, 0, image, info); });
}

KUtils::ErrorChain loadArray(const char *context, const uint8_t *data, int size, ImgBuffer *image, IMGINFO *info) {
  return KUtils::withBitmapArray(data, size, context, "JPEG",
                                 [&] { return decodeJpeg(nullptr, data, size_t(size), image, info); });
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
