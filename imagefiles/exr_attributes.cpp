/*
 * Translates between render-image channels and the names they have in EXR files, and adds camera
 * and information attributes to a header. For writing, exrPartOf and exrChannelNames derive part
 * and channel names from a channel's type, alias and name. For reading, addExrChannelToLayers
 * sorts the channels one by one into the caller's layer table, then packExrLayerComponents closes
 * the gaps, after which layerType gives the type that fits the slots. The functions share no
 * changing state beyond that table.
 */
#include "imagefiles/exr_attributes.h"

#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>

#include <strings.h>

#include <cstring>
#include <string>

using KUtils::CharString;
using namespace RIFormat;

// The range test comes before the lookup: 4 gives 32 and 9 gives 256, while -1 or 10 gives 1.
int exrLinesPerBlock(int compression) {
  static const int lines[10] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
  return compression >= 0 && compression < 10 ? lines[compression] : 1;
}

void insertCameraAttributes(Imf::Header &header, const RICameraInfo &camera) {
  const float *m = camera.transform;
  header.insert("cameraTransform", Imf::M44fAttribute(Imath::M44f(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8],
                                                                  m[9], m[10], m[11], m[12], m[13], m[14], m[15])));
  header.insert("cameraProjection", Imf::IntAttribute(static_cast<int>(camera.projection)));
  header.insert("cameraAperture", Imf::FloatAttribute(camera.aperture));
  header.insert("cameraFov", Imf::FloatAttribute(camera.fov));
  header.insert("cameraTargetDistance", Imf::FloatAttribute(camera.targetDistance));
  header.insert("cameraNearRange", Imf::FloatAttribute(camera.nearRange));
  header.insert("cameraFarRange", Imf::FloatAttribute(camera.farRange));
  header.insert("cameraNearClip", Imf::FloatAttribute(camera.nearClip));
  header.insert("cameraFarClip", Imf::FloatAttribute(camera.farClip));
  header.insert("cameraFocalLength", Imf::FloatAttribute(camera.focalLength));
  header.insert("cameraFNumber", Imf::FloatAttribute(camera.fNumber));
}

void insertKeloInfoAttributes(Imf::Header &header, const RIInfoMap &pairs) {
  for (RIInfoMap::Iterator it = pairs.begin(); it != pairs.end(); ++it) {
    std::string name = std::string(ExrNames::kInfoPrefix) + infoKeyText(it);
    // insert replaces the value of an attribute that has the same name and type, so if two pairs
    // share a key the later one stays.
    header.insert(name, Imf::StringAttribute(infoValueText(it)));
  }
}

namespace {

// "diffuse" and "R" make "diffuse.R"; with bare set the result is just "R", without a leading dot.
CharString joined(const char *name, const char *suffix, bool bare) {
  if (bare) return CharString(suffix);
  CharString out(name);
  out += ".";
  out += suffix;
  return out;
}

} // namespace

// Fills just the first entries of out, as many as the returned count, and leaves the others as
// they were. A null name counts as an empty one.
int exrChannelNames(int type, int alias, const char *name, bool multipleZ, bool bareWhenEmpty, CharString out[4]) {
  if (!name) name = "";
  const bool bare = bareWhenEmpty && name[0] == 0;
  static const char *const rgba[4] = {"R", "G", "B", "A"};
  static const char *const xyz[3] = {"X", "Y", "Z"};
  switch (type) {
  // With several depth channels each keeps its own name, as they would otherwise all claim "Z".
  case CHANNEL_FLOAT: out[0] = alias == kAliasZDepth && !multipleZ ? CharString("Z") : CharString(name); return 1;
  case CHANNEL_RGB:
    // The colour goes by the bare names R, G, B that EXR readers expect, whatever the channel is
    // called.
    if (alias == kAliasColor) {
      for (int k = 0; k < 3; ++k) out[k] = rgba[k];
      return 3;
    }
    // Alpha has the three-component RGB type here but is written as a single "A";
    // addExrChannelToLayers spreads it over three components again on reading.
    if (alias == kAliasAlpha) {
      out[0] = "A";
      return 1;
    }
    for (int k = 0; k < 3; ++k) out[k] = joined(name, rgba[k], bare);
    return 3;
  case CHANNEL_VECTOR2:
    for (int k = 0; k < 2; ++k) out[k] = joined(name, xyz[k], bare);
    return 2;
  case CHANNEL_INT: out[0] = name; return 1;
  case CHANNEL_VECTOR3:
    for (int k = 0; k < 3; ++k) out[k] = joined(name, xyz[k], bare);
    return 3;
  case CHANNEL_RGBA:
    for (int k = 0; k < 4; ++k) out[k] = joined(name, rgba[k], bare);
    return 4;
  default: return 0;
  }
}

