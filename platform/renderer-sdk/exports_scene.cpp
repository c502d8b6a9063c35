// Entry points of a renderer's scene: loading and exporting it, plugins and their properties
// as text, as word arrays and as typed records, property definitions, commit, picking,
// proxies, light caches and render elements.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/renderer-sdk/entry_support.h"
#include "platform/renderer-sdk/kelo_image.h"
#include "platform/renderer-sdk/render_elements.h"
#include "platform/renderer-sdk/scene_dump.h"
#include "platform/renderer-sdk/sdk_allocator.h"
#include "platform/renderer-sdk/text_vector.h"
#include "platform/renderer-sdk/value_words.h"

using namespace KeloStandin;

namespace {

// Error codes that getLastErrorCode reports after a failed call.
enum : int64_t { kErrorProperty = 1, kErrorPlugin = 2, kErrorFile = 3, kErrorParse = 4 };

// Common exit of refused calls: it sets the code for getLastErrorCode, writes the reason to the
// call record and returns 1, so that callers can write "return failed(...)". It writes to the
// renderer without locking, so the caller must already hold its mutex.
int32_t failed(Renderer &r, int64_t code, const std::string &why) {
  r.lastErrorCode = code;
  CallRecorder::note("  refused: " + why);
  return 1;
}

// Reads a whole file in binary mode, so line ends arrive unchanged.
bool readFile(const char *path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  // Only the input stream is tested. Copying an empty file sets the failure bit of `content`, not
  // of `in`, so an empty file counts as read and gives an empty text.
  return !in.bad();
}

// Loads or appends a scene text; the parser error of a failure is kept for its readers.
int32_t readSceneUnguarded(KeloRendererHandle h, const char *path, const char *text, bool replace, int32_t autoCommit) {
  auto r = RendererRegistry::find(h);
  if (!r || (!path && !text)) return 1;
  std::string content;
  // The file is read before the render is stopped and the scene cleared, and without the lock. A
  // path that can't be opened therefore costs the caller neither the old scene nor the running
  // render.
  if (path && !readFile(path, content)) {
    std::lock_guard<std::mutex> lock(r->mutex);
    r->parserErrorFile = path;
    r->parserErrorLine = 0;
    r->parserErrorText = "Cannot open file";
    return failed(*r, kErrorFile, std::string("cannot open ") + path);
  }
  if (text) content = text;
  // A replacing load ends the running render before the scene under it is cleared. This comes
  // before the mutex is taken; an append leaves the render running.
  if (replace) r->stopRender();
  std::lock_guard<std::mutex> lock(r->mutex);
  if (replace) r->scene.clear();
  std::string error;
  int32_t line = 0;
  bool ok = SceneDump::read(r->scene, content, error, line);
  // Called for a failed parse too, because a replacing load has already emptied the old scene by
  // now and the renderer has to learn of it.
  r->sceneChanged(autoCommit);
  if (!ok) {
    r->parserErrorFile = path ? path : "";
    r->parserErrorLine = line;
    r->parserErrorText = error;
    return failed(*r, kErrorParse, error);
  }
  // A successful load clears the parser error of an earlier one, so its readers don't report a
  // stale failure.
  r->parserErrorFile.clear();
  r->parserErrorText.clear();
  r->parserErrorLine = 0;
  // Appending a file changes the remembered path as well; loading from text leaves it as it was.
  if (path) r->loadedPath = path;
  return 0;
}

// Keeps std::bad_alloc from crossing the C interface, and the write functions below use the same
// pairing. The try block sits outside the function that locks, so the mutex has been released by
// the time the handler runs.
int32_t readScene(KeloRendererHandle h, const char *path, const char *text, bool replace, int32_t autoCommit) {
  try {
    return readSceneUnguarded(h, path, text, replace, autoCommit);
  } catch (const std::bad_alloc &) {
    return 1; // out of memory: refused like any other bad value
  }
}

// Lists the names that the plugin's class defines, so properties that were not set on this plugin
// appear too. A missing plugin gives a null handle.
KeloTextVectorHandle propertyNames(const PluginRecord *plugin) {
  if (!plugin) return nullptr;
  std::vector<std::string> names;
  for (int64_t handle : plugin->pluginClass->definitions)
    names.push_back(ClassCatalogue::instance().definition(handle)->name);
  return TextVector::make(std::move(names));
}

// Copies IDs into a block from the SDK allocator for the caller. An empty list gives null with a
// count of 0 and no allocation.
int64_t *idArray(const std::vector<int64_t> &ids, int32_t *count) {
  if (count) *count = int32_t(ids.size());
  if (ids.empty()) return nullptr;
  auto *array = static_cast<int64_t *>(SdkAllocator::allocate(ids.size() * sizeof(int64_t)));
  if (!array) {
    // The count was already set above and has to go back to 0, or the caller would read that many
    // IDs through a null pointer.
    if (count) *count = 0;
    return nullptr;
  }
  std::memcpy(array, ids.data(), ids.size() * sizeof(int64_t));
  return array;
}

// The current value of a property for the typed readers; false when there is none.
bool currentValue(Renderer &r, const PluginRecord *plugin, const char *property, PropertyValue &value) {
  // Evaluated left to right, so a null plugin isn't dereferenced. A value that exists but is empty
  // counts as none here, whereas valueText still turns it into text.
  return plugin && property && r.scene.value(*plugin, property, value) && !value.isEmpty();
}

// Accepts integer, boolean and float values and refuses the rest, leaving out unchanged. Large
// integers are rounded to what a float can hold: 16777217 becomes 16777216. This is why readInt
// takes integers directly and doesn't go through here.
bool asNumber(const PropertyValue &v, float &out) {
  if (v.code == KELO_SDK_TYPE_INT || v.code == KELO_SDK_TYPE_BOOL)
    out = float(v.integer);
  else if (v.code == KELO_SDK_TYPE_FLOAT)
    out = v.numbers[0];
  else
    return false;
  return true;
}

// Copies a value's floats into a record of the wanted type. The value's type must match, except
// that the two colour types convert: a colour gains alpha 1, and a colour with alpha loses it. The
// work is done on a copy, so the value itself stays as it is.
template <typename Record> bool asFloats(const PropertyValue &v, int32_t code, Record *out) {
  int32_t count = PropertyValue::floatCount(code);
  std::vector<float> numbers = v.numbers;
  if (v.code == KELO_SDK_TYPE_COLOR && code == KELO_SDK_TYPE_ACOLOR)
    numbers.push_back(1.0f);
  else if (v.code == KELO_SDK_TYPE_ACOLOR && code == KELO_SDK_TYPE_COLOR)
    numbers.resize(3);
  else if (v.code != code)
    return false;
  static_assert(std::is_trivially_copyable_v<Record>);
  // Guards the raw copy below: the value must have exactly the floats its type calls for, and the
  // record must consist of just those floats without padding. For a colour that means 3 numbers
  // and a 12-byte record.
  if (numbers.size() != std::size_t(count) || sizeof(Record) != count * sizeof(float)) return false;
  std::memcpy(out, numbers.data(), sizeof(Record));
  return true;
}

// One reader for all records made of floats. The plugin is found through `locate` and an untyped
// key, so that access by name and by ID share the code; each locate function must get the kind of
// key it expects. Returns 1 on success; otherwise 0, with out unchanged.
template <typename Record>
int32_t readTyped(KeloRendererHandle h, const PluginRecord *(*locate)(Renderer &, const void *), const void *key,
                  const char *property, int32_t code, Record *out) {
  auto r = RendererRegistry::find(h);
  if (!r || !out) return 0;
  // Held across lookup and copying, since the located record belongs to the scene and another
  // thread could delete the plugin in between.
  std::lock_guard<std::mutex> lock(r->mutex);
  PropertyValue v;
  if (!currentValue(*r, locate(*r, key), property, v)) return 0;
  return asFloats(v, code, out) ? 1 : 0;
}

// Here the key is the name pointer itself, not a pointer to it; a null name finds no plugin.
const PluginRecord *byName(Renderer &r, const void *key) {
  const char *name = static_cast<const char *>(key);
  return name ? r.scene.find(std::string_view(name)) : nullptr;
}

// Here the key points at an int64 and must not be null. The callers pass the address of their own
// id parameter, which lives as long as the call.
const PluginRecord *byId(Renderer &r, const void *key) { return r.scene.find(*static_cast<const int64_t *>(key)); }

int32_t readNumber(KeloRendererHandle h, const PluginRecord *(*locate)(Renderer &, const void *), const void *key,
                   const char *property, float &out) {
  auto r = RendererRegistry::find(h);
  if (!r) return 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  PropertyValue v;
  if (!currentValue(*r, locate(*r, key), property, v)) return 0;
  return asNumber(v, out) ? 1 : 0;
}

int32_t readInt(KeloRendererHandle h, const PluginRecord *(*locate)(Renderer &, const void *), const void *key,
                const char *property, int32_t *value) {
  auto r = RendererRegistry::find(h);
  if (!r || !value) return 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  PropertyValue v;
  if (!currentValue(*r, locate(*r, key), property, v)) return 0;
  // Integers and booleans are taken over exactly. A float loses its fraction towards zero, so 2.9
  // gives 2 and -2.9 gives -2.
  if (v.code == KELO_SDK_TYPE_INT || v.code == KELO_SDK_TYPE_BOOL)
    *value = v.integer;
  else if (v.code == KELO_SDK_TYPE_FLOAT)
    *value = int32_t(v.numbers[0]);
  else
    return 0;
  return 1;
}

// Goes through readNumber, so integer and float properties can be read as booleans as well:
// anything other than zero is 1, including 0.5.
int32_t readBool(KeloRendererHandle h, const PluginRecord *(*locate)(Renderer &, const void *), const void *key,
                 const char *property, int32_t *value) {
  float number;
  if (!value || !readNumber(h, locate, key, property, number)) return 0;
  *value = number != 0.0f ? 1 : 0;
  return 1;
}

int32_t readFloat(KeloRendererHandle h, const PluginRecord *(*locate)(Renderer &, const void *), const void *key,
                  const char *property, float *value) {
  float number;
  if (!value || !readNumber(h, locate, key, property, number)) return 0;
  *value = number;
  return 1;
}

// A renderer opens an image file when it is named: a BitmapBuffer refuses a "file" that is an
// absolute path naming no readable file. Empty and relative names pass (the renderer looks
// relative ones up in its search folders at render time, which the stand-in does not keep).
bool namesNoReadableFile(Renderer &r, int64_t id, const char *property, const std::string &text) {
  const PluginRecord *plugin = r.scene.find(id);
  // Lets everything pass that is not this one case, testing the pointers before they are used. An
  // absolute path is recognised by its leading '/'.
  if (!plugin || !plugin->pluginClass || plugin->pluginClass->name != "BitmapBuffer" ||
      std::strcmp(property, "file") != 0 || text.empty() || text[0] != '/')
    return false;
  // With an error code the file system query returns false on failure and doesn't throw; the code
  // itself isn't needed.
  std::error_code ignored;
  // A directory fails the first test. The second opens the file for a moment, which catches files
  // that exist but may not be read.
  return !std::filesystem::is_regular_file(text, ignored) || !std::ifstream(text, std::ios::binary);
}

// Sets a property from a word array. No length is passed along, so the array has to describe its
// own extent. `time` is null for a value without a time. If the scene refuses the words, the call
// ends before sceneChanged.
int32_t writeWordsUnguarded(KeloRendererHandle h, int64_t id, const char *property, const int32_t *words,
                            const double *time, int32_t autoCommit) {
  auto r = RendererRegistry::find(h);
  if (!r || !property || !words) return 1;
  std::lock_guard<std::mutex> lock(r->mutex);
  std::string error;
  if (!r->scene.setWords(id, property, words, time, error)) return failed(*r, kErrorProperty, error);
  // The log shows what the words carried, so that tests see a caller's encoding.
  PropertyValue written;
  // Decoded a second time for the call record only; the value is already set, and a failure here
  // doesn't alter the result.
  if (ValueWords::decode(words, written, error)) CallRecorder::note("  words: " + r->scene.text(written));
  r->sceneChanged(autoCommit);
  return 0;
}

int32_t writeWords(KeloRendererHandle h, int64_t id, const char *property, const int32_t *words, const double *time,
                   int32_t autoCommit) {
  try {
    return writeWordsUnguarded(h, id, property, words, time, autoCommit);
  } catch (const std::bad_alloc &) {
    return 1; // out of memory: refused like any other bad value
  }
}

// Like the word writer, but for bare bytes whose size the caller states. A size of 0 is passed on
// to the scene, a negative one is refused.
int32_t writeRawUnguarded(KeloRendererHandle h, int64_t id, const char *property, const void *bytes, int32_t size,
                          const double *time, int32_t autoCommit) {
  auto r = RendererRegistry::find(h);
  if (!r || !property || !bytes || size < 0) return 1;
  std::lock_guard<std::mutex> lock(r->mutex);
  std::string error;
  if (!r->scene.setRaw(id, property, bytes, size, time, error)) return failed(*r, kErrorProperty, error);
  r->sceneChanged(autoCommit);
  return 0;
}

int32_t writeRaw(KeloRendererHandle h, int64_t id, const char *property, const void *bytes, int32_t size,
                 const double *time, int32_t autoCommit) {
  try {
    return writeRawUnguarded(h, id, property, bytes, size, time, autoCommit);
  } catch (const std::bad_alloc &) {
    return 1; // out of memory: refused like any other bad value
  }
}

int32_t writeTextUnguarded(KeloRendererHandle h, int64_t id, const char *property, const char *value,
                           const double *time, int32_t autoCommit) {
  auto r = RendererRegistry::find(h);
  if (!r || !property || !value) return 1;
  std::lock_guard<std::mutex> lock(r->mutex);
  std::string error;
  // Tested before the property is set, so a missing image file leaves the old value in place and
  // is reported with the file code, not the property code.
  if (namesNoReadableFile(*r, id, property, value)) return failed(*r, kErrorFile, std::string("cannot open ") + value);
  if (!r->scene.setText(id, property, value, time, error)) return failed(*r, kErrorProperty, error);
  r->sceneChanged(autoCommit);
  return 0;
}

int32_t writeText(KeloRendererHandle h, int64_t id, const char *property, const char *value, const double *time,
                  int32_t autoCommit) {
  try {
    return writeTextUnguarded(h, id, property, value, time, autoCommit);
  } catch (const std::bad_alloc &) {
    return 1; // out of memory: refused like any other bad value
  }
}

// Gives the caller a copy of the value as text, from the SDK allocator, or null when the plugin,
// the property name or the value is missing.
char *valueText(Renderer &r, const PluginRecord *plugin, const char *property) {
  PropertyValue v;
  if (!plugin || !property || !r.scene.value(*plugin, property, v)) return nullptr;
  return SdkAllocator::duplicateText(r.scene.text(v));
}

} // namespace

