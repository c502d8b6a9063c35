// Entry points of the library as a whole: versions, frame-buffer switches, renderer creation
// and errors, text vectors, property definitions and the library's memory.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/renderer-sdk/call_recorder.h"
#include "platform/renderer-sdk/class_catalogue.h"
#include "platform/renderer-sdk/entry_points.h"
#include "platform/renderer-sdk/renderer_registry.h"
#include "platform/renderer-sdk/sdk_allocator.h"
#include "platform/renderer-sdk/text_vector.h"

using namespace KeloStandin;

// The record is a contract with the binding: two int32, two pointers, six 32-bit values and
// the flag word, naturally aligned.
static_assert(offsetof(KeloSDKRendererOptions, option2) == 4);
// The pointers start right behind the two int32 and take eight bytes each, so these checks hold
// only on a 64-bit platform.
static_assert(offsetof(KeloSDKRendererOptions, text1) == 8);
static_assert(offsetof(KeloSDKRendererOptions, text2) == 16);
static_assert(offsetof(KeloSDKRendererOptions, renderMode) == 24);
static_assert(offsetof(KeloSDKRendererOptions, option7) == 32);
static_assert(offsetof(KeloSDKRendererOptions, numThreads) == 40);
static_assert(offsetof(KeloSDKRendererOptions, flags) == 48);
// The offsets alone would miss a field added behind flags that makes the record longer.
static_assert(sizeof(KeloSDKRendererOptions) == 56);

namespace {

// One byte for each part of the version: 3, 2 and 5 here, the same as the 3.02.05 in the details
// text. Change both together.
constexpr uint32_t kSdkVersion = 0x00030205;
constexpr uint32_t kKeloVersion = 0x00040100;

// The options used when a caller passes none. Everything not set here stays zero or null from the
// empty initialiser, so text1 is null and cannot trigger the injected failure.
KeloSDKRendererOptions defaultOptions() {
  KeloSDKRendererOptions o{};
  o.option6 = -1;
  o.option7 = -1.0f;
  o.option8 = -1;
  o.flags = KELO_SDK_OPTIONS_FLAGS_DEFAULT;
  return o;
}

// "fail:N" in the first option text makes creation fail with error code N, so that callers'
// failure paths can be exercised through the real entry point.
bool injectedCreateFailure(const char *text, int64_t &code) {
  if (!text || std::strncmp(text, "fail:", 5) != 0) return false;
  // Parsing starts behind the five characters of the prefix and stops at the first character that
  // is no digit: "fail:12" gives 12, and a minus sign is accepted.
  code = std::strtoll(text + 5, nullptr, 10);
  return true;
}

} // namespace

uint32_t Kelo_getSDKVersion(void) {
  KELO_STANDIN_ENTER(0u);
  return kSdkVersion;
}

// The text is a literal with static storage; callers must not pass it to C_memory_free.
const char *Kelo_getSDKVersionDetails(void) {
  KELO_STANDIN_ENTER(nullptr);
  return "Kelo renderer SDK 3.02.05 (in-memory stand-in)";
}

uint32_t Kelo_getKeloVersion(void) {
  KELO_STANDIN_ENTER(0u);
  return kKeloVersion;
}

const char *Kelo_getKeloVersionDetails(void) {
  KELO_STANDIN_ENTER(nullptr);
  return "Kelo 4.01.00 (in-memory stand-in renderer)";
}

// Returns a block the caller must free, or null for null params, a negative size or a failed
// allocation; the word count is then 0.
int32_t *Kelo_encodeBRDFScannedParams(const void *params, int32_t size, int32_t *outWordCount) {
  KELO_STANDIN_ENTER(nullptr, params, size);
  if (outWordCount) *outWordCount = 0;
  if (!params || size < 0) return nullptr;
  // A length word, then the parameter bytes packed four to a word.
  int32_t words = 1 + (size + 3) / 4;
  auto *array = static_cast<int32_t *>(SdkAllocator::allocate(std::size_t(words) * 4));
  if (!array) return nullptr;
  // Zeroed first so that the unused bytes of the last word have a defined value; with 5 bytes,
  // three are left over.
  std::memset(array, 0, std::size_t(words) * 4);
  array[0] = size;
  std::memcpy(array + 1, params, std::size_t(size));
  if (outWordCount) *outWordCount = words;
  return array;
}

