#include "tools/lenscal/batch_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/writer/default_image_writer.h"
#include "tools/lenscal/lens_errors.h"
#include "utils/folder_write_problem.h"
#include "utils/file_replacement.h"

using KUtils::ErrorChain;

namespace {

// The output names this process has chosen and not yet written or given up: a second
// worker with an input of the same name steps past them, while nothing lies under the
// name until its image is whole.
std::mutex claimedLock;
std::set<std::string> &claimedNames() {
  static std::set<std::string> names;
  return names;
}

// Whether the name is free for this process: nothing at it (a dangling link too) and no
// worker's. 0 when it is claimed now, EEXIST when taken, or the errno value of the folder.
int claimName(const std::string &path) {
  std::lock_guard<std::mutex> hold(claimedLock);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno ? errno : EIO;
  return claimedNames().insert(path).second ? 0 : EEXIST;
}

// The input's file name without its extension, and the extension.
void splitInputName(const char *input, std::string &name, std::string &extension) {
  name = input;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  extension.clear();
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    extension = name.substr(dot + 1);
    name = name.substr(0, dot);
  }
}

} // namespace

void releaseProcessedFilename(const std::string &name) {
  std::lock_guard<std::mutex> hold(claimedLock);
  claimedNames().erase(name);
}

bool refuseMissingFolder(const char *folder) {
  struct stat st;
  return stat(folder, &st) != 0 || !S_ISDIR(st.st_mode);
}

std::string outputFolderProblem(const char *folder) { return KUtils::folderWriteProblem(folder); }

bool isBadOutputPath(const std::string &path) {
  if (path.empty() || path.size() > 4095) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - start > 255) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string processedNameKey(const char *input, bool useExtension, const char *extension) {
  std::string name, ownExtension;
  splitInputName(input, name, ownExtension);
  return name + '\0' + (useExtension ? std::string(extension ? extension : "") : ownExtension);
}

ErrorChain generateProcessedFilename(const char *input, const char *outputDir, const DistortionSettings &settings,
                                     std::string &result, bool useExtension, const char *extension,
                                     const OutputFolderCheck &folderCheck) {
  static const char kContext[] = "generateProcessedFilename";
  // A folder that is missing (and not to be made) or no folder is refused with the reason.
  if (folderCheck(outputDir)) {
    const std::string problem = outputFolderProblem(outputDir);
    return makeLensError(kContext, kLensFolderNotWritable, outputDir ? outputDir : "",
                         problem.empty() ? std::strerror(ENOENT) : problem.c_str());
  }
  std::string name, ownExtension;
  splitInputName(input, name, ownExtension);
  const char *suffix = settings.distortionMap ? "_DistortionMap" : settings.direction ? "_UnDistorted" : "_Distorted";
  const std::string base = name + suffix;
  const std::string ext = useExtension ? std::string(extension ? extension : "") : ownExtension;
  std::string folder = outputDir;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  std::string stem = base;
  for (int counter = -1; counter < 999; ++counter) {
    if (counter >= 0) {
      char number[16];
      std::snprintf(number, sizeof number, "_%03i", counter);
      stem = base + number;
    }
    const std::string path = folder + stem + (ext.empty() ? "" : "." + ext);
    if (isBadOutputPath(path))
      return makeLensError(kContext, kLensBadFileName, (stem + (ext.empty() ? "" : "." + ext)).c_str());
    // A folder the user may not add files to refuses before any image is made.
    if (access(outputDir, W_OK | X_OK) != 0) {
      const int denied = errno ? errno : EACCES;
      return makeLensError(kContext, kLensFolderNotWritable, outputDir, KUtils::fileWriteErrorText(denied).c_str());
    }
    const int code = claimName(path);
    if (code == 0) {
      result = path;
      return ErrorChain();
    }
    // The system's reason goes with the folder: a folder the user may not add files to.
    if (code != EEXIST)
      return makeLensError(kContext, kLensFolderNotWritable, outputDir, KUtils::fileWriteErrorText(code).c_str());
  }
  return makeLensError(kContext, kLensTargetExists, stem.c_str());
}

ImageWriterWrapper::ImageWriterWrapper() { writer_ = KUtils::newDefaultImageWriter(); }

ImageWriterWrapper::ImageWriterWrapper(const DistortSettings &settings) : ImageWriterWrapper() {
  if (!writer_) return;
  PluginBase *plugin = writer_->getPlugin();
  if (auto *exr = static_cast<KUtils::ExrSettingsInterface *>(plugin->getInterface(KUtils::kExrSettingsInterfaceId))) {
    exr->setCompression(settings.exr_compression);
    exr->setBitsPerChannel(settings.exr_bits);
  }
  if (auto *png = static_cast<KUtils::PngSettingsInterface *>(plugin->getInterface(KUtils::kPngSettingsInterfaceId))) {
    png->setCompressionLevel(settings.png_compression);
    png->setBitsPerChannel(settings.png_bits);
  }
  if (auto *jpeg = static_cast<KUtils::JpegSettingsInterface *>(plugin->getInterface(KUtils::kJpegSettingsInterfaceId)))
    jpeg->setQuality(settings.jpeg_compression);
  if (auto *tiff = static_cast<KUtils::TiffSettingsInterface *>(plugin->getInterface(KUtils::kTiffSettingsInterfaceId)))
    tiff->setBitsPerChannel(settings.tiff_bits);
}

ImageWriterWrapper::~ImageWriterWrapper() { KUtils::deleteDefaultImageWriter(writer_); }

bool ImageWriterWrapper::isFormatIndexValid(int index) {
  ImageFormatDesc row;
  return writer_ && writer_->getFormat(index, &row);
}

int ImageWriterWrapper::findFormat(const char *extension) {
  if (!writer_) return -1;
  const int n = writer_->getNumFormats();
  for (int i = 0; i < n; ++i) {
    ImageFormatDesc row;
    if (writer_->getFormat(i, &row) && std::strcmp(row.extensions, extension) == 0) return i;
  }
  return -1;
}

ErrorChain ImageWriterWrapper::saveImage(const char *path, int formatIndex, KUtils::PixelBufferInterface *pixels) {
  if (!writer_) return makeLensMemoryError("ImageWriterWrapper::saveImage");
  if (formatIndex != -1 && !isFormatIndexValid(formatIndex))
    return makeLensError("ImageWriterWrapper::saveImage", kLensBadFormatIndex, formatIndex);
  return writer_->writeImage(path, formatIndex, pixels, 2, 0);
}

ErrorChain ImageWriterWrapper::saveImage(const char *path, const char *extension,
                                         KUtils::PixelBufferInterface *pixels) {
  const int index = findFormat(extension);
  if (index < 0) return makeLensError("ImageWriterWrapper::saveImage", kLensFormatNotWritable, extension);
  return saveImage(path, index, pixels);
}