// The four load and append entries differ in two points: whether the text comes from a file or
// from the caller, and whether the old scene is replaced. Loading replaces it and stops a running
// render; appending does neither.
int32_t Kelo_KeloRenderer_load(KeloRendererHandle h, const char *path, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, path, autoCommit);
  return readScene(h, path, nullptr, true, autoCommit);
}

int32_t Kelo_KeloRenderer_loadAsText(KeloRendererHandle h, const char *text, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, autoCommit);
  return readScene(h, nullptr, text, true, autoCommit);
}

int32_t Kelo_KeloRenderer_append(KeloRendererHandle h, const char *path, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, path, autoCommit);
  return readScene(h, path, nullptr, false, autoCommit);
}

int32_t Kelo_KeloRenderer_appendAsText(KeloRendererHandle h, const char *text, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, autoCommit);
  return readScene(h, nullptr, text, false, autoCommit);
}

// Writes the scene as text. `settings` goes to the call record and doesn't influence the output.
int32_t Kelo_KeloRenderer_exportScene(KeloRendererHandle h, const char *path, const KeloSDKExportSettings *settings) {
  KELO_STANDIN_ENTER(1, h, path, settings);
  KELO_STANDIN_LOCKED_RENDERER(1);
  if (!path || !*path) return 1;
  // The text is complete before the file is opened, because opening empties an existing file.
  std::string text = SceneDump::write(r->scene);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes what is still buffered, and a full disk may show only then. Testing the stream
  // before this would miss such errors.
  out.close();
  if (!out) return failed(*r, kErrorFile, std::string("cannot write ") + path);
  return 0;
}

