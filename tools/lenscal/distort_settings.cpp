/*
 * Fills a batch's settings with defaults or map presets, puts out-of-range values back to their
 * defaults, and sorts the image writer's formats into those a batch may write and those it
 * refuses. The setDefaults values also serve as the fallbacks of limitToRanges. The format tables
 * are built once by value and then searched by extension, without the writer, which is gone by
 * then.
 */
#include "tools/lenscal/distort_settings.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "imagefiles/bitmap/image_formats.h"
#include "imagefiles/writer/default_image_writer.h"
#include "utils/char_string.h"
#include "utils/thread_manager.h"

void DistortSettings::setDefaults() {
  direction = 1;
  quality = 1;
  slowalgo = 0;
  // Clamped so that the default itself passes limitToRanges: 200 threads would become 128, and 0
  // would become 1.
  num_threads = std::clamp(KUtils::getDefaultNumThreads(), 1, kMaxBatchThreads);
  use_selected_entry = 0;
  low_priority = 0;
  output_format = 0;
  exr_compression = 0;
  exr_bits = 16;
  png_compression = 9;
  png_bits = 8;
  jpeg_compression = 85;
  tiff_bits = 8;
  out_dir.clear();
  gen_distortion_map = 0;
  map_downscale = 1;
}

// Changes only the fields below; the rest keep their values. Setting map_downscale to 1 undoes an
// earlier setForMapPreview.
void DistortSettings::setForDistortionMap() {
  direction = 1;
  gen_distortion_map = 1;
  map_downscale = 1;
  output_format = 7;
  exr_bits = 32;
  exr_compression = 1;
}

void DistortSettings::setForMapPreview() {
  direction = 1;
  gen_distortion_map = 1;
  map_downscale = 4;
}

void DistortSettings::limitToRanges() {
  // The constructor runs setDefaults, so each fallback is a complete default: a quality of 3
  // becomes 1, a jpeg_compression of 0 becomes 85. A bad value is replaced, not moved to the
  // nearest limit.
  const DistortSettings defaults;
  auto keep = [](int &v, bool ok, int fallback) {
    if (!ok) v = fallback;
  };
  keep(direction, direction == 0 || direction == 1, defaults.direction);
  keep(quality, quality >= 0 && quality <= 2, defaults.quality);
  keep(slowalgo, slowalgo == 0 || slowalgo == 1, defaults.slowalgo);
  keep(num_threads, num_threads >= 1 && num_threads <= kMaxBatchThreads, defaults.num_threads);
  keep(use_selected_entry, use_selected_entry == 0 || use_selected_entry == 1, defaults.use_selected_entry);
  keep(low_priority, low_priority == 0 || low_priority == 1, defaults.low_priority);
  keep(output_format, output_format >= 0 && output_format <= 32, defaults.output_format);
  keep(exr_compression, exr_compression >= 0 && exr_compression <= 6, defaults.exr_compression);
  keep(exr_bits, exr_bits == 16 || exr_bits == 32, defaults.exr_bits);
  keep(png_compression, png_compression >= 0 && png_compression <= 9, defaults.png_compression);
  keep(png_bits, png_bits == 8 || png_bits == 16, defaults.png_bits);
  keep(jpeg_compression, jpeg_compression >= 1 && jpeg_compression <= 100, defaults.jpeg_compression);
  keep(tiff_bits, tiff_bits == 8 || tiff_bits == 16, defaults.tiff_bits);
  keep(gen_distortion_map, gen_distortion_map == 0 || gen_distortion_map == 1, defaults.gen_distortion_map);
}

OutputFormats buildOutputFormats() {
  OutputFormats formats;
  KUtils::ImageWriterInterface *writer = KUtils::newDefaultImageWriter();
  if (!writer) return formats;
  const int n = writer->getNumFormats();
  for (int i = 0; i < n; ++i) {
    ImageFormatDesc row;
    if (!writer->getFormat(i, &row)) continue;
    std::string lower = row.extensions;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    OutputFormatDesc desc;
    desc.description = row.description;
    size_t start = 0;
    // "jpg;jpeg" splits at 3 into "jpg", then "jpeg" from 4. At least one piece is pushed even for
    // an empty list, so extensions[0] below exists.
    for (;;) {
      const size_t semi = lower.find(';', start);
      desc.extensions.push_back(std::string(row.extensions).substr(start, semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    KUtils::copyString(desc.firstExtension, desc.extensions[0].c_str(), sizeof desc.firstExtension);
    // Skipped and unwritable rows make a table position differ from the writer's index: with row 1
    // unwritable, row 2 is writable[1] but keeps writerIndex 2.
    desc.writerIndex = i;
    const bool unwritable = lower.find("psd") != std::string::npos || lower.find("klimg") != std::string::npos;
    (unwritable ? formats.unwritable : formats.writable).push_back(desc);
  }
  KUtils::deleteDefaultImageWriter(writer);
  return formats;
}

// The result points into formats, so it lasts only as long as that table stays unchanged. A path
// without a dot is compared whole, so a bare "psd" also works.
const OutputFormatDesc *findUnwritableFormat(const OutputFormats &formats, const char *path) {
  const char *dot = std::strrchr(path, '.');
  std::string ext = dot ? dot + 1 : path;
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const OutputFormatDesc &f : formats.unwritable)
    for (const std::string &e : f.extensions)
      if (e == ext) return &f;
  return nullptr;
}
