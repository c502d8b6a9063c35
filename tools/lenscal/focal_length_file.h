#pragma once

// Images without EXIF focal length: what the user chose for them, and the
// focal-length file ("<filename>" <focal length> per line) that gives them
// one each.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/lenscal/calibration_entry.h"
#include "utils/table.h"

struct NoExifChoice {
  int mode = 0; // 0 skip, 1 one profile entry, 2 an assumed focal length, 3 a focal-length file
  float focalLength = 0.0f;
  std::string focalFile;
};

struct NoExifFocal {
  int nameIndex = 0; // position of the image in the list of names
  float focalLength = 0.0f;
};

using NoExifFocals = KUtils::Table<NoExifFocal, 100>;

// Reads the file; true when every line is well formed and every name of the
// list got a focal length. message (may be null): "Bad syntax on line N", the
// insufficient-data text, or empty on success; the path and the system's reason
// when the file cannot be opened. Each line costs the lookup of its name.
bool readFocalLengthFile(const char *path, const std::vector<std::string> &names, NoExifFocals &out,
                         std::string *message);
// The same from an open stream.
bool readFocalLengthStream(FILE *file, const std::vector<std::string> &names, NoExifFocals &out, std::string *message);

// The indices of the profile's fitted entries, in order.
std::vector<int> validEntryIndices(const DistortionProfile &profile);

// The pictures (in order) for which no EXIF focal length above 0 can be read;
// done(i) is called after each image, and the look stops early (what was found until
// then is returned, and *stopped set) when it answers false. An input that is no
// picture this program reads is not among them: it is no image without a focal length,
// and its correction fails with its reason.
std::vector<std::string> imagesWithoutFocalLength(const std::vector<std::string> &images,
                                                  const std::function<bool(int)> &done = nullptr,
                                                  bool *stopped = nullptr);
