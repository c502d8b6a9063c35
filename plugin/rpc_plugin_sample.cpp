/*
 * Loads the vendor's RPC library and exports its content items into the renderer as a mesh with
 * materials. One PluginEntry holds the client, which owns the loaded module and its API object;
 * rpcApi() hands that object to each RenderableObject. An item must first be given its content by
 * id or file. The export then fetches the mesh, builds a material per texture, converts the
 * geometry and creates the mesh plugin last. Objects that the library hands out are deleted here.
 */
#include "plugin/rpc_plugin_sample.h"

#include <dlfcn.h>

#include <memory>
#include <vector>

#include "plugin/plugin_startup.h"
#include "plugin/rpc_item_conversion.h"
#include "sdk/value.h"

namespace ArchVisionPluginSample {

// Set by createRpcPluginEntry and cleared by Destroy.
PluginEntry *PluginEntry::mPInstance = nullptr;

namespace {

// The client's getters return references to these strings, so they have to outlive every client;
// constants at namespace scope do.
const RPCapi::String kClientName{"ArchVisionPluginSample", 1};
const RPCapi::String kContentRoot{"C:\\RPC", 1};
const RPCapi::String kWorkingFolder{".\\", 1};

// Deletes what the library handed out for one view of an item, on every way out.
struct ItemObjects {
  // The array holds owned pointers, so its elements go before the array itself. The null check
  // matters because the library may report a positive count with no array, a reply that the export
  // refuses only after the count is stored here.
  ~ItemObjects() {
    if (textures != nullptr) {
      for (int32_t i = 0; i < count; ++i) delete textures[i];
      delete[] textures;
    }
    delete textureMesh;
    delete mesh;
  }
  RPCapi::Mesh *mesh = nullptr;
  int32_t count = 0;
  RPCapi::Texture **textures = nullptr;
  RPCapi::TextureMesh *textureMesh = nullptr;
};

// One layer's bytes as the library hands them out; empty when the texture has no such layer.
struct LayerBytes {
  std::unique_ptr<uint8_t[]> data;
  int32_t width = 0, height = 0, byteCount = 0;
  bool present = false;
};

LayerBytes readLayer(const RPCapi::Texture &texture, int32_t layer) {
  LayerBytes bytes;
  if (!texture.hasLayer(layer)) return bytes;
  uint8_t *data = nullptr;
  bytes.present = texture.layerData(layer, data, bytes.width, bytes.height, bytes.byteCount);
  // Takes the bytes over whatever layerData returned, so those of a failed read are freed as well.
  bytes.data.reset(data);
  return bytes;
}

Kelo::Value reference(const Kelo::Plugin &plugin) { return Kelo::Value(plugin); }

// Width, height and pixels must describe the same layer: the list holds one packed word per pixel,
// as rpcLayerPixels makes it.
void fillRawBitmap(const Kelo::Plugin &buffer, int32_t width, int32_t height, std::vector<int32_t> pixels) {
  buffer.setValue("width", Kelo::Value(width));
  buffer.setValue("height", Kelo::Value(height));
  buffer.setValue("pixels", Kelo::Value(std::move(pixels)));
  buffer.setValue("pixels_type", Kelo::Value(int32_t(0)));
  for (const char *property : {"filter_type", "color_space", "filter_blur", "gamma"})
    buffer.setValue(property, Kelo::Value(int32_t(1)));
}

} // namespace

// Without an API object, or when the new object is not an Instance, instance_ is not set to a
// usable object, and the setters and the export return false.
RenderableObject::RenderableObject() {
  RPCapi::API *api = KeloPlugin::rpcApi();
  if (api == nullptr) return;
  RPCapi::Object *object = api->newObject(RPCapi::KindInstance);
  instance_ = dynamic_cast<RPCapi::Instance *>(object);
  // A failed cast leaves the object without an owner, so it is deleted here; deleting null does
  // nothing.
  if (instance_ == nullptr) delete object;
}

RenderableObject::~RenderableObject() {
  delete instance_;
  delete second_;
}

// The instance does not take the text directly: a temporary id object is made through the API,
// filled with the text and passed to the instance. The result is the instance's own answer to that
// id.
bool RenderableObject::SetRPCById(const char *&id) {
  RPCapi::API *api = KeloPlugin::rpcApi();
  if (api == nullptr || instance_ == nullptr) return false;
  RPCapi::Object *object = api->newObject(RPCapi::KindIDex);
  std::unique_ptr<RPCapiEx::IDex> idObject(dynamic_cast<RPCapiEx::IDex *>(object));
  // When the cast fails the smart pointer is empty and owns nothing, so the raw object has to be
  // deleted by hand.
  if (!idObject) {
    delete object;
    return false;
  }
  idObject->setID(RPCapi::String{id, 1});
  return instance_->setID(*idObject);
}

bool RenderableObject::SetRPCByFile(const char *&path) {
  if (instance_ == nullptr) return false;
  return instance_->setFile(RPCapi::String{path, 1});
}

bool RenderableObject::ExportTexturesToRenderer(Kelo::KeloRenderer *renderer, const std::string *name,
                                                const Vector3d &v, int32_t &count, RPCapi::Texture **&textures,
                                                RPCapi::TextureMesh *&textureMesh) {
  // The outputs are cleared before the library is asked, so the caller's cleanup finds nulls if
  // the call fails without setting them. Whatever it does set belongs to the caller, even when
  // this method returns false.
  count = 0;
  textures = nullptr;
  textureMesh = nullptr;
  if (!instance_->textures(v.x, v.y, v.z, count, textures, textureMesh)) return false;
  if (count < 0 || (count > 0 && textures == nullptr) || textureMesh == nullptr) return false;

  const std::string materialName = *name + "/Material";
  // The multi-material is created first but gets its two lists only after the loop, when the
  // material of every texture exists.
  const Kelo::Plugin multi = renderer->newPlugin("MtlMulti", materialName.c_str());
  std::vector<Kelo::Value> materials;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) {
    const LayerBytes colour = readLayer(*textures[i], 0);
    const LayerBytes alpha = readLayer(*textures[i], 1);
    // Layers shorter than their size say are refused before anything of them is made.
    std::vector<int32_t> colourPixels, alphaPixels;
    if (colour.present && !KeloPlugin::rpcLayerPixels(colour.data.get(), colour.byteCount, colour.width, colour.height,
                                                      false, colourPixels))
      return false;
    if (alpha.present &&
        !KeloPlugin::rpcLayerPixels(alpha.data.get(), alpha.byteCount, alpha.width, alpha.height, true, alphaPixels))
      return false;

    // Each texture's plugins share a numbered prefix that keeps their names apart: texture 0 of an
    // item named N gives N/Material0, N/Material0/BRDFKeloMtl and so on.
    const std::string base = materialName + std::to_string(i);
    const Kelo::Plugin uvwgen = renderer->newPlugin("UVWGenChannel", (base + "/UVWGenChannel").c_str());
    uvwgen.setValue("use_double_sided_mode", Kelo::Value(int32_t(1)));
    const Kelo::Plugin brdf = renderer->newPlugin("BRDFKeloMtl", (base + "/BRDFKeloMtl").c_str());
    const Kelo::Plugin material = renderer->newPlugin("MtlSingleBRDF", base.c_str());
    material.setValue("brdf", reference(brdf));
    // The alpha layer reaches the opacity through a chain: pixel buffer, bitmap texture, colour
    // operation, then the BRDF. Without this layer the opacity is left unset.
    if (alpha.present) {
      const Kelo::Plugin buffer = renderer->newPlugin("RawBitmapBuffer", (base + "/RawBitmapBufferAlpha").c_str());
      fillRawBitmap(buffer, alpha.width, alpha.height, std::move(alphaPixels));
      const Kelo::Plugin bitmap = renderer->newPlugin("TexBitmap", (base + "/TexBitmapAlpha").c_str());
      bitmap.setValue("bitmap", reference(buffer));
      bitmap.setValue("uvwgen", reference(uvwgen));
      const std::string opName = base + "/TexAColorOp";
      const Kelo::Plugin op = renderer->newPlugin("TexAColorOp", opName.c_str());
      op.setValue("color_a", reference(bitmap));
      // Set as text because the value names the operation's intensity output, not just the plugin,
      // as in N/Material0/TexAColorOp::intensity.
      brdf.setValueAsString("opacity", (opName + "::intensity").c_str());
    }
    if (colour.present) {
      const Kelo::Plugin buffer = renderer->newPlugin("RawBitmapBuffer", (base + "/RawBitmapBuffer").c_str());
      fillRawBitmap(buffer, colour.width, colour.height, std::move(colourPixels));
      const Kelo::Plugin bitmap = renderer->newPlugin("TexBitmap", (base + "/TexBitmap").c_str());
      bitmap.setValue("bitmap", reference(buffer));
      bitmap.setValue("uvwgen", reference(uvwgen));
      brdf.setValue("diffuse", reference(bitmap));
    }
    materials.push_back(reference(material));
    // Pushed together with the material, so both lists keep the same length and order: texture 2
    // is the third material and has id 2.
    ids.push_back(i);
  }
  multi.setValue("mtls_list", Kelo::Value(std::move(materials)));
  multi.setValue("ids_list", Kelo::Value(std::move(ids)));
  // An item without textures counts as a failure, and the caller then makes no mesh.
  return count != 0;
}

