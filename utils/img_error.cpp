/*
 * Turns image error codes into fixed texts and error chains, and pixel-format codes into byte
 * sizes. Both makers replace whatever the output chain held before, and both hand their text to
 * ErrorChain as a "%s" argument, never as the format itself.
 */
#include "utils/img_error.h"

#include <cstdarg>
#include <cstdio>

namespace KUtils {

const char *getImgErrorText(int code) {
  switch (code) {
  case ImgNoError: return "no error";
  case ImgCannotOpenFile: return "cannot open file";
  case ImgReadError: return "error reading file";
  case ImgFormatError: return "error in file format";
  case ImgOutOfMemory: return "cannot allocate memory";
  case ImgNotSupported: return "format is not supported";
  case ImgInternalError: return "internal error";
  case ImgWriteError: return "error writing file";
  default: return "unknown error";
  }
}

void makeImgErrorFromCode(ErrorChain &out, int code) {
  if (code == ImgNoError) {
    out.clear();
    return;
  }
  out = ErrorChain(nullptr, code, "%s", getImgErrorText(code));
}

void makeImgError(ErrorChain &out, const char *context, int code, const char *format, ...) {
  // Formatted once here and passed on through "%s", so that a '%' coming
  // from an argument (a file name, say) stays a plain character.
  char message[ErrorRecord::kMessageSize] = {};
  // A null format leaves the zeroed buffer as it is, so the message is empty.
  if (format) {
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
  }
  // Code 0 gets no special treatment here, unlike in makeImgErrorFromCode, which clears the chain
  // for it.
  out = ErrorChain(context, code, "%s", message);
}

const char *getImgErrorCodeText(const ErrorChain &error) { return getImgErrorText(error.getCode(0)); }

void getImgErrorChainText(const ErrorChain &error, char *buffer, int size) { error.getText(buffer, size); }

// For example, 10 pixels of format 203 take 10 * 12 = 120 bytes; check for 0 before dividing by
// the result.
int getBytesPerPixel(int format) {
  switch (format) {
  case 100: return 1;
  case 101:
  case 103: return 2;
  case 102:
  case 104:
  case 300: return 4;
  case 200: return 3;
  case 201:
  case 202: return 6;
  case 203: return 12;
  case 301:
  case 302: return 8;
  case 303: return 16;
  default: return 0;
  }
}

} // namespace KUtils
