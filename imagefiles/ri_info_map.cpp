#include "imagefiles/ri_info_map.h"

#include <string>

void initInfoMapWithBuildInfo(RIInfoMap &map) {
  map.clear();
  map.reset();
  const char *revision = KELO_BUILD_REVISION;
  if (revision[0]) {
    std::string text = std::string(revision) + " " + __DATE__ + " " + __TIME__;
    insertInfoPair(map, "kelorevision", text.c_str());
  }
}
