#include "imagefiles/bitmap/jpeg/jpeg_error.h"

#include <jerror.h>

namespace {

// libjpeg's own words become the reason (a precision or a layout it cannot decode, a damaged
// marker) unless the reader already gave one.
void JPGErrorExit(j_common_ptr cinfo) {
  JpegErrorManager *manager = reinterpret_cast<JpegErrorManager *>(cinfo->err);
  if (!manager->reason[0]) cinfo->err->format_message(cinfo, manager->reason);
  longjmp(manager->jump, 1);
}

void silentMessage(j_common_ptr) {}

// Warnings stay warnings (counted, not shown), except the two that say the
// data ended before the picture did: the file ran out, or a marker came
// where entropy-coded data should have been.
void emitMessage(j_common_ptr cinfo, int level) {
  jpeg_error_mgr *err = cinfo->err;
  if (level >= 0) return; // trace messages
  if (err->msg_code == JWRN_JPEG_EOF || err->msg_code == JWRN_HIT_MARKER) {
    JpegErrorManager *manager = reinterpret_cast<JpegErrorManager *>(err);
    err->format_message(cinfo, manager->reason);
    longjmp(manager->jump, 1);
  }
  ++err->num_warnings;
}

} // namespace

jpeg_error_mgr *initJpegErrorManager(JpegErrorManager *manager) {
  jpeg_error_mgr *err = jpeg_std_error(&manager->pub);
  err->error_exit = JPGErrorExit;
  err->output_message = silentMessage;
  err->emit_message = emitMessage;
  manager->reason[0] = 0;
  return err;
}
