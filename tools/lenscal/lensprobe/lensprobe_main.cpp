// lensprobe: the lens engine's operations one at a time, for tests,
// benchmarks and the demo. Each prints its result as numbers separated by
// single blanks on one line, or "error <code> <text>" with exit status 1.
//
//   lensprobe map K0 K1 K2 SQ LX LY W H undistort|distort X Y
//   lensprobe select PROFILE FOCAL
//   lensprobe fit POINTS [-fixed]       lines "column row measuredX measuredY idealX idealY"
//   lensprobe edges EDGES               lines "edge x y" (normalised)
//   lensprobe measured FILE
//   lensprobe analyze PHOTO [-points]   k0 k1 k2 squeeze lambda_x lambda_y, then the four
//                                       quality measures; -points adds one line per grid point
//                                       "column row x y" (pixels, as detected)
//   lensprobe correct PROFILE FOCAL QUALITY DIRECTION IN OUT   direction 1 corrects, 0 distorts
//   lensprobe distortion-map PROFILE IN OUT.exr [DOWNSCALE]
//   lensprobe lensfun-list | lensfun-import | lensfun-export   (lensfun_commands.cpp)
//   lensprobe trace IMAGE X0 Y0 X1 Y1 | edges PHOTO OUT.png     (manual_analysis_commands.cpp)
//   lensprobe exif FILE                 open's answer, the lens-info flags and the three focal
//                                       values, then "0xTAG type count text" per entry
//   lensprobe batch PROFILE OUTDIR [--threads N] [--direction 0|1] [--quality Q] [--format K] [--map]
//                   [--exr-compression C] [--exr-bits B] [--png-compression C] [--png-bits B]
//                   [--jpeg-quality Q] [--tiff-bits B] [--selected-entry I]
//                   [--no-exif skip|entry:F|focal:F|file:PATH] IMAGE...
//                                       the correction batch; "failed IMAGE: TEXT" per failed image,
//                                       then "done FINISHED failed FAILED"; exit status 1 when
//                                       an image failed
//   lensprobe chart RATIO OUT.ps        a preset ratio ("4:3", "3:2", ...) or a custom "n:d";
//                                       prints the grid's two counts
//   lensprobe view IMAGE [--screenshot OUT.png]            the large view (needs a display)
//   lensprobe analyze --dialog PHOTO... [--screenshot OUT.png]   the analysis dialog, then per
//                                       photo "PATH: k0 .. lambda_y quality a b c d" or "PATH: ERROR: ..."

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "imagefiles/writer/default_image_writer.h"
#include "tools/lenscal/batch_correction.h"
#include "tools/lenscal/calibration_chart.h"
#include "tools/lenscal/distortion_profile_file.h"
#include "tools/lenscal/lens_errors.h"
#include "tools/lenscal/exif_reader.h"
#include "tools/lenscal/float_image.h"
#include "tools/lenscal/image_distorter.h"
#include "tools/lenscal/lensprobe/lensfun_commands.h"
#include "tools/lenscal/lensprobe/lensprobe_window.h"
#include "tools/lenscal/lensprobe/probe_reply.h"
#include "tools/lenscal/measured_camera_distortion.h"
#include "tools/lenscal/model_fitting.h"
#include "tools/lenscal/photo_input.h"
#include "tools/lenscal/photo_analysis.h"
#include "utils/console.h"
#include "utils/c_locale_scope.h"
#include "utils/escaped_exception.h"
#include "utils/file_replacement.h"
#include "utils/path_utils.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

using KUtils::DVector2;
using KUtils::ErrorChain;
using KUtils::MeasuredCameraDistortion;

namespace {

constexpr int kUsage = 1;
constexpr int kBadInput = 2;

using LensProbe::fail;
using LensProbe::number;

int fail(const ErrorChain &err) { return fail(err.getCode(0), err.getText().ptr()); }

} // namespace

// An output that is one of the inputs (the same name, a symbolic or hard link to it) is
// refused before anything is read: writing it would destroy the input.
bool refuseOutputOverInput(const char *output, std::initializer_list<const char *> inputs, int &status) {
  for (const char *input : inputs)
    if (KUtils::sameFile(output, input)) {
      const std::string text = std::string("the output \"") + output + "\" is the input \"" + input + "\"";
      status = fail(kBadInput, text.c_str());
      return true;
    }
  return false;
}

