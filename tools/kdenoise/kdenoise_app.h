#pragma once

// The program kdenoise: its one application record, the command line, the
// output names and the worker that reads, denoises and writes every file.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "imagefiles/exr_windows.h"
#include "imagefiles/ri_format.h"
#include "imagefiles/region_data.h"
#include "tools/kdenoise/denoise_options.h"
#include "tools/kdenoise/denoiser.h"
#include "utils/char_string.h"
#include "utils/default_progress.h"
#include "utils/file_replacement.h"

class PreviewWindow;

// Exit statuses of kdenoise.
enum KDenoiseStatus {
  STATUS_OK = 0,
  STATUS_BAD_ARGUMENTS = 1,
  STATUS_NO_INPUT = 2,
  STATUS_NO_FILES = 3, // also a bad -frames list
  STATUS_FAILED = 4,   // a file failed to read, denoise or write, a noise level was missing, or the
                       // window was closed before every file was done
};

struct KDenoiseApp {
  static constexpr int kMaxRegions = 21;
  static constexpr int kMaxFrameBlend = 10;

  KDenoiseApp();

  int previewWidth = 1280, previewHeight = 720;
  std::vector<uint32_t> previewPixels;
  DenoiseOptions options;
  int display = 1;
  PreviewTarget preview;
  KUtils::Denoiser *denoiser = nullptr;
  int autoClose = 0;
  int openclMode = 0;
  std::vector<std::string> files; // sorted byte-wise
  // The files that the inputs are (through any link): no output is written over one.
  std::set<KUtils::FileIdentity> inputFiles;
  int skipExisting = 0;
  int neighbours = 0;
  int thresholdGiven = 0;
  bool frameListGiven = false;
  std::vector<int> frames; // sorted
  KUtils::KLRegionData regions[kMaxRegions];
  // Where the frame being denoised lay in its file (an EXR file's windows, a render image's
  // render region in its resolution): its output keeps them.
  ExrWindows windows;
  RIRenderRegion renderRegion = {-1, 0, 0, 0, 0};
  int regionCount = 0;
  KUtils::KLRegionData *regionPointers[kMaxRegions] = {};
  int framePositions[kMaxRegions] = {};
  std::string outputName;
  std::atomic<int> done{0};
  KUtils::DefaultProgress log;
  KUtils::CharString deviceQuery;
  int sequence = 0;
  PreviewWindow *window = nullptr;

  // Asked for when the preview is closed: the worker stops after its current file.
  std::atomic<bool> stopRequested{false};
  // The display went away during the run: nobody is left to close the window.
  std::atomic<bool> previewLost{false};
  int failures = 0;
  int processed = 0;
  // Selected files left undone when the window was closed.
  int undone = 0;

  // What the command line said, before the presets are applied.
  // Names are kept whole, of any length the system takes.
  std::string inputFile;
  std::string mode;
  bool radiusGiven = false, strengthGiven = false, help = false, badFrames = false, badRadius = false;
  int boost = 0;
  int frameBlend = 1;
  int verboseLevel = 3;
};

// Reads the arguments after the program name into the record. Returns -1 to go
// on, or the exit status (usage and messages already printed; --help, -h, -help and
// --version are answered on standard output with status 0).
int parseCommandLine(KDenoiseApp &app, int argc, char **argv);
// The presets and -boost; prints the line with the figures in use.
void applyPresets(KDenoiseApp &app);
void printUsage();

// Expands the pattern into the sorted file list and drops every file that is
// the output name of another one; sets the sequence flag and the neighbour
// count. Returns -1 to go on, or the exit status.
int collectFiles(KDenoiseApp &app);

// The output name: "_denoised" (or "_denoised_ocl") before the frame number of
// a sequence, or before the extension of a single file, within the file-name
// component.
std::string makeOutputName(const char *input, bool sequence, const char *suffix);
// The value of the last run of decimal digits of the file-name component; 0 without one.
int frameNumberOf(const char *fileName);

// Reads, denoises and writes every selected file. Returns 0, or 1 when it
// stopped for a missing noise level.
int runFiles(KDenoiseApp &app);
