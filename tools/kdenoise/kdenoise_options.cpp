#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/kdenoise/kdenoise_app.h"
#include "utils/argument_string.h"
#include "utils/command_line_params.h"
#include "utils/frame_range.h"
#include "utils/console.h"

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

} // namespace

void printUsage() {
  std::fputs(kUsage, stdout);
  KUtils::flushStandardOutput();
}

int parseCommandLine(KDenoiseApp &app, int argc, char **argv) {
  KUtils::Table<KUtils::CharString> args(100);
  for (int i = 1; i < argc; ++i) args.append(ArgumentString(argv[i]).toCharString());
  CommandLineParams params;
  if (params.parseArguments(args) != 0) {
    printUsage();
    return STATUS_BAD_ARGUMENTS;
  }
  DenoiseOptions &o = app.options;
  KUtils::FrameList frames;
  bool badValue = false;
  // A number that does not parse (text, NaN, 1e999) is refused as a bad argument, naming the
  // option: taken silently, the run would go on with a value the user did not ask for.
  auto refuse = [&](const CommandLineParam &p, const char *name, const char *what) {
    std::printf("The value of -%s %s: \"%s\"\n", name, what, p.getValue() ? p.getValue() : "");
    KUtils::flushStandardOutput();
    badValue = true;
  };
  // A flag given without a value keeps what it had, as before.
  auto given = [](const CommandLineParam &p) { return p.getValue() && p.getValue()[0]; };
  auto integer = [&](const CommandLineParam &p, const char *name, int *out) {
    if (p.getInt(out, nullptr)) return true;
    if (given(p)) refuse(p, name, "is not a whole number");
    return false;
  };
  auto number = [&](const CommandLineParam &p, const char *name, float *out) {
    if (p.getFloat(out, nullptr) && std::isfinite(*out)) return true;
    if (given(p)) refuse(p, name, "is not a number");
    return false;
  };
  for (int i = 0; i < params.count(); ++i) {
    const CommandLineParam &p = *params.param(i);
    int v = 0;
    float f = 0.0f;
    if (p.getString("inputFile", app.inputFile, sizeof app.inputFile)) {
    } else if (p.getString("mode", app.mode, sizeof app.mode)) {
      // Another name keeps the default preset, and says so.
      if (strcasecmp(app.mode, "default") != 0 && strcasecmp(app.mode, "strong") != 0 &&
          strcasecmp(app.mode, "mild") != 0) {
        std::printf("warning: -mode=%s is not default, strong or mild; the default preset is used.\n", app.mode);
        KUtils::flushStandardOutput();
      }
    } else if (p.nameIs("radius")) {
      // A window without extent leaves a pixel no candidate to average, so it
      // is refused rather than denoised into black.
      if (p.getFloat(&f, nullptr) || given(p)) {
        if (!(f > 0.0f) || !std::isfinite(f)) {
          std::printf("The value of -radius must be a number above 0: \"%s\"\n", p.getValue() ? p.getValue() : "");
          KUtils::flushStandardOutput();
          app.badRadius = true;
        }
        o.radius = f, app.radiusGiven = true;
      }
    } else if (p.nameIs("threshold")) {
      if (number(p, "threshold", &f)) o.threshold = f, app.thresholdGiven = 1;
    } else if (p.nameIs("noiseLevelMultiplier") || p.nameIs("strength")) {
      if (number(p, p.nameIs("strength") ? "strength" : "noiseLevelMultiplier", &f))
        o.strength = f, app.strengthGiven = true;
    } else if (p.nameIs("display")) {
      if (integer(p, "display", &v)) app.display = v != 0;
    } else if (p.nameIs("help")) {
      app.help = true;
    } else if (p.nameIs("skipExisting")) {
      integer(p, "skipExisting", &app.skipExisting);
    } else if (p.nameIs("frameBlend")) {
      integer(p, "frameBlend", &app.frameBlend);
    } else if (p.nameIs("boost")) {
      integer(p, "boost", &app.boost);
    } else if (p.nameIs("elements")) {
      if (integer(p, "elements", &v)) o.singlePass = v == 0 ? 1 : 0;
    } else if (p.nameIs("autoRadius")) {
      integer(p, "autoRadius", &o.autoRadius);
    } else if (p.nameIs("useCpu")) {
      if (integer(p, "useCpu", &v)) app.openclMode = v == 1 ? 0 : 1;
    } else if (p.nameIs("useGpu")) {
      integer(p, "useGpu", &app.openclMode);
    } else if (p.nameIs("oclquery")) {
      app.deviceQuery = p.getValue() ? p.getValue() : "";
    } else if (p.nameIs("autoClose")) {
      integer(p, "autoClose", &app.autoClose);
    } else if (p.nameIs("memLimit")) {
      if (number(p, "memLimit", &f)) o.memLimit = f;
    } else if (p.nameIs("strips")) {
      integer(p, "strips", &o.strips);
    } else if (p.nameIs("abortOnOpenCLError")) {
      if (integer(p, "abortOnOpenCLError", &v)) o.abortOnOpenCLError = v;
    } else if (p.nameIs("verboseLevel")) {
      integer(p, "verboseLevel", &app.verboseLevel);
    } else if (p.nameIs("frames")) {
      app.frameListGiven = true;
      KUtils::ErrorChain err = KUtils::parseFrameList(p.getValue() ? p.getValue() : "", frames);
      if (err.isError()) {
        const KUtils::CharString text = err.getText();
        std::printf("Error in -frames option: %s\n", text.ptr() ? text.ptr() : "");
        KUtils::flushStandardOutput();
        app.badFrames = true;
      }
    }
  }
  if (app.badFrames) return STATUS_NO_FILES;
  if (app.badRadius || badValue) return STATUS_BAD_ARGUMENTS;
  if (app.help) {
    printUsage();
    return STATUS_BAD_ARGUMENTS;
  }
  if (!app.inputFile[0]) {
    printUsage();
    return STATUS_NO_INPUT;
  }
  app.frames.assign(frames.frames.count() ? &frames.frames[0] : nullptr,
                    frames.frames.count() ? &frames.frames[0] + frames.frames.count() : nullptr);
  std::sort(app.frames.begin(), app.frames.end());
  return -1;
}

void applyPresets(KDenoiseApp &app) {
  DenoiseOptions &o = app.options;
  if (strcasecmp(app.mode, "strong") == 0) {
    if (!app.radiusGiven) o.radius = 15.0f;
    if (!app.strengthGiven) o.strength *= 2.0f;
  } else if (strcasecmp(app.mode, "mild") == 0) {
    if (!app.radiusGiven) o.radius = 5.0f;
    if (!app.strengthGiven) o.strength *= 0.5f;
  }
  if (app.boost == 1) o.strength *= 1.5f;
  if (app.boost == 2) o.strength *= 2.0f;
  std::printf("Using radius %g, strength %g and threshold %g\n", o.radius, o.strength, o.threshold);
  KUtils::flushStandardOutput();
}
