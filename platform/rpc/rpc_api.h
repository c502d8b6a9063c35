#pragma once

// The RPC content library's interface as the plug-in uses it: an API object made by the
// library's entry "RPCgetAPI", an object factory by interface kind, content instances that
// take an id or a file and hand out a mesh and view-dependent textures. Objects cross the
// library boundary as C++ objects: whoever is handed an object or a buffer deletes it
// (`delete` for objects, `delete[]` for arrays and layer data).

#include <cstdint>

namespace RPCapi {

// A text as the library passes it: the bytes and a flag byte (1: a plain NUL-terminated text).
struct String {
  const char *text = nullptr;
  uint8_t flag = 1;
};

// Interface kinds of the object factory.
enum ObjectKind : int32_t {
  KindIDex = 12,     // RPCapiEx::IDex, an item id
  KindInstance = 13, // RPCapi::Instance, a content instance
};

class Object {
public:
  virtual ~Object() = default;
};

class API;

// What the library asks of its client (the host side).
class Client {
public:
  virtual ~Client() = default;
  virtual const String &name() const = 0;
  virtual API *api() const = 0;
  virtual int32_t apiVersion() const = 0;
  virtual const String &contentRoot() const = 0;
  virtual const String &workingFolder() const = 0;
  virtual void refresh() = 0;
  virtual void viewport(int32_t &x, int32_t &y, int32_t &width, int32_t &height) const = 0;
  virtual bool isInteractive() const = 0;
};

class API : public Object {
public:
  // A new object of the kind (the caller deletes it), or null for an unknown kind.
  virtual Object *newObject(int32_t kind) = 0;
  virtual void setClient(Client *client) = 0;
};

// Mesh faces are 24-byte records whose first three words are vertex indices.
struct MeshFace {
  int32_t vertex[3];
  int32_t reserved[3];
};
static_assert(sizeof(MeshFace) == 24);

// Texture-mesh faces: three indices into the UV array, then the index of the texture.
struct TextureFace {
  int32_t uv[3];
  int32_t material;
};
static_assert(sizeof(TextureFace) == 16);

class Mesh : public Object {
public:
  virtual int32_t vertexCount() const = 0;
  // Three doubles per vertex.
  virtual const double *vertices() const = 0;
  virtual int32_t faceCount() const = 0;
  virtual const MeshFace *faces() const = 0;
};

class TextureMesh : public Object {
public:
  virtual int32_t faceCount() const = 0;
  virtual const TextureFace *faces() const = 0;
  virtual int32_t uvCount() const = 0;
  // Two doubles (u, v) per entry.
  virtual const double *uvs() const = 0;
};

// Layer 0 holds colour (three bytes per pixel), layer 1 alpha (one byte per pixel).
class Texture : public Object {
public:
  virtual bool hasLayer(int32_t layer) const = 0;
  // A new[]-allocated copy of the layer's bytes with its size in pixels and bytes.
  virtual bool layerData(int32_t layer, uint8_t *&data, int32_t &width, int32_t &height, int32_t &byteCount) const = 0;
};

} // namespace RPCapi

namespace RPCapiEx {

// An item id, handed to a content instance.
class IDex : public RPCapi::Object {
public:
  virtual void setID(const RPCapi::String &id) = 0;
  virtual const char *id() const = 0;
};

} // namespace RPCapiEx

namespace RPCapi {

class Instance : public Object {
public:
  virtual bool setID(const RPCapiEx::IDex &id) = 0;
  virtual bool setFile(const String &path) = 0;
  // The item's mesh at a level of detail (0: full), or null.
  virtual Mesh *mesh(int32_t level) = 0;
  // The textures seen from a direction: a new[]-allocated array of count textures and the
  // texture mesh that maps the item's faces onto them. False when the item has none.
  virtual bool textures(double x, double y, double z, int32_t &count, Texture **&textures,
                        TextureMesh *&textureMesh) = 0;
};

} // namespace RPCapi

// The library's entry point: the API object (made once), or null.
extern "C" typedef RPCapi::API *(*RPCgetAPIFunction)(int32_t reserved);
