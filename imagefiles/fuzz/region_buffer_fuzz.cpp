// Arbitrary bytes given to a region's setBuffer with their length: the
// region either refuses them or takes a rectangle and pixels that fit, and
// its pixels can then be read back whole.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

namespace {

class Source : public KUtils::RegionChannelCallback {
public:
  Source(int type, int alias, int flags) : type(type), alias(alias), flags(flags) {}
  int getType() override { return type; }
  int getAliasId() override { return alias; }
  const char *getName() override { return "fuzz"; }
  int getFlags() override { return flags; }
  int type, alias, flags;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the receiving region's channels, the rest is the buffer.
  static Source sources[] = {{2, 126, 0}, {1, 134, 0}, {2, 134, 0}, {4, 116, 2}, {6, 125, 1}, {3, 1000, 0}};
  KUtils::KLRegionData region;
  for (int i = 0; i < 6; ++i)
    if (data[0] & (1 << i)) region.addChannel(&sources[i]);
  std::vector<unsigned char> buffer(data + 1, data + size);
  if (region.setBuffer(buffer.data(), static_cast<int64_t>(buffer.size())) != 1) return 0;
  // Storage that the region made must be what a buffer of this size can fill.
  int64_t stored = 0;
  for (int i = 0; i < region.getNumChannels(); ++i)
    if (region.channel(i)->data)
      stored += int64_t{region.channel(i)->data->getUsed()} * region.channel(i)->data->getElementSize();
  if (stored > 16 * static_cast<int64_t>(size) + 64) std::abort();
  const int64_t bytes = region.getBufferSize();
  if (bytes > (int64_t(1) << 26)) return 0;
  std::vector<unsigned char> back(static_cast<size_t>(bytes));
  if (region.getBuffer(back.data(), bytes) != 1) std::abort();
  return 0;
}