bool RenderableObject::ExportToRenderer(Kelo::KeloRenderer *renderer, const std::string *name, const Kelo::Vector *v) {
  if (instance_ == nullptr || renderer == nullptr) return false;
  // Owns the mesh, the textures and the texture mesh from here on, so each return below frees what
  // was fetched so far.
  ItemObjects item;
  item.mesh = instance_->mesh(0);
  if (item.mesh == nullptr) return false;
  if (!ExportTexturesToRenderer(renderer, name, Vector3d(v->x, v->y, v->z), item.count, item.textures,
                                item.textureMesh))
    return false;

  KeloPlugin::RpcMeshArrays arrays;
  if (!KeloPlugin::convertRpcMesh(*item.mesh, *item.textureMesh, arrays)) return false;

  std::vector<Kelo::Value> channels;
  Kelo::appendMapChannel(channels, arrays.uvws, arrays.channelFaces, 1);
  // Created only after the textures and the geometry have passed their checks. The Ruby export
  // takes an existing plugin of this name as a finished export, so a refused item must not leave
  // one behind.
  const Kelo::Plugin mesh = renderer->newPlugin("GeomStaticMesh", name->c_str());
  if (!mesh.isValid()) return false;
  // The arrays are moved out from here on and must not be read afterwards; the map channel above
  // was built while they were still filled.
  mesh.setValue("vertices", Kelo::Value(std::move(arrays.vertices)));
  mesh.setValue("faces", Kelo::Value(std::move(arrays.faces)));
  mesh.setValue("normals", Kelo::Value(std::move(arrays.normals)));
  mesh.setValue("map_channels", Kelo::Value(std::move(channels)));
  mesh.setValue("face_mtlIDs", Kelo::Value(std::move(arrays.faceMaterialIds)));
  mesh.setValue("dynamic_geometry", Kelo::Value(int32_t(0)));
  mesh.setValue("weld_threshold", Kelo::Value(1e-06f));
  return true;
}

