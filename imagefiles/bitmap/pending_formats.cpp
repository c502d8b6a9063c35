#include "imagefiles/bitmap/pending_formats.h"

#include "utils/img_error.h"

namespace {

KUtils::ErrorChain notSupported() {
  KUtils::ErrorChain result;
  KUtils::makeImgErrorFromCode(result, KUtils::ImgNotSupported);
  return result;
}

}  // namespace



KUtils::ErrorChain LoadTIFFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadTIFHeader(const char *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain SaveTIFFile(const char *, const IMGINFO *, const uint32_t *) { return notSupported(); }

KUtils::ErrorChain LoadPSDFile(const char *, const char *, const char *, ImgBuffer *, IMGINFO *) {
  return notSupported();
}
KUtils::ErrorChain LoadPSDHeader(const char *, IMGINFO *) { return notSupported(); }

KUtils::ErrorChain LoadDDSFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadDDSHeader(const char *, IMGINFO *) { return notSupported(); }
