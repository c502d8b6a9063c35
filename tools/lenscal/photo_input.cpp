#include "tools/lenscal/photo_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/lens_errors.h"
#include "utils/path_utils.h"
#include "utils/file_replacement.h"

namespace {

// 0, or EISDIR / kNotRegularFile for a name that leads to something else than a file.
int irregularInput(const char *path) {
  int fd = -1;
  const int code = KUtils::openRegularInput(path, fd);
  if (fd >= 0) ::close(fd);
  return code == EISDIR || code == KUtils::kNotRegularFile ? code : 0;
}

} // namespace

KUtils::ErrorChain checkPhotoInput(const char *context, const char *path) {
  const int code = irregularInput(path);
  if (code == 0) return KUtils::ErrorChain();
  return makeLensError(context, kLensCannotLoad,
                       (std::string(path ? path : "") + ": " + KUtils::fileOpenErrorText(code)).c_str());
}

bool photoInputReadable(const char *path) { return irregularInput(path) == 0; }

namespace {

// The picture kinds whose files begin with a mark of their own, by the extension that names
// them: a file of that name without the mark is no such picture.
const char *markedKindOf(const char *path) {
  static const struct {
    const char *extension;
    const char *kind;
  } kKinds[] = {{".exr", "an OpenEXR picture"}, {".png", "a PNG picture"},          {".jpg", "a JPEG picture"},
                {".jpeg", "a JPEG picture"},    {".tif", "a TIFF picture"},         {".tiff", "a TIFF picture"},
                {".bmp", "a BMP picture"},      {".hdr", "a Radiance HDR picture"}, {".psd", "a Photoshop picture"}};
  const size_t length = std::strlen(path);
  for (const auto &k : kKinds) {
    const size_t n = std::strlen(k.extension);
    if (length > n && strcasecmp(path + length - n, k.extension) == 0) return k.kind;
  }
  return nullptr;
}

} // namespace

KUtils::ErrorChain loadPhotoFile(const char *path, ImgBuffer *image, IMGINFO *info) {
  KUtils::ErrorChain err = checkPhotoInput("LoadImageFileSimple", path);
  if (err.isError()) return err;
  err = LoadImageFileSimple(path, image, info);
  if (!err.isError() || !path) return err;
  // Why, with the photo's name: the loaders' own words name neither.
  const int code = err.getCode(0) ? err.getCode(0) : kLensCannotLoad;
  // The system's own reason for a file it does not open (missing, unreadable for its rights, a
  // loop of links): such a file is not said to be no picture.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return KUtils::ErrorChain(nullptr, code, "Cannot read \"%s\": %s", path, std::strerror(errno));
  ::close(fd);
  const char *kind = markedKindOf(path);
  if (kind && detectImageTypeInternal(nullptr, path) < 0)
    return KUtils::ErrorChain(nullptr, code, "\"%s\" is not %s: it does not begin as one, nor as any picture read here",
                              path, kind);
  err.add(nullptr, code, "Cannot read \"%s\"", path);
  return err;
}