int32_t Kelo_KeloRenderer_setCurrentCameraByID(KeloRendererHandle h, int64_t id) {
  KELO_STANDIN_ENTER(1, h, id);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // Only the plugin's existence is tested, not its class. On failure the current camera stays as
  // it was.
  if (!r->scene.find(id)) return failed(*r, kErrorPlugin, "no camera plugin");
  r->currentCamera = id;
  return 0;
}

int32_t Kelo_KeloRenderer_setCurrentCamera(KeloRendererHandle h, const char *cameraName) {
  KELO_STANDIN_ENTER(1, h, cameraName);
  KELO_STANDIN_LOCKED_RENDERER(1);
  const PluginRecord *plugin = cameraName ? r->scene.find(std::string_view(cameraName)) : nullptr;
  if (!plugin) return failed(*r, kErrorPlugin, "no camera plugin");
  // The camera is remembered by its ID and not its name, which is also what the delete functions
  // compare.
  r->currentCamera = plugin->id;
  return 0;
}

int32_t Kelo_KeloRenderer_setPropertyValueByID(KeloRendererHandle h, int64_t id, const char *property,
                                               const char *value, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, property, value, autoCommit);
  return writeText(h, id, property, value, nullptr, autoCommit);
}

int32_t Kelo_KeloRenderer_setPropertyValueAtTimeByID(KeloRendererHandle h, int64_t id, const char *property,
                                                     const char *value, double time, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, property, value, time, autoCommit);
  // The address of the parameter is enough, as the time is needed only until writeText returns.
  // Null at this place would mean a value without a time.
  return writeText(h, id, property, value, &time, autoCommit);
}

char *Kelo_KeloRenderer_getPropertyValue(KeloRendererHandle h, const char *pluginName, const char *property) {
  KELO_STANDIN_ENTER(nullptr, h, pluginName, property);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return valueText(*r, pluginName ? r->scene.find(std::string_view(pluginName)) : nullptr, property);
}

