#pragma once

// libjpeg's standard error manager with a recovery point: an error jumps back
// to the code that set it instead of ending the process, and warnings (a
// file that ends early, say) are not printed.

#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <csetjmp>

#include <jpeglib.h>

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Installs the manager on a (de)compressor that is about to be created.
jpeg_error_mgr *initJpegErrorManager(JpegErrorManager *manager);