// The tests run in order of priority: the main-part channels first, so that a dot in their name
// doesn't split them, then dotted names, then the type.
ExrPartPlace exrPartOf(int type, int alias, const char *name, bool multipleZ) {
  if (!name) name = "";
  ExrPartPlace place;
  const bool main = (type == CHANNEL_FLOAT && alias == kAliasZDepth && !multipleZ) ||
                    (type == CHANNEL_RGB && (alias == kAliasColor || alias == kAliasAlpha));
  if (main) {
    place.part = "";
    place.channelName = name;
    place.mainPart = true;
    return place;
  }
  // Splits at the first dot, so "a.b.c" goes to part "a" as "b.c". A name that merely ends in its
  // first dot is treated as undotted.
  const char *dot = std::strchr(name, '.');
  if (dot && dot[1] != 0) {
    place.part.assign(name, static_cast<int>(dot - name));
    place.channelName = dot + 1;
    return place;
  }
  if (type == CHANNEL_FLOAT || type == CHANNEL_INT) {
    place.part = ExrNames::kOtherPart;
    place.channelName = name;
  } else {
    // The name moves to the part and leaves the channel name empty, for which exrChannelNames with
    // bareWhenEmpty gives plain component names such as "X".
    place.part = name;
    place.channelName = "";
  }
  return place;
}

int layerAliasId(const char *name) {
  static const struct {
    const char *name;
    int alias;
  } table[] = {
      {"RGB", 126},
      {"RGB Color", 126},
      {"Alpha", 125},
      {"KeloAlpha", 125},
      {"atmosphere", 100},
      {"KeloAtmosphere", 100},
      {"background", 124},
      {"KeloBackground", 124},
      {"diffuseFilter", 101},
      {"KeloDiffuseFilter", 101},
      {"globalIllumination", 108},
      {"KeloGlobalIllumination", 108},
      {"lighting", 107},
      {"KeloLighting", 107},
      {"noiseLevel", 142},
      {"KeloNoiseLevel", 142},
      {"defocusAmount", 146},
      {"reflection", 102},
      {"KeloReflection", 102},
      {"reflectionFilter", 118},
      {"KeloReflectionFilter", 118},
      {"refraction", 103},
      {"KeloRefraction", 103},
      {"refractionFilter", 120},
      {"KeloRefractionFilter", 120},
      {"specular", 106},
      {"KeloSpecular", 106},
      {"worldNormals", 145},
      {"worldPositions", 143},
      {"WPP", 143},
      {"KeloDenoiser", 144},
      {"Z", 117},
      // The beauty pass of other renderers' layered files ("ViewLayer.Combined").
      {"Combined", 126},
  };
  if (!name) return kAliasUserFirst;
  for (const auto &row : table)
    if (strcasecmp(row.name, name) == 0) return row.alias;
  const char *dot = std::strrchr(name, '.');
  // Recurses at most once, since the text after the last dot holds no further dot.
  if (dot && dot[1] != 0) return layerAliasId(dot + 1);
  return kAliasUserFirst;
}

// The number of filled slots decides; isVector matters just for three. Two slots give
// CHANNEL_VECTOR2 even when they hold colour components, and none or one gives CHANNEL_FLOAT.
int layerType(const ExrLayer &layer) {
  int used = 0;
  for (const CharString &c : layer.components)
    if (!c.isEmpty()) ++used;
  if (used == 2) return CHANNEL_VECTOR2;
  if (used == 3) return layer.isVector ? CHANNEL_VECTOR3 : CHANNEL_RGB;
  return CHANNEL_FLOAT;
}

int layerComponentCount(int type) {
  switch (type) {
  case CHANNEL_VECTOR2: return 2;
  case CHANNEL_RGB:
  case CHANNEL_VECTOR3: return 3;
  default: return 1;
  }
}

