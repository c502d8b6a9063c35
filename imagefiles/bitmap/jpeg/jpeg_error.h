#pragma once

// libjpeg's standard error manager with a recovery point: an error jumps back
// to the code that set it instead of ending the process, and warnings are not
// printed. Data that ends early (libjpeg warns and makes up the rest of the
// picture) is an error too: a picture cut short is a damaged file.

#include <cstdio> // jpeglib.h needs FILE and size_t first
#include <csetjmp>

#include <jpeglib.h>

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  // Why the read was ended (libjpeg's text of data that ended early, or a limit of the
  // reader's own), empty otherwise.
  char reason[JMSG_LENGTH_MAX] = {};
};

// Installs the manager on a (de)compressor that is about to be created.
jpeg_error_mgr *initJpegErrorManager(JpegErrorManager *manager);
