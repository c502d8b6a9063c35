#pragma once

// Where and how a batch writes its images: the generated output names, and
// an image writer that carries the batch's format settings.

#include <functional>
#include <string>

#include "imagefiles/pixel_buffer.h"
#include "imagefiles/writer/image_writer_interfaces.h"
#include "tools/lenscal/distort_settings.h"
#include "tools/lenscal/image_distorter.h"
#include "utils/error_chain.h"

// Whether an output folder must be refused (true), for example a missing one
// the user does not want made. The batch's workers never ask anybody: for
// them a missing folder is refused.
using OutputFolderCheck = std::function<bool(const char *folder)>;
bool refuseMissingFolder(const char *folder);
// Why a batch cannot write into folder, in the system's words ("No such file or directory",
// "Permission denied", "not a folder"); empty when it can. For a check before any image is
// read, so that a batch refuses once rather than failing each image.
std::string outputFolderProblem(const char *folder);

// A path Linux cannot take as a file name: empty, a component over 255
// bytes, over 4095 bytes in all, or holding a control character that the
// program's line-based files cannot carry (CR, LF).
bool isBadOutputPath(const std::string &path);

// The output path for an input image: the folder, the input's name without
// its extension, "_DistortionMap", "_UnDistorted" or "_Distorted", then
// "_000" ... "_998" while the name is taken, and the extension (the given one
// when useExtension is set, else the input's own). The name is the caller's
// until it calls releaseProcessedFilename: no other worker of the process
// chooses it meanwhile. Nothing is made under it: the image is written with
// KUtils::NewFilesOnlyHold (utils/file_replacement.h), so that the name is
// taken only by a whole file, and a process killed on the way leaves at most
// a save's temporary file, never an empty or partial one under the name.
KUtils::ErrorChain generateProcessedFilename(const char *input, const char *outputDir,
                                             const DistortionSettings &settings, std::string &result, bool useExtension,
                                             const char *extension,
                                             const OutputFolderCheck &folderCheck = refuseMissingFolder);
inline KUtils::ErrorChain generateProcessedFilename(const char *input, const char *outputDir,
                                                    const DistortionSettings &settings, std::string &result,
                                                    const char *extension,
                                                    const OutputFolderCheck &folderCheck = refuseMissingFolder) {
  return generateProcessedFilename(input, outputDir, settings, result, true, extension, folderCheck);
}

// What of generateProcessedFilename's name comes from the input: its file name without the
// extension, and the extension (the given one when useExtension is set, else the input's
// own), joined by a NUL. The rest of the name is the same for every image of a batch and a
// numbered name never equals a plain one, so two inputs can compete for one output name
// only when their keys are equal.
std::string processedNameKey(const char *input, bool useExtension, const char *extension);

// The name of generateProcessedFilename written (or given up): free again.
void releaseProcessedFilename(const std::string &name);

// The default image writer with the batch's EXR, PNG, JPEG and TIFF settings.
// The writer's settings are the process's: the constructor with settings sets
// them, the one without leaves them as they are (a batch sets them once before
// its workers start, so that no worker writes them while another's writer
// reads them).
class ImageWriterWrapper {
public:
  ImageWriterWrapper();
  explicit ImageWriterWrapper(const DistortSettings &settings);
  ~ImageWriterWrapper();
  ImageWriterWrapper(const ImageWriterWrapper &) = delete;
  ImageWriterWrapper &operator=(const ImageWriterWrapper &) = delete;

  // formatIndex -1 chooses by the path's extension.
  KUtils::ErrorChain saveImage(const char *path, int formatIndex, KUtils::PixelBufferInterface *pixels);
  // The format whose whole extension list equals the extension.
  KUtils::ErrorChain saveImage(const char *path, const char *extension, KUtils::PixelBufferInterface *pixels);
  bool hasFormat(const char *extension) { return findFormat(extension) >= 0; }
  int findFormat(const char *extension);
  bool isFormatIndexValid(int index);

private:
  KUtils::ImageWriterInterface *writer_ = nullptr;
};
