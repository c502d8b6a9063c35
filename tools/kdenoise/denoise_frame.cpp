#include "tools/kdenoise/denoise_frame.h"

#include <strings.h>

#include "imagefiles/region_data.h"

DenoiseFrame::~DenoiseFrame() {
  for (int i = 0; i < channels.count(); ++i) delete channels[i];
}

void DenoiseFrame::build(KUtils::KLRegionData *region, float number) {
  frameNumber = number;
  width = region->getWidth();
  height = region->getHeight();
  const int n = region->getNumChannels();
  for (int i = 0; i < n; ++i) {
    auto *c = new DenoiseChannel;
    c->bindRegionChannel(region, i);
    channels.append(c);
  }
}

DenoiseChannel *DenoiseFrame::findChannel(int aliasId) const {
  for (int i = 0; i < channels.count(); ++i)
    if (channels[i]->aliasId == aliasId && channels[i]->hasStorage()) return channels[i];
  return nullptr;
}

DenoiseChannel *DenoiseFrame::findByName(const char *name) const {
  for (int i = 0; i < channels.count(); ++i) {
    DenoiseChannel *c = channels[i];
    if (c->hasStorage() && c->name.ptr() && strcasecmp(c->name.ptr(), name) == 0) return c;
  }
  return nullptr;
}

DenoiseChannel *DenoiseFrame::findWorldPositions() const {
  for (const char *name : {"worldPositions", "worldPoints", "wpp"})
    if (DenoiseChannel *c = findByName(name)) return c;
  return nullptr;
}

DenoiseChannel *DenoiseFrame::findWorldNormals() const { return findByName("worldNormals"); }

void DenoiseFrame::deriveRemainder(int singlePass, KUtils::ThreadManager *threads) {
  const DenoiseChannel *color = findChannel(ELEMENT_COLOR);
  if (!color) return;
  auto *remainder = new DenoiseChannel;
  if (singlePass) {
    remainder->viewOf(*color, ELEMENT_REMAINDER);
    channels.append(remainder);
    return;
  }
  auto *fraction = new DenoiseChannel;
  remainder->copyFrom(*color, threads);
  fraction->copyFrom(*color, threads);
  remainder->aliasId = ELEMENT_REMAINDER;
  fraction->aliasId = ELEMENT_REMAINDER_FRACTION;
  if (!singlePass)
    for (int id : {ELEMENT_BACKGROUND, ELEMENT_SPECULAR, ELEMENT_GLOBAL_ILLUMINATION, ELEMENT_LIGHTING,
                   ELEMENT_REFLECTION, ELEMENT_REFRACTION, ELEMENT_ATMOSPHERE})
      if (const DenoiseChannel *e = findChannel(id)) remainder->subtractClamped(*e);
  fraction->setRemainderFraction(*remainder);
  channels.append(remainder);
  channels.append(fraction);
}
