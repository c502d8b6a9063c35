#include "kelocef/kelocefapi/preview_manager.h"

#include <thread>

#include "kelocef/kelocefapi/action_client.h"
#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/file_lookup.h"
#include "kelocef/kelocefapi/message_pump.h"
#include "kelocef/kelocefapi/preview_renderer_content.h"
#include "kelocef/kelocefapi/scene_export.h"
#include "kelocef/kelocefapi/scene_manager.h"
#include "kelocef/kelocefapi/value_text.h"
#include "scenelang/base64.h"
#include "sdk/kelo_exception.h"
#include "sdk/kelo_renderer.h"
#include "sdk/module_dir.h"
#include "sdk/sdk_library.h"
#include "sdk/scoped_lock.h"
#include "utils/thread_manager.h"

namespace KeloCef {

namespace {

using Kelo::sdkEntry;

// Options bits 1, 2, 3 (keep rendering after each commit), 8 and 9.
const uint32_t kPreviewRendererFlags = 782;
// From "preparing" on, the renderer is busy with a render that goes on by itself.
const int32_t kFirstBusyState = 5;
const char *const kSwatchFolder = "/scenes/preview_swatches/";
const char *const kSwatchFile = "/main.klscene";

// Counted as everywhere in the suite: KELO_NUM_THREADS, else the processors of the
// process's affinity mask (a taskset or a container's share, not the machine's).
int32_t processorCount() { return static_cast<int32_t>(std::max(1, KUtils::getDefaultNumThreads())); }

std::string base64Of(const void *bytes, int64_t size) {
  std::string text(static_cast<size_t>((size + 2) / 3 * 4), '\0');
  KUtils::base64Encode(static_cast<const uint8_t *>(bytes), size, text.data());
  return text;
}

// The image as Base64 PNG text; empty when it cannot be compressed.
std::string pngText(KeloImageHandle image) {
  void *buffer = nullptr;
  const int64_t size = sdkEntry(Kelo::KeloImage_compressToPng)(image, 0, &buffer, 0);
  std::string text;
  if (size > 0 && buffer != nullptr) text = base64Of(buffer, size);
  if (buffer != nullptr) sdkEntry(Kelo::C_memory_free)(buffer);
  return text;
}

// The renderer's image callbacks, on its render thread. They touch only their context
// and the action client, whose queue has a lock of its own.
int32_t onImageUpdated(Kelo::KeloRenderer *, KeloImageHandle image, void *userData) {
  auto *context = static_cast<PreviewImageContext *>(userData);
  if (image == nullptr || context == nullptr) return 0;
  try {
    const std::string png = pngText(image);
    if (!png.empty()) postAction(context->client.load(), Message{context->messageName, {png}}, nullptr);
  } catch (...) {
    // Nothing goes back into the renderer's thread (out of memory for the picture).
    reportCaught("A preview picture");
  }
  return 0;
}

int32_t onImageReady(Kelo::KeloRenderer *renderer, void *userData) {
  auto *context = static_cast<PreviewImageContext *>(userData);
  if (renderer == nullptr || context == nullptr) return 0;
  try {
    KeloImageHandle image = sdkEntry(Kelo::Kelo_KeloRenderer_getImage)(renderer->getHandle());
    if (image == nullptr) return 0;
    const std::string png = pngText(image);
    sdkEntry(Kelo::C_memory_free)(image);
    if (png.empty()) return 0;
    ActionsClient *client = context->client.load();
    postAction(client, Message{context->messageName, {png}}, nullptr);
    // The second message, without the picture, tells that the render is done.
    postAction(client, Message{context->messageName, {}}, nullptr);
  } catch (...) {
    reportCaught("A preview picture");
  }
  return 0;
}

std::string lowerAsciiLetters(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// What a preview shows, taken from the user's scene under its lock.
struct PreviewSource {
  // Copies of the asset and of every plugin it refers to: the host may change or delete
  // the originals while the preview renders, and the preview's file search must not
  // rewrite the user's plugins.
  std::vector<PluginRef> plugins;
  std::string type;
  bool hasSwatchType = false;
  std::string swatchType;
  Scene::FileLookup lookup;
};

// Reads the asset and its reference closure from the active scene; false when there is
// no active scene or no such plugin in it. Takes the scene's lock and nothing else: it
// runs before the previews' lock is taken (see lock_order.h).
bool takeFromActiveScene(const std::string &assetName, PreviewSource &out) {
  SceneRef active = KeloCef_getSceneManager().getActiveRef();
  if (!active) return false;
  ScopedLock sceneGuard(active->lockObject());
  PluginRefMap closure;
  active->getReferenceClosureMap(assetName, closure);
  const auto asset = closure.find(assetName);
  if (asset == closure.end()) return false;
  out.type = asset->second->type;
  out.hasSwatchType = asset->second->getString("swatch_type", out.swatchType, true);
  for (const auto &entry : closure) out.plugins.push_back(copyRecord(*entry.second));
  out.lookup = active->fileLookup();
  return true;
}

// The swatch of the asset's swatch type when one ships, else the generic one.
std::string chooseSwatch(const PreviewSource &source) {
  const std::string folder = getModuleDir() + kSwatchFolder;
  const std::string generic = folder + "generic" + kSwatchFile;
  if (!source.hasSwatchType) return generic;
  const std::string path = folder + lowerAsciiLetters(source.swatchType) + kSwatchFile;
  return fileOpensForReading(path) ? path : generic;
}

} // namespace

bool isSameOrChild(const std::string &a, const std::string &b) {
  return b == a || (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/');
}

PreviewManager &PreviewManager::instance() {
  // Never destroyed: the renderers' threads may call into it until the process ends.
  static PreviewManager *manager = new PreviewManager;
  return *manager;
}

PreviewManager::PreviewManager() {
  materialImages_.messageName = "updatePreviewImage";
  textureImages_.messageName = "updateTexturePreviewImage";
}

PreviewManager::~PreviewManager() { shutdown(); }

std::unique_lock<std::recursive_mutex> PreviewManager::lockServingMessages() {
  while (!lock_.try_lock()) waitServingMessages(1, nullptr);
  return std::unique_lock<std::recursive_mutex>(lock_, std::adopt_lock);
}

void PreviewManager::startup() {
  const auto guard = lockServingMessages();
  enabled_ = true;
}

void PreviewManager::shutdown() {
  const auto guard = lockServingMessages();
  // Stopped for good: the renderer library may be unloaded after this, and no later
  // request may make renderers through it.
  enabled_ = false;
  ++stops_;
  for (auto &entry : handlers_) {
    PreviewHandler &handler = *entry.second;
    std::unique_ptr<Kelo::KeloRenderer> renderer;
    {
      std::lock_guard<std::mutex> names(handlersLock_);
      renderer = std::move(handler.renderer);
    }
    if (renderer) {
      try {
        if (Kelo::isSDKBound()) sdkEntry(Kelo::Kelo_KeloRenderer_stop)(renderer->getHandle());
      } catch (const std::exception &e) {
        debugLine(e.what());
      }
      renderer.reset();
    }
    handler.scene.reset();
    handler.baseNames.clear();
  }
  currentSwatch_.clear();
  swatchPaths_.clear();
}

bool PreviewManager::registerHandler(const std::string &kind, int32_t value1, int32_t value2, int32_t value3,
                                     int32_t value4, float value5, int32_t value6) {
  ScopedLock guard(lock_);
  std::lock_guard<std::mutex> names(handlersLock_);
  if (handlers_.count(kind)) return true;
  auto handler = std::make_unique<PreviewHandler>();
  handler->kind = kind;
  Kelo::RendererOptions &o = handler->options;
  o.option1 = value1;
  o.option2 = value2;
  o.renderMode = value3;
  o.option6 = value4;
  o.option7 = value5;
  o.option8 = value6;
  o.numThreads = processorCount() / 2;
  o.option10 = 0;
  o.flags = kPreviewRendererFlags;
  handlers_.emplace(kind, std::move(handler));
  return true;
}

void PreviewManager::setActionsClient(ActionsClient *client) { actionsClient_.store(client); }

PreviewHandler *PreviewManager::findHandler(const std::string &kind) {
  std::lock_guard<std::mutex> names(handlersLock_);
  const auto it = handlers_.find(kind);
  return it == handlers_.end() ? nullptr : it->second.get();
}

void PreviewManager::initRenderers() {
  ScopedLock guard(lock_);
  if (!enabled_) return;
  for (auto &entry : handlers_) {
    PreviewHandler &handler = *entry.second;
    if (handler.renderer) continue;
    std::unique_ptr<Kelo::KeloRenderer> renderer;
    try {
      // The renderer points the record's texts at their strings: a copy of its own.
      Kelo::RendererOptions options = handler.options;
      renderer = std::make_unique<Kelo::KeloRenderer>(options);
    } catch (const Kelo::KeloException &e) {
      // No renderer (or no renderer library): a later preview tries again.
      debugLine(e.what());
      continue;
    }
    Kelo::KeloRenderer *r = renderer.get();
    {
      std::lock_guard<std::mutex> names(handlersLock_);
      handler.renderer = std::move(renderer);
    }
    // The private scene is registered nowhere: a scene of the same id that the interface
    // application or the host made stays theirs (the preview would empty it), and no thread
    // but a preview's reaches it, so its lock comes only after the previews' lock.
    if (!handler.scene) handler.scene = SceneRef(new Scene(handler.kind + "____dummy____scene"));
    try {
      PreviewImageContext *context = nullptr;
      if (handler.kind == "material") {
        if (handler.scene) context = &materialImages_;
      } else if (handler.kind == "texture") {
        buildTexturePreviewScene(*r);
        context = &textureImages_;
      }
      if (context != nullptr) {
        context->client.store(actionsClient_.load());
        r->setImageUpdatedCallback(&onImageUpdated, context);
        r->setImageReadyCallback(&onImageReady, context);
      }
      handler.baseNames = rendererPluginNames(*r);
    } catch (const Kelo::KeloException &e) {
      debugLine(e.what());
    }
  }
}

void PreviewManager::loadSwatch(PreviewHandler &handler, const std::string &path) {
  Kelo::KeloRenderer &r = *handler.renderer;
  handler.baseNames.clear();
  sdkEntry(Kelo::Kelo_KeloRenderer_stop)(r.getHandle());
  sdkEntry(Kelo::Kelo_KeloRenderer_reset)(r.getHandle(), 0);
  sdkEntry(Kelo::Kelo_KeloRenderer_load)(r.getHandle(), path.c_str(), r.autoCommitArg());
  handler.baseNames = rendererPluginNames(r);
}

void PreviewManager::selectAsset(const std::string &name) {
  {
    std::lock_guard<std::mutex> names(handlersLock_);
    currentHandler_ = nullptr;
  }
  SceneRef active = KeloCef_getSceneManager().getActiveRef();
  if (!active) return;
  std::string type;
  {
    ScopedLock sceneGuard(active->lockObject());
    PluginRecord *plugin = active->getPlugin(name);
    if (plugin == nullptr) return;
    type = plugin->type;
  }
  {
    std::lock_guard<std::mutex> names(handlersLock_);
    const auto it = handlers_.find(type);
    if (it == handlers_.end()) return;
    currentHandler_ = it->second.get();
    currentHandler_->assetName = name;
  }
  previewAsset(name);
}

void PreviewManager::previewAsset(const std::string &name) {
  std::string assetName;
  {
    std::lock_guard<std::mutex> names(handlersLock_);
    if (currentHandler_ == nullptr) return;
    assetName = currentHandler_->assetName;
  }
  if (!isSameOrChild(assetName, name)) return;
  // Everything the preview needs from the user's scene is taken before the previews'
  // lock: a host may hold that scene's lock while it starts or stops the previews.
  PreviewSource source;
  if (!takeFromActiveScene(assetName, source)) return;

  ScopedLock guard(lock_);
  PreviewHandler *handler = findHandler(source.type);
  if (handler == nullptr) return;
  if (enabled_ && (!handler->renderer || !handler->scene)) initRenderers();
  if (!handler->renderer || !handler->scene) return;
  try {
    Kelo::KeloRenderer &r = *handler->renderer;
    Scene &preview = *handler->scene.get();
    // Changes reach the render at the commit that ends the preview.
    r.setAutoCommit(false);
    deletePluginsNotNamed(r, handler->baseNames);
    if (handler->kind == "material") {
      const std::string swatch = chooseSwatch(source);
      if (swatch != currentSwatch_) {
        loadSwatch(*handler, swatch);
        currentSwatch_ = swatch;
        swatchPaths_.assign(1, swatch);
      }
    }

    // The private scene shows the copies and finds files where the user's scene and
    // the swatch find them.
    preview.clear();
    for (const PluginRef &plugin : source.plugins) preview.adopt(plugin);
    preview.setFileLookup(std::move(source.lookup));
    for (const std::string &path : swatchPaths_) preview.addSearchPath(folderOf(path));
    preview.searchForFiles(3, false);
    exportSceneToRenderer(&preview, &r);

    // The host may add to the preview renderer before it renders. A handler that stops
    // the previews on this thread (the lock is recursive) has destroyed the renderer and
    // the private scene: the preview ends there.
    const uint64_t stopsBefore = stops_;
    raiseEvent("beforePreviewStarted", {source.type, assetName}, true);
    if (stops_ != stopsBefore) {
      debugLine("The previews were stopped while the host prepared a preview: it is not rendered");
      return;
    }

    resolveRendererFilePaths(r, preview);
    resetMapChannels(r);
    if (handler->kind == "material") {
      giveMaterialToNodes(r, assetName);
    } else if (handler->kind == "texture") {
      const KeloRendererHandle h = r.getHandle();
      const int64_t brdf = sdkEntry(Kelo::Kelo_KeloRenderer_getPluginID)(h, "/TextureBRDF");
      const int64_t texture = sdkEntry(Kelo::Kelo_KeloRenderer_getPluginID)(h, assetName.c_str());
      Kelo::Plugin(&r, brdf).setValue("diffuse", Kelo::Value::makePlugin(texture, &r));
    }
    if (sdkEntry(Kelo::Kelo_KeloRenderer_getState)(r.getHandle()) < kFirstBusyState)
      sdkEntry(Kelo::Kelo_KeloRenderer_startSync)(r.getHandle());
    sdkEntry(Kelo::Kelo_KeloRenderer_commit)(r.getHandle(), 1);
  } catch (const std::exception &e) {
    debugLine(e.what());
  }
}

void PreviewManager::cancel() {
  ScopedLock guard(lock_);
  for (auto &entry : handlers_) {
    if (!entry.second->renderer) continue;
    try {
      sdkEntry(Kelo::Kelo_KeloRenderer_stop)(entry.second->renderer->getHandle());
    } catch (const std::exception &e) {
      debugLine(e.what());
    }
  }
}

Kelo::KeloRenderer *PreviewManager::getRenderer(const std::string &kind) {
  std::lock_guard<std::mutex> names(handlersLock_);
  const auto it = handlers_.find(kind);
  return it == handlers_.end() ? nullptr : it->second->renderer.get();
}

void PreviewManager::renameCurrentAsset(const std::string &oldName, const std::string &newName) {
  std::lock_guard<std::mutex> names(handlersLock_);
  for (auto &entry : handlers_)
    if (entry.second->assetName == oldName) entry.second->assetName = newName;
}

bool PreviewManager::isEnabled() {
  ScopedLock guard(lock_);
  return enabled_;
}

std::string PreviewManager::currentSwatch() {
  ScopedLock guard(lock_);
  return currentSwatch_;
}

bool PreviewManager::handlerState(const std::string &kind, Kelo::RendererOptions &options, std::string &assetName) {
  std::lock_guard<std::mutex> names(handlersLock_);
  const auto it = handlers_.find(kind);
  if (it == handlers_.end()) return false;
  options = it->second->options;
  assetName = it->second->assetName;
  return true;
}

bool setUpPreviewHandler(PreviewManager &manager, const std::string &kind, const std::vector<std::string> &args) {
  if (args.size() != 6) return false;
  int32_t values[6] = {0, 0, 0, 0, 0, 0};
  float fraction = 0.0f;
  for (size_t i = 0; i < 6; ++i) {
    if (i == 4) {
      if (!readFloat(args[i], fraction)) fraction = 0.0f;
    } else if (!readInt(args[i], values[i])) {
      values[i] = 0;
    }
  }
  return manager.registerHandler(kind, values[0], values[1], values[2], values[3], fraction, values[5]);
}

} // namespace KeloCef