char *Kelo_KeloRenderer_getPropertyValueByID(KeloRendererHandle h, int64_t id, const char *property) {
  KELO_STANDIN_ENTER(nullptr, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return valueText(*r, r->scene.find(id), property);
}

KeloTextVectorHandle Kelo_KeloRenderer_getPluginNames(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(nullptr, h);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return TextVector::make(r->scene.names());
}

// The class names come from the catalogue and not from the scene, so the renderer is looked up
// only to refuse unknown handles and isn't locked.
KeloTextVectorHandle Kelo_KeloRenderer_getPluginClassNames(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(nullptr, h);
  auto r = RendererRegistry::find(h);
  return r ? TextVector::make(ClassCatalogue::instance().classNames()) : nullptr;
}

const char *Kelo_KeloRenderer_getPluginType(KeloRendererHandle h, const char *pluginName) {
  KELO_STANDIN_ENTER(nullptr, h, pluginName);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  const PluginRecord *plugin = pluginName ? r->scene.find(std::string_view(pluginName)) : nullptr;
  // Points at the name inside the class record and is not a copy: the caller must not free it, in
  // contrast to the text from getPropertyValue.
  return plugin ? plugin->pluginClass->name.c_str() : nullptr;
}

const char *Kelo_KeloRenderer_getPluginTypeByID(KeloRendererHandle h, int64_t id) {
  KELO_STANDIN_ENTER(nullptr, h, id);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  const PluginRecord *plugin = r->scene.find(id);
  return plugin ? plugin->pluginClass->name.c_str() : nullptr;
}

// Reports the type that the class declares, not that of the value stored. The result is -1 when
// the plugin or the property is unknown, or a name is null.
int32_t Kelo_KeloRenderer_getPropertyType(KeloRendererHandle h, const char *pluginName, const char *property) {
  KELO_STANDIN_ENTER(-1, h, pluginName, property);
  KELO_STANDIN_LOCKED_RENDERER(-1);
  const PluginRecord *plugin = pluginName ? r->scene.find(std::string_view(pluginName)) : nullptr;
  const PropertyDefinition *d = plugin && property ? r->scene.definition(*plugin, property) : nullptr;
  return d ? d->type : -1;
}

int32_t Kelo_KeloRenderer_getPropertyTypeByID(KeloRendererHandle h, int64_t id, const char *property) {
  KELO_STANDIN_ENTER(-1, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(-1);
  const PluginRecord *plugin = r->scene.find(id);
  const PropertyDefinition *d = plugin && property ? r->scene.definition(*plugin, property) : nullptr;
  return d ? d->type : -1;
}

// Counts the elements of a list property. It gives -1 when there is no such property, when it
// isn't declared as a list, or when it has no value.
int32_t Kelo_KeloRenderer_getPropertyElementsCountByID(KeloRendererHandle h, int64_t id, const char *property) {
  KELO_STANDIN_ENTER(-1, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(-1);
  const PluginRecord *plugin = r->scene.find(id);
  const PropertyDefinition *d = plugin && property ? r->scene.definition(*plugin, property) : nullptr;
  PropertyValue v;
  // A definition was looked up only for an existing plugin, so once d is known to be set, plugin
  // may be dereferenced.
  if (!d || !d->isList() || !r->scene.value(*plugin, property, v)) return -1;
  // The form of the stored value decides, not the declared type, since each form keeps its
  // elements in a different member.
  switch (v.code) {
  case KELO_SDK_TYPE_LIST: return int32_t(v.items.size());
  case KELO_SDK_TYPE_INT_LIST: return int32_t(v.integers.size());
  case KELO_SDK_TYPE_FLOAT_LIST: return int32_t(v.numbers.size());
  case KELO_SDK_TYPE_VECTOR_LIST:
  // Vectors and colours lie as flat floats, three to an element: 12 floats are 4 elements.
  case KELO_SDK_TYPE_COLOR_LIST: return int32_t(v.numbers.size() / 3);
  default: return -1;
  }
}

int64_t *Kelo_KeloRenderer_getPluginIDsOfType(KeloRendererHandle h, const char *className, int32_t *count) {
  if (count) *count = 0;
  KELO_STANDIN_ENTER(nullptr, h, className);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return idArray(r->scene.ids(className), count);
}

KeloTextVectorHandle Kelo_KeloRenderer_getPropertyNames(KeloRendererHandle h, const char *pluginName) {
  KELO_STANDIN_ENTER(nullptr, h, pluginName);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return propertyNames(pluginName ? r->scene.find(std::string_view(pluginName)) : nullptr);
}

KeloTextVectorHandle Kelo_KeloRenderer_getPropertyNamesByID(KeloRendererHandle h, int64_t id) {
  KELO_STANDIN_ENTER(nullptr, h, id);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  return propertyNames(r->scene.find(id));
}

// Gives the same names as propertyNames but needs no plugin of the class. An unknown renderer, an
// unknown class and a null name all give null.
KeloTextVectorHandle Kelo_KeloRenderer_getClassPropertyNames(KeloRendererHandle h, const char *className) {
  KELO_STANDIN_ENTER(nullptr, h, className);
  auto r = RendererRegistry::find(h);
  const ClassDefinition *c = r && className ? ClassCatalogue::instance().findClass(className) : nullptr;
  if (!c) return nullptr;
  std::vector<std::string> names;
  for (int64_t handle : c->definitions) names.push_back(ClassCatalogue::instance().definition(handle)->name);
  return TextVector::make(std::move(names));
}

int32_t Kelo_KeloRenderer_pluginExists(KeloRendererHandle h, const char *pluginName) {
  KELO_STANDIN_ENTER(0, h, pluginName);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return pluginName && r->scene.find(std::string_view(pluginName)) ? 1 : 0;
}

int32_t Kelo_KeloRenderer_pluginExistsByID(KeloRendererHandle h, int64_t id) {
  KELO_STANDIN_ENTER(0, h, id);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return r->scene.find(id) ? 1 : 0;
}

int32_t Kelo_KeloRenderer_pluginClassExists(KeloRendererHandle h, const char *className) {
  KELO_STANDIN_ENTER(0, h, className);
  // Asks the class catalogue alone; no plugin has to exist for the answer to be 1.
  return className && ClassCatalogue::instance().findClass(className) ? 1 : 0;
}

int64_t Kelo_KeloRenderer_getPluginID(KeloRendererHandle h, const char *pluginName) {
  KELO_STANDIN_ENTER(-1, h, pluginName);
  KELO_STANDIN_LOCKED_RENDERER(-1);
  const PluginRecord *plugin = pluginName ? r->scene.find(std::string_view(pluginName)) : nullptr;
  return plugin ? plugin->id : -1;
}

const char *Kelo_KeloRenderer_getPluginName(KeloRendererHandle h, int64_t id) {
  KELO_STANDIN_ENTER(nullptr, h, id);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  const PluginRecord *plugin = r->scene.find(id);
  // Leads into the plugin's own record, so the pointer holds only while that plugin exists and its
  // name is unchanged. A caller that needs it longer must copy it.
  return plugin ? plugin->name.c_str() : nullptr;
}

int64_t Kelo_KeloRenderer_getPropertyDefinition(KeloRendererHandle h, int64_t id, const char *property) {
  KELO_STANDIN_ENTER(0, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(0);
  const PluginRecord *plugin = r->scene.find(id);
  if (!plugin || !property) return 0;
  // Here 0 means no definition, unlike the plugin lookups, where -1 means no plugin.
  return ClassCatalogue::instance().definitionOf(plugin->pluginClass->name, property);
}

int64_t Kelo_KeloRenderer_getPropertyDefinitionFromClass(KeloRendererHandle h, const char *className,
                                                         const char *property) {
  KELO_STANDIN_ENTER(0, h, className, property);
  if (!className || !property) return 0;
  return ClassCatalogue::instance().definitionOf(className, property);
}

int32_t Kelo_KeloRenderer_newPlugin(KeloRendererHandle h, const char *pluginName, const char *className,
                                    int32_t autoCommit, int64_t *id) {
  // Set before anything can fail, so the caller finds -1 and not an old ID after a refusal.
  if (id) *id = -1;
  KELO_STANDIN_ENTER(1, h, pluginName, className, autoCommit);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // The class is required. The name is passed on even when null, as it also is for render elements
  // without a name.
  if (!className) return 1;
  std::string error;
  PluginRecord *plugin = r->scene.create(pluginName, className, error);
  if (!plugin) return failed(*r, kErrorPlugin, error);
  if (id) *id = plugin->id;
  r->sceneChanged(autoCommit);
  return 0;
}

int32_t Kelo_KeloRenderer_deletePlugin(KeloRendererHandle h, const char *pluginName, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, pluginName, autoCommit);
  KELO_STANDIN_LOCKED_RENDERER(1);
  PluginRecord *plugin = pluginName ? r->scene.find(std::string_view(pluginName)) : nullptr;
  if (!plugin) return failed(*r, kErrorPlugin, "no such plugin");
  // The comparison has to come before the removal, because plugin points at the record that remove
  // takes away. A deleted camera leaves -1, meaning none.
  if (r->currentCamera == plugin->id) r->currentCamera = -1;
  r->scene.remove(plugin->id);
  r->sceneChanged(autoCommit);
  return 0;
}

int32_t Kelo_KeloRenderer_deletePluginByID(KeloRendererHandle h, int64_t id, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, autoCommit);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // Here the removal can come first: id is a plain number that outlives the record, and the result
  // of remove tells whether there was such a plugin.
  if (!r->scene.remove(id)) return failed(*r, kErrorPlugin, "no such plugin");
  if (r->currentCamera == id) r->currentCamera = -1;
  r->sceneChanged(autoCommit);
  return 0;
}

int32_t Kelo_KeloRenderer_replacePluginByID(KeloRendererHandle h, int64_t id, int64_t newId, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, newId, autoCommit);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // Every reference to the old plugin moves to the new one; the old one goes.
  if (id == newId || !r->scene.find(id) || !r->scene.find(newId))
    return failed(*r, kErrorPlugin, "replace needs two different plugins");
  // References are moved while both plugins exist; removing the old one first would leave them
  // pointing at nothing in between.
  r->scene.replaceReferences(id, newId);
  r->scene.remove(id);
  r->sceneChanged(autoCommit);
  return 0;
}

// Turns a temperature into a colour. It returns 0 and leaves the output untouched when the pointer
// is null or the temperature isn't positive. No renderer is involved.
int32_t Kelo_getBlackBodyColorRGB(float temperature, KeloSDKColor *color) {
  KELO_STANDIN_ENTER(0, temperature);
  // Written as a negated comparison so that NaN, which fails all comparisons, is refused as well.
  if (!color || !(temperature > 0.0f)) return 0;
  // A curve fit of the Planck locus in sRGB, normalised so that the largest component is 1.
  double t = temperature / 100.0;
  double r, g, b;
  // The fit has two branches that meet at 6600, where t is 66. Up to there red is full and green
  // and blue rise; above it blue is full and red and green fall.
  if (t <= 66) {
    r = 255;
    g = 99.4708025861 * std::log(t) - 161.1195681661;
    // Blue is zero up to 1900. The test also keeps the logarithm away from t - 10 at or below
    // zero.
    b = t <= 19 ? 0 : 138.5177312231 * std::log(t - 10) - 305.0447927307;
  } else {
    // t is above 66 in this branch, so the base t - 60 is greater than 6 and the power is well
    // defined.
    r = 329.698727446 * std::pow(t - 60, -0.1332047592);
    g = 288.1221695283 * std::pow(t - 60, -0.0755148492);
    b = 255;
  }
  // The curves leave the range 0 to 255 at their ends: at 6600 green comes to about 255.6, and at
  // 100 it is negative. Clamped and scaled, 1000 gives about (1, 0.27, 0).
  auto unit = [](double v) { return float(std::min(255.0, std::max(0.0, v)) / 255.0); };
  KeloSDKColor c{unit(r), unit(g), unit(b)};
  // Red is 255 in one branch and blue in the other, so the largest component is already 1 here;
  // the division keeps that rule should the curves be changed.
  float top = std::max(c.r, std::max(c.g, c.b));
  if (top > 0.0f) {
    c.r /= top;
    c.g /= top;
    c.b /= top;
  }
  *color = c;
  return 1;
}

// The typed readers come in pairs, by name and by ID, and pass the matching locate function and
// key. They return 1 when the value was written and 0 otherwise, leaving the output alone.
int32_t Kelo_getPropertyInt(KeloRendererHandle h, const char *pluginName, const char *property, int32_t *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  return readInt(h, byName, pluginName, property, value);
}

int32_t Kelo_getPropertyIntByID(KeloRendererHandle h, int64_t id, const char *property, int32_t *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  // byId expects a pointer to the ID, hence the address; byName above gets the name pointer as it
  // is.
  return readInt(h, byId, &id, property, value);
}

int32_t Kelo_getPropertyFloat(KeloRendererHandle h, const char *pluginName, const char *property, float *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  return readFloat(h, byName, pluginName, property, value);
}

int32_t Kelo_getPropertyFloatByID(KeloRendererHandle h, int64_t id, const char *property, float *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readFloat(h, byId, &id, property, value);
}

int32_t Kelo_getPropertyBool(KeloRendererHandle h, const char *pluginName, const char *property, int32_t *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  return readBool(h, byName, pluginName, property, value);
}

int32_t Kelo_getPropertyBoolByID(KeloRendererHandle h, int64_t id, const char *property, int32_t *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readBool(h, byId, &id, property, value);
}

int32_t Kelo_getPropertyColor(KeloRendererHandle h, const char *pluginName, const char *property, KeloSDKColor *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  // The type constant and the record type must belong together: asFloats compares their sizes and
  // would refuse each read if they didn't.
  return readTyped(h, byName, pluginName, property, KELO_SDK_TYPE_COLOR, value);
}

int32_t Kelo_getPropertyColorByID(KeloRendererHandle h, int64_t id, const char *property, KeloSDKColor *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readTyped(h, byId, &id, property, KELO_SDK_TYPE_COLOR, value);
}

int32_t Kelo_getPropertyAColor(KeloRendererHandle h, const char *pluginName, const char *property,
                               KeloSDKAColor *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  // A plain colour property can be read through this entry too and then has alpha 1.
  return readTyped(h, byName, pluginName, property, KELO_SDK_TYPE_ACOLOR, value);
}

int32_t Kelo_getPropertyAColorByID(KeloRendererHandle h, int64_t id, const char *property, KeloSDKAColor *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readTyped(h, byId, &id, property, KELO_SDK_TYPE_ACOLOR, value);
}

int32_t Kelo_getPropertyVector(KeloRendererHandle h, const char *pluginName, const char *property,
                               KeloSDKVector *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  return readTyped(h, byName, pluginName, property, KELO_SDK_TYPE_VECTOR, value);
}

int32_t Kelo_getPropertyVectorByID(KeloRendererHandle h, int64_t id, const char *property, KeloSDKVector *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readTyped(h, byId, &id, property, KELO_SDK_TYPE_VECTOR, value);
}

int32_t Kelo_getPropertyMatrix(KeloRendererHandle h, const char *pluginName, const char *property,
                               KeloSDKMatrix *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  return readTyped(h, byName, pluginName, property, KELO_SDK_TYPE_MATRIX, value);
}

int32_t Kelo_getPropertyMatrixByID(KeloRendererHandle h, int64_t id, const char *property, KeloSDKMatrix *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readTyped(h, byId, &id, property, KELO_SDK_TYPE_MATRIX, value);
}

int32_t Kelo_getPropertyTransform(KeloRendererHandle h, const char *pluginName, const char *property,
                                  KeloSDKTransform *value) {
  KELO_STANDIN_ENTER(0, h, pluginName, property);
  return readTyped(h, byName, pluginName, property, KELO_SDK_TYPE_TRANSFORM, value);
}

int32_t Kelo_getPropertyTransformByID(KeloRendererHandle h, int64_t id, const char *property, KeloSDKTransform *value) {
  KELO_STANDIN_ENTER(0, h, id, property);
  return readTyped(h, byId, &id, property, KELO_SDK_TYPE_TRANSFORM, value);
}

int32_t Kelo_getPropertyObjectByID(KeloRendererHandle h, int64_t id, const char *property, int64_t *pluginId) {
  KELO_STANDIN_ENTER(0, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(0);
  PropertyValue v;
  // Only a value that refers to a plugin is accepted; there is no conversion from a number.
  if (!pluginId || !currentValue(*r, r->scene.find(id), property, v) || v.code != KELO_SDK_TYPE_PLUGIN) return 0;
  *pluginId = v.plugin;
  return 1;
}

// Returns a property encoded as words in a block from the SDK allocator. The block is handed out
// twice, as the result and through out, so it must be released only once.
void *Kelo_getPropertyByteArrayByID(KeloRendererHandle h, int64_t id, const char *property, void **out, int32_t *size) {
  if (out) *out = nullptr;
  if (size) *size = 0;
  KELO_STANDIN_ENTER(nullptr, h, id, property);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  PropertyValue v;
  std::vector<int32_t> words;
  if (!currentValue(*r, r->scene.find(id), property, v) || !ValueWords::encode(v, words)) return nullptr;
  void *array = SdkAllocator::allocate(words.size() * sizeof(int32_t));
  if (!array) return nullptr;
  std::memcpy(array, words.data(), words.size() * sizeof(int32_t));
  if (out) *out = array;
  // Counted in 32-bit words, not in bytes: an encoding of 5 words takes a block of 20 bytes and
  // reports 5.
  if (size) *size = int32_t(words.size());
  return array;
}

int32_t Kelo_KeloRenderer_setPropertyBytesValueByID(KeloRendererHandle h, int64_t id, const char *property,
                                                    const int32_t *words, int32_t autoCommit) {
  // The first word is read for the call record before writeWords tests the pointer, so a null
  // array has to be caught here.
  KELO_STANDIN_ENTER(1, h, id, property, words ? words[0] : -1, autoCommit);
  return writeWords(h, id, property, words, nullptr, autoCommit);
}

int32_t Kelo_KeloRenderer_setPropertyBytesValueAtTimeByID(KeloRendererHandle h, int64_t id, const char *property,
                                                          const int32_t *words, double time, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, property, words ? words[0] : -1, time, autoCommit);
  return writeWords(h, id, property, words, &time, autoCommit);
}

int32_t Kelo_KeloRenderer_setPropertyBytesValueRawByID(KeloRendererHandle h, int64_t id, const char *property,
                                                       const void *bytes, int32_t size, int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, property, size, autoCommit);
  // In contrast to the word entries, size counts bytes and is needed, as the data carries no
  // description of its own.
  return writeRaw(h, id, property, bytes, size, nullptr, autoCommit);
}

