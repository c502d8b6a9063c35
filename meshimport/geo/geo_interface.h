#pragma once

// Reader of classic ASCII geometry files (.geo, .hclassic): a header of counts, attribute
// definitions, one line per point, runs of polygon lines (triangles and quads, fanned
// into triangles), detail values and groups. Points give positions, normals ("N"),
// velocities (the velocity attribute, divided by the frame rate), UV channels ("uv...")
// and colour sets (other float attributes of up to three components); polygon vertices
// may carry normals, UVs and colours of their own. With material IDs requested, each
// primitive group becomes a material.
//
//   PGEOMETRY V5
//   NPoints 4 NPrims 1
//   NPointGroups 0 NPrimGroups 1
//   NPointAttrib 1 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0
//   PointAttrib
//   Cd 3 float 1 1 1
//   0 0 0 1 (1 0 0)
//   ...
//   Run 1 Poly
//    4 < 0 1 2 3
//   red unordered
//   1 1

#include <vector>

#include "meshimport/file_format_interface.h"
#include "meshimport/geo/classic_geo_channels.h"

namespace KUtils {

class GeoInterface;

// The attribute definitions of one class of elements (points, polygon vertices,
// primitives or detail) and the values of the element being parsed, one slot per point
// or per polygon vertex.
class AttrDefinitionList {
public:
  enum Type { COORDS = 0, INTEGER = 1, FLOAT = 2 };

  void reset(int count);
  void addDefinition(const char *name, int type, int components);
  // Reads the next line as a definition: name, component count, type, defaults.
  int parseDefinition(GeoInterface &reader);
  void reserveElements(int slots);
  void parseElement(GeoInterface &reader, int slot, bool parentheses);

  int count() const { return int(entries.size()); }
  const char *getName(int attribute) const { return entries[size_t(attribute)].name; }
  int getType(int attribute) const { return entries[size_t(attribute)].type; }
  int getNumComponents(int attribute) const { return entries[size_t(attribute)].components; }
  float getFloat(int attribute, int slot, int component) const;
  int getInt(int attribute, int slot, int component) const;
  // The values of a float or coordinate attribute at a slot.
  const float *getFloats(int attribute, int slot) const;
  bool isColorCapable(int attribute) const;
  // Normals, velocities and UVs take three values: only float attributes that have them.
  bool hasVectorValues(int attribute) const;

private:
  struct Entry {
    char name[20] = {};
    int type = FLOAT;
    int components = 0;
    int perSlot = 0; // values per slot: three floats per component for coordinates
    std::vector<float> floats;
    std::vector<int32_t> ints;
  };
  void parseValues(GeoInterface &reader, Entry &entry, int slot);

  std::vector<Entry> entries;
  int slots = 0;
};

class GeoInterface : public FileFormatInterface {
public:
  GeoInterface(ProgressCallback *progress, int colorSetPacking, const char *velocityAttrName);

  // Parsing on the line buffer; public for the attribute lists.
  void readLine();
  void skipBlanks();
  int readInt();
  float readNumber();
  char peekChar() const { return lineBuffer[lineCursor]; }
  void advance() {
    if (lineBuffer[lineCursor]) ++lineCursor;
  }

protected:
  ErrorChain readFile() override;
  void readerHook() override {}

private:
  void readHeader(int counts[8]);
  void readPoints(int count, int attributes);
  void readVertexAndPrimitiveDefinitions(int vertexAttributes, int primitiveAttributes);
  void readPrimitives(int count);
  void readPolygon();
  void readDetailAttributes(int count);
  void readGroups(int pointGroups, int primitiveGroups);
  // One group; a primitive group read for material IDs has its index in `group`, other
  // groups -1 (parsed and passed over). Its bits are one per point or per primitive.
  void readGroup(int group, bool primitiveGroup);
  bool readByte(char &c);
  bool atEnd();
  void expectLine(const char *keyword, const char *message);

  int colorSetPacking = 1;
  CharString velocityAttrName;

  // Read through a chunk of our own: the lines are taken byte by byte.
  std::vector<char> chunk;
  size_t chunkPos = 0, chunkFill = 0;

  AttrDefinitionList pointAttributes, vertexAttributes, primitiveAttributes;
  std::unique_ptr<GeoChannelRouting> routing;
  GeoMaterialGroups groups;
  int vertexNormalAttribute = -1;
  int pointCount = 0;
};

} // namespace KUtils