namespace {

const char kUsageText[] = "Usage:\n"
                          "  lensprobe map K0 K1 K2 SQ LX LY W H undistort|distort X Y\n"
                          "  lensprobe select PROFILE FOCAL\n"
                          "  lensprobe fit POINTS [-fixed]\n"
                          "  lensprobe edges EDGES\n"
                          "  lensprobe measured FILE\n"
                          "  lensprobe analyze PHOTO [-points]\n"
                          "  lensprobe correct PROFILE FOCAL QUALITY DIRECTION IN OUT\n"
                          "  lensprobe distortion-map PROFILE IN OUT.exr [DOWNSCALE]\n"
                          "  lensprobe exif FILE\n"
                          "  lensprobe batch PROFILE OUTDIR [options] IMAGE...\n"
                          "  lensprobe chart RATIO OUT.ps\n"
                          "  lensprobe lensfun-list FILE | lensfun-import FILE LENS OUT.kllens | lensfun-export ...\n"
                          "  lensprobe trace IMAGE X0 Y0 X1 Y1 | edges PHOTO OUT.png\n"
                          "  lensprobe view IMAGE\n"
                          "  lensprobe analyze --dialog PHOTO...\n"
                          "  lensprobe startup [--save OUT.kllens] [--screenshot OUT.png] -- LENSCAL-ARGUMENTS...\n"
                          "Each prints its result on standard output, or \"error CODE TEXT\" on standard error with\n"
                          "exit status 1.\n";

void printUsage(FILE *out) { std::fputs(kUsageText, out); }

// A command line of no command: the usage on standard error after the failure line.
int usage() {
  fail(kUsage, "usage:");
  printUsage(stderr);
  return 1;
}

void printNumbers(const double *v, int n) {
  for (int i = 0; i < n; ++i) std::printf(i ? " %.9g" : "%.9g", v[i]);
  std::printf("\n");
}

void printParams(const MeasuredCameraDistortion &model) {
  double p[MeasuredCameraDistortion::kParamCount];
  model.getParamArray(p);
  printNumbers(p, MeasuredCameraDistortion::kParamCount);
}

// The end of the commands that fit or read a model: its error, or its
// parameters.
int printParamsUnlessFailed(const MeasuredCameraDistortion &model, const ErrorChain &err) {
  if (err.isError()) return fail(err);
  printParams(model);
  return 0;
}

bool integer(const char *s, int &out) { return LensProbe::wholeNumber(s, 1, 1000000000, out); }

// Reads lines of `count` numbers; blank lines are skipped.
template <typename F> bool readRows(const char *path, int count, F row, std::string &error) {
  int code = 0;
  FILE *f = KUtils::fopenRegularInput(path, code);
  if (!f) {
    error = std::string("cannot open ") + path + ": " + KUtils::fileOpenErrorText(code);
    return false;
  }
  char line[4096];
  int lineNo = 0;
  bool ok = true;
  while (ok && std::fgets(line, sizeof line, f)) {
    ++lineNo;
    // Each number whole, in the C form, finite: "nan", "inf" and "0x10" are none, as on the
    // command line.
    double v[8];
    int n = 0;
    std::string problem;
    for (const char *s = line;;) {
      while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
      if (!*s) break;
      const char *end = s;
      while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') ++end;
      const std::string word(s, end);
      s = end;
      if (n == count) {
        problem = "holds more than " + std::to_string(count) + " numbers";
        break;
      }
      if (KUtils::readRealValue(word.c_str(), KUtils::RealRange{-DBL_MAX, DBL_MAX, true}, &v[n]) !=
          KUtils::ValueReading::Taken) {
        problem = "number " + std::to_string(n + 1) + " \"" + word + "\" is not a number";
        break;
      }
      ++n;
    }
    if (n == 0 && problem.empty()) continue;
    if (problem.empty() && n != count) problem = "does not hold " + std::to_string(count) + " numbers";
    if (!problem.empty()) {
      error = std::string(path) + ": line " + std::to_string(lineNo) + " " + problem;
      ok = false;
    } else {
      row(v);
    }
  }
  std::fclose(f);
  return ok;
}

int mapCommand(int argc, char **argv) {
  if (argc != 13) return usage();
  double p[6], x, y;
  int w, h;
  for (int i = 0; i < 6; ++i)
    if (!number(argv[2 + i], p[i])) return fail(kBadInput, "the six parameters must be numbers");
  if (!integer(argv[8], w) || !integer(argv[9], h))
    return fail(kBadInput, "width and height must be positive whole numbers");
  const bool undistort = std::strcmp(argv[10], "undistort") == 0;
  if (!undistort && std::strcmp(argv[10], "distort") != 0)
    return fail(kBadInput, "the direction is undistort or distort");
  if (!number(argv[11], x) || !number(argv[12], y)) return fail(kBadInput, "the position must be two numbers");
  MeasuredCameraDistortion model;
  model.setImageSize(w, h);
  const DVector2 r = undistort ? model.undistortPoint(DVector2(x, y), p) : model.distortPoint(DVector2(x, y), p);
  const double out[2] = {r.x, r.y};
  printNumbers(out, 2);
  return 0;
}

int selectCommand(int argc, char **argv) {
  if (argc != 4) return usage();
  float focal;
  // The same focal lengths as correct takes: a profile has none at zero, below it or past a float.
  if (!LensProbe::focalLength(argv[3], focal)) return fail(kBadInput, "FOCAL must be a positive number");
  DistortionProfile profile;
  ErrorChain err = KUtils::loadDistortionProfile(argv[2], profile);
  if (err.isError()) return fail(err);
  MeasuredCameraDistortion model;
  model.setEntries(profile);
  model.selectParamsForFocalLength(focal);
  printParams(model);
  return 0;
}

int fitCommand(int argc, char **argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "-fixed") == 0)) return usage();
  CalibrationPoints points;
  std::string error;
  if (!readRows(
          argv[2], 6,
          [&](const double *v) {
            CalibrationPoint p;
            p.column = static_cast<int>(v[0]);
            p.row = static_cast<int>(v[1]);
            p.measured = DVector2(v[2], v[3]);
            p.ideal = DVector2(v[4], v[5]);
            points.append(p);
          },
          error))
    return fail(kBadInput, error.c_str());
  MeasuredCameraDistortion model;
  ErrorChain err;
  fitDistortionSimplex(model, err, points, argc == 4);
  return printParamsUnlessFailed(model, err);
}