// The switch changes no state here; the value only goes to the entry macro.
void Kelo_enableFrameBuffer(int32_t enable) { KELO_STANDIN_ENTER_VOID(enable); }

void Kelo_blendFrameBuffer(int32_t blend) { KELO_STANDIN_ENTER_VOID(blend); }

// Null options are allowed and mean defaultOptions. On success the handle comes from the registry,
// where the other renderer calls look it up; on an injected failure nothing is registered and the
// code goes to errorCode if that is given.
KeloRendererHandle Kelo_KeloRenderer_create(const KeloSDKRendererOptions *options, int64_t *errorCode) {
  if (errorCode) *errorCode = 0;
  KELO_STANDIN_ENTER(nullptr, options ? options->text1 : nullptr, options ? int64_t(options->flags) : -1);
  KeloSDKRendererOptions record = options ? *options : defaultOptions();
  int64_t code = 0;
  if (injectedCreateFailure(record.text1, code)) {
    if (errorCode) *errorCode = code;
    return nullptr;
  }
  auto renderer = std::make_shared<Renderer>(record);
  return RendererRegistry::add(std::move(renderer));
}

// Returns 0 on success and 1 for an unknown handle. The handle stays valid; lastErrorCode and
// improvedDefaults are not touched here.
int32_t Kelo_KeloRenderer_reset(KeloRendererHandle h, int32_t flags) {
  KELO_STANDIN_ENTER(1, h, flags);
  auto r = RendererRegistry::find(h);
  if (!r) return 1;
  // Rendering is stopped before the lock is taken and before the scene and image are cleared.
  r->stopRender();
  std::lock_guard<std::mutex> lock(r->mutex);
  r->scene.clear();
  r->pendingChanges = 0;
  r->currentCamera = -1;
  r->image.clear();
  r->imageReady = false;
  r->state = KELO_SDK_STATE_IDLE_INITIALIZED;
  r->parserErrorFile.clear();
  r->parserErrorText.clear();
  r->parserErrorLine = 0;
  r->loadedPath.clear();
  return 0;
}

int32_t Kelo_KeloRenderer_setImprovedDefaults(KeloRendererHandle h, int32_t enable) {
  KELO_STANDIN_ENTER(1, h, enable);
  auto r = RendererRegistry::find(h);
  if (!r) return 1;
  std::lock_guard<std::mutex> lock(r->mutex);
  r->improvedDefaults = enable;
  return 0;
}

void Kelo_KeloRenderer_release(KeloRendererHandle h) {
  KELO_STANDIN_ENTER_VOID(h);
  // Taken out of the registry before the shutdown, so that new calls no longer find the renderer
  // while it closes. Releasing an unknown handle does nothing.
  auto r = RendererRegistry::remove(h);
  if (r) r->shutdown();
}

int64_t Kelo_KeloRenderer_getLastErrorCode(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(-1, h);
  auto r = RendererRegistry::find(h);
  if (!r) return -1;
  std::lock_guard<std::mutex> lock(r->mutex);
  return r->lastErrorCode;
}

// Code 0 means no error and gives null; 7 gives "error 7" in a block the caller must free.
char *Kelo_getErrorTextStringFromErrorCode(int64_t errorCode) {
  KELO_STANDIN_ENTER(nullptr, errorCode);
  if (errorCode == 0) return nullptr;
  return SdkAllocator::duplicateText("error " + std::to_string(errorCode));
}

char *Kelo_KeloRenderer_getLastParserErrorFileName(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(nullptr, h);
  auto r = RendererRegistry::find(h);
  if (!r) return nullptr;
  std::lock_guard<std::mutex> lock(r->mutex);
  // Tests the error text, not the file name, so both getters agree on whether there is an error.
  // An error without a file name gives an empty text here, not null.
  return r->parserErrorText.empty() ? nullptr : SdkAllocator::duplicateText(r->parserErrorFile);
}

