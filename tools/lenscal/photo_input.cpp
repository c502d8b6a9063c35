#include "tools/lenscal/photo_input.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "tools/lenscal/lens_errors.h"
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

KUtils::ErrorChain loadPhotoFile(const char *path, ImgBuffer *image, IMGINFO *info) {
  KUtils::ErrorChain err = checkPhotoInput("LoadImageFileSimple", path);
  if (err.isError()) return err;
  return LoadImageFileSimple(path, image, info);
}
