#pragma once

#include <cstring>
#include <string>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/region_data.h"

// A channel source for tests: fixed description, a recognisable cleared
// value, optional label layout, and counters of the hooks the region calls.
class TestSource : public KUtils::RegionChannelCallback {
public:
  TestSource(int type, int alias, const char *name, int flags = 0) : type(type), alias(alias), flags(flags) {
    if (name) this->name = name, hasName = true;
  }
  int getType() override { return type; }
  int getAliasId() override { return alias; }
  const char *getName() override { return hasName ? name.c_str() : nullptr; }
  int getFlags() override { return flags; }
  void clearPixels(void *elements, int count) override {
    ++clears;
    float *f = static_cast<float *>(elements);
    const int n = count * KUtils::KLRegionData::bytesPerChannelType(type) / 4;
    for (int i = 0; i < n; ++i) f[i] = clearValue;
  }

  int type, alias, flags;
  std::string name;
  bool hasName = false;
  float clearValue = 0.0f;
  int clears = 0;
};

// The float k of pixel (x, y) (relative to the region) of a channel.
inline float pixelFloat(const KUtils::KLRegionData &r, int channel, int x, int y, int k = 0) {
  const KUtils::KLRegionChannel *c = r.channel(channel);
  return static_cast<const float *>(c->data->getElement(x + y * r.width))[k];
}

inline void setPixelFloat(KUtils::KLRegionData &r, int channel, int x, int y, int k, float v) {
  static_cast<float *>(r.channel(channel)->data->getElement(x + y * r.width))[k] = v;
}

// Fills every float of every allocated channel with channel * 1000 + pixel index * 4 + k.
inline void fillPattern(KUtils::KLRegionData &r) {
  for (int c = 0; c < r.getNumChannels(); ++c) {
    const KUtils::KLRegionChannel *ch = r.channel(c);
    if (!ch->data) continue;
    const int floats = ch->data->getElementSize() / 4;
    for (int y = 0; y < r.height; ++y)
      for (int x = 0; x < r.width; ++x)
        for (int k = 0; k < floats; ++k) setPixelFloat(r, c, x, y, k, c * 1000.0f + (x + y * r.width) * 4 + k);
  }
}
