// libRPCapi.so: a content library of our own in place of the vendor's, serving a few fixed
// items so that the plug-in's RPC export runs for real:
//   "cube"          a unit cube with one texture of a colour and an alpha layer;
//   "tree"          a quad of two faces with two colour-only textures;
//   "broken"        the cube with a face whose vertex index points past the vertices;
//   "broken-uv"     the cube with a texture face whose UV index points past the UVs;
//   "broken-count"  a texture mesh with more faces than the mesh;
//   "broken-layer"  a colour layer shorter than its width and height say.
// Every array is allocated at its exact size, so a reader that goes past one is caught by
// the address sanitizer. Unknown ids are refused. A file names an item by its first line.

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/rpc/rpc_vector_objects.h"

namespace {

std::atomic<int> gLiveObjects{0};

// Counts the objects alive, so tests can tell that the client deletes what it is handed.
class Counted {
public:
  Counted() { ++gLiveObjects; }
  Counted(const Counted &) { ++gLiveObjects; }
  ~Counted() { --gLiveObjects; }
};

struct Layer {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
};

struct TextureData {
  bool hasColour = false, hasAlpha = false;
  Layer colour, alpha;
};

struct ItemData {
  std::vector<double> vertices; // xyz
  std::vector<RPCapi::MeshFace> faces;
  std::vector<double> uvs; // uv
  std::vector<RPCapi::TextureFace> textureFaces;
  std::vector<TextureData> textures;
};

Layer makeLayer(int32_t width, int32_t height, int32_t bytesPerPixel, uint8_t seed) {
  Layer layer;
  layer.width = width;
  layer.height = height;
  layer.bytes.resize(size_t(width) * size_t(height) * size_t(bytesPerPixel));
  for (size_t i = 0; i < layer.bytes.size(); ++i) layer.bytes[i] = uint8_t(seed + 37 * i);
  return layer;
}

ItemData cube() {
  ItemData item;
  item.vertices = {-0.5, -0.5, -0.5, 0.5, -0.5, -0.5, 0.5, 0.5, -0.5, -0.5, 0.5, -0.5,
                   -0.5, -0.5, 0.5,  0.5, -0.5, 0.5,  0.5, 0.5, 0.5,  -0.5, 0.5, 0.5};
  // Two triangles per side, counter-clockwise seen from outside.
  const int32_t sides[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
  for (const auto &s : sides) {
    item.faces.push_back({{s[0], s[1], s[2]}, {0, 0, 0}});
    item.faces.push_back({{s[0], s[2], s[3]}, {0, 0, 0}});
    item.textureFaces.push_back({{0, 1, 2}, 0});
    item.textureFaces.push_back({{0, 2, 3}, 0});
  }
  item.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
  TextureData texture;
  texture.hasColour = texture.hasAlpha = true;
  texture.colour = makeLayer(4, 2, 3, 11);
  // The alpha layer has a size of its own.
  texture.alpha = makeLayer(2, 2, 1, 200);
  item.textures.push_back(texture);
  return item;
}

ItemData tree() {
  ItemData item;
  item.vertices = {-1, 0, 0, 1, 0, 0, 1, 0, 2, -1, 0, 2};
  item.faces = {{{0, 1, 2}, {0, 0, 0}}, {{0, 2, 3}, {0, 0, 0}}};
  item.uvs = {0, 0, 1, 0, 1, 1, 0, 1};
  item.textureFaces = {{{0, 1, 2}, 0}, {{0, 2, 3}, 1}};
  TextureData leaves, trunk;
  leaves.hasColour = trunk.hasColour = true;
  leaves.colour = makeLayer(2, 2, 3, 90);
  trunk.colour = makeLayer(1, 3, 3, 150);
  item.textures = {leaves, trunk};
  return item;
}

bool itemById(const std::string &id, ItemData &item) {
  if (id == "cube") {
    item = cube();
  } else if (id == "tree") {
    item = tree();
  } else if (id == "broken") {
    item = cube();
    item.faces[5].vertex[1] = 8;
  } else if (id == "broken-uv") {
    item = cube();
    item.textureFaces[7].uv[2] = 4;
  } else if (id == "broken-count") {
    item = cube();
    item.faces.resize(10);
  } else if (id == "broken-layer") {
    item = cube();
    item.textures[0].colour.bytes.pop_back();
  } else {
    return false;
  }
  return true;
}

class IdObject : public RPCapiEx::IDex, Counted {
public:
  void setID(const RPCapi::String &id) override { id_ = id.text != nullptr ? id.text : ""; }
  const char *id() const override { return id_.c_str(); }

private:
  std::string id_;
};

class MeshObject : public RPCstandin::VectorMesh, Counted {
public:
  explicit MeshObject(const ItemData &item) {
    points = item.vertices;
    faceList = item.faces;
  }
};

class TextureMeshObject : public RPCstandin::VectorTextureMesh, Counted {
public:
  explicit TextureMeshObject(const ItemData &item) {
    faceList = item.textureFaces;
    uvList = item.uvs;
  }
};

class TextureObject : public RPCapi::Texture, Counted {
public:
  explicit TextureObject(const TextureData &data) : data_(data) {}
  bool hasLayer(int32_t layer) const override {
    return (layer == 0 && data_.hasColour) || (layer == 1 && data_.hasAlpha);
  }
  bool layerData(int32_t layer, uint8_t *&data, int32_t &width, int32_t &height, int32_t &byteCount) const override {
    if (!hasLayer(layer)) return false;
    const Layer &source = layer == 0 ? data_.colour : data_.alpha;
    data = new uint8_t[source.bytes.size()];
    std::memcpy(data, source.bytes.data(), source.bytes.size());
    width = source.width;
    height = source.height;
    byteCount = int32_t(source.bytes.size());
    return true;
  }

private:
  TextureData data_;
};

class InstanceObject : public RPCapi::Instance, Counted {
public:
  bool setID(const RPCapiEx::IDex &id) override { return load(id.id()); }
  bool setFile(const RPCapi::String &path) override {
    if (path.text == nullptr) return false;
    std::ifstream in(path.text);
    std::string id;
    return std::getline(in, id) && load(id);
  }
  RPCapi::Mesh *mesh(int32_t) override { return loaded_ ? new MeshObject(item_) : nullptr; }
  bool textures(double, double, double, int32_t &count, RPCapi::Texture **&textures,
                RPCapi::TextureMesh *&textureMesh) override {
    if (!loaded_) return false;
    count = int32_t(item_.textures.size());
    textures = new RPCapi::Texture *[item_.textures.size()];
    for (size_t i = 0; i < item_.textures.size(); ++i) textures[i] = new TextureObject(item_.textures[i]);
    textureMesh = new TextureMeshObject(item_);
    return true;
  }

private:
  bool load(const std::string &id) {
    ItemData item;
    if (!itemById(id, item)) return false;
    item_ = std::move(item);
    loaded_ = true;
    return true;
  }

  ItemData item_;
  bool loaded_ = false;
};

class ApiObject : public RPCapi::API {
public:
  RPCapi::Object *newObject(int32_t kind) override {
    if (kind == RPCapi::KindIDex) return new IdObject;
    if (kind == RPCapi::KindInstance) return new InstanceObject;
    return nullptr;
  }
  void setClient(RPCapi::Client *client) override { client_ = client; }

private:
  RPCapi::Client *client_ = nullptr;
};

} // namespace

extern "C" __attribute__((visibility("default"))) RPCapi::API *RPCgetAPI(int32_t) {
  // One API object per call; the client deletes the one it was handed.
  return new ApiObject;
}

// Test hook: the number of library objects not deleted yet.
extern "C" __attribute__((visibility("default"))) int32_t RPCstandin_liveObjects() { return gLiveObjects.load(); }
