#pragma once

// What the classic ASCII and binary geometry readers share: float attributes registered
// as UV channels or colour sets (one- and two-component attributes packed into one set
// under a joined name), the values of each element routed into them, and material IDs
// taken from primitive groups with a default group for what no group names.

#include <cstdint>
#include <memory>
#include <vector>

#include "meshimport/file_format_interface.h"

namespace KUtils {

using ChannelTable = std::vector<std::unique_ptr<AttributeChannel>>;

struct GeoUVRecord {
  int attribute;
  int channel;
};

struct GeoColorRecord {
  int attribute;
  int set;
  int offset; // first of the set's three components this attribute fills
};

// A new UV channel named after the attribute, and the record that feeds it.
void addUVChannel(ChannelTable &uvTable, std::vector<GeoUVRecord> &records, const char *name, int attribute,
                  int perVertex);

// A colour set for a float attribute of one to three components. With packing, an
// attribute of one or two components joins the first set of the same kind (per point or
// per polygon vertex) that still has room, whose name grows by "_" and the attribute's.
void addColorChannel(ChannelTable &colorTable, std::vector<GeoColorRecord> &records, std::vector<int> &fillCounts,
                     int components, const char *name, int attribute, int packing, int perVertex,
                     ProgressCallback *progress);

// A float attribute of a primitive or of the whole file ("primitive", "detail") that would be
// a UV or colour set given per point or vertex: it is not converted, and the run says so.
void warnAttributeLeftOut(ProgressCallback *progress, const char *kind, const char *name);

// The records of one file, for point and for polygon-vertex attributes, and the writing
// of an element's values into the channels.
class GeoChannelRouting {
public:
  GeoChannelRouting(ChannelTable &uvTable, ChannelTable &colorTable, int packing, ProgressCallback *progress)
      : uvTable(uvTable), colorTable(colorTable), packing(packing), progress(progress) {}

  void addUV(const char *name, int attribute, int perVertex);
  void addColor(const char *name, int attribute, int components, int perVertex);

  // One element's values of an attribute: each UV channel fed by it gets the first three
  // (the caller passes at least three), each colour record writes its components: offset
  // 0 appends a new value, a larger offset fills the value its set got last.
  void writeValues(int attribute, int perVertex, const float *values, int count);

  bool hasVertexUV() const { return !vertexUV.empty(); }
  bool hasVertexColors() const { return !vertexColors.empty(); }
  // Where the next polygon's values start in the shared corner lists.
  int vertexUVBase() const;
  int vertexColorBase() const;

private:
  ChannelTable &uvTable;
  ChannelTable &colorTable;
  int packing;
  ProgressCallback *progress;
  std::vector<GeoUVRecord> pointUV, vertexUV;
  std::vector<GeoColorRecord> pointColors, vertexColors;
  std::vector<int> fillCounts;
  std::vector<Vector *> lastValue; // per colour set, the value appended last
};

// Material IDs from primitive groups: one quad flag per polygon read, then group by group
// the polygons each one names, and last the default group for triangles no group named.
class GeoMaterialGroups {
public:
  void addPolygon(bool quad) { quadFlags.push_back(quad ? 1 : 0); }
  int polygonCount() const { return int(quadFlags.size()); }

  // Every triangle starts without a material.
  void begin();
  void assign(int polygon, int group);
  // Adds "unassigned_shader" for the triangles still without one, then hands the IDs to
  // the reader's list (one per triangle).
  void finish(Table<ShaderRecord> &shaders, LockedSequencePool<int32_t> &materialIDs, ProgressCallback *progress);
  bool begun() const { return started; }

private:
  std::vector<uint8_t> quadFlags;
  std::vector<int32_t> firstTriangle;
  std::vector<int32_t> ids;
  bool started = false;
};

// The fan of one polygon of three or four corners: triangles (0, q + 1, q + 2) of its points,
// and the same of its corner values from each base (a base below 0: no such values).
struct PolygonCornerBases {
  int normal = -1, uv = -1, color = -1;
};
void appendPolygonFan(const int *points, int count, const PolygonCornerBases &bases, SequencePool<IndexTriple> &faces,
                      SequencePool<IndexTriple> &normalFaces, SequencePool<IndexTriple> &uvwFaces,
                      SequencePool<IndexTriple> &colorFaces);

// The bases of a polygon read by either reader: its normals from normalBase (below 0: the
// file has no vertex normals), its UVs and colours from the bases the routing gave before
// the polygon's values were written, where vertex attributes feed them at all.
PolygonCornerBases vertexCornerBases(const GeoChannelRouting &routing, int normalBase, int uvBase, int colorBase);

// A run of `polygons` after `read` of them must stay within the header's primitive count:
// the polygons past it would be read from what follows them (details, groups).
void checkRunFits(int64_t read, int64_t polygons, int count);

// A group holds one membership bit per element of its owner; another count would misplace
// what follows it, and a point group taken for a primitive group (or the other way round)
// would hand its members to the wrong elements.
void checkGroupBits(const char *name, int64_t bits, int ownerElements, bool primitives);

// The info line sent after every millionth point.
void reportPointsRead(ProgressCallback *progress, int index, int64_t bytes);

extern const char *const kNormalsOnPointsAndVertices;

// A shader record with the name cut to what the record holds.
void appendShader(Table<ShaderRecord> &shaders, int id, const char *name);

} // namespace KUtils
