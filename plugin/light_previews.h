#pragma once

#include <ruby.h>

// Previews of light inputs for the scripts: an IES profile lighting a small wall scene and
// an HDR environment image seen all around. Each kind has a private renderer, made at its
// first request and kept while the host runs; a request loads its input, renders, and the
// written PNG is announced with "iesPreviewReady" / "hdrPreviewReady" (proc or nil, path).
namespace KeloPlugin {

// Kelo.preview_ies(ies_file, png[, proc]): true when the render was started.
VALUE previewIes(int argc, VALUE *argv, VALUE self);
// Kelo.preview_hdr(image_file, mapping, width, height, png[, proc]): true when the render
// was started.
VALUE previewHdr(int argc, VALUE *argv, VALUE self);

} // namespace KeloPlugin
