#pragma once
// The in-memory model behind the host stand-in. Tests build it through the builder calls; the
// C interface and the Ruby classes only read it, so worker threads may read one model at once.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host-api/host_c_api.h"
#include "platform/host-api/host_test_builder.h"

namespace host_standin {

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

enum class Kind : uint8_t { Face, Edge, Vertex, Instance, Definition, Material, Layer, Image, Texture };

// Every entity has a process-wide unique positive id.
int32_t nextEntityId();

struct TypedValue {
  SUTypedValueType type = SUTypedValueType_Empty;
  std::string text;
  int32_t number = 0;
};

struct AttributeDictionary {
  std::string name;
  std::map<std::string, TypedValue> values;
};

struct Entity {
  explicit Entity(Kind k) : kind(k), id(nextEntityId()) {}
  virtual ~Entity() = default;
  Kind kind;
  int32_t id;
  std::vector<std::unique_ptr<AttributeDictionary>> dictionaries;
  AttributeDictionary &dictionary(const std::string &name);
};

struct Layer : Entity {
  Layer() : Entity(Kind::Layer) {}
  std::string name;
  bool visible = true;
};

struct DrawingElement : Entity {
  using Entity::Entity;
  bool hidden = false;
  Layer *layer = nullptr;
};

// Pixel rows of blue, green, red (and alpha), each row followed by `rowPadding` bytes.
struct Pixels {
  size_t width = 0, height = 0, bitsPerPixel = 24, rowPadding = 0;
  std::vector<SUByte> data;
};

struct Texture : Entity {
  Texture() : Entity(Kind::Texture) {}
  Pixels pixels;
  double sScale = 1, tScale = 1;
};

struct Material : Entity {
  Material() : Entity(Kind::Material) {}
  std::string name;
  std::unique_ptr<Texture> texture;
};

struct Image : DrawingElement {
  Image() : DrawingElement(Kind::Image) {}
  Pixels pixels;
};

struct Vertex : Entity {
  Vertex() : Entity(Kind::Vertex) {}
  Vec3 position;
};

struct Edge : DrawingElement {
  Edge() : DrawingElement(Kind::Edge) {}
};

struct Loop;
struct EdgeUse {
  Loop *loop = nullptr;
  Edge *edge = nullptr;
  Vertex *start = nullptr;
  Vertex *end = nullptr;
  Vec3 startNormal;
};

struct Loop {
  std::vector<std::unique_ptr<EdgeUse>> uses;
  bool shortByOne = false; // a test fault: one edge use fewer than the count
};

// The triangulation the mesh helper hands out: one vertex per loop vertex (outer loop first),
// corners counter-clockwise about the face normal.
struct FaceMesh {
  std::vector<Vec3> vertices, frontStq, backStq;
  std::vector<size_t> indices;
  size_t reportedVertices = 0, reportedTriangles = 0; // what the count calls say
  bool failed = false;
};

struct Entities;
struct Face : DrawingElement {
  Face() : DrawingElement(Kind::Face) {}
  Entities *parent = nullptr;
  Vec3 normal;
  Vec3 uAxis, vAxis;                             // the planar texture mapping
  std::vector<std::unique_ptr<Vertex>> vertices; // loop order, outer loop first
  std::vector<std::unique_ptr<Edge>> edges;
  Loop outer;
  std::vector<std::unique_ptr<Loop>> inner;
  Material *front = nullptr;
  Material *back = nullptr;
  FaceMesh mesh;
  uint32_t faults = 0;
};

struct Definition;
struct Model;

struct Instance : DrawingElement {
  Instance() : DrawingElement(Kind::Instance) {}
  Definition *definition = nullptr;
  Entities *parent = nullptr;
  std::array<double, 16> transform{}; // column-major, translation in 12..14
};

// A collection of faces and instances, owned by the model (top level) or by a definition.
struct Entities {
  Model *model = nullptr;
  Definition *ownerDefinition = nullptr; // null for the model's top level
  std::vector<std::unique_ptr<Face>> faces;
  std::vector<std::unique_ptr<Instance>> instances;
  uint32_t faults = 0;
  size_t faceRepeats = 1; // (tests) the face list is counted and listed this many times over
};

struct Definition : Entity {
  Definition() : Entity(Kind::Definition) {}
  std::string name;
  bool group = false;
  bool cutsOpening = false;
  bool hasBehavior = true;
  Entities entities;
  std::vector<Instance *> instances;
};

struct Model {
  Model();
  Entities entities;
  std::vector<std::unique_ptr<Definition>> definitions;
  std::vector<std::unique_ptr<Material>> materials;
  std::vector<std::unique_ptr<Layer>> layers;
  std::vector<std::unique_ptr<Image>> images;
  std::vector<Instance *> activePath;
  std::array<double, 16> editTransform{};
};

// Reference checks: the object behind a reference when it is of the expected kind, else null.
template <class T, Kind K> T *as(void *ptr) {
  auto *e = static_cast<Entity *>(ptr);
  return e && e->kind == K ? static_cast<T *>(e) : nullptr;
}
inline Face *asFace(void *p) { return as<Face, Kind::Face>(p); }
inline Edge *asEdge(void *p) { return as<Edge, Kind::Edge>(p); }
inline Vertex *asVertex(void *p) { return as<Vertex, Kind::Vertex>(p); }
inline Material *asMaterial(void *p) { return as<Material, Kind::Material>(p); }
inline Layer *asLayer(void *p) { return as<Layer, Kind::Layer>(p); }
inline Definition *asDefinition(void *p) { return as<Definition, Kind::Definition>(p); }
inline Instance *asInstance(void *p) { return as<Instance, Kind::Instance>(p); }
inline Image *asImage(void *p) { return as<Image, Kind::Image>(p); }
inline Texture *asTexture(void *p) { return as<Texture, Kind::Texture>(p); }
DrawingElement *asDrawingElement(void *p);

// Entity references point at the Entity base; the conversions below keep that true.
inline void *entityPtr(Entity *e) { return static_cast<void *>(e); }

std::array<double, 16> identityTransform();

// Builds the face's loops, edges, normal, texture axes and triangulation. False when the outline
// is degenerate (fewer than three points, no area).
bool buildFace(Face &face, const std::vector<Vec3> &outer, const std::vector<std::vector<Vec3>> &holes);

} // namespace host_standin