int32_t Kelo_KeloRenderer_getLastParserErrorFileLine(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(-1, h);
  auto r = RendererRegistry::find(h);
  if (!r) return -1;
  std::lock_guard<std::mutex> lock(r->mutex);
  return r->parserErrorLine;
}

char *Kelo_KeloRenderer_getLastParserErrorText(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(nullptr, h);
  auto r = RendererRegistry::find(h);
  if (!r) return nullptr;
  std::lock_guard<std::mutex> lock(r->mutex);
  // A copy is handed out because the lock ends with this call, and a later reset clears the stored
  // text.
  return r->parserErrorText.empty() ? nullptr : SdkAllocator::duplicateText(r->parserErrorText);
}

// The pointer leads into the vector's own string: it must not be freed and ends with
// releaseVector. An index outside 0 to size - 1 gives null.
const char *getVectorElement(KeloTextVectorHandle vector, int32_t index) {
  KELO_STANDIN_ENTER(nullptr, vector, index);
  const std::vector<std::string> *items = TextVector::items(vector);
  if (!items || index < 0 || std::size_t(index) >= items->size()) return nullptr;
  return (*items)[index].c_str();
}

int32_t getVectorSize(KeloTextVectorHandle vector) {
  KELO_STANDIN_ENTER(0, vector);
  const std::vector<std::string> *items = TextVector::items(vector);
  // 0 stands for an empty vector as well as for one that TextVector does not find.
  return items ? int32_t(items->size()) : 0;
}

void releaseVector(KeloTextVectorHandle vector) {
  KELO_STANDIN_ENTER_VOID(vector);
  if (vector) TextVector::release(vector);
}

// The definition is the row index plus one, so 0 gives null. The text belongs to the catalogue and
// must not be freed, as with the description, UI guides and name below.
const char *Kelo_PluginUtils_getPropertyDefaultValue(int64_t definition) {
  KELO_STANDIN_ENTER(nullptr, definition);
  const PropertyDefinition *d = ClassCatalogue::instance().definition(definition);
  return d ? d->defaultText : nullptr;
}

const char *Kelo_PluginUtils_getPropertyDescription(int64_t definition) {
  KELO_STANDIN_ENTER(nullptr, definition);
  const PropertyDefinition *d = ClassCatalogue::instance().definition(definition);
  return d ? d->description : nullptr;
}

const char *Kelo_PluginUtils_getPropertyUIGuides(int64_t definition) {
  KELO_STANDIN_ENTER(nullptr, definition);
  const PropertyDefinition *d = ClassCatalogue::instance().definition(definition);
  return d ? d->uiGuides : nullptr;
}

const char *Kelo_PluginUtils_getPropertyName(int64_t definition) {
  KELO_STANDIN_ENTER(nullptr, definition);
  const PropertyDefinition *d = ClassCatalogue::instance().definition(definition);
  return d ? d->name : nullptr;
}

int32_t Kelo_PluginUtils_getPropertyType(int64_t definition) {
  KELO_STANDIN_ENTER(-1, definition);
  const PropertyDefinition *d = ClassCatalogue::instance().definition(definition);
  return d ? d->type : -1;
}

int32_t Kelo_PluginUtils_getPropertyElementsCount(int64_t definition) {
  KELO_STANDIN_ENTER(-1, definition);
  const PropertyDefinition *d = ClassCatalogue::instance().definition(definition);
  // -1 is also the regular answer for a single value, so an unknown definition can be told apart
  // only by another getter, such as getPropertyType.
  return d ? d->elements : -1;
}

// Counterpart for the blocks handed out by the library, such as encoded images and error texts,
// and by C_memory_alloc. Null is ignored.
void C_memory_free(void *pointer) {
  KELO_STANDIN_ENTER_VOID(pointer);
  if (pointer) SdkAllocator::releaseAny(pointer);
}

void *C_memory_alloc(size_t size) {
  KELO_STANDIN_ENTER(nullptr, size);
  return SdkAllocator::allocate(size);
}
