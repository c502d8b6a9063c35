#include "tools/lenscal/distortion_profile_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/lenscal/measured_camera_distortion.h"
#include "utils/file_replacement.h"
#include "utils/c_locale_scope.h"
#include "utils/path_utils.h"
#include "utils/string_utils.h"

namespace KUtils {

namespace {

constexpr char kSaveContext[] = "KUtils::saveDistortionProfile";
constexpr char kLoadContext[] = "KUtils::loadDistortionProfile";
constexpr int kMajorVersion = 0;
constexpr int kMinorVersion = 2;
// A line holds a key and a value: the longest photo path the system takes, with its key.
constexpr int kLineSize = CalibrationEntry::kPathSize + 64;

// Digits with an optional sign and fraction and nothing else: no blanks, no
// exponent. "12.", ".5", "-" and "." are numbers, the last two 0. Built by
// hand so that no locale can change what is accepted.
bool strictDecimal(const char *s, double &out) {
  if (!*s) return false;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  }
  double value = 0.0;
  while (*s >= '0' && *s <= '9') value = value * 10.0 + (*s++ - '0');
  if (*s == '.') {
    ++s;
    double weight = 0.1;
    while (*s >= '0' && *s <= '9') {
      value += (*s++ - '0') * weight;
      weight *= 0.1;
    }
  }
  if (*s) return false;
  out = negative ? -value : value;
  return true;
}

// The value after "key=" when the line starts with exactly that, else null.
const char *valueOf(const char *line, const char *key) {
  const size_t n = strlen(key);
  if (strncmp(line, key, n) != 0 || line[n] != '=') return nullptr;
  return line + n + 1;
}

// Applies a key line to the entry; false, with the key in badKey, when its value
// is not a number the entry can hold.
bool applyKeyLine(const char *line, CalibrationEntry &e, const char *&badKey) {
  if (const char *v = valueOf(line, "calibrationPhotoFile")) {
    // A longer name opens nothing: it is refused, never cut to the name of another file.
    badKey = "calibrationPhotoFile";
    if (strlen(v) >= size_t(CalibrationEntry::kPathSize)) return false;
    e.calibrationPhotoFile = v;
    return true;
  }
  double value;
  if (const char *v = valueOf(line, "focalLength")) {
    badKey = "focalLength";
    if (!strictDecimal(v, value) || !std::isfinite(static_cast<float>(value))) return false;
    e.focalLength = static_cast<float>(value);
    return true;
  }
  if (const char *v = valueOf(line, "flags")) {
    // Truncated towards zero; a value no int holds is not a set of flags.
    badKey = "flags";
    if (!strictDecimal(v, value) || !(value > -2147483649.0 && value < 2147483648.0)) return false;
    e.flags = static_cast<int>(value);
    return true;
  }
  struct Param {
    const char *key;
    double CalibrationEntry::*field;
  };
  static const Param params[] = {{"k0", &CalibrationEntry::k0},
                                 {"k1", &CalibrationEntry::k1},
                                 {"k2", &CalibrationEntry::k2},
                                 {"squeeze", &CalibrationEntry::squeeze},
                                 {"lambda_x", &CalibrationEntry::lambda_x},
                                 {"lambda_y", &CalibrationEntry::lambda_y}};
  for (const Param &p : params) {
    if (const char *v = valueOf(line, p.key)) {
      // Hundreds of digits overflow to infinity, which no lens has.
      badKey = p.key;
      if (!strictDecimal(v, value) || !std::isfinite(value)) return false;
      e.*p.field = value;
      return true;
    }
  }
  return true; // another key: ignored
}

bool hasLineBreak(const char *s) { return strchr(s, '\n') || strchr(s, '\r'); }

} // namespace

ErrorChain saveDistortionProfile(const char *path, const DistortionProfile &profile) {
  if (profile.count() == 0) return ErrorChain(kSaveContext, kProfileEmpty, "Empty profile");
  // A line break in a path would end its line and could smuggle key lines
  // into the file.
  for (int i = 0; i < profile.count(); ++i)
    if (hasLineBreak(profile[i].calibrationPhotoFile))
      return ErrorChain(kSaveContext, kProfileBadPath, "The calibration photo path of entry %d holds a line break", i);
  // Written beside the file and put in its place only whole: a failed save keeps the
  // profile that was there.
  FileReplacement output;
  int opened = 0;
  FILE *f = output.openFile(path, &opened);
  if (!f)
    return ErrorChain(kSaveContext, kProfileCannotCreate, "Cannot open file `%s' for writing: %s", path,
                      fileWriteErrorText(opened).c_str());
  CLocaleScope numbers;
  bool ok = fprintf(f, "version %d.%d\n", kMajorVersion, kMinorVersion) > 0;
  for (int i = 0; ok && i < profile.count(); ++i) {
    const CalibrationEntry &e = profile[i];
    ok = fprintf(f,
                 "# Calibration photo #%d begin\n"
                 "calibrationPhotoFile=%s\n"
                 "focalLength=%.3f\n"
                 "k0=%.7lf\nk1=%.7lf\nk2=%.7lf\nsqueeze=%.7lf\nlambda_x=%.7lf\nlambda_y=%.7lf\n"
                 "flags=%d\n"
                 "# Calibration photo #%d end\n\n",
                 i, e.calibrationPhotoFile.c_str(), static_cast<double>(e.focalLength), e.k0, e.k1, e.k2, e.squeeze,
                 e.lambda_x, e.lambda_y, e.flags, i) > 0;
  }
  // Buffered data reaches the disk only at the commit, which checks the flush too.
  if (!ok) output.discard();
  const int code = ok ? output.commit() : (output.writeError() ? output.writeError() : EIO);
  if (code != 0)
    return ErrorChain(kSaveContext, kProfileWriteFailed, "Cannot write file `%s': %s", path,
                      fileWriteErrorText(code).c_str());
  return ErrorChain();
}