int edgesCommand(int argc, char **argv) {
  if (argc != 3) return usage();
  struct Row {
    int edge;
    DVector2 p;
  };
  KUtils::Table<Row, 100> rows;
  int edgeCount = 0;
  std::string error;
  if (!readRows(
          argv[2], 3,
          [&](const double *v) {
            const int e = v[0] >= 0 && v[0] < 100000 ? static_cast<int>(v[0]) : 0;
            rows.append({e, DVector2(v[1], v[2])});
            if (e + 1 > edgeCount) edgeCount = e + 1;
          },
          error))
    return fail(kBadInput, error.c_str());
  MarkedEdges edges;
  edges.allocate(edgeCount);
  for (int i = 0; i < rows.count(); ++i) edges[rows[i].edge].append(rows[i].p);
  MeasuredCameraDistortion model;
  ErrorChain err;
  fitDistortionToEdges(model, err, edges);
  return printParamsUnlessFailed(model, err);
}

int measuredCommand(int argc, char **argv) {
  if (argc != 3) return usage();
  MeasuredCameraDistortion model;
  ErrorChain err = model.init(argv[2]);
  return printParamsUnlessFailed(model, err);
}

// Keeps the detected points (pixel positions) for printing.
class PointsKeeper : public ShowImageInterface {
public:
  void showImage(const ShowImageData *data) override {
    if (data->points) points = *data->points;
  }
  CalibrationPoints points;
};

