/*
 * Maps render element types to a default name, a data kind and a channel count. Names come from a
 * table indexed by type, while the kind comes from a switch over literal type numbers, and the
 * channel count is derived from the kind. The table and the switch have to agree on the numbering.
 */
#include "platform/renderer-sdk/render_elements.h"

namespace KeloStandin {

namespace {

// Position decides the type: the entry at index i belongs to type 100 + i. Inserting or reordering
// names would shift those after it away from the numbers used in dataKind; appending is harmless
// to the existing ones.
const char *const kNames[] = {"Atmosphere",
                              "Diffuse",
                              "Reflection",
                              "Refraction",
                              "Self Illumination",
                              "Shadows",
                              "Specular",
                              "Lighting",
                              "GI",
                              "Caustics",
                              "Raw GI",
                              "Raw Light",
                              "Raw Shadow",
                              "Velocity",
                              "Render ID",
                              "Material ID",
                              "Node ID",
                              "Z-depth",
                              "Reflection Filter",
                              "Raw Reflection",
                              "Refraction Filter",
                              "Raw Refraction",
                              "Real Color",
                              "Normals",
                              "Background",
                              "Alpha",
                              "Color",
                              "Wire Color",
                              "Matte Shadow",
                              "Total Light",
                              "Raw Total Light",
                              "Bump Normals",
                              "Sample Rate",
                              "SSS",
                              "DR Bucket",
                              "Reflection Glossiness",
                              "Reflection Highlight Glossiness",
                              "Refraction Glossiness"};

constexpr int32_t kFirst = 100;
// Follows the table, so an appended name widens the accepted range by itself; the 38 names here
// cover types 100 to 137.
constexpr int32_t kCount = int32_t(sizeof kNames / sizeof kNames[0]);

} // namespace

std::string RenderElements::defaultName(int32_t type) {
  // Type 117 reads index 17, "Z-depth"; type 138 lies past the table and becomes "Render Element
  // 138".
  if (type >= kFirst && type < kFirst + kCount) return kNames[type - kFirst];
  return "Render Element " + std::to_string(type);
}

int32_t RenderElements::dataKind(int32_t type) {
  switch (type) {
  case 117: // Z-depth
  case 125: // Alpha
  case 132: // Sample Rate
  // By the name table, 135 to 137 are the three glossiness elements, and 131 below is "Bump
  // Normals".
  case 135:
  case 136:
  case 137: return 1;
  case 113: // Velocity
  case 123: // Normals
  case 131: return 2;
  case 114: // Render, material and node ids
  case 115:
  case 116: return 4;
  // Types outside the table end here too and count as colour with alpha.
  default: return 3;
  }
}

int32_t RenderElements::channels(int32_t type) {
  switch (dataKind(type)) {
  case 1:
  case 4: return 1;
  case 2: return 3;
  default: return 4;
  }
}

} // namespace KeloStandin