int32_t Kelo_KeloRenderer_setPropertyBytesValueRawAtTimeByID(KeloRendererHandle h, int64_t id, const char *property,
                                                             const void *bytes, int32_t size, double time,
                                                             int32_t autoCommit) {
  KELO_STANDIN_ENTER(1, h, id, property, size, time, autoCommit);
  return writeRaw(h, id, property, bytes, size, &time, autoCommit);
}

// The flags are only recorded; whatever their value, the renderer commits everything the same way
// from here.
int32_t Kelo_KeloRenderer_commit(KeloRendererHandle h, int32_t flags) {
  KELO_STANDIN_ENTER(1, h, flags);
  auto r = RendererRegistry::find(h);
  if (!r) return 1;
  r->commit();
  return 0;
}

int64_t Kelo_KeloRenderer_pickPluginByXY(KeloRendererHandle h, int32_t x, int32_t y) {
  KELO_STANDIN_ENTER(-1, h, x, y);
  // Nothing is ever under the cursor of a simulated render.
  return -1;
}

int64_t *Kelo_KeloRenderer_pickPluginsByXY(KeloRendererHandle h, int32_t x, int32_t y, int32_t *count) {
  if (count) *count = 0;
  KELO_STANDIN_ENTER(nullptr, h, x, y);
  return nullptr;
}

