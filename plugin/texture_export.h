#pragma once

#include <ruby.h>

// The module functions of Kelo that work on colours and images: the sRGB curves and the
// export of a host texture or image into a renderer's RawBitmapBuffer, optionally tinted.
namespace KeloPlugin {

// Kelo.encode_to_srgb(r, g, b) / Kelo.decode_from_srgb(r, g, b): three Floats in, a new
// Array of three Floats out.
VALUE encodeToSrgb(VALUE self, VALUE r, VALUE g, VALUE b);
VALUE decodeFromSrgb(VALUE self, VALUE r, VALUE g, VALUE b);

// Kelo.export_texture(image, plugin_name, renderer_name = nil, color = nil, keep_hue = nil).
VALUE exportTexture(int argc, VALUE *argv, VALUE self);

} // namespace KeloPlugin
