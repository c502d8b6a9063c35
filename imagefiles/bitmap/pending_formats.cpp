#include "imagefiles/bitmap/pending_formats.h"

#include "utils/img_error.h"

namespace {

KUtils::ErrorChain notSupported() {
  KUtils::ErrorChain result;
  KUtils::makeImgErrorFromCode(result, KUtils::ImgNotSupported);
  return result;
}

}  // namespace



KUtils::ErrorChain LoadHDRFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadHDRHeader(const char *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain SaveHDRFile(const char *, const IMGINFO *, const float *) { return notSupported(); }

KUtils::ErrorChain LoadSGIFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadSGIHeader(const char *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain SaveSGIFile(const char *, const IMGINFO *, const uint32_t *) { return notSupported(); }

KUtils::ErrorChain LoadPICFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadPICHeader(const char *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain SavePICFile(const char *, const IMGINFO *, const uint32_t *) { return notSupported(); }

KUtils::ErrorChain LoadTIFFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadTIFHeader(const char *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain SaveTIFFile(const char *, const IMGINFO *, const uint32_t *) { return notSupported(); }

KUtils::ErrorChain LoadPSDFile(const char *, const char *, const char *, ImgBuffer *, IMGINFO *) {
  return notSupported();
}
KUtils::ErrorChain LoadPSDHeader(const char *, IMGINFO *) { return notSupported(); }

KUtils::ErrorChain LoadDDSFile(const char *, ImgBuffer *, IMGINFO *) { return notSupported(); }
KUtils::ErrorChain LoadDDSHeader(const char *, IMGINFO *) { return notSupported(); }
