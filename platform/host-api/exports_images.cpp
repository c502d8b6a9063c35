// The C interface over textures and images: pixel rows of blue, green, red (and alpha), each row
// possibly followed by padding, so the data size is height times the row stride.

#include <cstring>

#include "platform/host-api/host_api_objects.h"

using namespace host_standin;

namespace {

// The size is the number of bytes really held, not one worked out from width and height, so it
// stays true after KeloHostTest_TextureTruncateData.
SUResult dataSize(const Pixels &p, size_t *data_size, size_t *bits_per_pixel) {
  // Both outputs are required, and neither is written when one is missing.
  if (!data_size || !bits_per_pixel) return SU_ERROR_NULL_POINTER_OUTPUT;
  *data_size = p.data.size();
  *bits_per_pixel = p.bitsPerPixel;
  return SU_ERROR_NONE;
}

// The caller asks for the size first and then passes a buffer of at least that many bytes.
SUResult data(const Pixels &p, size_t data_size, SUByte pixel_data[]) {
  if (!pixel_data) return SU_ERROR_NULL_POINTER_OUTPUT;
  // A larger buffer is accepted: for 16 stored bytes, 16 or 20 will do and 15 is refused before
  // anything is copied.
  if (data_size < p.data.size()) return SU_ERROR_INVALID_INPUT;
  // Copies the rows with their padding, so the reader must step by the row stride and not by the
  // pixel width.
  std::memcpy(pixel_data, p.data.data(), p.data.size());
  return SU_ERROR_NONE;
}

} // namespace

extern "C" {

SUResult SUTextureGetImageDataSize(SUTextureRef texture, size_t *data_size, size_t *bits_per_pixel) {
  Texture *t = asTexture(texture.ptr);
  if (!t) return SU_ERROR_INVALID_INPUT;
  return dataSize(t->pixels, data_size, bits_per_pixel);
}

SUResult SUTextureGetImageData(SUTextureRef texture, size_t data_size, SUByte pixel_data[]) {
  Texture *t = asTexture(texture.ptr);
  if (!t) return SU_ERROR_INVALID_INPUT;
  return data(t->pixels, data_size, pixel_data);
}

// All four outputs are checked before the first is written, so a failed call changes none of them.
SUResult SUTextureGetDimensions(SUTextureRef texture, size_t *width, size_t *height, double *s_scale, double *t_scale) {
  Texture *t = asTexture(texture.ptr);
  if (!t) return SU_ERROR_INVALID_INPUT;
  if (!width || !height || !s_scale || !t_scale) return SU_ERROR_NULL_POINTER_OUTPUT;
  *width = t->pixels.width;
  *height = t->pixels.height;
  *s_scale = t->sScale;
  *t_scale = t->tScale;
  return SU_ERROR_NONE;
}

SUResult SUImageGetDataSize(SUImageRef image, size_t *data_size, size_t *bits_per_pixel) {
  Image *i = asImage(image.ptr);
  if (!i) return SU_ERROR_INVALID_INPUT;
  return dataSize(i->pixels, data_size, bits_per_pixel);
}

SUResult SUImageGetData(SUImageRef image, size_t data_size, SUByte pixel_data[]) {
  Image *i = asImage(image.ptr);
  if (!i) return SU_ERROR_INVALID_INPUT;
  return data(i->pixels, data_size, pixel_data);
}

// Unlike the texture call this has no scales to return, as an image holds only pixels here.
SUResult SUImageGetPixelDimensions(SUImageRef image, size_t *width, size_t *height) {
  Image *i = asImage(image.ptr);
  if (!i) return SU_ERROR_INVALID_INPUT;
  if (!width || !height) return SU_ERROR_NULL_POINTER_OUTPUT;
  *width = i->pixels.width;
  *height = i->pixels.height;
  return SU_ERROR_NONE;
}

} // extern "C"