// Hands the caller two blocks from the SDK allocator, one with vertices and one with faces. The
// output pointers are tested before the file is read. Returns 1 on success, and 0 when a pointer
// is missing, the file can't be read or memory runs out.
int32_t Kelo_KeloRenderer_readProxyPreview(KeloRendererHandle h, const char *path, float **vertices,
                                           int32_t *vertexCount, int32_t **faces, int32_t *faceCount) {
  KELO_STANDIN_ENTER(0, h, path);
  ProxyGeometry preview;
  if (!RendererRegistry::find(h) || !vertices || !vertexCount || !faces || !faceCount ||
      !readProxyPreview(path, preview))
    return 0;
  const size_t vertexBytes = preview.vertices.size() * sizeof(float);
  // Empty arrays still get a block of one byte below, so that a null pointer can only mean a
  // failed allocation.
  const size_t faceBytes = preview.faces.size() * sizeof(int32_t);
  *vertices = static_cast<float *>(SdkAllocator::allocate(vertexBytes ? vertexBytes : 1));
  *faces = static_cast<int32_t *>(SdkAllocator::allocate(faceBytes ? faceBytes : 1));
  // One of the two allocations may have succeeded, so both pointers are handed to the allocator
  // and then cleared, leaving the caller nothing to free.
  if (!*vertices || !*faces) {
    SdkAllocator::releaseAny(*vertices);
    SdkAllocator::releaseAny(*faces);
    *vertices = nullptr;
    *faces = nullptr;
    return 0;
  }
  // Skipped when empty, because data() of an empty vector may be null and memcpy requires valid
  // pointers even for 0 bytes. The counts below are in triples: 9 floats are 3 vertices.
  if (vertexBytes) std::memcpy(*vertices, preview.vertices.data(), vertexBytes);
  if (faceBytes) std::memcpy(*faces, preview.faces.data(), faceBytes);
  *vertexCount = int32_t(preview.vertices.size() / 3);
  *faceCount = int32_t(preview.faces.size() / 3);
  return 1;
}

