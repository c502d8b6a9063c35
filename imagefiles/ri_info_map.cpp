#include "imagefiles/ri_info_map.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "imagefiles/ri_format.h"

void initInfoMapWithBuildInfo(RIInfoMap &map) {
  map.clear();
  map.reset();
  const char *revision = KELO_BUILD_REVISION;
  if (revision[0]) {
    std::string text = std::string(revision) + " " + __DATE__ + " " + __TIME__;
    insertInfoPair(map, "kelorevision", text.c_str());
  }
}

void parseInfoPairs(RIInfoMap &pairs, const char *data, int64_t dataSize) {
  initInfoMapWithBuildInfo(pairs);
  int64_t pos = 0;
  // Writers cut names to RIFormat::kInfoNameMax characters and keep values whole: a text
  // ends at its NUL, or at the end of the data.
  auto scan = [&](int64_t at) { return static_cast<int64_t>(strnlen(data + at, static_cast<size_t>(dataSize - at))); };
  while (pos < dataSize) {
    const int64_t nameAt = pos, nameLength = scan(pos);
    pos += nameLength + 1;
    if (pos >= dataSize) break;
    const int64_t valueAt = pos, valueLength = scan(pos);
    pos += valueLength + 1;
    std::string nameText(data + nameAt, static_cast<size_t>(nameLength));
    std::string valueText(data + valueAt, static_cast<size_t>(valueLength));
    insertInfoPair(pairs, nameText.c_str(), valueText.c_str());
  }
}