int analyzeCommand(int argc, char **argv) {
  const bool withPoints = argc == 4 && std::strcmp(argv[3], "-points") == 0;
  if (argc != 3 && !withPoints) return usage();
  CalibrationEntry entry;
  if (std::strlen(argv[2]) >= size_t(CalibrationEntry::kPathSize)) return fail(kBadInput, "photo path too long");
  entry.calibrationPhotoFile = argv[2];
  AnalysisQuality quality;
  PointsKeeper keeper;
  const ErrorChain err = analyzePhoto(entry, quality, &keeper);
  if (err.isError()) {
    fail(err);
    std::printf("quality %.9g %.9g %.9g %.9g\n", quality.interCentralDist, quality.perspDiff, quality.axial90AngleDev,
                quality.imageRotationAngle);
    return 1;
  }
  const double values[10] = {entry.k0,
                             entry.k1,
                             entry.k2,
                             entry.squeeze,
                             entry.lambda_x,
                             entry.lambda_y,
                             quality.interCentralDist,
                             quality.perspDiff,
                             quality.axial90AngleDev,
                             quality.imageRotationAngle};
  printNumbers(values, 10);
  if (withPoints)
    for (int i = 0; i < keeper.points.count(); ++i) {
      const CalibrationPoint &p = keeper.points[i];
      std::printf("%d %d %.9g %.9g\n", p.column, p.row, p.measured.x, p.measured.y);
    }
  return 0;
}

// Writes the image through the default image writer, in the format that the
// output name's extension names, with the writer's default settings but the
// EXR pixel type: half floats for a corrected image (16), floats for a
// distortion map (32), whose positions half floats would round to a few
// hundredths of the image.
ErrorChain saveImage(const char *path, FPImage &image, int exrBits) {
  KUtils::ImageWriterInterface *writer = KUtils::newDefaultImageWriter();
  if (!writer) return ErrorChain("saveImage", 1, "Out of memory");
  if (auto *exr = static_cast<KUtils::ExrSettingsInterface *>(
          writer->getPlugin()->getInterface(KUtils::kExrSettingsInterfaceId)))
    exr->setBitsPerChannel(exrBits);
  ErrorChain err = writer->writeImage(path, -1, &image, 2, 0);
  KUtils::deleteDefaultImageWriter(writer);
  return err;
}

bool loadProfile(const char *path, DistortionProfile &profile, ErrorChain &err) {
  err = KUtils::loadDistortionProfile(path, profile);
  return !err.isError();
}

// Loads the profile and the image, resamples with the settings that
// configure() fills in and writes the result; prints its size.
template <class Configure>
int distortAndSave(const char *profilePath, const char *inPath, const char *outPath, Configure configure) {
  int refused = 0;
  if (refuseOutputOverInput(outPath, {profilePath, inPath}, refused)) return refused;
  DistortionProfile profile;
  ErrorChain err;
  if (!loadProfile(profilePath, profile, err)) return fail(err);
  FPImage *source = loadFPImage(inPath, err);
  if (!source) return fail(err);
  DistortionSettings settings;
  settings.entries = profile;
  configure(settings);
  FPImage out;
  err = runImageDistorter(*source, settings, out);
  delete source;
  if (!err.isError()) err = saveImage(outPath, out, settings.distortionMap ? 32 : 16);
  if (err.isError()) return fail(err);
  std::printf("%d %d\n", out.width, out.height);
  return 0;
}

int correctCommand(int argc, char **argv) {
  if (argc != 8) return usage();
  float focal;
  int quality, direction;
  if (!LensProbe::focalLength(argv[3], focal)) return fail(kBadInput, "FOCAL must be a positive number");
  // The batch's ranges: a quality of 0, 1 or 2, a direction of 0 (distort) or 1 (correct).
  if (!LensProbe::wholeNumber(argv[4], 0, 2, quality))
    return fail(kBadInput, "QUALITY must be 0 (nearest), 1 (bilinear) or 2 (area)");
  if (!LensProbe::wholeNumber(argv[5], 0, 1, direction))
    return fail(kBadInput, "DIRECTION must be 1 (correct) or 0 (distort)");
  return distortAndSave(argv[2], argv[6], argv[7], [&](DistortionSettings &s) {
    s.focalLength = focal;
    s.quality = quality;
    s.direction = direction;
  });
}

