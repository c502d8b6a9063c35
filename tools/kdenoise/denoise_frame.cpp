/*
 * Holds a frame's image channels as owned pointers and answers lookups by alias id or name. build
 * must run first: it makes one channel per region channel, and the lookups pass over those left
 * without pixels. deriveRemainder then reads the colour and element channels from the same table
 * and appends its results there, so later findChannel calls reach them and the destructor frees
 * them.
 */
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
    // A channel left without storage is still appended, so position i here stays the region's
    // channel i.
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

namespace {

// Order is priority: findWorldPositions tries each name over all channels, so a "worldPositions"
// in last place beats a "wpp" in first.
const char *const kPositionNames[] = {"worldPositions", "worldPoints", "wpp"};
const char *const kNormalName = "worldNormals";

} // namespace

DenoiseChannel *DenoiseFrame::findWorldPositions() const {
  for (const char *name : kPositionNames)
    if (DenoiseChannel *c = findByName(name)) return c;
  return nullptr;
}

DenoiseChannel *DenoiseFrame::findWorldNormals() const { return findByName(kNormalName); }

bool DenoiseFrame::singlePassReads(int aliasId, const char *name) {
  switch (aliasId) {
  case ELEMENT_COLOR:
  case ELEMENT_NOISE_LEVEL:
  case ELEMENT_DEFOCUS_AMOUNT:
  case ELEMENT_DIFFUSE_FILTER:
  case ELEMENT_REFLECTION_FILTER:
  case ELEMENT_REFRACTION_FILTER: return true;
  default: break;
  }
  if (!name) return false;
  for (const char *known : kPositionNames)
    if (strcasecmp(name, known) == 0) return true;
  return strcasecmp(name, kNormalName) == 0;
}

void DenoiseFrame::deriveRemainder(int singlePass, KUtils::ThreadManager *threads) {
  const DenoiseChannel *color = findChannel(ELEMENT_COLOR);
  if (!color) return;
  auto *remainder = new DenoiseChannel;
  if (singlePass) {
    // When the colour's pixels are borrowed from the region, the view shares them, so writing to
    // the remainder would change the colour too.
    remainder->viewOf(*color, ELEMENT_REMAINDER);
    channels.append(remainder);
    return;
  }
  auto *fraction = new DenoiseChannel;
  remainder->copyFrom(*color, threads);
  fraction->copyFrom(*color, threads);
  // copyFrom also took over the colour's alias id, so both copies need their own before
  // findChannel can tell them apart.
  remainder->aliasId = ELEMENT_REMAINDER;
  fraction->aliasId = ELEMENT_REMAINDER_FRACTION;
  if (!singlePass)
    for (int id : {ELEMENT_BACKGROUND, ELEMENT_SPECULAR, ELEMENT_GLOBAL_ILLUMINATION, ELEMENT_LIGHTING,
                   ELEMENT_REFLECTION, ELEMENT_REFRACTION, ELEMENT_ATMOSPHERE})
      if (const DenoiseChannel *e = findChannel(id)) remainder->subtractClamped(*e);
  // Needs the finished subtraction: a colour mean of 0.8 with 0.2 left gives 0.25.
  fraction->setRemainderFraction(*remainder);
  channels.append(remainder);
  channels.append(fraction);
}
