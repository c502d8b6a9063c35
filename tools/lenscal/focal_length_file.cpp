#include "tools/lenscal/focal_length_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "imagefiles/bitmap/image_formats.h"
#include "tools/lenscal/exif_reader.h"
#include "tools/lenscal/photo_input.h"
#include "utils/c_locale_scope.h"
#include "utils/file_replacement.h"

namespace {

// `"name" focal`: false on a syntax error. What follows the number is not read
// ("35mm" is 35).
bool parseLine(const char *line, std::string &name, float &focal) {
  if (line[0] != '"') return false;
  const char *close = std::strchr(line + 1, '"');
  if (!close) return false;
  name.assign(line + 1, close);
  char *end = nullptr;
  const float v = strtof_l(close + 1, &end, KUtils::cLocale());
  if (end == close + 1 || !(v > 0.0f && v < 1000000.0f)) return false;
  focal = v;
  return true;
}

std::string fileNameOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool readFocalLengthStream(FILE *file, const std::vector<std::string> &names, NoExifFocals &out, std::string *message) {
  out.setCount(0);
  std::vector<bool> matched(names.size(), false);
  // The images a line's name can give its focal length to, by their whole name and by
  // their file name, in list order: a line costs the lookup of its name, not a pass over
  // every image.
  struct Candidates {
    std::vector<size_t> images;
    size_t next = 0; // images before it are all matched
  };
  std::unordered_map<std::string, Candidates> byName;
  for (size_t i = 0; i < names.size(); ++i) {
    byName[names[i]].images.push_back(i);
    const std::string file = fileNameOf(names[i]);
    if (file != names[i]) byName[file].images.push_back(i);
  }
  int syntaxLine = 0;
  int lineNo = 0;
  char line[1024];
  while (std::fgets(line, sizeof line, file)) {
    ++lineNo;
    size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
    std::string name;
    float focal;
    if (!parseLine(line, name, focal)) {
      syntaxLine = lineNo;
      break;
    }
    auto it = byName.find(name);
    if (it == byName.end()) continue;
    // The first image of that name still without a focal length.
    Candidates &c = it->second;
    while (c.next < c.images.size() && matched[c.images[c.next]]) ++c.next;
    if (c.next == c.images.size()) continue;
    const size_t i = c.images[c.next];
    matched[i] = true;
    NoExifFocal f;
    f.nameIndex = static_cast<int>(i);
    f.focalLength = focal;
    out.append(f);
  }
  const bool ok = syntaxLine == 0 && out.count() == static_cast<int>(names.size());
  if (message) {
    if (syntaxLine != 0) {
      *message = "Bad syntax on line " + std::to_string(syntaxLine);
    } else if (ok) {
      message->clear();
    } else {
      char text[256];
      std::snprintf(text, sizeof text,
                    "Insufficient data in file. There are %d unknown images,\nbut only data for %d of them is present",
                    static_cast<int>(names.size()), out.count());
      *message = text;
    }
  }
  return ok;
}

bool readFocalLengthFile(const char *path, const std::vector<std::string> &names, NoExifFocals &out,
                         std::string *message) {
  out.setCount(0);
  // Only a regular file: a pipe would hold the batch until a writer came.
  int code = 0;
  FILE *file = KUtils::fopenRegularInput(path, code);
  if (!file) {
    if (message) *message = std::string(path) + ": " + KUtils::fileOpenErrorText(code);
    return false;
  }
  const bool ok = readFocalLengthStream(file, names, out, message);
  std::fclose(file);
  return ok;
}

std::vector<int> validEntryIndices(const DistortionProfile &profile) {
  std::vector<int> valid;
  for (int i = 0; i < profile.count(); ++i)
    if (profile[i].flags & CalibrationEntry::kFitted) valid.push_back(i);
  return valid;
}

namespace {

bool pictureHeaderReadable(const char *path) {
  IMGINFO info{};
  return !LoadImageHeader(path, &info).isError() && info.width > 0 && info.height > 0;
}

} // namespace

std::vector<std::string> imagesWithoutFocalLength(const std::vector<std::string> &images,
                                                  const std::function<bool(int)> &done, bool *stopped) {
  std::vector<std::string> lacking;
  if (stopped) *stopped = false;
  for (size_t i = 0; i < images.size(); ++i) {
    ExifReader reader;
    float focal = 0, focal35 = 0, computed35 = 0;
    // A pipe or device, or a file that is no picture this program reads (empty,
    // a text, cut inside its header), is no photo without a focal length: its
    // correction fails with the reason instead of being passed over in silence.
    if (photoInputReadable(images[i].c_str()) && pictureHeaderReadable(images[i].c_str())) {
      const bool opened = reader.open(images[i].c_str());
      const int found = opened ? reader.readExifLensInfo(focal, focal35, computed35) : 0;
      if (!found || !(std::max(focal, std::max(focal35, computed35)) > 0.0f)) lacking.push_back(images[i]);
    }
    if (done && !done(static_cast<int>(i) + 1)) {
      if (stopped) *stopped = true;
      break;
    }
  }
  return lacking;
}
