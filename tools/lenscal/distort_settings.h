#pragma once

// The settings of a correction batch (the Distort/correct images dialog's
// record) and the output formats it can choose from.

#include <string>
#include <vector>

struct DistortSettings {
  int direction = 1; // 1 removes the lens's distortion, 0 adds it
  int quality = 1;   // 0 nearest, 1 bilinear, 2 area
  int slowalgo = 0;
  int num_threads = 1; // 1 to 128
  int use_selected_entry = 0;
  int low_priority = 0;
  int output_format = 0;     // 0 keeps the input's format, k >= 1 writable format k - 1
  int exr_compression = 0;   // 0 to 6
  int exr_bits = 16;         // 16 or 32
  int png_compression = 9;   // 0 to 9
  int png_bits = 8;          // 8 or 16
  int jpeg_compression = 85; // quality 1 to 100
  int tiff_bits = 8;         // 8 or 16
  std::string out_dir;
  int gen_distortion_map = 0;
  int map_downscale = 1;

  DistortSettings() { setDefaults(); }
  void setDefaults();
  // The distortion map of one calibration photo: EXR, 32-bit floats, no
  // compression.
  void setForDistortionMap();
  // The map at a quarter size, for a preview.
  void setForMapPreview();
  // Each value outside its range takes its default (the values come from a
  // text file the user may have edited; a bad quality would otherwise reach
  // the distorter).
  void limitToRanges();
};

constexpr int kMaxBatchThreads = 128;

// One format the batch can write (or refuses to keep).
struct OutputFormatDesc {
  std::string description;
  std::vector<std::string> extensions;
  char firstExtension[8] = {};
  int writerIndex = -1;
};

struct OutputFormats {
  std::vector<OutputFormatDesc> writable;   // offered as output formats, in the writer's order
  std::vector<OutputFormatDesc> unwritable; // Photoshop and the render-image format
};

// The image writer's formats sorted into the two tables.
OutputFormats buildOutputFormats();

// The unwritable format whose extension list holds the path's extension
// (lower-cased), or null.
const OutputFormatDesc *findUnwritableFormat(const OutputFormats &formats, const char *path);
