/*
 * Turns the command line into the application record and then works the presets into it.
 * parseCommandLine builds a table of options whose small functions write into the record or its
 * DenoiseOptions, and the shared parser walks the arguments through that table. The frame list is
 * gathered in a local variable first and reaches the record only once the line was accepted and
 * names an input. The order of calls matters: parsing notes which figures the user gave by hand,
 * and applyPresets, which must run afterwards and just once, leaves those figures out of the
 * preset.
 */
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "tools/kdenoise/kdenoise_app.h"
#include "utils/frame_range.h"
#include "utils/console.h"
#include "utils/program_options.h"

namespace {

// This text is kept by hand, apart from the table in parseCommandLine: an option, range or default
// changed there must be changed here as well. -noiseLevelMultiplier, a second name of -strength,
// is accepted without being listed.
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

// The stream is a parameter so that one text serves both a request for help and the command-line
// parser, which is handed this function and picks the stream itself.
void printUsageTo(FILE *out) {
  std::fputs(kUsage, out);
  // Standard error is not fully buffered, so only standard output can have the whole text still
  // waiting.
  if (out == stdout) KUtils::flushStandardOutput();
}

} // namespace

void printUsage() { printUsageTo(stdout); }

namespace {

// A number option's own words: its value is named even when it is missing ("-radius \"\"").
KUtils::OptionSpec withWords(KUtils::OptionSpec o, const char *outOfRange = nullptr) {
  o.missing = std::string(o.name) + " \"\": needs a value";
  // Whole-number options build their range text from the limits held in the spec, so text and
  // check cannot drift apart: -boost, with 0 and 2, says "must be a whole number from 0 to 2". The
  // outOfRange argument is ignored for them; another kind without it keeps the text its spec came
  // with.
  if (o.kind == KUtils::OptionKind::Integer)
    o.outOfRange = "must be a whole number from " + std::to_string(o.low) + " to " + std::to_string(o.high);
  else if (outOfRange)
    o.outOfRange = outOfRange;
  return o;
}

// A 0-or-1 option.
KUtils::OptionSpec flagOption(const char *name, std::function<void(long long)> apply) {
  return withWords(KUtils::integerOption(name, 0, 1, std::move(apply)));
}

} // namespace