// The first step reads the file and tells the sizes of the vertex, face and material-ID
// buffers; the caller then points them at memory of its own, which the second step fills.
int32_t Kelo_KeloRenderer_readProxyFullPrepare(KeloRendererHandle h, const char *path, KeloSDKProxyMeshData *data) {
  KELO_STANDIN_ENTER(0, h, path);
  auto r = RendererRegistry::find(h);
  ProxyGeometry geometry;
  if (!r || !data || !readProxyMeshes(path, geometry)) return 0;
  // Stays 0 until the finalize step has filled the buffers and sets it to 1.
  data->status = 0;
  data->vertexCount = int32_t(geometry.vertices.size() / 3);
  data->faceCount = int32_t(geometry.faces.size() / 3);
  data->channelCount = 0;
  data->voxelCount = geometry.voxels;
  // All buffers are reset first, so those not named below report size 0 and no memory.
  for (KeloSDKProxyBuffer &buffer : data->buffers) buffer = KeloSDKProxyBuffer{nullptr, 0};
  // Sizes are in bytes: a single triangle with its 3 vertices needs 36 bytes here and 12 for its
  // face.
  data->buffers[0].size = int64_t(geometry.vertices.size() * sizeof(float));
  data->buffers[1].size = int64_t(geometry.faces.size() * sizeof(int32_t));
  data->buffers[KELO_SDK_PROXY_MATERIAL_IDS].size = int64_t(geometry.materialIds.size() * sizeof(int32_t));
  // The file was read without the lock, which is needed only to store the result. The move comes
  // last because the sizes above are taken from geometry. A renderer holds one pending proxy, so a
  // second prepare before the finalize replaces the first.
  std::lock_guard<std::mutex> lock(r->mutex);
  r->pendingProxy = std::move(geometry);
  return 1;
}

int32_t Kelo_KeloRenderer_readProxyFullFinalize(KeloRendererHandle h, KeloSDKProxyMeshData *data) {
  KELO_STANDIN_ENTER(0, h);
  auto r = RendererRegistry::find(h);
  if (!r || !data) return 0;
  std::lock_guard<std::mutex> lock(r->mutex);
  const ProxyGeometry &g = r->pendingProxy;
  // Pairs each buffer index with its source and byte size, so that checking and copying run over
  // the same three entries. The order and sizes must match those announced by the prepare step.
  const struct {
    int buffer;
    const void *source;
    int64_t bytes;
  } parts[] = {
      {0, g.vertices.data(), int64_t(g.vertices.size() * sizeof(float))},
      {1, g.faces.data(), int64_t(g.faces.size() * sizeof(int32_t))},
      {KELO_SDK_PROXY_MATERIAL_IDS, g.materialIds.data(), int64_t(g.materialIds.size() * sizeof(int32_t))},
  };
  // The caller points each buffer at `size` bytes of its own; only those sizes are filled.
  for (const auto &part : parts)
    if (data->buffers[part.buffer].size != part.bytes || (part.bytes && !data->buffers[part.buffer].data)) return 0;
  for (const auto &part : parts)
    if (part.bytes) std::memcpy(data->buffers[part.buffer].data, part.source, size_t(part.bytes));
  data->status = 1;
  // Gives the memory back once it is delivered. g refers to this same object, so it must not be
  // used for the old data after this.
  r->pendingProxy = ProxyGeometry();
  return 1;
}

int32_t Kelo_KeloRenderer_createProxyFile(KeloRendererHandle h, int32_t flags, int32_t meshCount,
                                          const int64_t *meshIds, const KeloSDKTransform *transforms,
                                          const KeloSDKProxyCreateParams *params) {
  KELO_STANDIN_ENTER(1, h, flags, meshCount, transforms, params ? params->fileName : nullptr);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // transforms is not tested here but passed on as given, while the mesh list and the file name
  // are required.
  if (meshCount < 1 || !meshIds || !params || !params->fileName) return 1;
  std::string error;
  if (!writeProxyFile(r->scene, meshIds, meshCount, transforms, *params, error)) return failed(*r, kErrorPlugin, error);
  return 0;
}

// This and the three size entries after it give a constant 0: the save functions below produce
// their files without any cache in memory.
int64_t Kelo_KeloRenderer_getIrradianceMapSize(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  return 0;
}

int64_t Kelo_KeloRenderer_getLightCacheSize(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  return 0;
}

int64_t Kelo_KeloRenderer_getPhotonMapSize(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  return 0;
}

int64_t Kelo_KeloRenderer_getCausticsSize(KeloRendererHandle h) {
  KELO_STANDIN_ENTER(0, h);
  return 0;
}

namespace {

// The simulated render keeps no real light caches: after a rendered image a save writes a
// one-line file naming the kind, and reports success (nonzero) when that was written;
// before any image there is nothing to save.
int32_t saveCacheFile(Renderer &r, const char *path, const char *kind) {
  // imageReady is read without locking, so the callers must hold the renderer's mutex.
  if (!r.imageReady || !path || !*path) return 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "Kelo " << kind << "\n";
  // Closed before testing the stream, so that a write error that shows only at the flush is
  // reported too.
  out.close();
  return out ? 1 : 0;
}

} // namespace