int distortionMapCommand(int argc, char **argv) {
  if (argc != 5 && argc != 6) return usage();
  int downscale = 1;
  if (argc == 6 && !LensProbe::wholeNumber(argv[5], 1, 1000000, downscale))
    return fail(kBadInput, "DOWNSCALE must be a whole number from 1");
  return distortAndSave(argv[2], argv[3], argv[4], [&](DistortionSettings &s) {
    // The map is made at the profile's first entry's focal length.
    s.focalLength = s.entries.count() ? s.entries[0].focalLength : 0.0f;
    s.distortionMap = 1;
    s.mapDownscale = downscale;
  });
}

int exifCommand(int argc, char **argv) {
  if (argc != 3) return usage();
  ExifReader reader;
  const KUtils::ErrorChain refused = checkPhotoInput("exif", argv[2]);
  if (refused.isError()) return fail(refused);
  // A photo that cannot be read is a failure named with its reason, not a photo without EXIF.
  int fd = -1;
  if (const int code = KUtils::openRegularInput(argv[2], fd))
    return fail(kBadInput, ("cannot open " + std::string(argv[2]) + ": " + KUtils::fileOpenErrorText(code)).c_str());
  ::close(fd);
  const bool opened = reader.open(argv[2]);
  float focal = 0, focal35 = 0, computed35 = 0;
  const int flags = reader.readExifLensInfo(focal, focal35, computed35);
  std::printf("%d %d %.9g %.9g %.9g\n", opened ? 1 : 0, flags, focal, focal35, computed35);
  for (int i = 0; i < reader.entryCount(); ++i) {
    const ExifEntry &e = reader.entries[i];
    std::printf("0x%04x %d %u %s\n", e.tag, e.type, e.count, e.text().ptr());
  }
  return 0;
}

} // namespace

