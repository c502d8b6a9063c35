// Writing baseline JPEG files from raw ARGB buffers and from pixel buffers.

#include <cstdio>

#include "imagefiles/bitmap/bitmap_file.h"
#include "imagefiles/bitmap/pixel_buffer_rows.h"
#include "imagefiles/bitmap/jpeg/jpeg_error.h"
#include "imagefiles/bitmap/jpeg/jpeg_file.h"
#include "imagefiles/pixel_buffer.h"
#include "imagefiles/writer/image_writer_settings.h"
#include "utils/img_error.h"

namespace {

constexpr int kRawQuality = 85;

// Compresses height rows of three components; fillRow(y, row) fills one row
// of red, green, blue (or in the order `order` names: libjpeg converts any
// order to its colours with the same arithmetic) and answers false to abandon
// the image. A libjpeg error (a full disk among them) and an abandoned image
// both give code 7.
template <typename FillRow>
KUtils::ErrorChain encodeJpeg(const char *context, const char *fileName, int width, int height, int quality,
                              J_COLOR_SPACE order, FillRow fillRow) {
  KUtils::ErrorChain result;
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  KUtils::FileReplacement output;
  FILE *volatile file = nullptr;
  cinfo.err = initJpegErrorManager(&err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    output.discard();
    return KUtils::bitmapWriteResult(output, KUtils::ImgWriteError, context);
  }
  jpeg_create_compress(&cinfo);
  file = KUtils::openBitmapOutput(output, fileName, result, context);
  if (!file) {
    jpeg_destroy_compress(&cinfo);
    return result;
  }
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = order;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPARRAY row =
      cinfo.mem->alloc_sarray(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, JDIMENSION(width) * 3, 1);
  while (cinfo.next_scanline < cinfo.image_height) {
    if (!fillRow(int(cinfo.next_scanline), row[0])) {
      jpeg_destroy_compress(&cinfo);
      output.discard();
      KUtils::makeImgErrorFromCode(result, KUtils::ImgWriteError);
      return result;
    }
    jpeg_write_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return KUtils::bitmapWriteResult(output, KUtils::finishBitmapOutput(output, KUtils::ImgNoError), context);
}

} // namespace

KUtils::ErrorChain SaveJPGFile_pb(const char *fileName, KUtils::PixelBufferInterface *pb, int channel, int, int flags) {
  const int width = pb->getWidth(), height = pb->getHeight();
  const KUtils::PixelBufferRows rows(pb, flags);
  // The buffer's rows come blue first, straight into libjpeg's row.
  return encodeJpeg("SaveJPGFile_pb", fileName, width, height, KUtils::imageWriterSettings().jpegQuality, JCS_EXT_BGR,
                    [&](int y, JSAMPLE *out) { return rows.read(channel, -1, y, KUtils::kPixelRGB8, width * 3, out); });
}

KUtils::ErrorChain SaveJPGFile(const char *fileName, const IMGINFO *info, const uint32_t *pixels) {
  const int width = info->width;
  return encodeJpeg("SaveJPGFile", fileName, width, info->height, kRawQuality, JCS_RGB, [&](int y, JSAMPLE *out) {
    const uint32_t *row = pixels + size_t(y) * size_t(width);
    for (int x = 0; x < width; ++x) {
      out[3 * x] = JSAMPLE((row[x] >> 16) & 0xFF);
      out[3 * x + 1] = JSAMPLE((row[x] >> 8) & 0xFF);
      out[3 * x + 2] = JSAMPLE(row[x] & 0xFF);
    }
    return true;
  });
}
