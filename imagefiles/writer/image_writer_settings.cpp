/*
 * Creates the shared settings on first use, information pairs included.
 */
#include "imagefiles/writer/image_writer_settings.h"

namespace KUtils {

ImageWriterSettings::ImageWriterSettings() { initInfoMapWithBuildInfo(infoPairs); }

ImageWriterSettings &imageWriterSettings() {
  // Constructed once, even when first calls race.
  static ImageWriterSettings settings;
  return settings;
}

} // namespace KUtils
