#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/scene.h"
#include "sdk/renderer_options.h"

namespace Kelo {
class KeloRenderer;
}

// Live pictures of the material or texture that the user edits in the interface
// application. Each kind of asset has a handler with a renderer and a private scene of
// its own, kept out of the scene registry; a material is shown on a swatch scene that
// ships beside the library, a texture on a square built in code. Every change of the asset re-exports it with its
// reference closure and lets the renderer go on; each picture goes to the interface
// application as Base64 PNG text.
namespace KeloCef {

class ActionsClient;

// Where a handler's pictures go: the client and the message name, read by the
// renderer's image callbacks on its own thread.
struct PreviewImageContext {
  std::atomic<ActionsClient *> client{nullptr};
  std::string messageName;
};

struct PreviewHandler {
  std::unique_ptr<Kelo::KeloRenderer> renderer;
  Kelo::RendererOptions options;
  SceneRef scene;
  std::string assetName;
  std::string kind;
  // The plugins of the swatch or the built scene, which stay between two previews.
  std::set<std::string> baseNames;
};

class PreviewManager {
public:
  // The manager of the process, made on first use and never destroyed.
  static PreviewManager &instance();

  PreviewManager();
  ~PreviewManager();
  PreviewManager(const PreviewManager &) = delete;
  PreviewManager &operator=(const PreviewManager &) = delete;

  // Renderers may be made on demand from now on.
  void startup();
  // Stops and destroys the renderers, deletes the private scenes and forgets the
  // swatch; no renderer is made again until startup.
  void shutdown();
  // A handler of the kind ("material" or "texture") with the six values of the
  // interface application as its renderer options; a kind registered before keeps
  // its handler. True.
  bool registerHandler(const std::string &kind, int32_t value1, int32_t value2, int32_t value3, int32_t value4,
                       float value5, int32_t value6);
  void setActionsClient(ActionsClient *client);
  // Makes the handler of the plugin's type the current one and previews the plugin;
  // with no such plugin or handler nothing is current any more.
  void selectAsset(const std::string &name);
  // A plugin changed: when it is the current asset or lies below it, the asset is
  // exported afresh and the renderer renders it.
  void previewAsset(const std::string &name);
  // Stops every renderer that runs.
  void cancel();
  // The renderer of the kind's handler, or null. Takes no lock of the previews: the
  // host calls it from inside its "beforePreviewStarted" handler.
  Kelo::KeloRenderer *getRenderer(const std::string &kind);
  // Handlers previewing the old name preview the new one. Takes no lock of the
  // previews, like getRenderer.
  void renameCurrentAsset(const std::string &oldName, const std::string &newName);
  // Makes the missing renderers and private scenes (only while started).
  void initRenderers();

  bool isEnabled();
  std::string currentSwatch();
  // The handler's renderer options and asset name; false when the kind has none.
  bool handlerState(const std::string &kind, Kelo::RendererOptions &options, std::string &assetName);

private:
  // The previews' lock for the host's start and stop, taken while the calling thread's
  // window messages are served: a preview holds the lock while the host's
  // "beforePreviewStarted" handlers run, and a handler may wait for the very thread that
  // starts or stops the previews (the host's main thread) to serve them.
  std::unique_lock<std::recursive_mutex> lockServingMessages();
  PreviewHandler *findHandler(const std::string &kind);
  void loadSwatch(PreviewHandler &handler, const std::string &path);

  // The whole of a preview after it has copied the asset, initRenderers, startup,
  // shutdown, registerHandler and cancel hold it. A preview holds it while the host's
  // "beforePreviewStarted" handlers run. Never held while waiting for the lock of a
  // user's scene (lock_order.h).
  std::recursive_mutex lock_;
  // Guards what getRenderer and renameCurrentAsset touch without lock_: the map of
  // handlers, their renderer pointers and asset names, and the current handler. Taken
  // after lock_, never before it, and never held while calling out.
  std::mutex handlersLock_;
  std::map<std::string, std::unique_ptr<PreviewHandler>> handlers_;
  PreviewHandler *currentHandler_ = nullptr;
  std::atomic<ActionsClient *> actionsClient_{nullptr};
  std::vector<std::string> swatchPaths_;
  std::string currentSwatch_;
  bool enabled_ = false;
  // How many times the previews were stopped (under lock_): a preview whose host handler
  // stopped them sees that its renderer is gone.
  uint64_t stops_ = 0;
  PreviewImageContext materialImages_;
  PreviewImageContext textureImages_;
};

// True when b is a or lies below it (begins with a + "/").
bool isSameOrChild(const std::string &a, const std::string &b);

// The set-up of a handler from a request of the interface application: exactly six
// arguments, the first four and the sixth read as integers, the fifth as a float (a
// text that is not a number counts as 0). False, with nothing registered, for another
// count.
bool setUpPreviewHandler(PreviewManager &manager, const std::string &kind, const std::vector<std::string> &args);

} // namespace KeloCef
