#include "imagefiles/bitmap/jpeg/jpeg_error.h"

namespace {

void JPGErrorExit(j_common_ptr cinfo) {
  JpegErrorManager *manager = reinterpret_cast<JpegErrorManager *>(cinfo->err);
  longjmp(manager->jump, 1);
}

void silentMessage(j_common_ptr) {}

} // namespace

jpeg_error_mgr *initJpegErrorManager(JpegErrorManager *manager) {
  jpeg_error_mgr *err = jpeg_std_error(&manager->pub);
  err->error_exit = JPGErrorExit;
  err->output_message = silentMessage;
  return err;
}
