#pragma once

// One input frame as the denoiser sees it: a channel per region channel, in the
// region's order, plus the two channels the core derives from the colour.

#include "tools/kdenoise/denoise_channel.h"
#include "utils/table.h"

namespace KUtils {
class KLRegionData;
class ThreadManager;
} // namespace KUtils

// The render elements the denoiser knows, by the alias ids that the image
// files carry per channel.
enum DenoiseElement {
  ELEMENT_REMAINDER = 1,          // made by the core: the colour left for the last pass
  ELEMENT_REMAINDER_FRACTION = 2, // made by the core: that share of the colour
  ELEMENT_ATMOSPHERE = 100,
  ELEMENT_DIFFUSE_FILTER = 101,
  ELEMENT_REFLECTION = 102,
  ELEMENT_REFRACTION = 103,
  ELEMENT_SPECULAR = 106,
  ELEMENT_LIGHTING = 107,
  ELEMENT_GLOBAL_ILLUMINATION = 108,
  ELEMENT_REFLECTION_FILTER = 118,
  ELEMENT_REFRACTION_FILTER = 120,
  ELEMENT_BACKGROUND = 124,
  ELEMENT_COLOR = 126,
  ELEMENT_NOISE_LEVEL = 142,
  ELEMENT_DENOISER = 144,
  ELEMENT_DEFOCUS_AMOUNT = 146,
};

class DenoiseFrame {
public:
  DenoiseFrame() = default;
  ~DenoiseFrame();
  DenoiseFrame(const DenoiseFrame &) = delete;
  DenoiseFrame &operator=(const DenoiseFrame &) = delete;

  void build(KUtils::KLRegionData *region, float frameNumber);
  // The first channel with that alias id that has pixels; null otherwise.
  DenoiseChannel *findChannel(int aliasId) const;
  // "worldPositions", else "worldPoints", else "wpp" (names in any case).
  DenoiseChannel *findWorldPositions() const;
  DenoiseChannel *findWorldNormals() const;
  // Whether a single-pass denoise reads a channel of that alias id and name: the
  // colour, the noise level, the defocus amount, the three filters, the world
  // positions and normals. The render elements of a multipass denoise are not read.
  static bool singlePassReads(int aliasId, const char *name);
  // Appends the remainder (the colour less the elements denoised on their own
  // in multipass mode) and its fraction of the colour. Nothing without colour.
  // In single-pass mode the remainder is the colour itself, seen through a
  // view, and no fraction is made: that pass takes no filter. The threads, when
  // given, share the copies.
  void deriveRemainder(int singlePass, KUtils::ThreadManager *threads = nullptr);

  int width = 0;
  int height = 0;
  KUtils::Table<DenoiseChannel *> channels;
  float frameNumber = 0.0f;

private:
  DenoiseChannel *findByName(const char *name) const;
};
