// The LensProfile text format of measured grid positions, and the model's set-up
// from either kind of file.
//
//   LensProfile ...                       first line: any text naming the format
//   Format: 0 0 4000 3000                 the screen: left top right bottom
//   Arry: -10 -7 10 7                     optional grid bounds: columns and rows
//   Data: X Y scrPosX scrPosY dstPosX dstPosY   the columns of the data lines
//   0 0 2000 1500 2000 1500               data: one grid point per line
//
// The header ends at the first line without a colon.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/lenscal/measured_camera_distortion.h"
#include "utils/c_locale_scope.h"
#include "utils/file_replacement.h"
#include "utils/path_utils.h"
#include "utils/string_utils.h"
#include "utils/quick_sort.h"

namespace KUtils {

namespace {

constexpr char kReadContext[] = "KUtils::MeasuredCameraDistortion::readLensProfile";
constexpr char kInitContext[] = "KUtils::MeasuredCameraDistortion::init";
constexpr int kLineSize = 1024;
constexpr int kMaxDataItems = 60;
constexpr int kMinPoints = 5;
// Grid indices are kept to this range, well inside int and away from the
// bounds that mean "none".
constexpr double kIndexLimit = 1e9;

// The columns every data line must have, in the order of the fields they fill.
const char *const kRequired[] = {"X", "Y", "scrPosX", "scrPosY", "dstPosX", "dstPosY"};
constexpr int kRequiredCount = 6;

class File {
public:
  explicit File(FILE *f) : f_(f) {}
  ~File() {
    if (f_) fclose(f_);
  }
  FILE *get() const { return f_; }

private:
  FILE *f_;
};

constexpr char kBlanks[] = " \t\r\n\v\f";

// The blank-separated words of a text.
void splitWords(const char *text, Table<CharString> &words) {
  words.setCount(0);
  splitString(text, kBlanks, words);
}

// A word that begins with a number, whatever follows it ("12abc" is 12);
// exponents are allowed. A value without a finite size is no measurement.
bool wordNumber(const CharString &word, double &out) {
  char *end = nullptr;
  out = strtod_l(word.ptr(), &end, cLocale());
  return end != word.ptr() && std::isfinite(out);
}

// The words of a text as numbers: false at the first word that is not one.
// Keeps at most `max` values but counts them all in `count`.
bool wordNumbers(const Table<CharString> &words, double *values, int max, int &count) {
  count = words.count();
  for (int i = 0; i < count; ++i) {
    double d;
    if (!wordNumber(words[i], d)) return false;
    if (i < max) values[i] = d;
  }
  return true;
}

int toIndex(double v) {
  if (v > kIndexLimit) v = kIndexLimit;
  if (v < -kIndexLimit) v = -kIndexLimit;
  return static_cast<int>(v);
}

double median(Table<double, 100> &values) {
  const int n = values.count();
  quickSortBy(values.data(), n, [](double a, double b) { return a < b; });
  return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Only a regular file: a pipe would hold the read until a writer came, a device such
// as /dev/zero would be read without end.
FILE *openInput(const char *path, int &code) { return fopenRegularInput(path, code); }

ErrorChain cannotOpen(const char *context, const char *path, int code) {
  if (code == kNotRegularFile)
    return ErrorChain(context, -1, "Cannot open input file `%s': %s", path, fileOpenErrorText(code).c_str());
  return ErrorChain(context, -1, "Cannot open input file `%s'", path);
}

} // namespace

ErrorChain MeasuredCameraDistortion::readLensProfile(const char *path, CalibrationPoints &points) {
  points.setCount(0);
  // Without an Arry line no point is a border point.
  minColumn = minRow = kNoMinBound;
  maxColumn = maxRow = kNoMaxBound;

  int openCode = 0;
  File file(openInput(path, openCode));
  if (!file.get()) return cannotOpen(kReadContext, path, openCode);
  char line[kLineSize];
  if (!fgets(line, sizeof line, file.get())) return ErrorChain(kReadContext, -2, "Short read");
  if (!strstr(line, "LensProfile")) return ErrorChain(kReadContext, -3, "Format not recognized");

  Table<int, 100> column(kRequiredCount, -1, 100);
  int dataItems = 0;
  bool haveFormat = false;
  DVector2 topLeft, bottomRight;
  bool inHeader = true;
  int lineNo = 1;
  Table<CharString> words;

  while (fgets(line, sizeof line, file.get())) {
    ++lineNo;
    stripLineEnd(line);
    char *colon = inHeader ? strchr(line, ':') : nullptr;
    if (colon) {
      *colon = 0;
      const char *name = line;
      const char *values = colon + 1;
      if (strcmp(name, "Format") == 0 || strcmp(name, "Arry") == 0) {
        const bool format = name[0] == 'F';
        double v[4];
        int n = 0;
        splitWords(values, words);
        if (!wordNumbers(words, v, 4, n))
          return format ? ErrorChain(kReadContext, -8, "Bad floating-point number in `Format:' line")
                        : ErrorChain(kReadContext, -8, "Bad floating-point number in `Arry:' line");
        if (format) {
          if (n != 4) return ErrorChain(kReadContext, -5, "Bad format of `Format:' line");
          topLeft = DVector2(v[0], v[1]);
          bottomRight = DVector2(v[2], v[3]);
          haveFormat = true;
          if (topLeft.x != 0.0 || topLeft.y != 0.0) log("top-left of screen is not (0, 0)!\n");
        } else if (n == 4) {
          minColumn = toIndex(v[0]);
          minRow = toIndex(v[1]);
          maxColumn = toIndex(v[2]);
          maxRow = toIndex(v[3]);
        }
      } else if (strcmp(name, "Data") == 0) {
        splitWords(values, words);
        const int count = words.count();
        for (int k = 0; k < kRequiredCount; ++k) {
          column[k] = -1;
          for (int i = 0; i < count && column[k] < 0; ++i)
            if (words[i] == kRequired[k]) column[k] = i;
        }
        if (count > kMaxDataItems) return ErrorChain(kReadContext, -12, "Too many dataItems: %d\n", count);
        dataItems = count;
      } else {
        log("Unrecognized field: %s\n", name);
      }
      continue;
    }

    if (inHeader) {
      inHeader = false;
      for (int k = 0; k < kRequiredCount; ++k)
        if (column[k] < 0) return ErrorChain(kReadContext, -4, "Bad format, `Data:' line contains insufficient info!");
      if (!haveFormat) return ErrorChain(kReadContext, -5, "Bad format, `Format:' line was not present");
    }

    double v[kMaxDataItems];
    int n = 0;
    splitWords(line, words);
    if (!wordNumbers(words, v, kMaxDataItems, n))
      return ErrorChain(kReadContext, -8, "Bad floating-point number at line #%d", lineNo);
    if (n != dataItems)
      return ErrorChain(kReadContext, -13, "Error on line %d: expected %d doubles, got %d", lineNo, dataItems, n);
    CalibrationPoint p;
    p.column = toIndex(v[column[0]]);
    p.row = toIndex(v[column[1]]);
    p.measured = DVector2(v[column[2]], v[column[3]]);
    p.ideal = DVector2(v[column[4]], v[column[5]]);
    points.appendGrowing(p);
  }
  if (points.count() < kMinPoints) return ErrorChain(kReadContext, -14, "Too little data points given");
  log("Got %d data points\n", points.count());

  // Centre the measured grid on where the central point was expected.
  const CalibrationPoint *central = nullptr;
  for (int i = 0; i < points.count() && !central; ++i)
    if (points[i].column == 0 && points[i].row == 0) central = &points[i];
  if (!central) return ErrorChain(kReadContext, -15, "The central grid point (0, 0) was not present");
  const DVector2 screenCentre = (topLeft + bottomRight) * 0.5;
  const DVector2 expected = central->ideal;
  if (expected != screenCentre)
    log("expected center (%.2lf, %.2lf) does not coincide with center-of-screen. Something strange happens "
        "probably\n",
        expected.x, expected.y);
  Table<double, 100> xs, ys;
  for (int i = 0; i < points.count(); ++i) {
    if (points[i].column == 0) xs.appendGrowing(points[i].measured.x);
    if (points[i].row == 0) ys.appendGrowing(points[i].measured.y);
  }
  const DVector2 measuredCentre(median(xs), median(ys));
  const DVector2 offset = expected - measuredCentre;
  centreOffset = offset;
  log("applying expected-to-distorted centers offset of (%.2lf, %.2lf) to all data points.\n", offset.x, offset.y);
  for (int i = 0; i < points.count(); ++i) points[i].measured += offset;

  // Normalise by the screen's half diagonal.
  const double h = (bottomRight - screenCentre).length();
  if (h == 0.0) return ErrorChain(kReadContext, -21, "Screen size is zero");
  for (int i = 0; i < points.count(); ++i) {
    CalibrationPoint &p = points[i];
    p.measured = DVector2((p.measured.x - screenCentre.x) / h, (p.measured.y - screenCentre.y) / h);
    p.ideal = DVector2((p.ideal.x - screenCentre.x) / h, (p.ideal.y - screenCentre.y) / h);
  }
  centreOffset = DVector2(centreOffset.x / h, centreOffset.y / h);

  // Turn the measured grid onto the ideal one by the median of the points'
  // angles. Each angle is taken the short way round: a point just across the
  // negative x axis would otherwise count almost a full turn, and the median
  // of a few such turns with ordinary angles is no angle at all.
  Table<double, 100> angles;
  for (int i = 0; i < points.count(); ++i) {
    const CalibrationPoint &p = points[i];
    if (p.ideal.x == 0.0 && p.ideal.y == 0.0) continue;
    double a = std::atan2(p.ideal.y, p.ideal.x) - std::atan2(p.measured.y, p.measured.x);
    if (a > M_PI)
      a -= 2.0 * M_PI;
    else if (a < -M_PI)
      a += 2.0 * M_PI;
    angles.appendGrowing(a);
  }
  const double t = angles.count() ? median(angles) : 0.0;
  log("applying norming rotation of %.3lf degrees\n", t / 3.1415927410125732 * 180.0);
  const double c = std::cos(t), s = std::sin(t);
  for (int i = 0; i < points.count(); ++i) {
    DVector2 &m = points[i].measured;
    m = DVector2(m.x * c - m.y * s, m.x * s + m.y * c);
  }
  return ErrorChain();
}

ErrorChain MeasuredCameraDistortion::init(const char *path) {
  char first[kLineSize] = {};
  {
    int openCode = 0;
    File file(openInput(path, openCode));
    if (!file.get()) return cannotOpen(kInitContext, path, openCode);
    if (!fgets(first, sizeof first, file.get())) first[0] = 0;
  }
  if (strncmp(first, "version", 7) == 0) return loadDistortionProfile(path);
  CalibrationPoints points;
  ErrorChain err = readLensProfile(path, points);
  if (err.isError()) return err;
  fit(points, false, false);
  return ErrorChain();
}

} // namespace KUtils
