#pragma once

// The settings of one ply2klmesh run, filled from the command line and then read (and
// partly updated) by the conversion driver.

#include <cstdint>
#include <cstdio>
#include <set>

#include "meshfile/subdivision_params.h"
#include "utils/char_string.h"
#include "utils/file_replacement.h"
#include "utils/hash_map.h"
#include "utils/table.h"
#include "utils/progress_callback.h"

namespace KUtils {

class ConverterSettings {
public:
  ConverterSettings() = default;
  ConverterSettings(const ConverterSettings &) = delete;
  ConverterSettings &operator=(const ConverterSettings &) = delete;

  // The axis flips exclude each other: a second, different one warns and wins.
  void setAxisFlip(int mode);

  const char *inputFile = nullptr;
  const char *outputFile = nullptr;
  ProgressCallback *progress = nullptr;
  int32_t smoothNormals = 0;
  float smoothAngle = -1.0f;
  int32_t flipNormals = 0; // 2 vertex normals, 4 face normals
  int32_t mapChannel = 1;
  int32_t colorSetPacking = 1;
  float fps = 24.0f;
  int32_t append = 0;
  int32_t mergeFiles = 0;
  int32_t mergeShaders = 0;
  int32_t previewFaces = 9973;
  int32_t previewHairs = 1000;
  int32_t previewParticles = 20000;
  int32_t facesPerVoxel = 10000;
  int32_t segmentsPerVoxel = 64000;
  int32_t particlesPerVoxel = 64000;
  float hairWidthMultiplier = 1.0f;
  float particleWidthMultiplier = 1.0f;
  int32_t mergeVoxels = 0;
  int32_t axisFlip = 0; // 1 -flipYPosZ, 2 -flipYZ, 3 -flipXPosZ
  int32_t materialIDs = 0;
  int32_t sortMaterialIDs = 0;
  CharString velocityAttrName{"v"};
  float velocityOffset = 0.0f;
  const char *klsceneNodeName = nullptr;
  int32_t klsceneList = 0;
  int32_t klsceneApplyTm = 0;
  int32_t klsceneVelocity = 0;
  int32_t klsceneFrameStart = -1;
  int32_t klsceneFrameEnd = -1;
  // Set by -klsceneFrames: the range is converted, negative frames too.
  int32_t klsceneFramesGiven = 0;
  float pointSize = 0.0f;
  int32_t info = 0;
  float frame = 0.0f;
  float frameOffset = 0.0f;
  int32_t frameGiven = 0;
  int32_t framePadding = 4;
  int32_t oneFramePerFile = 0;
  // Set by the driver, not an option: a frame without elements is written as a file of none
  // (a frame of a sequence whose other frames hold some).
  int32_t writeEmptyFrame = 0;
  CharString exporterInfo;
  int32_t subdivideAllMeshes = 0;
  SubdivisionParams subdivision;
  int32_t previewType = 3; // 0 face sampling, 1 clustering, 2 edge collapse, 3 combined
  // Material name -> index in the order of first appearance (from the .mtl of .obj inputs).
  HashMap<const char *, int> materialNames;
  // The files of every input of the run (through any link), so that no output is written
  // over any of them.
  const std::set<FileIdentity> *inputFiles = nullptr;
  // While several parts go into one output (the inputs of a run, the frames of a range):
  // the temporary file that gathers them, put in the output's place only once every part
  // is written, so that a part that fails, or an end of the process, keeps the old output.
  FileReplacement *stagedOutput = nullptr;
};

// The build date as the banner shows it: "Dec  6 2026".
const char *converterBuildDate();
void printConverterBanner();
void printConverterUsage(FILE *out);

// The exit status of a command line that is refused (an unknown option, a value that is not
// a number of the option's kind and range, no input): the usage error of sysexits.h, apart
// from the converter's negative codes and the system's error numbers it also ends with.
constexpr int kCommandLineRefused = 64;

// Fills the settings from the arguments (the first is the program). Returns 0 when the
// run may go on, else the exit code, after the message (on standard error) or the usage was
// printed. A --help, -h or --version is answered on standard output, with *answered set
// and the status 0 to end the run with.
int parseConverterCommandLine(ConverterSettings &settings, int argc, char **argv, bool *answered = nullptr);

} // namespace KUtils