namespace {

// Comparing without case lets "Diffuse.R" and "diffuse.G" meet in one layer, which keeps the
// spelling seen first.
ExrLayer &findOrAddLayer(ExrLayerTable &layers, const char *name) {
  for (int i = 0; i < layers.count(); ++i)
    if (strcasecmp(layers[i].name.ptr() ? layers[i].name.ptr() : "", name) == 0) return layers[i];
  ExrLayer layer;
  layer.name = name;
  layers.append(layer);
  return layers[layers.count() - 1];
}

} // namespace

// The grouping name picks the layer and slot, but the component stores channelName, the name by
// which the channel is found inside its part.
void addExrChannelToLayers(ExrLayerTable &layers, const Imf::Channel &channel, const char *channelName, int part,
                           const char *groupName) {
  if (!channelName || channel.type == Imf::UINT) return;
  const char *name = groupName ? groupName : channelName;
  // Matches a whole name of "A"; "diffuse.A" passes on and ends as a layer of its own. One channel
  // fills all three slots, so layerType reports RGB and the alpha reads as grey.
  if (strcasecmp(name, "A") == 0) {
    ExrLayer &layer = findOrAddLayer(layers, "Alpha");
    for (int k = 0; k < 3; ++k) {
      layer.components[k] = channelName;
      layer.parts[k] = part;
    }
    layer.isVector = 0;
    return;
  }
  const char *dot = std::strrchr(name, '.');
  // "light.key.R" splits at the last dot into layer "light.key" and suffix "R"; a name without a
  // dot is its own suffix.
  const char *suffix = dot ? dot + 1 : name;
  int slot = -1;
  bool vector = false;
  if (strcasecmp(suffix, "R") == 0)
    slot = 0;
  else if (strcasecmp(suffix, "G") == 0)
    slot = 1;
  else if (strcasecmp(suffix, "B") == 0)
    slot = 2;
  else if (strcasecmp(suffix, "X") == 0)
    slot = 0, vector = true;
  else if (strcasecmp(suffix, "Y") == 0)
    slot = 1, vector = true;
  else if (dot && strcasecmp(suffix, "Z") == 0)
    slot = 2, vector = true;

  // Reached by names with no component suffix and by a bare "Z", which is a depth rather than the
  // third component of a vector. The full name becomes a one-component layer.
  if (slot < 0) {
    ExrLayer &layer = findOrAddLayer(layers, name);
    layer.components[0] = channelName;
    layer.parts[0] = part;
    return;
  }
  // Components with nothing before them, such as "R" or ".R", gather in the layer "RGB".
  std::string layerName = dot && dot != name ? std::string(name, static_cast<size_t>(dot - name)) : std::string("RGB");
  ExrLayer &layer = findOrAddLayer(layers, layerName.c_str());
  layer.components[slot] = channelName;
  layer.parts[slot] = part;
  // Set anew by each component, so the last one added decides between vector and colour.
  layer.isVector = vector ? 1 : 0;
}

void packExrLayerComponents(ExrLayerTable &layers) {
  for (int i = 0; i < layers.count(); ++i) {
    ExrLayer &layer = layers[i];
    int to = 0;
    for (int k = 0; k < 3; ++k) {
      if (layer.components[k].isEmpty()) continue;
      // to never exceeds k, so moving down overwrites no component still to be visited. The part
      // index moves along with the name; with slots 1 and 2 filled, they end in 0 and 1.
      if (k != to) {
        layer.components[to] = layer.components[k];
        layer.parts[to] = layer.parts[k];
        layer.components[k] = CharString();
      }
      ++to;
    }
  }
}

std::string exrQualifiedChannelName(bool bare, const char *partName, const char *name) {
  if (!name) name = "";
  if (bare || !partName || !partName[0]) return name;
  const size_t n = std::strlen(partName);
  // The dot after the prefix is required: in part "depth", "depth.Z" stays as it is but "depthAux"
  // becomes "depth.depthAux". Case counts here, unlike in the layer lookup.
  if (std::strcmp(name, partName) == 0 || (std::strncmp(name, partName, n) == 0 && name[n] == '.')) return name;
  return std::string(partName) + "." + name;
}