// The batch as the dialog starts it, the dialog's answers given as options:
// images without EXIF focal length are skipped unless --no-exif says otherwise.
int batchCommand(int argc, char **argv) {
  if (argc < 4) return usage();
  DistortionProfile profile;
  ErrorChain err;
  if (!loadProfile(argv[2], profile, err)) return fail(err);
  DistortSettings settings;
  settings.out_dir = argv[3];
  NoExifChoice choice;
  int selectedEntry = -1;
  std::vector<std::string> images;
  struct IntOption {
    const char *name;
    int *value;
  } const intOptions[] = {{"--threads", &settings.num_threads},
                          {"--direction", &settings.direction},
                          {"--quality", &settings.quality},
                          {"--format", &settings.output_format},
                          {"--exr-compression", &settings.exr_compression},
                          {"--exr-bits", &settings.exr_bits},
                          {"--png-compression", &settings.png_compression},
                          {"--png-bits", &settings.png_bits},
                          {"--jpeg-quality", &settings.jpeg_compression},
                          {"--tiff-bits", &settings.tiff_bits},
                          {"--selected-entry", &selectedEntry}};
  // "--name value", "--name=value", "-name=value" and "-name value" are one option, as
  // every program takes them; the answers are the lines the window reads ("error 2 ...").
  KUtils::CommandLineTable table;
  table.program = "lensprobe";
  table.usage = printUsage;
  table.refusedStatus = kUsage;
  table.report = [](int code, const std::string &message) { fail(code, message.c_str()); };
  for (const IntOption &o : intOptions) {
    int *field = o.value;
    KUtils::OptionSpec option =
        KUtils::integerOption(o.name, INT_MIN, INT_MAX, [field](long long v) { *field = int(v); });
    option.missing = std::string(o.name) + " needs a whole number";
    option.notValid = option.outOfRange = option.missing;
    option.wholeRefusal = true;
    option.refusedStatus = kBadInput;
    table.options.push_back(option);
  }
  KUtils::OptionSpec map = KUtils::switchOption("--map", [&settings] { settings.gen_distortion_map = 1; });
  map.notValid = "--map takes no value";
  map.wholeRefusal = true;
  table.options.push_back(map);
  KUtils::OptionSpec noExifOption = KUtils::textOption("--no-exif", nullptr);
  noExifOption.missing = "--no-exif takes skip, entry:F, focal:F (F a positive focal length) or file:PATH";
  noExifOption.notValid = noExifOption.missing;
  noExifOption.wholeRefusal = true;
  noExifOption.refusedStatus = kBadInput;
  noExifOption.apply = [&choice, refusal = noExifOption.missing](const KUtils::OptionValue &value) -> std::string {
    const std::string v = value.text;
    float f = 0;
    if (v == "skip") {
      choice.mode = 0;
    } else if (v.rfind("entry:", 0) == 0 && LensProbe::focalLength(v.c_str() + 6, f)) {
      choice.mode = 1;
      choice.focalLength = f;
    } else if (v.rfind("focal:", 0) == 0 && LensProbe::focalLength(v.c_str() + 6, f)) {
      choice.mode = 2;
      choice.focalLength = f;
    } else if (v.rfind("file:", 0) == 0 && v.size() > 5) {
      choice.mode = 3;
      choice.focalFile = v.substr(5);
    } else {
      return refusal;
    }
    return std::string();
  };
  table.options.push_back(noExifOption);
  // A mistyped option is no image name: the table refuses it before it is one.
  table.operand = [&images](const char *word) {
    images.push_back(word);
    return std::string();
  };
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv, 4);
  if (!line.run) return line.answered ? line.status : 1;
  std::vector<int> asked;
  for (const IntOption &o : intOptions) asked.push_back(*o.value);
  settings.limitToRanges();
  // A value that the batch's ranges would change is refused, naming its option.
  for (size_t i = 0; i < asked.size(); ++i)
    if (asked[i] != *intOptions[i].value)
      return fail(kBadInput,
                  (std::string(intOptions[i].name) + " " + std::to_string(asked[i]) + ": is out of its range").c_str());
  // Refused once, before any image is read: an output folder the batch cannot write into, a
  // format the image writer does not have.
  const std::string folderProblem = outputFolderProblem(settings.out_dir.c_str());
  if (!folderProblem.empty())
    return fail(kBadInput,
                ("cannot write into the output folder \"" + settings.out_dir + "\": " + folderProblem).c_str());
  const OutputFormats formats = buildOutputFormats();
  if (settings.output_format > static_cast<int>(formats.writable.size()))
    return fail(kBadInput, ("--format " + std::to_string(settings.output_format) +
                            ": the formats are 0 (each image's own) to " + std::to_string(formats.writable.size()))
                               .c_str());
  if (selectedEntry >= profile.count() ||
      (selectedEntry >= 0 && !(profile[selectedEntry].flags & CalibrationEntry::kFitted)))
    return fail(kBadInput, "--selected-entry names no fitted entry");
  settings.use_selected_entry = selectedEntry >= 0;

  // The starter's checks: per-image focal lengths matter only for a whole
  // profile with other than exactly one fitted entry.
  bool needsFocal = false;
  std::vector<std::string> noExif;
  if (!settings.use_selected_entry && validEntryIndices(profile).size() != 1) {
    needsFocal = true;
    noExif = imagesWithoutFocalLength(images);
  }
  if (settings.num_threads > static_cast<int>(images.size()))
    settings.num_threads = std::max(1, static_cast<int>(images.size()));
  BatchCorrection batch(&formats, settings.num_threads);
  std::string focalProblem;
  if (needsFocal && choice.mode == 3 &&
      !readFocalLengthFile(choice.focalFile.c_str(), noExif, batch.focalMap, &focalProblem))
    return fail(kBadInput, ("Cannot load the focal length file! " + focalProblem).c_str());
  batch.settings = settings;
  batch.noExifChoice = choice;
  batch.outputDir = KUtils::CharString(settings.out_dir.c_str());
  batch.needsFocal = needsFocal;
  batch.noExifNames = noExif;
  batch.addImages(images);
  if (settings.use_selected_entry)
    batch.entries.append(profile[selectedEntry]);
  else
    batch.entries = profile;
  batch.run();
  // A photo left out is a failure of the batch too, named with its reason: the batch did not
  // do all it was given.
  const std::string leftOutReason = makeLensError("BatchCorrection::addImages", kLensNoFocalLength).getText().ptr();
  for (const std::string &image : batch.leftOut) std::printf("failed %s: %s\n", image.c_str(), leftOutReason.c_str());
  for (int i = 0; i < batch.errorTexts.count(); ++i)
    std::printf("failed %s: %s\n", batch.images[batch.failedImages[i]].ptr(), batch.errorTexts[i].ptr());
  const int failed = batch.errorTexts.count() + static_cast<int>(batch.leftOut.size());
  std::printf("done %d failed %d\n", batch.doneImages.load(), failed);
  return failed ? 1 : 0;
}

