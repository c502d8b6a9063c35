#pragma once

// The system's vocabulary inside EXR files: the camera and render-information
// attributes, the names that render-image channels get as EXR channels and
// parts, and how the channels of an EXR file are grouped back into
// render-image channels (layers) when one is read.

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfHeader.h>

#include <string>

#include "imagefiles/ri_format.h"
#include "imagefiles/ri_info_map.h"
#include "utils/char_string.h"
#include "utils/table.h"

namespace ExrNames {
constexpr const char *kInfoPrefix = "keloInfo/";
constexpr const char *kStampText = "stampText";
constexpr const char *kScanlineType = "scanlineimage";
constexpr const char *kOtherPart = "other";
} // namespace ExrNames

// Lines per compressed block of OpenEXR compression c (0 none .. 9 DWAB); 1
// for any other value. Bands written in whole blocks fill every block.
int exrLinesPerBlock(int compression);

// The eleven camera attributes (cameraTransform .. cameraFNumber), all of them.
void insertCameraAttributes(Imf::Header &header, const RICameraInfo &camera);
// One string attribute "keloInfo/<name>" per pair, in the map's order.
void insertKeloInfoAttributes(Imf::Header &header, const RIInfoMap &pairs);

// The EXR channel names of one render-image channel of type t, alias a and
// name N, and their count (0 for types outside 1 to 6). multipleZ: more than
// one written channel has the Z-depth alias, so none of them is "Z". With
// bareWhenEmpty (the scanline writer) an empty N gives bare component names.
int exrChannelNames(int type, int alias, const char *name, bool multipleZ, bool bareWhenEmpty,
                    KUtils::CharString out[4]);

// The part of a multi-part file that a channel goes to, and the name it has
// inside that part (the main part has the empty name and holds
// the colour, the alpha and the single Z depth; "Light.key" goes to part
// Light as key; other floats and integers to "other"; other vectors and
// colours to a part of their own name).
struct ExrPartPlace {
  KUtils::CharString part;
  KUtils::CharString channelName;
  bool mainPart = false;
};
ExrPartPlace exrPartOf(int type, int alias, const char *name, bool multipleZ);

// A group of up to three EXR channels read back as one render-image channel.
struct ExrLayer {
  KUtils::CharString name;
  KUtils::CharString components[3]; // EXR channel names inside their part; empty for an unused slot
  int parts[3] = {0, 0, 0};         // the part of each component
  int isVector = 0;
  // The colour that OpenEXR makes of the luminance and chroma channels (Y, RY, BY) of the
  // first part: 1 read through its RGBA interface, not channel by channel; 2 chroma at full
  // resolution, read channel by channel as RY, Y, BY and turned into colour as that interface would.
  int fromLuminance = 0;
};
typedef KUtils::Table<ExrLayer> ExrLayerTable;

// Alias id of a layer name (case ignored); a dotted name ("ViewLayer.Combined") that is not
// known as a whole goes by its last part. 1000 for a name that is not known.
int layerAliasId(const char *name);
// Render-image type of a layer: 1, 2, 3 or 5.
int layerType(const ExrLayer &layer);
// Components that a layer of that type reads (1, 2 or 3).
int layerComponentCount(int type);
// Puts one EXR channel into its layer (made when it is new). UINT channels
// and null names are ignored. The channel is grouped by groupName (its name qualified by
// its part, see exrQualifiedChannelName) when one is given, else by its own name.
void addExrChannelToLayers(ExrLayerTable &layers, const Imf::Channel &channel, const char *name, int part = 0,
                           const char *groupName = nullptr);
// A layer that holds fewer components than its kind (a lone "ViewLayer.Depth.Z", the
// "G" and "B" of a layer without "R") has them moved into its first slots, where a
// layer of its type reads them. Call once every channel has been added.
void packExrLayerComponents(ExrLayerTable &layers);
// The name under which channel `name` of a part named partName is grouped: a channel of
// the main part (bare: the part without a name, or the first part of a file whose parts
// all have names) goes by its own name, as does one already named after its part
// ("depth" or "depth.Z" in part "depth"); any other is prefixed with the part's name
// ("X" in part "worldNormals" is "worldNormals.X").
std::string exrQualifiedChannelName(bool bare, const char *partName, const char *name);
