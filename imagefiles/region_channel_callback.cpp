/*
 * Zeroes count elements by the byte size of the channel's type, so an unknown type clears nothing.
 */
#include "imagefiles/region_channel_callback.h"

#include <cstring>

#include "imagefiles/region_data.h"

namespace KUtils {

void RegionChannelCallback::clearPixels(void *elements, int count) {
  if (count > 0)
    std::memset(elements, 0,
                static_cast<size_t>(count) * static_cast<size_t>(KLRegionData::bytesPerChannelType(getType())));
}

} // namespace KUtils
