#include "imagefiles/region_data.h"

#include <cstring>

namespace KUtils {

int KLRegionData::addChannel(int type, const char *name, int aliasId, int flags, PagedBuffer *data) {
  KLRegionChannel record;
  record.type = type;
  if (name) std::memcpy(record.name, name, strnlen(name, sizeof record.name - 1));
  record.aliasId = aliasId;
  record.flags = flags;
  record.data = data;
  channels.push_back(record);
  return getNumChannels() - 1;
}

int KLRegionData::findChannelByAlias(int aliasId) const {
  for (int i = getNumChannels() - 1; i >= 0; --i)
    if (channels[i].aliasId == aliasId) return i;
  return -1;
}

}  // namespace KUtils
