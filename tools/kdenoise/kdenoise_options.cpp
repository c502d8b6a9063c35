#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "tools/kdenoise/kdenoise_app.h"
#include "utils/argument_string.h"
#include "utils/command_line_params.h"
#include "utils/frame_range.h"
#include "utils/console.h"
#include "utils/program_options.h"

namespace {

const char kUsage[] =
    "Usage:\n"
    "  kdenoise -inputFile=\"fileName.ext\" [options]\n"
    "  kdenoise -help\n"
    "where the input files are either .klimg or .exr files.\n"
    "\n"
    "Options:\n"
    "  -help                  Print this text.\n"
    "  -inputFile=name        The image to denoise, or a pattern with * and ? for a sequence.\n"
    "  -mode=name             Preset: default, strong or mild (default: default).\n"
    "  -elements=0/1          1 denoises the render elements separately and sums them;\n"
    "                         0 denoises the colour in one pass (default: 0).\n"
    "  -boost=0/1/2           Multiplies the strength by 1, 1.5 or 2 (default: 0).\n"
    "  -skipExisting=0/1      Skip inputs whose output file exists (default: 0).\n"
    "  -frames=list           Only the frames of the list, e.g. \"1;3-5;10-20,2\" (default: all).\n"
    "  -display=0/1           Show the preview window (default: 1).\n"
    "  -autoClose=0/1         Close the preview window when done (default: 0).\n"
    "  -useCpu=0/1            1 denoises on the processor (default: 1).\n"
    "  -useGpu=0/1/2          0 processor, 1 the best OpenCL device, 2 all suitable OpenCL\n"
    "                         devices (default: 0).\n"
    "  -verboseLevel=0..4     0 nothing, 1 errors, 2 and warnings, 3 and information,\n"
    "                         4 everything (default: 3).\n"
    "\n"
    "Advanced options:\n"
    "  -abortOnOpenCLError=0/1  1 never falls back to the processor when OpenCL fails (default: 0).\n"
    "  -strength=value        Multiplies the noise level (default: 1.0).\n"
    "  -radius=value          Window radius in pixels (default: 10).\n"
    "  -frameBlend=n          Neighbour frames on each side in a sequence, at most 10 (default: 1).\n"
    "  -oclquery=text         The OpenCL devices to use (default: empty).\n"
    "  -strips=n              Strips per image on OpenCL devices (default: -1, automatic).\n"
    "  -autoRadius=0/1        Grow the radius with the noise level (default: 0).\n"
    "  -threshold=value       The noise level where the image has none (default: 0.001).\n"
    "  -memLimit=value        Device memory to use in GB (default: 0, automatic).\n"
    "\n"
    "Render elements used for single-pass denoising: \"noiseLevel\", \"defocusAmount\",\n"
    "\"worldPositions\" or \"wpp\", \"worldNormals\", \"diffuseFilter\" or \"KeloDiffuseFilter\",\n"
    "\"reflectionFilter\" or \"KeloReflectionFilter\", \"refractionFilter\" or \"KeloRefractionFilter\".\n"
    "For per-element denoising additionally: \"atmosphere\" or \"KeloAtmosphere\", \"background\" or\n"
    "\"KeloBackground\", \"globalIllumination\" or \"KeloGlobalIllumination\", \"lighting\" or\n"
    "\"KeloLighting\", \"reflection\" or \"KeloReflection\", \"refraction\" or \"KeloRefraction\",\n"
    "\"specular\" or \"KeloSpecular\".\n"
    "The render elements \"KeloDenoiser\" and \"Denoiser\" make a renderer produce the others.\n";

constexpr const char *kProgram = "kdenoise";

void printUsageTo(FILE *out) {
  std::fputs(kUsage, out);
  if (out == stdout) KUtils::flushStandardOutput();
}

} // namespace

void printUsage() { printUsageTo(stdout); }

bool answersStandardRequest(int argc, char **argv, int *status) {
  for (int i = 1; i < argc; ++i)
    if (KUtils::answerStandardRequest(argv[i], kProgram, printUsageTo, status)) return true;
  return false;
}