int parseCommandLine(KDenoiseApp &app, int argc, char **argv) {
  using namespace KUtils;
  DenoiseOptions &o = app.options;
  // The -frames function below fills this through a reference, so it has to live until the parser
  // has returned.
  KUtils::FrameList frames;
  // A number that does not parse whole (text, "2,5", "5abc", "0x10", NaN, 1e999) or lies
  // outside the option's range is refused as a bad argument, naming the option: taken
  // silently, or by its prefix, the run would go on with a value the user did not ask for.
  // A number option written without its value ("-radius", "-radius=") is refused: kept at
  // its default in silence, the run would go on without what the user meant to set.
  constexpr const char *kFinite = "is out of range";
  CommandLineTable t;
  t.program = kProgram;
  t.usage = printUsageTo;
  t.refusedStatus = STATUS_BAD_ARGUMENTS;
  t.ignoreCase = true;
  OptionSpec mode = textOption("-mode", [&app](const char *v) {
    // The name is stored even when it is unknown: applyPresets then finds neither strong nor mild
    // and leaves radius and strength to the boost alone.
    app.mode = v;
    // Another name keeps the default preset, and says so.
    if (strcasecmp(v, "default") != 0 && strcasecmp(v, "strong") != 0 && strcasecmp(v, "mild") != 0) {
      // Flushing first keeps the warning behind the lines printed earlier when both streams end in
      // the same console.
      std::fflush(stdout);
      std::fprintf(stderr, "warning: -mode=%s is not default, strong or mild; the default preset is used.\n", v);
    }
  });
  // A range from -1 upwards cannot leave out 0, so the limits let it through and the function set
  // next turns it down. That function replaces the null one passed here.
  OptionSpec strips = withWords(integerOption("-strips", -1, INT_MAX, nullptr));
  // -1 picks the count; otherwise at least one strip per image.
  strips.apply = [&o](const OptionValue &v) -> std::string {
    // A returned text is the reason for refusing the value; an empty string means that it was
    // taken.
    if (v.integer == 0) return "must be -1 (automatic) or a positive number";
    o.strips = int(v.integer);
    return std::string();
  };
  OptionSpec frameList = textOption("-frames", nullptr);
  frameList.missing = "-frames \"\": needs a list of frames";
  // A bad list ends the program with status 3, not with the 1 that the table sets for other
  // refused options.
  frameList.refusedStatus = STATUS_NO_FILES;
  frameList.apply = [&app, &frames](const OptionValue &v) -> std::string {
    app.frameListGiven = true;
    // Starting from an empty list makes a repeated -frames replace the earlier list instead of
    // adding to it.
    frames = KUtils::FrameList();
    KUtils::ErrorChain err = KUtils::parseFrameList(v.text, frames);
    if (!err.isError()) return std::string();
    const KUtils::CharString text = err.getText();
    // An error without text still needs words here, because an empty string would count as
    // success.
    return text.ptr() ? text.ptr() : "is not a list of frames";
  };
  // Shared by -strength and -noiseLevelMultiplier, so either name also marks the strength as given
  // and keeps the preset's factor off it.
  auto strength = [&o, &app](double v) {
    o.strength = float(v);
    app.strengthGiven = true;
  };
  // The list takes copies of mode, strips and frameList, so they must be complete by now; a later
  // change to those variables would not reach the table.
  t.options = {
      textOption("-inputFile", [&app](const char *v) { app.inputFile = v; }),
      mode,
      // A window without extent leaves a pixel no candidate to average, so it is refused
      // rather than denoised into black.
      withWords(realOption("-radius", kPositiveFloat,
                           [&o, &app](double v) {
                             o.radius = float(v);
                             // Needed because the value alone cannot tell a given radius from the
                             // default: "-mode=strong -radius=10" must stay at 10 and not become
                             // 15.
                             app.radiusGiven = true;
                           }),
                "must be a number above 0"),
      withWords(realOption("-threshold", kAnyFloat,
                           [&o, &app](double v) {
                             o.threshold = float(v);
                             app.thresholdGiven = 1;
                           }),
                kFinite),
      withWords(realOption("-noiseLevelMultiplier", kAnyFloat, strength), kFinite),
      withWords(realOption("-strength", kAnyFloat, strength), kFinite),
      flagOption("-display", [&app](long long v) { app.display = v != 0; }),
      switchOption("-help", [&app] { app.help = true; }),
      flagOption("-skipExisting", [&app](long long v) { app.skipExisting = int(v); }),
      // The usage's "at most 10": more is refused, as less than none is.
      withWords(integerOption("-frameBlend", 0, KDenoiseApp::kMaxFrameBlend,
                              [&app](long long v) { app.frameBlend = int(v); })),
      withWords(integerOption("-boost", 0, 2, [&app](long long v) { app.boost = int(v); })),
      flagOption("-elements", [&o](long long v) { o.singlePass = v == 0 ? 1 : 0; }),
      flagOption("-autoRadius", [&o](long long v) { o.autoRadius = int(v); }),
      flagOption("-useCpu", [&app](long long v) { app.openclMode = v == 1 ? 0 : 1; }),
      withWords(integerOption("-useGpu", 0, 2, [&app](long long v) { app.openclMode = int(v); })),
      textOption("-oclquery", [&app](const char *v) { app.deviceQuery = v; }),
      flagOption("-autoClose", [&app](long long v) { app.autoClose = int(v); }),
      withWords(realOption("-memLimit", kNonNegativeFloat, [&o](double v) { o.memLimit = float(v); }),
                "must be 0 or more gigabytes"),
      strips,
      flagOption("-abortOnOpenCLError", [&o](long long v) { o.abortOnOpenCLError = int(v); }),
      withWords(integerOption("-verboseLevel", 0, 4, [&app](long long v) { app.verboseLevel = int(v); })),
      frameList,
  };
  // Input files are named through -inputFile only, so a bare word gets this message instead of
  // being taken as a file.
  t.operand = [](const char *word) {
    return std::string("\"") + word + "\" is no option (options are written -name=value)";
  };
  t.usageAfterOperand = true;
  const CommandLineResult line = KUtils::parseCommandLine(t, argc, argv);
  if (!line.run) return line.status;
  // Help is answered before the check for an input, so that -help alone ends with status 0 and not
  // with 2.
  if (app.help) {
    printUsage();
    return STATUS_OK;
  }
  if (app.inputFile.empty()) {
    KUtils::refuseCommandLine(kProgram, printUsageTo, "no input given (-inputFile=NAME)");
    return STATUS_NO_INPUT;
  }
  // An empty list gives two null pointers, which form a valid empty range; element 0 is not
  // touched unless it exists.
  app.frames.assign(frames.frames.count() ? &frames.frames[0] : nullptr,
                    frames.frames.count() ? &frames.frames[0] + frames.frames.count() : nullptr);
  std::sort(app.frames.begin(), app.frames.end());
  return -1;
}

// The preset works on the figures first and the boost multiplies the result, even a strength given
// by hand. From a strength of 1, "-mode=strong -boost=1" gives 1 * 2 * 1.5 = 3 with radius 15,
// while "-mode=strong -strength=2 -boost=1" gives 2 * 1.5 = 3, as the preset's factor is left out.
// A second call would multiply again.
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
  // Printed after the factors were applied, so the user sees the figures of the run and not those
  // typed.
  std::printf("Using radius %g, strength %g and threshold %g\n", o.radius, o.strength, o.threshold);
  KUtils::flushStandardOutput();
}