ErrorChain loadDistortionProfile(const char *path, DistortionProfile &profile) {
  profile.setCount(0);
  // Only a regular file: a pipe would hold the load until a writer came, a device
  // such as /dev/zero would be read without end.
  int openCode = 0;
  FILE *f = KUtils::fopenRegularInput(path, openCode);
  if (!f && openCode == KUtils::kNotRegularFile)
    return ErrorChain(kLoadContext, kProfileCannotOpen, "Cannot open lens file `%s': %s", path,
                      KUtils::fileOpenErrorText(openCode).c_str());
  if (!f) return ErrorChain(kLoadContext, kProfileCannotOpen, "Cannot open lens file `%s'", path);
  char line[kLineSize];
  int lineNo = 0;
  CalibrationEntry *current = nullptr;
  int currentNumber = 0, currentLine = 0;
  ErrorChain result;
  // The last line read, when the file ends without a line end after it (outside a
  // block, and not an end mark): a file cut inside a line.
  bool cutLine = false;
  for (; fgets(line, sizeof line, f); ++lineNo) {
    const bool lineEnd = std::strchr(line, '\n') != nullptr;
    stripLineEnd(line);
    cutLine = !lineEnd && line[0] != 0;
    if (lineNo == 0) {
      int major = 0, minor = 0;
      const int read = sscanf(line, "version %d.%d", &major, &minor);
      if (read != 2) {
        // No version to name: the file does not say which it is.
        result =
            ErrorChain(kLoadContext, kProfileUnsupportedVersion,
                       "Unsupported .kllens file format - its first line is no \"version %d.x\" line", kMajorVersion);
        break;
      }
      if (major > kMajorVersion) {
        result = ErrorChain(kLoadContext, kProfileUnsupportedVersion,
                            "Unsupported .kllens file format - it is version %d.%d, expected %d.x", major, minor,
                            kMajorVersion);
        break;
      }
      continue;
    }
    int number;
    char word[kLineSize];
    if (sscanf(line, "# Calibration photo #%d %1023s", &number, word) == 2) {
      if (strcmp(word, "begin") == 0) {
        // A block that begins inside another: the other one lost its end.
        if (current) {
          result = ErrorChain(kLoadContext, kProfileCut,
                              "Bad format on line %d: calibration photo #%d begins inside the block of #%d begun on "
                              "line %d, which has no end mark",
                              lineNo, number, currentNumber, currentLine);
          break;
        }
        profile.appendGrowing(CalibrationEntry());
        current = &profile[profile.count() - 1];
        currentNumber = number;
        currentLine = lineNo;
      } else if (strcmp(word, "end") == 0) {
        cutLine = false; // the end mark is whole, with or without a line end
        if (!current) {
          result =
              ErrorChain(kLoadContext, kProfileBadFormat,
                         "Bad format on line %d: the end of calibration photo #%d without its begin", lineNo, number);
          break;
        }
        current = nullptr;
      }
      continue;
    }
    const char *badKey = "";
    // A line longer than the buffer is a path longer than the system takes (or no line of ours).
    if (current && !lineEnd && !feof(f)) {
      result = ErrorChain(kLoadContext, kProfileBadFormat,
                          "Bad format on line %d: the line is longer than %d characters (a path longer than the "
                          "system takes)",
                          lineNo, kLineSize - 2);
      break;
    }
    if (current && !applyKeyLine(line, *current, badKey)) {
      result =
          strcmp(badKey, "calibrationPhotoFile") == 0
              ? ErrorChain(kLoadContext, kProfileBadFormat,
                           "Bad format on line %d: the calibration photo path is longer than the system takes", lineNo)
              : ErrorChain(kLoadContext, kProfileBadFormat, "Bad format on line %d: the value of %s is not a number",
                           lineNo, badKey);
      break;
    }
  }
  const bool readError = ferror(f) != 0;
  fclose(f);
  if (result.isError()) return result;
  if (readError) return ErrorChain(kLoadContext, kProfileCannotOpen, "Cannot read lens file `%s'", path);
  if (lineNo == 0) return ErrorChain(kLoadContext, kProfileNoEntries, "The lens file `%s' is empty", path);
  // A photo's block always ends with its end mark: without one the file was cut.
  if (current)
    return ErrorChain(kLoadContext, kProfileCut,
                      "The lens file `%s' ends inside the block of calibration photo #%d begun on line %d", path,
                      currentNumber, currentLine);
  if (profile.count() == 0)
    return ErrorChain(kLoadContext, kProfileNoEntries, "The lens file `%s' holds no calibration photo", path);
  // A writer ends every line: a last line without its end (the start of the next block's
  // mark, say) shows a file cut between two photos.
  if (cutLine && lineNo > 1)
    return ErrorChain(kLoadContext, kProfileCut, "The lens file `%s' ends inside line %d: it was cut", path,
                      lineNo - 1);
  return result;
}

ErrorChain MeasuredCameraDistortion::loadDistortionProfile(const char *path) {
  return KUtils::loadDistortionProfile(path, entries);
}

} // namespace KUtils
