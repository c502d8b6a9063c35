/*
 * Gives callers one uniform answer: notSupported builds a fresh error chain from ImgNotSupported
 * and the loaders return it; their parameters stay unnamed because file names, images and info are
 * not read.
 */
#include "imagefiles/bitmap/pending_formats.h"

#include "utils/img_error.h"

namespace {

KUtils::ErrorChain notSupported() {
  KUtils::ErrorChain result;
  KUtils::makeImgErrorFromCode(result, KUtils::ImgNotSupported);
  return result;
}

}  // namespace



KUtils::ErrorChain LoadPSDFile(const char *, const char *, const char *, ImgBuffer *, IMGINFO *) {
  return notSupported();
}
KUtils::ErrorChain LoadPSDHeader(const char *, IMGINFO *) { return notSupported(); }

KUtils::ErrorChain LoadDDSFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadDDSHeader(const char *, IMGINFO *) { return notSupported(); }