RPCClient::RPCClient(const std::string &libraryPath) {
  // Global, so that the library's objects and ours share their type information.
  // Absent unless the vendor's plug-in is installed: then the client has no API object.
  module_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (module_ == nullptr) return;
  auto entry = reinterpret_cast<RPCgetAPIFunction>(dlsym(module_, "RPCgetAPI"));
  if (entry == nullptr) return;
  api_ = entry(0);
  // The library is given this client to ask for its name and folders, so the client has to stay
  // alive as long as the API object.
  if (api_ != nullptr) api_->setClient(this);
}

RPCClient::~RPCClient() {
  // The API object goes before the module is closed, because the code of its destructor lives in
  // that library.
  delete api_;
  if (module_ != nullptr) dlclose(module_);
}

const RPCapi::String &RPCClient::name() const { return kClientName; }

const RPCapi::String &RPCClient::contentRoot() const { return kContentRoot; }

const RPCapi::String &RPCClient::workingFolder() const { return kWorkingFolder; }

void RPCClient::viewport(int32_t &x, int32_t &y, int32_t &width, int32_t &height) const { x = y = width = height = 0; }

// The client is reached through the entry, so it is deleted first. Clearing the pointer makes a
// second call do nothing and lets createRpcPluginEntry make a new entry.
void PluginEntry::Destroy() {
  if (mPInstance != nullptr) {
    delete mPInstance->client_;
    delete mPInstance;
    mPInstance = nullptr;
  }
}

} // namespace ArchVisionPluginSample

namespace KeloPlugin {

// For 2024 the part after the data folder is /SketchUp/SketchUp
// 2024/SketchUp/Plugins/ArchVisionPlugin/libRPCapi.so.
std::string rpcLibraryPath(int hostYear) {
  return commonAppDataFolder() + "/SketchUp/SketchUp " + std::to_string(hostYear) +
         "/SketchUp/Plugins/ArchVisionPlugin/libRPCapi.so";
}

void createRpcPluginEntry(int hostYear) {
  using ArchVisionPluginSample::PluginEntry;
  // While an entry exists a further call changes nothing, even with another year; the library is
  // loaded again only after Destroy.
  if (PluginEntry::mPInstance == nullptr) PluginEntry::mPInstance = new PluginEntry(rpcLibraryPath(hostYear));
}

// The client keeps ownership of the returned object, so callers must not delete it. They must
// expect null, which they get without an entry and also when the library or its entry function
// could not be found.
RPCapi::API *rpcApi() {
  using ArchVisionPluginSample::PluginEntry;
  PluginEntry *entry = PluginEntry::Instance();
  return entry != nullptr ? entry->Client()->api() : nullptr;
}

} // namespace KeloPlugin