// A preset label (its text before " (" is enough) or a custom "n:d".
int chartCommand(int argc, char **argv) {
  if (argc != 4) return usage();
  const std::string ratio = argv[2];
  int first = -1, second = -1;
  for (const ChartPreset &p : kChartPresets) {
    const std::string label = p.label;
    if (ratio == label || ratio == label.substr(0, label.find(" ("))) {
      first = p.first;
      second = p.second;
    }
  }
  if (first < 0) {
    // Both numbers whole, in the C form, as every number of a command line ("0x8:3" is none).
    const size_t colon = ratio.find(':');
    float num = 0, den = 0;
    if (colon == std::string::npos || !number(ratio.substr(0, colon).c_str(), num) ||
        !number(ratio.substr(colon + 1).c_str(), den) || !(num >= 0.1f) || !(den >= 0.1f))
      return fail(kBadInput, "bad ratio (a preset such as 4:3, or n:d)");
    const float r = num / den;
    if (r < 0.2f || r > 5.0f)
      return fail(kBadInput, "The numerical value of aspect ratio must be between 0.2 and 5.0!");
    if (!searchChartCounts(r, first, second)) return fail(kBadInput, "no calibration grid fits this aspect ratio");
  }
  int code = 0;
  if (!writeChartPostScript(argv[3], first, second, &code))
    return fail(
        kBadInput,
        ("cannot write the chart \"" + std::string(argv[3]) + "\": " + KUtils::fileWriteErrorText(code)).c_str());
  std::printf("%d %d\n", first, second);
  return 0;
}

// The operands of each command that name files (counted from the command's own word, 1):
// none of them may begin with '-', so that a mistyped option never becomes a file name
// (a file that does is named "./-name"). Numbers (a negative one too) are left to the
// command.
struct FileOperands {
  const char *command;
  std::vector<int> positions;
};
const FileOperands kFileOperands[] = {
    {"select", {1}},
    {"fit", {1}},
    {"edges", {1, 2}},
    {"measured", {1}},
    {"analyze", {1}},
    {"correct", {1, 5, 6}},
    {"exif", {1}},
    {"distortion-map", {1, 2, 3}},
    {"batch", {1, 2}},
    {"chart", {2}},
    {"lensfun-list", {1}},
    {"lensfun-import", {1, 3}},
    {"lensfun-export", {1, 2}},
    {"trace", {1}},
    {"view", {1}},
};

// The refusal of an option-like file operand: true, with the status in *status.
bool refuseOptionLikeOperand(int argc, char **argv, int *status) {
  for (const FileOperands &c : kFileOperands) {
    if (std::strcmp(argv[1], c.command) != 0) continue;
    // The dialog of analyze and the options of view take their own words.
    if (std::strcmp(c.command, "analyze") == 0 && argc >= 3 && std::strcmp(argv[2], "--dialog") == 0) return false;
    for (int at : c.positions) {
      if (at + 1 >= argc || !KUtils::looksLikeOption(argv[at + 1])) continue;
      *status = fail(kUsage, ("unknown option \"" + std::string(argv[at + 1]) + "\"").c_str());
      return true;
    }
    return false;
  }
  return false;
}

// The switches of the commands that read their words here; the other commands take operands
// only (batch, startup, view and the dialog read their own options through the table).
struct CommandSwitches {
  const char *command;
  std::vector<const char *> switches;
};
const CommandSwitches kCommandSwitches[] = {
    {"fit", {"-fixed"}},
    {"analyze", {"-points"}},
};

