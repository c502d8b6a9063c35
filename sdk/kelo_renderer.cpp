/*
 * Wraps one renderer instance of the library: it creates and releases the instance and turns C++
 * calls into library calls on its handle. Texts, arrays and records that the library hands out are
 * copied or decoded into C++ objects and then given back through sdkFree. Typed property reads
 * share one path, fetchArray followed by a ValueReader. Notifications run the other way: a setter
 * fills a slot and registers a static forwarder with the renderer as user data, and the forwarder
 * later finds the slot and calls the stored function.
 */
#include "sdk/kelo_renderer.h"

#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"
#include "sdk/value_reader.h"
#include "sdk/value_writer.h"

namespace Kelo {

namespace {

// Erases the signature so that one slot type can hold every kind of notification function. The
// forwarders must cast back to exactly the type that was registered, because calling through
// another function type is undefined.
void *asVoid(auto fn) { return reinterpret_cast<void *>(fn); }

// Frees what the library handed out, as soon as it has been copied.
void sdkFree(const void *p) { sdkEntry(C_memory_free)(const_cast<void *>(p)); }

// A text the library hands out, copied ("" for none) and freed.
std::string takeText(char *text) {
  // The copy has to come before the free, since the result may not refer to the library's memory.
  std::string result = text != nullptr ? text : "";
  sdkFree(text);
  return result;
}

} // namespace

KeloRenderer::KeloRenderer(RendererOptions &options) {
  for (CallbackSlot &s : slots) s.function = nullptr;
  lastErrorCode = 0;
  // The flag lives on our side only and is passed along with each scene-changing call, so it can
  // be set before an instance exists.
  setAutoCommit(true);
  // Must run before createInstance, which hands the options record itself to the library, text
  // pointers included.
  options.pointTexts();
  createInstance(options);
}

// Failure is recognised by the null handle, not by the error code. A code of 0, or a code for
// which the library has no text, gives the exception without a message; otherwise the library's
// text becomes the message. As this runs inside the constructor, a throw means that the destructor
// never runs.
void KeloRenderer::createInstance(const RendererOptions &options) {
  handle = sdkEntry(Kelo_KeloRenderer_create)(&options, &lastErrorCode);
  if (handle != nullptr) return;
  if (lastErrorCode == 0) throw InstantiationErr();
  const std::string message = takeText(sdkEntry(Kelo_getErrorTextStringFromErrorCode)(lastErrorCode));
  if (message.empty()) throw InstantiationErr();
  throw InstantiationErr(message);
}

KeloRenderer::~KeloRenderer() {
  // Nothing to release, or a library that is gone: calling it would crash.
  if (handle == nullptr || !isSDKBound()) return;
  // The unsetting calls need a live handle, so they come before the release. A forwarder left
  // registered would still carry this object as its user data while the object is going away.
  Kelo_KeloRenderer_setBucketInitCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setBucketReadyCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setBucketFailedCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setRenderStartCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setImageUpdatedCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setImageReadyCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setDumpMessageCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setSequenceStartCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setSequenceDoneCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setProgressCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setRenderViewChangedCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_setRenderLastCallback(handle, nullptr, nullptr);
  Kelo_KeloRenderer_release(handle);
}

// Copies the library's record field by field. The two texts go into the result's own strings
// before the record is freed, with a null text becoming "". When the library returns no record,
// the caller gets default-made options and no other sign of the failure.
RendererOptions KeloRenderer::getOptions() const {
  RendererOptions result;
  KeloSDKRendererOptions *record = sdkEntry(Kelo_KeloRenderer_getRenderOptions)(handle);
  if (record == nullptr) return result;
  result.option1 = record->option1;
  result.option2 = record->option2;
  result.renderMode = record->renderMode;
  result.option6 = record->option6;
  result.option7 = record->option7;
  result.option8 = record->option8;
  result.numThreads = record->numThreads;
  result.option10 = record->option10;
  result.flags = record->flags;
  result.text1Storage = record->text1 != nullptr ? record->text1 : "";
  result.text2Storage = record->text2 != nullptr ? record->text2 : "";
  sdkFree(record);
  return result;
}

bool KeloRenderer::getRenderRegion(int &x, int &y, int &width, int &height) const {
  // Starts zeroed, so that on failure the caller receives zeros for whatever the library did not
  // write, not indeterminate values.
  KeloSDKRenderRegion region{};
  const bool ok = sdkEntry(Kelo_KeloRenderer_getRenderRegion)(handle, &region) != 0;
  x = region.x;
  y = region.y;
  width = region.width;
  height = region.height;
  return ok;
}

bool KeloRenderer::getCropRegion(int &sourceWidth, int &sourceHeight, float &x, float &y, float &width,
                                 float &height) const {
  // Zeroed for the same reason as in getRenderRegion: the outputs are assigned whatever the
  // outcome.
  KeloSDKCropRegion region{};
  const bool ok = sdkEntry(Kelo_KeloRenderer_getCropRegion)(handle, &region) != 0;
  sourceWidth = region.sourceWidth;
  sourceHeight = region.sourceHeight;
  x = region.x;
  y = region.y;
  width = region.width;
  height = region.height;
  return ok;
}

std::string KeloRenderer::getAllHosts() const {
  // The entry point wants somewhere to put a length, but the text is taken up to its terminating
  // zero and the length is not used.
  int32_t length = 0;
  return takeText(sdkEntry(Kelo_KeloRenderer_clientGetAllHosts)(handle, &length));
}

std::string KeloRenderer::getActiveHosts() const {
  int32_t length = 0;
  return takeText(sdkEntry(Kelo_KeloRenderer_clientGetActiveHosts)(handle, &length));
}

std::string KeloRenderer::getPropertyValueAsString(int64_t pluginId, const char *name, bool &ok) const {
  char *text = sdkEntry(Kelo_KeloRenderer_getPropertyValueByID)(handle, pluginId, name);
  // Decided before takeText turns a missing text into "". Thus an empty property gives "" with ok
  // true, and a missing one gives "" with ok false.
  ok = text != nullptr;
  return takeText(text);
}

// The array belongs to the caller, who must pass it to sdkFree once decoded. The count is zeroed
// first, so it is defined even if the library leaves it alone.
const int32_t *KeloRenderer::fetchArray(int64_t pluginId, const char *name, int32_t &words) const {
  void *out = nullptr;
  words = 0;
  return static_cast<const int32_t *>(sdkEntry(Kelo_getPropertyByteArrayByID)(handle, pluginId, name, &out, &words));
}

// The array's size bounds the reader, so that a short or corrupt array from the
// library gives "no value" instead of a read past its end.
std::string KeloRenderer::getStringProperty(int64_t pluginId, const char *name, bool &ok) const {
  ok = false;
  std::string result;
  int32_t words;
  const int32_t *array = fetchArray(pluginId, name, words);
  if (array == nullptr) return result;
  // The first word is the type tag. Checking the count first keeps an empty array from being read,
  // and any other tag leaves ok false without decoding.
  if (words > 0 && array[0] == Value::TypeString) {
    // The cast is needed because the reader takes a non-const renderer while this method is const.
    ValueReader reader(const_cast<KeloRenderer *>(this), array, static_cast<size_t>(words));
    Value value = reader.readValue();
    if (!reader.failed()) {
      result = value.getString();
      ok = true;
    }
  }
  // Reached on success, on a wrong type and on a failed decode alike, so the array is released on
  // every path that received one.
  sdkFree(array);
  return result;
}

std::vector<Value> KeloRenderer::getValueList(int64_t pluginId, const char *name, bool &ok) const {
  ok = false;
  std::vector<Value> result;
  int32_t words;
  const int32_t *array = fetchArray(pluginId, name, words);
  if (array == nullptr) return result;
  // A negative count becomes 0 before the cast. Cast directly, -1 would turn into the largest
  // size_t and the reader would have practically no bound.
  ValueReader reader(const_cast<KeloRenderer *>(this), array, static_cast<size_t>(words > 0 ? words : 0));
  ok = reader.readValueList(result);
  // Drops the elements decoded before the failure, so callers never see a partial list.
  if (!ok) result.clear();
  sdkFree(array);
  return result;
}

Value KeloRenderer::getValue(int64_t pluginId, const char *name, bool &ok) const {
  int32_t words;
  const int32_t *array = fetchArray(pluginId, name, words);
  if (array == nullptr) {
    ok = false;
    return Value();
  }
  ValueReader reader(const_cast<KeloRenderer *>(this), array, static_cast<size_t>(words > 0 ? words : 0));
  Value result = reader.readValue();
  sdkFree(array);
  ok = !reader.failed();
  // A failed decode is replaced by an empty Value, so that a half-read one does not reach the
  // caller.
  if (!ok) return Value();
  return result;
}

Plugin KeloRenderer::newPlugin(const char *className, const char *name) {
  int64_t id = -1;
  // The library takes the name before the class name, the reverse of this method's order. Here 0
  // means success.
  if (sdkEntry(Kelo_KeloRenderer_newPlugin)(handle, name, className, autoCommitArg(), &id) != 0) return Plugin();
  return Plugin(this, id);
}

Plugin KeloRenderer::getPlugin(int64_t id) {
  // This entry point answers a question, so 0 means "no such plugin", unlike the calls where 0
  // reports success.
  if (sdkEntry(Kelo_KeloRenderer_pluginExistsByID)(handle, id) == 0) return Plugin();
  return Plugin(this, id);
}

bool KeloRenderer::deletePlugin(const Plugin &plugin) {
  // An id has meaning only together with its own renderer's handle: the same number in another
  // renderer could name a different plugin. Ids 0 and -1 are stopped here too.
  if (plugin.renderer != this || !plugin.isValid()) return false;
  return sdkEntry(Kelo_KeloRenderer_deletePluginByID)(handle, plugin.id, autoCommitArg()) == 0;
}

bool KeloRenderer::createProxyFile(const std::vector<Plugin> &meshes, const std::vector<Transform> *transforms,
                                   const KeloSDKProxyCreateParams *parameters) const {
  std::vector<int64_t> ids;
  ids.reserve(meshes.size());
  for (const Plugin &mesh : meshes) ids.push_back(mesh.id);
  // Must precede the count check: three meshes with an empty vector go ahead without transforms,
  // while three meshes with two transforms return false.
  if (transforms != nullptr && transforms->empty()) transforms = nullptr;
  if (transforms != nullptr && transforms->size() != meshes.size()) return false;
  // The vector's storage is handed over as an array of the library's type, so the element size has
  // to match. The assertion does not compare field order; keep that in step when changing either
  // type.
  static_assert(sizeof(Transform) == sizeof(KeloSDKTransform));
  const auto *data = transforms != nullptr ? reinterpret_cast<const KeloSDKTransform *>(transforms->data()) : nullptr;
  return sdkEntry(Kelo_KeloRenderer_createProxyFile)(handle, 0, static_cast<int32_t>(ids.size()), ids.data(), data,
                                                     parameters) == 0;
}

std::vector<Plugin> KeloRenderer::getRenderElementPlugins(int32_t type) {
  std::vector<Plugin> result;
  int32_t count = 0;
  int64_t *ids = sdkEntry(Kelo_getRenderElementPluginsList)(handle, type, &count);
  if (ids == nullptr) return result;
  // A non-null array with a count of 0 skips the copying but is still freed below.
  if (count > 0) {
    result.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) result.emplace_back(this, ids[i]);
  }
  sdkFree(ids);
  return result;
}

