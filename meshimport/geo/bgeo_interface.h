#pragma once

// Reader of classic binary geometry files (.bgeo, .bhclassic), big-endian throughout. It
// fills the reader base as the ASCII reader does (same UV and colour-set registration,
// same fans and material groups); only the layout differs:
//
//   "Bgeo" 'V' int32 version, eight int32 counts (points, primitives, point groups,
//   primitive groups, point / vertex / primitive / detail attributes)
//   point attribute definitions; per point x y z w (position x*w, y*w, z*w) and its data
//   vertex and primitive attribute definitions
//   runs: int32 -1, uint16 count, int32 1 (polygons); per polygon int32 corners (3 or 4),
//   a byte, per corner the point (uint16 below 65536 points, else uint32) and its data,
//   then the primitive data
//   detail definitions and data; point groups; primitive groups (name, int32 elements,
//   uint32 words of membership bits)

#include <vector>

#include "meshimport/file_format_interface.h"
#include "meshimport/geo/classic_geo_channels.h"

namespace KUtils {

// One attribute definition of the binary form and its values for the element being read.
struct AttrDefinition {
  enum Type { FLOAT = 0, INTEGER = 1, INDEX = 4 };
  CharString name;
  int components = 0;
  int type = FLOAT;
  std::vector<float> data; // float attributes only
};

class BGeoInterface : public FileFormatInterface {
public:
  BGeoInterface(ProgressCallback *progress, int colorSetPacking, const char *velocityAttrName);

protected:
  ErrorChain readFile() override;
  void readerHook() override {}

private:
  void readAttributeDef(AttrDefinition &def);
  void readAttributeData(AttrDefinition &def);
  void readPoints(int count, int attributes);
  void readVertexAndPrimitiveDefinitions(int vertexAttributes, int primitiveAttributes);
  void readPrimitives(int count);
  void readPolygon();
  void readDetailAttributes(int count);
  void readGroups(int pointGroups, int primitiveGroups);
  // One group's name and members; members go to material group `group` when it is 0 or
  // more, else they are passed over; `ownerElements` is the number of points or primitives.
  void readGroup(int group, int ownerElements);

  int8_t readChar();
  int16_t readInt16();
  uint16_t readUInt16();
  int32_t readInt32();
  uint32_t readUInt32();
  int32_t readLength();
  CharString readString();
  void readBytes(void *data, int64_t length, const char *failure);
  // A count of items of at least `itemBytes` each must fit in what the file still holds.
  void checkCount(int64_t count, int64_t itemBytes, const char *what);

  int colorSetPacking = 1;
  CharString velocityAttrName;

  std::vector<AttrDefinition> pointAttributes, vertexAttributes, primitiveAttributes;
  std::unique_ptr<GeoChannelRouting> routing;
  GeoMaterialGroups groups;
  int normalAttribute = -1, velocityAttribute = -1, vertexNormalAttribute = -1;
  int pointCount = 0;
  bool wideIndices = false;
};

} // namespace KUtils
