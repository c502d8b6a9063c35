#pragma once

#include <ruby.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "plugin/mesh_tables.h"

// Faces of one host entity collection into one mesh template: triangles with per-vertex
// points, normals and front and back UVs, a material slot per triangle and a visibility
// bit per triangle edge. Faces are read through the host's C API (any thread) or, for
// collections whose faces may hold cut openings, through its Ruby API (main thread only;
// Ruby errors leave as RubyError, see ruby_protection.h).
namespace KeloPlugin {

// The three columns of the linear part (the images of the unit axes), then the
// translation.
struct MeshTransform {
  float m[12];
};

struct PositionKey {
  double x, y, z;
  bool operator==(const PositionKey &o) const { return x == o.x && y == o.y && z == o.z; }
};
struct PositionHash {
  size_t operator()(const PositionKey &k) const;
};

// The working record of extractions, reused from face to face and collection to
// collection (one per worker thread, one per main-thread parse).
struct MeshAccumulator {
  MeshTemplateRecord *owner = nullptr;
  std::vector<SUVector3D> normals;
  std::vector<SUPoint3D> positions, frontStq, backStq;
  std::vector<size_t> corners;   // three vertex indices per triangle
  std::vector<uint8_t> edgeBits; // one per corner: the edge to the next corner is visible
  std::vector<SUFaceRef> faces;
  // Indexes of the edge pass: the first vertex at a position, the first triangle corner
  // that starts a directed edge.
  std::unordered_map<PositionKey, size_t, PositionHash> vertexAt;
  std::unordered_map<uint64_t, size_t> cornerOfEdge;
  std::vector<SUEdgeUseRef> edgeUses;
  std::vector<SULoopRef> loops;
};

// The first attribute dictionary of the entity named exactly `name`; false when none.
bool findAttributeDictionary(SUEntityRef entity, const char *name, SUAttributeDictionaryRef *found);

// Fills the accumulator's owner from the collection. With rubyEntities (a
// Sketchup::Entities) the faces are read through Ruby, else through the C API.
void fillTemplate(MeshAccumulator &acc, SUEntitiesRef entities, VALUE rubyEntities,
                  const SUAttributeDictionaryRef *infoDictionary, const MeshTransform *transform);

// Appends one face to the owner (rubyFace nil: through the C API).
void parseFace(MeshAccumulator &acc, SUFaceRef face, VALUE rubyFace, const MeshTransform *transform);

// Faces of up to this many vertices are searched directly in the edge pass.
constexpr size_t kLinearSearchLimit = 16;

// The most vertices or triangles a face may report, and the most faces of one collection;
// more is refused as absurd (a collection with a line on the debug output).
constexpr size_t kMaxFaceItems = size_t(1) << 22;

} // namespace KeloPlugin