// --- notifications ----------------------------------------------------------

bool KeloRenderer::fillSlot(Slot which, void *object, void *function, void *userData) {
  // Returns whether a forwarder should be registered. Filling happens before the library learns of
  // the forwarder, so its first call finds the function. Clearing also happens first, and a call
  // arriving before the library is told finds an empty slot and returns 0.
  CallbackSlot &s = slots[which];
  if (function == nullptr) {
    s = CallbackSlot{};
    return false;
  }
  s.object = object;
  s.function = function;
  s.userData = userData;
  return true;
}

// Both forms fill the slot and then hand the library the forwarder, with the
// renderer as its user data; an empty function removes the notification.
#define KELO_NOTIFY_BODY(Kind, forwarder, object, fn)                                                                  \
  auto setter = sdkEntry(Kelo_KeloRenderer_set##Kind##Callback);                                                       \
  if (fillSlot(Slot##Kind, object, asVoid(fn), userData))                                                              \
    setter(handle, &forwarder, this);                                                                                  \
  else                                                                                                                 \
    setter(handle, nullptr, nullptr);

// Kind is pasted into the setter, the library entry and the slot name: Progress yields
// setProgressCallback, Kelo_KeloRenderer_setProgressCallback and SlotProgress, so the three must
// stay spelled alike. The object passed to the second form must not be null, because a null object
// is what marks the plain form.
#define KELO_NOTIFY_SETTERS(Kind, FnType, ObjFnType, forwarder)                                                        \
  void KeloRenderer::set##Kind##Callback(FnType fn, void *userData) { KELO_NOTIFY_BODY(Kind, forwarder, nullptr, fn) } \
  void KeloRenderer::set##Kind##Callback(void *object, ObjFnType fn, void *userData) {                                 \
    KELO_NOTIFY_BODY(Kind, forwarder, object, fn)                                                                      \
  }

// The first five share one signature and end in forwardNotify; the other four carry extra
// arguments and have forwarders of their own.
KELO_NOTIFY_SETTERS(RenderStart, NotifyFn, NotifyObjFn, forwardRenderStart)
KELO_NOTIFY_SETTERS(ImageReady, NotifyFn, NotifyObjFn, forwardImageReady)
KELO_NOTIFY_SETTERS(RendererClose, NotifyFn, NotifyObjFn, forwardRendererClose)
KELO_NOTIFY_SETTERS(SequenceStart, NotifyFn, NotifyObjFn, forwardSequenceStart)
KELO_NOTIFY_SETTERS(SequenceDone, NotifyFn, NotifyObjFn, forwardSequenceDone)
KELO_NOTIFY_SETTERS(ImageUpdated, ImageUpdatedFn, ImageUpdatedObjFn, forwardImageUpdated)
KELO_NOTIFY_SETTERS(DumpMessage, DumpMessageFn, DumpMessageObjFn, forwardDumpMessage)
KELO_NOTIFY_SETTERS(Progress, ProgressFn, ProgressObjFn, forwardProgress)
KELO_NOTIFY_SETTERS(RenderLast, RenderLastFn, RenderLastObjFn, forwardRenderLast)

#undef KELO_NOTIFY_SETTERS
#undef KELO_NOTIFY_BODY

// The slot stores the function as the object form when registered with an
// object, as the plain form otherwise; the forwarder calls it back in the form it
// was given.
int32_t KeloRenderer::forwardNotify(void *userData, Slot which) {
  auto *r = static_cast<KeloRenderer *>(userData);
  const CallbackSlot &s = r->slots[which];
  if (s.function == nullptr) return 0;
  if (s.object != nullptr)
    return reinterpret_cast<NotifyObjFn>(s.function)(s.object, r, s.userData);
  else
    return reinterpret_cast<NotifyFn>(s.function)(r, s.userData);
}

// The library passes no kind to these callbacks, so each gets its own function, which supplies the
// slot.
int32_t KeloRenderer::forwardRenderStart(void *r) { return forwardNotify(r, SlotRenderStart); }
int32_t KeloRenderer::forwardImageReady(void *r) { return forwardNotify(r, SlotImageReady); }
int32_t KeloRenderer::forwardRendererClose(void *r) { return forwardNotify(r, SlotRendererClose); }
int32_t KeloRenderer::forwardSequenceStart(void *r) { return forwardNotify(r, SlotSequenceStart); }
int32_t KeloRenderer::forwardSequenceDone(void *r) { return forwardNotify(r, SlotSequenceDone); }

// The library's own handle and the number after it are ignored; the renderer comes from the user
// data.
int32_t KeloRenderer::forwardImageUpdated(KeloRendererHandle, int64_t, KeloImageHandle image, void *userData) {
  auto *r = static_cast<KeloRenderer *>(userData);
  const CallbackSlot &s = r->slots[SlotImageUpdated];
  if (s.function == nullptr) return 0;
  if (s.object != nullptr)
    return reinterpret_cast<ImageUpdatedObjFn>(s.function)(s.object, r, image, s.userData);
  else
    return reinterpret_cast<ImageUpdatedFn>(s.function)(r, image, s.userData);
}

// The message pointer is passed on uncopied.
int32_t KeloRenderer::forwardDumpMessage(const char *message, int32_t level, void *userData) {
  auto *r = static_cast<KeloRenderer *>(userData);
  const CallbackSlot &s = r->slots[SlotDumpMessage];
  if (s.function == nullptr) return 0;
  if (s.object != nullptr)
    return reinterpret_cast<DumpMessageObjFn>(s.function)(s.object, r, message, level, s.userData);
  else
    return reinterpret_cast<DumpMessageFn>(s.function)(r, message, level, s.userData);
}

int32_t KeloRenderer::forwardProgress(const char *message, int32_t progress, int32_t total, void *userData) {
  auto *r = static_cast<KeloRenderer *>(userData);
  const CallbackSlot &s = r->slots[SlotProgress];
  if (s.function == nullptr) return 0;
  if (s.object != nullptr)
    return reinterpret_cast<ProgressObjFn>(s.function)(s.object, r, message, progress, total, s.userData);
  else
    return reinterpret_cast<ProgressFn>(s.function)(r, message, progress, total, s.userData);
}

int32_t KeloRenderer::forwardRenderLast(int32_t isLast, void *userData) {
  auto *r = static_cast<KeloRenderer *>(userData);
  const CallbackSlot &s = r->slots[SlotRenderLast];
  if (s.function == nullptr) return 0;
  // Only bit 0 counts: 1 and 3 give true, 0 and 2 give false.
  const bool last = (isLast & 1) != 0;
  if (s.object != nullptr)
    return reinterpret_cast<RenderLastObjFn>(s.function)(s.object, r, last, s.userData);
  else
    return reinterpret_cast<RenderLastFn>(s.function)(r, last, s.userData);
}

} // namespace Kelo