// The four save entries differ only in the kind written to the file. They return 1 for success,
// unlike exportScene, which returns 0.
int32_t Kelo_KeloRenderer_saveIrradianceMapFile(KeloRendererHandle h, const char *path) {
  KELO_STANDIN_ENTER(0, h, path);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return saveCacheFile(*r, path, "irradiance map");
}

int32_t Kelo_KeloRenderer_saveLightCacheFile(KeloRendererHandle h, const char *path) {
  KELO_STANDIN_ENTER(0, h, path);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return saveCacheFile(*r, path, "light cache");
}

int32_t Kelo_KeloRenderer_savePhotonMapFile(KeloRendererHandle h, const char *path) {
  KELO_STANDIN_ENTER(0, h, path);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return saveCacheFile(*r, path, "photon map");
}

int32_t Kelo_KeloRenderer_saveCausticsFile(KeloRendererHandle h, const char *path) {
  KELO_STANDIN_ENTER(0, h, path);
  KELO_STANDIN_LOCKED_RENDERER(0);
  return saveCacheFile(*r, path, "caustics");
}

int32_t Kelo_newRenderElementPlugin(KeloRendererHandle h, int32_t type, const char *text1, const char *text2,
                                    int64_t *id) {
  if (id) *id = -1;
  KELO_STANDIN_ENTER(1, h, type, text1, text2);
  KELO_STANDIN_LOCKED_RENDERER(1);
  // Type 0 is what marks a plugin as no render element in the readers below, so it can't be used
  // for a real one.
  if (type <= 0) return failed(*r, kErrorPlugin, "bad render element type");
  // The shown name is text2 if it has characters, else text1, else the type's default name. The
  // plugin itself is named after text1 alone: with an empty text1 and "Z" as text2 the element is
  // called "Z" and create gets no name.
  std::string elementName = text2 && *text2 ? text2 : text1 && *text1 ? text1 : RenderElements::defaultName(type);
  std::string error;
  PluginRecord *plugin = r->scene.create(text1 && *text1 ? text1 : nullptr, "RenderChannelColor", error);
  if (!plugin) return failed(*r, kErrorPlugin, error);
  // The type and name are kept on the record, where the lookups below read them, and then set as
  // properties so that they are part of the scene as well.
  plugin->elementType = type;
  plugin->elementName = elementName;
  r->scene.setValue(plugin->id, "name", PropertyValue::makeString(elementName), nullptr, error);
  r->scene.setValue(plugin->id, "alias", PropertyValue::makeInt(type), nullptr, error);
  if (id) *id = plugin->id;
  // The caller has no autoCommit argument here, so 1 is passed each time.
  r->sceneChanged(1);
  return 0;
}

// Gives the first element of the type in the order in which the scene lists its IDs, or -1 if
// there is none. Use the list function below when several may exist.
int64_t Kelo_getRenderElementPlugin(KeloRendererHandle h, int32_t type) {
  KELO_STANDIN_ENTER(-1, h, type);
  KELO_STANDIN_LOCKED_RENDERER(-1);
  for (int64_t id : r->scene.ids(nullptr))
    if (r->scene.find(id)->elementType == type) return id;
  return -1;
}

int64_t *Kelo_getRenderElementPluginsList(KeloRendererHandle h, int32_t type, int32_t *count) {
  if (count) *count = 0;
  KELO_STANDIN_ENTER(nullptr, h, type);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  std::vector<int64_t> ids;
  for (int64_t id : r->scene.ids(nullptr))
    if (r->scene.find(id)->elementType == type) ids.push_back(id);
  return idArray(ids, count);
}

int32_t Kelo_getRenderElementInfo(KeloRendererHandle h, int64_t id, KeloSDKRenderElementInfo *info) {
  KELO_STANDIN_ENTER(0, h, id);
  KELO_STANDIN_LOCKED_RENDERER(0);
  const PluginRecord *plugin = r->scene.find(id);
  if (!info || !plugin || plugin->elementType == 0) return 0;
  // The fields are easily confused: `type` receives the kind of data the element holds, and
  // `value` the element type it was created with.
  info->type = RenderElements::dataKind(plugin->elementType);
  // Not a copy: the pointer leads into the plugin's record and ends with that plugin.
  info->name = plugin->elementName.c_str();
  info->value = plugin->elementType;
  return 1;
}

void *Kelo_getRenderElementData(KeloRendererHandle h, int64_t id, int64_t *size) {
  if (size) *size = 0;
  KELO_STANDIN_ENTER(nullptr, h, id);
  KELO_STANDIN_LOCKED_RENDERER(nullptr);
  const PluginRecord *plugin = r->scene.find(id);
  // Before the first image there are no pixels to hand out, so the result is null with size 0, as
  // for a plugin that is no render element.
  if (!plugin || plugin->elementType == 0 || r->image.empty()) return nullptr;
  // The element's channels of the last image: the first `channels` components per pixel.
  int32_t channels = RenderElements::channels(plugin->elementType);
  // The first factor is widened so that the product is formed in size_t and a large image doesn't
  // overflow 32 bits.
  std::size_t pixels = std::size_t(r->imageWidth) * r->imageHeight;
  auto *data = static_cast<float *>(SdkAllocator::allocate(pixels * channels * sizeof(float)));
  if (!data) return nullptr;
  // The image holds 4 floats per pixel and the output holds `channels`, packed without gaps. With
  // 3 channels, component 1 of pixel 2 goes from image[9] to data[7].
  for (std::size_t p = 0; p < pixels; ++p)
    for (int32_t c = 0; c < channels; ++c) data[p * channels + c] = r->image[p * 4 + c];
  // In bytes: a 640 by 480 image with 3 channels reports 3686400.
  if (size) *size = int64_t(pixels * channels * sizeof(float));
  return data;
}

KeloImageHandle Kelo_getRenderElementAsImage(KeloRendererHandle h, int64_t id) {
  KELO_STANDIN_ENTER(nullptr, h, id);
  auto r = RendererRegistry::find(h);
  if (!r) return nullptr;
  {
    // The lock ends with this block, and copyImage is called without it, as in getImage. The
    // element is only checked for existence: the copy is the renderer's last image, not reduced to
    // the element's channels.
    std::lock_guard<std::mutex> lock(r->mutex);
    const PluginRecord *plugin = r->scene.find(id);
    if (!plugin || plugin->elementType == 0) return nullptr;
  }
  return r->copyImage();
}
