#pragma once

#include <cstdint>

#include "utils/error_chain.h"

// The failures of the image readers and writers, with one fixed English text
// per code, and the bytes per pixel of the pixel-format codes of the image
// buffers. Readers also throw an ImgErrorCode value inside their own code.

namespace KUtils {

enum ImgErrorCode : int32_t {
  ImgNoError = 0,
  ImgCannotOpenFile = 1,
  ImgReadError = 2,
  ImgFormatError = 3,
  ImgOutOfMemory = 4,
  ImgNotSupported = 5,
  ImgInternalError = 6,
  ImgWriteError = 7,
};

// "unknown error" for any code outside the enumeration.
const char *getImgErrorText(int code);

// Empty for code 0; otherwise one record without context holding the code
// and its text.
void makeImgErrorFromCode(ErrorChain &out, int code);

// One record with `context` and `code`; the formatted message is stored as it
// stands (a '%' in an argument is not formatted again), cut to 511 characters.
void makeImgError(ErrorChain &out, const char *context, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The text of the first record's code; "no error" for an empty chain.
const char *getImgErrorCodeText(const ErrorChain &error);

// The chain's text, cut to size - 1 characters and terminated.
void getImgErrorChainText(const ErrorChain &error, char *buffer, int size);

// 0 for an unknown pixel format.
int getBytesPerPixel(int format);

} // namespace KUtils