bool readsItsOwnOptions(int argc, char **argv) {
  const std::string command = argv[1];
  return command == "batch" || command == "startup" || command == "view" ||
         (command == "analyze" && argc >= 3 && std::strcmp(argv[2], "--dialog") == 0);
}

// The words of a command through the table every program shares: its switches in every form
// ("-fixed", "--fixed"), a negative number an operand, any other word that begins with '-'
// refused. The command then reads its operands in order, followed by each switch given.
bool readCommandWords(int argc, char **argv, std::vector<char *> &words, int *status) {
  words.assign(argv, argv + 2);
  std::vector<const char *> given;
  KUtils::CommandLineTable table;
  table.program = "lensprobe";
  table.usage = printUsage;
  table.refusedStatus = kUsage;
  table.numberOperands = true;
  table.report = [](int code, const std::string &message) { fail(code, message.c_str()); };
  for (const CommandSwitches &c : kCommandSwitches)
    if (std::strcmp(argv[1], c.command) == 0)
      for (const char *name : c.switches)
        table.options.push_back(KUtils::switchOption(name, [&given, name] {
          if (std::find(given.begin(), given.end(), name) == given.end()) given.push_back(name);
        }));
  table.operand = [&words](const char *word) {
    words.push_back(const_cast<char *>(word));
    return std::string();
  };
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv, 2);
  if (!line.run) {
    *status = line.status;
    return false;
  }
  for (const char *name : given) words.push_back(const_cast<char *>(name));
  words.push_back(nullptr);
  return true;
}

static int runCommand(int argc, char **argv) {
  // Numbers on the command line and in the output read the same in every locale.
  KUtils::CLocaleScope numbers;
  if (argc < 2) return usage();
  int answered = 0;
  // --help or --version after a command too ("lensprobe exif --help"): never a file name.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (KUtils::answerStandardRequest(argv[i], "lensprobe", printUsage, &answered)) return answered;
  int status = 0;
  std::vector<char *> words;
  if (!readsItsOwnOptions(argc, argv)) {
    if (!readCommandWords(argc, argv, words, &status)) return status;
    argc = static_cast<int>(words.size()) - 1;
    argv = words.data();
  }
  const char *command = argv[1];
  if (refuseOptionLikeOperand(argc, argv, &status)) return status;
  if (runLensfunCommand(argc, argv, status) || runManualAnalysisCommand(argc, argv, status)) return status;
  if (std::strcmp(command, "map") == 0) return mapCommand(argc, argv);
  if (std::strcmp(command, "select") == 0) return selectCommand(argc, argv);
  if (std::strcmp(command, "fit") == 0) return fitCommand(argc, argv);
  if (std::strcmp(command, "edges") == 0) return edgesCommand(argc, argv);
  if (std::strcmp(command, "correct") == 0) return correctCommand(argc, argv);
  if (std::strcmp(command, "distortion-map") == 0) return distortionMapCommand(argc, argv);
  if (std::strcmp(command, "exif") == 0) return exifCommand(argc, argv);
  if (std::strcmp(command, "analyze") == 0 && argc >= 3 && std::strcmp(argv[2], "--dialog") == 0)
    return analyzeDialogCommand(argc, argv);
  if (std::strcmp(command, "analyze") == 0) return analyzeCommand(argc, argv);
  if (std::strcmp(command, "batch") == 0) return batchCommand(argc, argv);
  if (std::strcmp(command, "chart") == 0) return chartCommand(argc, argv);
  if (std::strcmp(command, "startup") == 0) return startupCommand(argc, argv);
  if (std::strcmp(command, "view") == 0) return viewCommand(argc, argv);
  if (std::strcmp(command, "measured") == 0) return measuredCommand(argc, argv);
  fail(kUsage, ("unknown command \"" + std::string(command) + "\"").c_str());
  printUsage(stderr);
  return kUsage;
}

// What a command prints (exif, select, ...) is its result: losing it is a failure.
// Whatever a command throws (out of memory above all) ends it as a failure with the
// reason on standard error, never by the runtime's abort.
int main(int argc, char **argv) {
  KUtils::startProcess();
  const int status = KUtils::runCatchingAll("lensprobe", 1, [&] { return runCommand(argc, argv); });
  return KUtils::finishStandardOutput(status);
}