int parseCommandLine(KDenoiseApp &app, int argc, char **argv) {
  int answered = 0;
  if (answersStandardRequest(argc, argv, &answered)) return answered;
  KUtils::Table<KUtils::CharString> args(100);
  for (int i = 1; i < argc; ++i) args.append(ArgumentString(argv[i]).toCharString());
  CommandLineParams params;
  int stray = -1;
  if (params.parseArguments(args, &stray) != 0) {
    KUtils::refuseCommandLine(kProgram, printUsageTo, "\"%s\" is no option (options are written -name=value)",
                              stray >= 0 && stray < args.count() && args[stray].ptr() ? args[stray].ptr() : "");
    return STATUS_BAD_ARGUMENTS;
  }
  DenoiseOptions &o = app.options;
  KUtils::FrameList frames;
  bool badValue = false;
  // A number that does not parse whole (text, "2,5", "5abc", "0x10", NaN, 1e999) or lies
  // outside the option's range is refused as a bad argument, naming the option: taken
  // silently, or by its prefix, the run would go on with a value the user did not ask for.
  auto refuse = [&](const CommandLineParam &p, const char *name, const char *what) {
    const std::string option = std::string("-") + name;
    KUtils::refuseOptionValue(kProgram, option.c_str(), p.getValue() ? p.getValue() : "", what);
    badValue = true;
  };
  auto given = [](const CommandLineParam &p) { return p.getValue() && p.getValue()[0]; };
  // A number option written without its value ("-radius", "-radius=") is refused: kept at
  // its default in silence, the run would go on without what the user meant to set.
  auto integer = [&](const CommandLineParam &p, const char *name, int *out, long long low, long long high) {
    if (!given(p)) {
      refuse(p, name, "needs a value");
      return false;
    }
    long long v = 0;
    const KUtils::ValueReading r = KUtils::readIntegerValue(p.getValue(), low, high, &v);
    if (r == KUtils::ValueReading::Taken) {
      *out = int(v);
      return true;
    }
    if (r == KUtils::ValueReading::OutOfRange) {
      const std::string range = "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      refuse(p, name, range.c_str());
    } else {
      refuse(p, name, "is not a whole number");
    }
    return false;
  };
  auto number = [&](const CommandLineParam &p, const char *name, float *out, const KUtils::RealRange &range,
                    const char *outOfRange) {
    if (!given(p)) {
      refuse(p, name, "needs a value");
      return false;
    }
    const KUtils::ValueReading r = KUtils::readFloatValue(p.getValue(), range, out);
    if (r == KUtils::ValueReading::Taken) return true;
    refuse(p, name, r == KUtils::ValueReading::OutOfRange ? outOfRange : "is not a number");
    return false;
  };
  constexpr const char *kFinite = "is out of range";
  for (int i = 0; i < params.count(); ++i) {
    const CommandLineParam &p = *params.param(i);
    int v = 0;
    float f = 0.0f;
    if (p.nameIs("inputFile")) {
      app.inputFile = p.getValue() ? p.getValue() : "";
    } else if (p.nameIs("mode")) {
      app.mode = p.getValue() ? p.getValue() : "";
      // Another name keeps the default preset, and says so.
      if (strcasecmp(app.mode.c_str(), "default") != 0 && strcasecmp(app.mode.c_str(), "strong") != 0 &&
          strcasecmp(app.mode.c_str(), "mild") != 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "warning: -mode=%s is not default, strong or mild; the default preset is used.\n",
                     app.mode.c_str());
      }
    } else if (p.nameIs("radius")) {
      // A window without extent leaves a pixel no candidate to average, so it
      // is refused rather than denoised into black.
      if (number(p, "radius", &f, KUtils::kPositiveFloat, "must be a number above 0"))
        o.radius = f, app.radiusGiven = true;
      else
        app.badRadius = true;
    } else if (p.nameIs("threshold")) {
      if (number(p, "threshold", &f, KUtils::kAnyFloat, kFinite)) o.threshold = f, app.thresholdGiven = 1;
    } else if (p.nameIs("noiseLevelMultiplier") || p.nameIs("strength")) {
      if (number(p, p.nameIs("strength") ? "strength" : "noiseLevelMultiplier", &f, KUtils::kAnyFloat, kFinite))
        o.strength = f, app.strengthGiven = true;
    } else if (p.nameIs("display")) {
      if (integer(p, "display", &v, 0, 1)) app.display = v != 0;
    } else if (p.nameIs("help")) {
      app.help = true;
    } else if (p.nameIs("skipExisting")) {
      integer(p, "skipExisting", &app.skipExisting, 0, 1);
    } else if (p.nameIs("frameBlend")) {
      // The usage's "at most 10": more is refused, as less than none is.
      integer(p, "frameBlend", &app.frameBlend, 0, KDenoiseApp::kMaxFrameBlend);
    } else if (p.nameIs("boost")) {
      integer(p, "boost", &app.boost, 0, 2);
    } else if (p.nameIs("elements")) {
      if (integer(p, "elements", &v, 0, 1)) o.singlePass = v == 0 ? 1 : 0;
    } else if (p.nameIs("autoRadius")) {
      integer(p, "autoRadius", &o.autoRadius, 0, 1);
    } else if (p.nameIs("useCpu")) {
      if (integer(p, "useCpu", &v, 0, 1)) app.openclMode = v == 1 ? 0 : 1;
    } else if (p.nameIs("useGpu")) {
      integer(p, "useGpu", &app.openclMode, 0, 2);
    } else if (p.nameIs("oclquery")) {
      app.deviceQuery = p.getValue() ? p.getValue() : "";
    } else if (p.nameIs("autoClose")) {
      integer(p, "autoClose", &app.autoClose, 0, 1);
    } else if (p.nameIs("memLimit")) {
      if (number(p, "memLimit", &f, KUtils::kNonNegativeFloat, "must be 0 or more gigabytes")) o.memLimit = f;
    } else if (p.nameIs("strips")) {
      // -1 picks the count; otherwise at least one strip per image.
      if (integer(p, "strips", &v, -1, INT_MAX)) {
        if (v == 0)
          refuse(p, "strips", "must be -1 (automatic) or a positive number");
        else
          o.strips = v;
      }
    } else if (p.nameIs("abortOnOpenCLError")) {
      if (integer(p, "abortOnOpenCLError", &v, 0, 1)) o.abortOnOpenCLError = v;
    } else if (p.nameIs("verboseLevel")) {
      integer(p, "verboseLevel", &app.verboseLevel, 0, 4);
    } else if (p.nameIs("frames")) {
      app.frameListGiven = true;
      KUtils::ErrorChain err = KUtils::parseFrameList(p.getValue() ? p.getValue() : "", frames);
      // An empty list would select no frame at all: a run that denoises nothing and says so not.
      if (!err.isError() && !given(p)) err = KUtils::ErrorChain(nullptr, -1, "needs a list of frames");
      if (err.isError()) {
        const KUtils::CharString text = err.getText();
        KUtils::refuseOptionValue(kProgram, "-frames", p.getValue() ? p.getValue() : "", text.ptr() ? text.ptr() : "");
        app.badFrames = true;
      }
    } else {
      // A mistyped name ("-radiuss=3") is refused: ignored, the run would go on without it.
      // Named as typed ("--", "-=3", "--radiuss=3"), not as the store spelled it.
      const std::string option = std::string("-") + (p.getName() ? p.getName() : "");
      const char *typed = KUtils::argumentNamingOption(argc, argv, p.getName() ? p.getName() : "");
      KUtils::refuseUnknownOption(kProgram, typed ? typed : option.c_str(), printUsageTo);
      badValue = true;
    }
  }
  if (app.badFrames) return STATUS_NO_FILES;
  if (app.badRadius || badValue) return STATUS_BAD_ARGUMENTS;
  if (app.help) {
    printUsage();
    return STATUS_OK;
  }
  if (app.inputFile.empty()) {
    KUtils::refuseCommandLine(kProgram, printUsageTo, "no input given (-inputFile=NAME)");
    return STATUS_NO_INPUT;
  }
  app.frames.assign(frames.frames.count() ? &frames.frames[0] : nullptr,
                    frames.frames.count() ? &frames.frames[0] + frames.frames.count() : nullptr);
  std::sort(app.frames.begin(), app.frames.end());
  return -1;
}

void applyPresets(KDenoiseApp &app) {
  DenoiseOptions &o = app.options;
  if (strcasecmp(app.mode.c_str(), "strong") == 0) {
    if (!app.radiusGiven) o.radius = 15.0f;
    if (!app.strengthGiven) o.strength *= 2.0f;
  } else if (strcasecmp(app.mode.c_str(), "mild") == 0) {
    if (!app.radiusGiven) o.radius = 5.0f;
    if (!app.strengthGiven) o.strength *= 0.5f;
  }
  if (app.boost == 1) o.strength *= 1.5f;
  if (app.boost == 2) o.strength *= 2.0f;
  std::printf("Using radius %g, strength %g and threshold %g\n", o.radius, o.strength, o.threshold);
  KUtils::flushStandardOutput();
}
