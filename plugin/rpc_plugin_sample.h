#pragma once

#include <cstdint>
#include <string>

#include "platform/rpc/rpc_api.h"
#include "sdk/kelo_renderer.h"

// The plug-in as a client of the RPC content library: the client that holds the library and
// its API object, the singleton that owns the client, and one renderable content item.
namespace ArchVisionPluginSample {

struct Vector3d {
  Vector3d() = default;
  Vector3d(double x, double y, double z) : x(x), y(y), z(z) {}
  double x = 0.0, y = 0.0, z = 0.0;
};

struct Vector2d {
  Vector2d() = default;
  Vector2d(double x, double y) : x(x), y(y) {}
  double x = 0.0, y = 0.0;
};

// One content item. It owns the vendor objects it holds, so it cannot be copied.
class RenderableObject {
public:
  RenderableObject();
  virtual ~RenderableObject();
  RenderableObject(const RenderableObject &) = delete;
  RenderableObject &operator=(const RenderableObject &) = delete;

  bool IsValid() const { return instance_ != nullptr; }
  bool SetRPCById(const char *&id);
  bool SetRPCByFile(const char *&path);
  // Exports the item seen from v as the mesh plugin *name of the renderer, with the
  // multi-material *name + "/Material" of its textures. False when the item has no mesh
  // or textures, its data is inconsistent, or the mesh plugin cannot be made.
  bool ExportToRenderer(Kelo::KeloRenderer *renderer, const std::string *name, const Kelo::Vector *v);

private:
  bool ExportTexturesToRenderer(Kelo::KeloRenderer *renderer, const std::string *name, const Vector3d &v,
                                int32_t &count, RPCapi::Texture **&textures, RPCapi::TextureMesh *&textureMesh);

  RPCapi::Instance *instance_ = nullptr;
  RPCapi::Object *second_ = nullptr;
};

// Holds the content library and its API object; answers what the library asks of its host.
class RPCClient : public RPCapi::Client {
public:
  // Loads the library from the path; without it (or its entry, or an API object) the
  // client has no API object.
  explicit RPCClient(const std::string &libraryPath);
  ~RPCClient() override;
  RPCClient(const RPCClient &) = delete;
  RPCClient &operator=(const RPCClient &) = delete;

  const RPCapi::String &name() const override;
  RPCapi::API *api() const override { return api_; }
  int32_t apiVersion() const override { return 1; }
  const RPCapi::String &contentRoot() const override;
  const RPCapi::String &workingFolder() const override;
  void refresh() override {}
  void viewport(int32_t &x, int32_t &y, int32_t &width, int32_t &height) const override;
  bool isInteractive() const override { return false; }

private:
  void *module_ = nullptr;
  RPCapi::API *api_ = nullptr;
};

// The plug-in's one client, made when the module loads.
class PluginEntry {
public:
  explicit PluginEntry(const std::string &libraryPath) : client_(new RPCClient(libraryPath)) {}
  virtual ~PluginEntry() {}
  PluginEntry(const PluginEntry &) = delete;
  PluginEntry &operator=(const PluginEntry &) = delete;

  static PluginEntry *Instance() { return mPInstance; }
  RPCClient *Client() const { return client_; }
  static void Init() {}
  static void Destroy();

  static PluginEntry *mPInstance;

private:
  RPCClient *client_;
};

} // namespace ArchVisionPluginSample

namespace KeloPlugin {

// Where the content library lives for a host release: below the machine-wide data folder,
// "SketchUp/SketchUp <year>/SketchUp/Plugins/ArchVisionPlugin/libRPCapi.so".
std::string rpcLibraryPath(int hostYear);
// Makes the singleton (once) with the library of the host release.
void createRpcPluginEntry(int hostYear);
// The API object of the client, or null.
RPCapi::API *rpcApi();

} // namespace KeloPlugin
