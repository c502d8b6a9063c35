#include "plugin/scene_class.h"
#include "plugin/ruby_protection.h"

#include <string>
#include <utility>
#include <vector>

#include "plugin/kelocef_api_binding.h"
#include "plugin/kelocef_handles.h"
#include "plugin/ruby_records.h"
#include "plugin/ruby_values.h"
#include "plugin/scene_walk_fiber.h"
#include "sdk/module_dir.h"

using KeloRuby::cText;
using KeloRuby::textValue;
using KeloRuby::utf8String;

namespace KeloPlugin {

namespace {

// Each Kelo::Scene object owns one of these. The id is the scene's name in the bridge's
// scene manager; a deleted scene keeps its old id behind a prefix for the messages.
struct SceneData {
  KeloCefScene scene = nullptr;
  std::string id;
};

constexpr const char *kDeletedPrefix = "___deleted___";

VALUE gSceneClass = Qnil;

const KeloCefApi &api() { return keloCefApi(); }

// A scene the scripts dropped without delete! leaves the bridge with its object.
void freeSceneData(void *data) {
  auto *record = static_cast<SceneData *>(data);
  if (record->scene != nullptr && api().KeloCef_sceneDelete != nullptr) api().KeloCef_sceneDelete(record->scene);
  delete record;
}

const rb_data_type_t sceneDataType = recordType<SceneData>("Kelo::Scene", nullptr, freeSceneData);

// The receiver's record, whatever its handle.
SceneData *sceneRecord(VALUE self) { return recordOf<SceneData>(self, &sceneDataType, gSceneClass); }

// The receiver's record, which must own a scene.
SceneData *sceneData(VALUE self) {
  SceneData *record = sceneRecord(self);
  if (record->scene == nullptr)
    rb_raise(rb_eStandardError, "Scene referenced by id \"%s\" is NULL!", record->id.c_str());
  return record;
}

KeloCefScene sceneOf(VALUE self) { return sceneData(self)->scene; }

// Texts that an export writes into a bridge string: the bridge string lives only inside
// these helpers, so nothing raised afterwards can leave it behind.
template <class Fill> std::string bridgeText(Fill fill) {
  KeloCef::StringHandle out;
  fill(out.get());
  return out.toStdString();
}

// The same as a Ruby String.
template <class Fill> VALUE bridgeTextValue(Fill fill) {
  KeloCef::StringHandle out;
  fill(out.get());
  return utf8String(keloCefApi().KeloCef_stringCStr(out.get()));
}

// For exports that report success: the text as a Ruby String, or nil when they fail.
template <class Fill> VALUE bridgeTextValueIf(Fill fill) {
  KeloCef::StringHandle out;
  if (!fill(out.get())) return Qnil;
  return utf8String(keloCefApi().KeloCef_stringCStr(out.get()));
}

VALUE pluginNameValue(KeloCefPlugin plugin) {
  return bridgeTextValue([&](KeloCefString out) { api().KeloCef_pluginGetName(plugin, out); });
}

VALUE pluginClassValue(KeloCefPlugin plugin) {
  return bridgeTextValue([&](KeloCefString out) { api().KeloCef_pluginGetClass(plugin, out); });
}

// A plugin of the scene by name (a Ruby String the caller keeps), or null.
KeloCefPlugin lookupPlugin(KeloCefScene scene, VALUE &name) { return api().KeloCef_sceneGetPlugin(scene, cText(name)); }

VALUE pluginClass() { return rb_const_get(gSceneClass, rb_intern("Plugin")); }

// An object of the scripts' plugin class made without its initialize; its @info is
// looked up anew every time, so the scripts may change PLUGINS_INFO whenever they like.
VALUE newPluginObject(VALUE scene, VALUE className, VALUE name) {
  const VALUE klass = pluginClass();
  const VALUE object = rb_obj_alloc(klass);
  const VALUE symbol = rb_str_intern(className);
  VALUE info = Qnil;
  if (rb_const_defined(klass, rb_intern("PLUGINS_INFO"))) {
    const VALUE table = rb_const_get(klass, rb_intern("PLUGINS_INFO"));
    if (RB_TYPE_P(table, T_HASH)) info = rb_hash_lookup2(table, symbol, Qnil);
  }
  rb_ivar_set(object, rb_intern("@scene"), scene);
  rb_ivar_set(object, rb_intern("@klass"), symbol);
  rb_ivar_set(object, rb_intern("@name"), name);
  rb_ivar_set(object, rb_intern("@info"), info);
  return object;
}

VALUE pluginObjectOrNil(VALUE self, KeloCefScene scene, VALUE &name) {
  std::string className, pluginName;
  {
    const KeloCef::SceneHold hold(scene);
    KeloCefPlugin plugin = lookupPlugin(scene, name);
    if (plugin == nullptr) return Qnil;
    className = bridgeText([&](KeloCefString out) { api().KeloCef_pluginGetClass(plugin, out); });
    pluginName = bridgeText([&](KeloCefString out) { api().KeloCef_pluginGetName(plugin, out); });
  }
  return newPluginObject(self, utf8String(className), utf8String(pluginName));
}

// The name of the plugin that a loader or maker gives, read before the lock is left; nil
// when it gives none.
template <class Make> VALUE madePluginName(KeloCefScene scene, Make make) {
  std::string name;
  {
    const KeloCef::SceneHold hold(scene);
    KeloCefPlugin plugin = make();
    if (plugin == nullptr) return Qnil;
    name = KeloCef::pluginName(plugin);
  }
  return utf8String(name);
}

VALUE boolValue(bool flag) { return flag ? Qtrue : Qfalse; }

// Methods on one String argument: the receiver's scene and the argument's text (kept alive
// for the call) handed to the call under a hold of the scene, whose result is the
// method's. The text is read once the hold is taken: other threads run while it waits.
template <class Call> VALUE withStringArgument(VALUE self, VALUE argument, Call call) {
  KeloCefScene scene = sceneOf(self);
  VALUE text = textValue(argument, false);
  VALUE result = Qnil;
  {
    const KeloCef::SceneHold hold(scene);
    result = call(scene, cText(text));
  }
  RB_GC_GUARD(text);
  return result;
}

bool sameBytes(VALUE a, VALUE b) {
  return RSTRING_LEN(a) == RSTRING_LEN(b) && memcmp(RSTRING_PTR(a), RSTRING_PTR(b), RSTRING_LEN(a)) == 0;
}

// ---- identity ----

VALUE sceneInitialize(int argc, VALUE *argv, VALUE self) {
  if (argc < 1 || argc > 2) rb_raise(rb_eArgError, "Expected (1..2) arguments");
  SceneData *record = sceneRecord(self);
  VALUE id = textValue(argv[0], false);
  const bool makeActive = argc < 2 || RTEST(argv[1]);
  // Initialized again, the object lets the scene it has go first, as delete! or its
  // collection would: it never leaves one behind that nothing owns.
  if (record->scene != nullptr) {
    api().KeloCef_sceneDelete(record->scene);
    record->scene = nullptr;
  }
  {
    // A new object never attaches to a scene that exists: it takes the first free
    // id of id, id#0, id#1, ...
    const std::string requested = cText(id);
    std::string candidate = requested;
    for (int n = 0; api().KeloCef_sceneGet(candidate.c_str()) != nullptr; ++n)
      candidate = requested + "#" + std::to_string(n);
    record->id = candidate;
    record->scene = api().KeloCef_sceneGet(candidate.c_str());
    if (record->scene == nullptr) record->scene = api().KeloCef_sceneNew(candidate.c_str(), makeActive);
  }
  RB_GC_GUARD(id);
  if (record->scene == nullptr)
    rb_raise(rb_eStandardError, "Failed to create new Kelo::Scene with id \"%s\"", record->id.c_str());
  rb_ivar_set(self, rb_intern("@views"), rb_hash_new());
  return self;
}

VALUE sceneName(VALUE self) { return utf8String(sceneData(self)->id); }

VALUE sceneDelete(VALUE self) {
  SceneData *record = sceneData(self);
  api().KeloCef_sceneDelete(record->scene);
  record->scene = nullptr;
  record->id = kDeletedPrefix + record->id;
  return Qtrue;
}

VALUE sceneActivate(VALUE self) {
  SceneData *record = sceneData(self);
  if (!api().KeloCef_sceneSetActive(record->scene))
    rb_raise(rb_eStandardError, "Failed to make\"%s\" the active Kelo scene!", record->id.c_str());
  return Qtrue;
}

VALUE sceneClear(VALUE self) {
  KeloCefScene scene = sceneOf(self);
  const KeloCef::SceneHold hold(scene);
  api().KeloCef_sceneClear(scene);
  return Qnil;
}

// ---- walking the plugins ----

// The walk holds both iterators (and with them the scene's lock) until it ends on any
// path, or until its fiber is left (SceneWalkFiber gives them back then). The plugins'
// names and classes are read first: a block may then delete or rename any plugin of the
// scene without leaving the walk a cursor into a changed map.
struct PluginWalk {
  VALUE self;
  VALUE className; // nil: every plugin
  KeloCefSceneIterator begin;
  KeloCefSceneIterator end;
  const SceneWalkFiber *fiber;
};

VALUE walkPlugins(VALUE data) {
  auto *walk = reinterpret_cast<PluginWalk *>(data);
  const KeloCefApi &bridge = api();
  VALUE found = rb_ary_new();
  // A scene deleted by another thread before the walk took its lock gives no iterators,
  // and two missing iterators never compare equal: the walk has nothing to visit.
  const bool walkable = walk->begin != nullptr && walk->end != nullptr;
  for (; walkable && !bridge.KeloCef_sceneIteratorIsEqual(walk->begin, walk->end);
       bridge.KeloCef_sceneIteratorNext(walk->begin)) {
    KeloCefPlugin plugin = bridge.KeloCef_sceneIteratorDeref(walk->begin);
    const VALUE name = pluginNameValue(plugin);
    const VALUE className = pluginClassValue(plugin);
    if (NIL_P(walk->className) || sameBytes(className, walk->className))
      rb_ary_push(found, rb_assoc_new(className, name));
  }
  for (long i = 0; i < RARRAY_LEN(found); ++i) {
    const VALUE entry = rb_ary_entry(found, i);
    rb_yield(newPluginObject(walk->self, rb_ary_entry(entry, 0), rb_ary_entry(entry, 1)));
    // A block that caught the error of its fiber's return ends here: the walk holds
    // nothing any more.
    if (walk->fiber->givenBack()) SceneWalkFiber::raiseGivenBack();
  }
  RB_GC_GUARD(found);
  return walk->self;
}

VALUE endPluginWalk(VALUE data) {
  auto *walk = reinterpret_cast<PluginWalk *>(data);
  for (KeloCefSceneIterator *it : {&walk->begin, &walk->end}) {
    if (*it != nullptr) api().KeloCef_sceneIteratorDelete(*it);
    *it = nullptr;
  }
  return Qnil;
}

VALUE walkThenEnd(VALUE data) { return rb_ensure(guarded<walkPlugins>, data, endPluginWalk, data); }

VALUE walk(VALUE self, VALUE className) {
  KeloCefScene scene = sceneOf(self);
  KeloRuby::requireBlock();
  // A block that breaks or raises leaves through Ruby's own jump. It is caught here and
  // passed on with rb_jump_tag once the hold has ended, so that this frame ends through a
  // call the compiler knows does not return rather than being jumped over from inside the
  // interpreter.
  int jumped = 0;
  VALUE result = Qnil;
  {
    SceneWalkFiber fiber;
    // The iterators hold the lock as well; this hold waits for it as a Ruby thread must.
    KeloCef::SceneHold hold(scene, KeloCef::SceneHold::Walk);
    PluginWalk state{self, className, api().KeloCef_sceneBegin(scene), api().KeloCef_sceneEnd(scene), &fiber};
    fiber.arm(hold, state.begin, state.end);
    result = rb_protect(walkThenEnd, reinterpret_cast<VALUE>(&state), &jumped);
    fiber.disarm();
  }
  RB_GC_GUARD(className);
  if (jumped) rb_jump_tag(jumped);
  return result;
}

VALUE sceneEach(VALUE self) { return walk(self, Qnil); }

VALUE sceneGrep(VALUE self, VALUE className) {
  sceneOf(self);
  VALUE text = textValue(className, true);
  return walk(self, text);
}

// ---- walking the parameters ----

using TextPairs = std::vector<std::pair<std::string, std::string>>;

// The plugin's parameters (name, value) in the bridge's order; the iterators go before
// the caller makes any Ruby object.
TextPairs readParams(KeloCefScene scene, KeloCefPlugin plugin) {
  const KeloCefApi &bridge = api();
  TextPairs params;
  KeloCefParamIterator it = bridge.KeloCef_pluginBeginParams(scene, plugin);
  // No iterator (a plugin gone) is an empty list, never a walk that cannot end.
  while (it != nullptr) {
    KeloCefParamIterator end = bridge.KeloCef_pluginEndParams(scene, plugin);
    const bool done = end == nullptr || bridge.KeloCef_paramIteratorIsEqual(it, end);
    if (end != nullptr) bridge.KeloCef_paramIteratorDelete(end);
    if (done) break;
    std::string value = bridgeText([&](KeloCefString out) { bridge.KeloCef_paramIteratorGetValue(it, out); });
    std::string name = bridgeText([&](KeloCefString out) { bridge.KeloCef_paramIteratorGetName(it, out); });
    params.emplace_back(std::move(name), std::move(value));
    bridge.KeloCef_paramIteratorNext(it);
  }
  if (it != nullptr) bridge.KeloCef_paramIteratorDelete(it);
  return params;
}

VALUE paramHash(VALUE self, VALUE name, bool symbolKeys) {
  KeloCefScene scene = sceneOf(self);
  VALUE text = textValue(name, false);
  TextPairs params;
  {
    const KeloCef::SceneHold hold(scene);
    KeloCefPlugin plugin = lookupPlugin(scene, text);
    if (plugin == nullptr) return Qnil;
    params = readParams(scene, plugin);
  }
  RB_GC_GUARD(text);
  const VALUE hash = rb_hash_new();
  // The native list is on this frame while Ruby objects are made; those calls raise at
  // most for memory, as the module's other readers accept.
  for (const auto &param : params) {
    const VALUE key = symbolKeys ? rb_str_intern(utf8String(param.first)) : utf8String(param.first);
    rb_hash_aset(hash, key, utf8String(param.second));
  }
  return hash;
}

VALUE sceneGetPluginStructure(VALUE self, VALUE name) { return paramHash(self, name, false); }

VALUE sceneGetPluginParams(VALUE self, VALUE name) { return paramHash(self, name, true); }

// ---- JSON and XML ----

VALUE sceneGetPluginJson(VALUE self, VALUE name) {
  return withStringArgument(self, name, [](KeloCefScene scene, const char *text) {
    return bridgeTextValueIf([&](KeloCefString out) { return api().KeloCef_sceneGetPluginJSON(scene, text, out); });
  });
}

TextPairs readStringMap(KeloCefScene scene, const char *name) {
  const KeloCefApi &bridge = api();
  TextPairs entries;
  KeloCefStringMap map = bridge.KeloCef_stringMapNew();
  if (bridge.KeloCef_sceneGetPluginFullJSON(scene, name, map)) {
    for (bridge.KeloCef_stringMapStart(map); !bridge.KeloCef_stringMapIsDone(map); bridge.KeloCef_stringMapNext(map)) {
      std::string key = bridgeText([&](KeloCefString out) { bridge.KeloCef_stringMapGetKey(map, out); });
      std::string value = bridgeText([&](KeloCefString out) { bridge.KeloCef_stringMapGetValue(map, out); });
      entries.emplace_back(std::move(key), std::move(value));
    }
  }
  bridge.KeloCef_stringMapDelete(map);
  return entries;
}

VALUE sceneGetPluginJsonWithDependencies(VALUE self, VALUE name) {
  KeloCefScene scene = sceneOf(self);
  VALUE text = textValue(name, false);
  const VALUE hash = rb_hash_new();
  TextPairs entries;
  {
    const KeloCef::SceneHold hold(scene);
    entries = readStringMap(scene, cText(text));
  }
  for (const auto &entry : entries) rb_hash_aset(hash, utf8String(entry.first), utf8String(entry.second));
  RB_GC_GUARD(text);
  return hash;
}

VALUE sceneLoadXml(VALUE self, VALUE xml) {
  return withStringArgument(self, xml, [](KeloCefScene scene, const char *text) {
    // The bridge raises "pluginUpdated" for the plugin it loaded.
    return madePluginName(scene, [&] { return api().KeloCef_sceneLoadXml(scene, text, true); });
  });
}

VALUE sceneUpdateXml(VALUE self, VALUE xml) {
  return withStringArgument(self, xml, [](KeloCefScene scene, const char *text) {
    return madePluginName(scene, [&] { return api().KeloCef_sceneUpdateXml(scene, text); });
  });
}

// The plugin a JSON reader made, or its error text (whole) raised once the bridge string
// is gone.
template <class Read> VALUE pluginFromJson(KeloCefScene scene, Read read) {
  bool made = false;
  std::string text;
  {
    const KeloCef::SceneHold hold(scene);
    KeloCef::StringHandle error;
    KeloCefPlugin plugin = read(error.get());
    made = plugin != nullptr;
    text = made ? KeloCef::pluginName(plugin) : error.toStdString();
  }
  if (made) return utf8String(text);
  rb_exc_raise(rb_exc_new_str(rb_eStandardError, utf8String(text)));
}

VALUE sceneCreatePluginFromJson(int argc, VALUE *argv, VALUE self) {
  KeloCefScene scene = sceneOf(self);
  if (argc < 1) rb_raise(rb_eArgError, "Kelo::Scene.create_plugin_from_json expects at least 1 parameter");
  VALUE json = textValue(argv[0], false);
  const bool noExport = argc > 1 && RTEST(argv[1]);
  const VALUE result = pluginFromJson(
      scene, [&](KeloCefString error) { return api().KeloCef_sceneLoadJSON(scene, cText(json), noExport, error); });
  RB_GC_GUARD(json);
  return result;
}

VALUE sceneUpdatePluginFromJson(int argc, VALUE *argv, VALUE self) {
  KeloCefScene scene = sceneOf(self);
  if (argc < 1) rb_raise(rb_eArgError, "Kelo::Scene.update_plugin_from_json expects at least 1 parameter");
  VALUE json = textValue(argv[0], false);
  const bool createIfMissing = argc > 1 && RTEST(argv[1]);
  const bool noExport = argc > 2 && RTEST(argv[2]);
  const VALUE result = pluginFromJson(scene, [&](KeloCefString error) {
    return api().KeloCef_sceneUpdateJSON(scene, cText(json), createIfMissing, noExport, error);
  });
  RB_GC_GUARD(json);
  return result;
}

// ---- search paths and option files ----

VALUE sceneClearSearchPaths(VALUE self) {
  KeloCefScene scene = sceneOf(self);
  const KeloCef::SceneHold hold(scene);
  api().KeloCef_sceneClearSearchPaths(scene);
  return Qnil;
}

VALUE sceneAddSearchPath(VALUE self, VALUE folder) {
  return withStringArgument(self, folder, [](KeloCefScene scene, const char *text) {
    api().KeloCef_sceneAddSearchPath(scene, text);
    return Qnil;
  });
}

VALUE sceneSetScenePath(VALUE self, VALUE path) {
  return withStringArgument(self, path, [](KeloCefScene scene, const char *text) {
    api().KeloCef_sceneSetPath(scene, text);
    return Qnil;
  });
}

VALUE sceneFindFile(VALUE self, VALUE fileName) {
  return withStringArgument(self, fileName, [](KeloCefScene scene, const char *text) {
    return bridgeTextValue([&](KeloCefString out) { api().KeloCef_sceneFindFile(scene, text, out); });
  });
}

bool loadOptions(KeloCefScene scene, const char *path) {
  const bool loaded = api().KeloCef_sceneLoadKLopt(scene, path);
  api().KeloCef_refreshUI();
  return loaded;
}

VALUE sceneLoadDefaultOptions(VALUE self) {
  KeloCefScene scene = sceneOf(self);
  bool loaded = false;
  {
    const KeloCef::SceneHold hold(scene);
    loaded = loadOptions(scene, (getModuleDir() + "/SU Default.klopt").c_str());
  }
  return boolValue(loaded);
}

VALUE sceneLoadKlopt(VALUE self, VALUE path) {
  return withStringArgument(self, path,
                            [](KeloCefScene scene, const char *text) { return boolValue(loadOptions(scene, text)); });
}

// ---- parameters and user data ----

using EntrySetter = bool (*)(KeloCefScene, KeloCefPlugin, const char *, const char *);
using EntryGetter = bool (*)(KeloCefPlugin, const char *, KeloCefString);

// Sets one entry; the host's own handlers hear of it only when the bridge took the value.
VALUE setEntry(VALUE self, VALUE pluginName, VALUE key, VALUE value, EntrySetter set, const char *event) {
  KeloCefScene scene = sceneOf(self);
  VALUE name = textValue(pluginName, false);
  VALUE keyText = textValue(key, true);
  VALUE valueText = textValue(value, true);
  bool stored = false;
  {
    const KeloCef::SceneHold hold(scene);
    stored = set(scene, lookupPlugin(scene, name), cText(keyText), cText(valueText));
  }
  if (stored) api().KeloCef_handlerCall3(event, cText(name), cText(keyText), cText(valueText));
  RB_GC_GUARD(name);
  RB_GC_GUARD(keyText);
  RB_GC_GUARD(valueText);
  return Qnil;
}

VALUE getEntry(VALUE self, VALUE pluginName, VALUE key, EntryGetter get) {
  KeloCefScene scene = sceneOf(self);
  VALUE name = textValue(pluginName, false);
  VALUE keyText = textValue(key, true);
  bool found = false;
  std::string value;
  {
    const KeloCef::SceneHold hold(scene);
    KeloCefPlugin plugin = lookupPlugin(scene, name);
    KeloCef::StringHandle out;
    found = plugin != nullptr && get(plugin, cText(keyText), out.get());
    if (found) value = out.toStdString();
  }
  RB_GC_GUARD(name);
  RB_GC_GUARD(keyText);
  return found ? utf8String(value) : Qnil;
}

VALUE sceneSetParam(VALUE self, VALUE pluginName, VALUE param, VALUE value) {
  return setEntry(self, pluginName, param, value, api().KeloCef_pluginSetParam, "setParam");
}

VALUE sceneGetParam(VALUE self, VALUE pluginName, VALUE param) {
  return getEntry(self, pluginName, param, api().KeloCef_pluginGetParam);
}

VALUE sceneSetUserdataParam(VALUE self, VALUE pluginName, VALUE key, VALUE value) {
  return setEntry(self, pluginName, key, value, api().KeloCef_pluginSetUserData, "setUserData");
}

VALUE sceneGetUserdataParam(VALUE self, VALUE pluginName, VALUE key) {
  return getEntry(self, pluginName, key, api().KeloCef_pluginGetUserData);
}

// Every entry of the Hash as a pair of texts, in the Hash's order.
VALUE hashTexts(VALUE hash) {
  VALUE pairs = rb_funcall(hash, rb_intern("to_a"), 0);
  const VALUE texts = rb_ary_new_capa(RARRAY_LEN(pairs));
  for (long i = 0; i < RARRAY_LEN(pairs); ++i) {
    const VALUE pair = rb_ary_entry(pairs, i);
    const VALUE key = textValue(rb_ary_entry(pair, 0), true);
    const VALUE value = textValue(rb_ary_entry(pair, 1), true);
    rb_ary_push(texts, rb_assoc_new(key, value));
  }
  RB_GC_GUARD(pairs);
  return texts;
}

VALUE sceneSetPluginStructure(VALUE self, VALUE pluginName, VALUE values) {
  KeloCefScene scene = sceneOf(self);
  VALUE name = textValue(pluginName, false);
  KeloRuby::ensureTruthy(values, "Scene::setPlugin was passed nil for values", rb_eArgError);
  KeloRuby::expectType(values, T_HASH);
  bool present = false;
  {
    const KeloCef::SceneHold hold(scene);
    present = lookupPlugin(scene, name) != nullptr;
  }
  if (!present) rb_raise(rb_eStandardError, "%s not found in scene!", cText(name));
  // The texts are made first (a to_s may run any script), then the plugin is looked up
  // again, so the handle used is the one the scene has now.
  VALUE texts = hashTexts(values);
  bool found = false;
  std::string updated;
  {
    const KeloCef::SceneHold hold(scene);
    KeloCefPlugin plugin = lookupPlugin(scene, name);
    found = plugin != nullptr;
    for (long i = 0; found && i < RARRAY_LEN(texts); ++i) {
      VALUE pair = rb_ary_entry(texts, i);
      VALUE key = rb_ary_entry(pair, 0);
      VALUE value = rb_ary_entry(pair, 1);
      // A value the bridge refuses is skipped without an event of its own.
      api().KeloCef_pluginSetParam(scene, plugin, cText(key), cText(value));
    }
    if (found) updated = KeloCef::pluginName(plugin);
  }
  if (!found) rb_raise(rb_eStandardError, "%s not found in scene!", cText(name));
  api().KeloCef_handlerCall1("pluginUpdated", updated.c_str());
  RB_GC_GUARD(texts);
  RB_GC_GUARD(name);
  return Qtrue;
}

// ---- plugins ----

VALUE sceneIndex(VALUE self, VALUE pluginName) {
  KeloCefScene scene = sceneOf(self);
  VALUE name = textValue(pluginName, false);
  const VALUE object = pluginObjectOrNil(self, scene, name);
  RB_GC_GUARD(name);
  return object;
}

VALUE sceneHasPlugin(VALUE self, VALUE pluginName) {
  return withStringArgument(self, pluginName, [](KeloCefScene scene, const char *name) {
    return boolValue(api().KeloCef_sceneGetPlugin(scene, name) != nullptr);
  });
}

template <class Read> VALUE pluginText(VALUE self, VALUE pluginName, Read read) {
  return withStringArgument(self, pluginName, [&](KeloCefScene scene, const char *name) {
    std::string text;
    {
      const KeloCef::SceneHold hold(scene);
      KeloCefPlugin plugin = api().KeloCef_sceneGetPlugin(scene, name);
      if (plugin == nullptr) return Qnil;
      text = bridgeText([&](KeloCefString out) { read(plugin, out); });
    }
    return utf8String(text);
  });
}

VALUE sceneGetPluginKlass(VALUE self, VALUE pluginName) {
  return pluginText(self, pluginName, api().KeloCef_pluginGetClass);
}

VALUE sceneGetPluginType(VALUE self, VALUE pluginName) {
  return pluginText(self, pluginName, api().KeloCef_pluginGetType);
}

VALUE sceneRenamePlugin(VALUE self, VALUE oldName, VALUE newName) {
  KeloCefScene scene = sceneOf(self);
  VALUE from = textValue(oldName, false);
  VALUE to = textValue(newName, false);
  bool renamed = false;
  {
    const KeloCef::SceneHold hold(scene);
    renamed = api().KeloCef_sceneRenamePlugin(scene, cText(from), cText(to));
  }
  RB_GC_GUARD(from);
  RB_GC_GUARD(to);
  return boolValue(renamed);
}

VALUE sceneDeletePlugin(VALUE self, VALUE pluginName) {
  return withStringArgument(self, pluginName, [](KeloCefScene scene, const char *name) {
    return boolValue(api().KeloCef_sceneDeletePlugin(scene, name));
  });
}

VALUE sceneDuplicatePlugin(int argc, VALUE *argv, VALUE self) {
  KeloCefScene scene = sceneOf(self);
  if (argc < 1 || argc > 2) rb_raise(rb_eArgError, "Expected 1..2 arguments");
  VALUE name = textValue(argv[0], false);
  VALUE newName = argc > 1 ? textValue(argv[1], false) : rb_str_new_cstr("");
  VALUE madeName = Qnil;
  {
    const KeloCef::SceneHold hold(scene);
    madeName = bridgeTextValueIf(
        [&](KeloCefString out) { return api().KeloCef_sceneDuplicatePlugin(scene, cText(name), cText(newName), out); });
  }
  RB_GC_GUARD(name);
  RB_GC_GUARD(newName);
  if (NIL_P(madeName)) rb_raise(rb_eStandardError, "Failed to duplicate plugin");
  const VALUE object = pluginObjectOrNil(self, scene, madeName);
  RB_GC_GUARD(madeName);
  if (NIL_P(object)) rb_raise(rb_eStandardError, "Failed to recover plugin from scene");
  return object;
}

VALUE sceneCreatePlugin(int argc, VALUE *argv, VALUE self) {
  sceneOf(self);
  if (argc < 1) rb_raise(rb_eArgError, "At least 1 parameter expected");
  const VALUE args[5] = {self, argv[0], argc > 1 ? argv[1] : argv[0], argc > 2 ? argv[2] : Qnil,
                         argc > 3 ? argv[3] : Qfalse};
  return rb_funcallv(pluginClass(), rb_intern("new"), 5, args);
}

VALUE sceneCreateDefaultPlugin(VALUE self, VALUE className, VALUE pluginName, VALUE noExport) {
  KeloCefScene scene = sceneOf(self);
  VALUE klass = textValue(className, true);
  VALUE name = textValue(pluginName, false);
  if (RSTRING_LEN(name) == 0 || RSTRING_PTR(name)[0] != '/') name = rb_str_plus(rb_str_new_cstr("/"), name);
  const VALUE made = madePluginName(
      scene, [&] { return api().KeloCef_sceneNewPlugin(scene, cText(name), cText(klass), RTEST(noExport)); });
  RB_GC_GUARD(klass);
  RB_GC_GUARD(name);
  return made;
}

VALUE sceneSetNoExport(VALUE self, VALUE pluginName, VALUE flag) {
  KeloCefScene scene = sceneOf(self);
  VALUE name = textValue(pluginName, false);
  bool set = false;
  {
    const KeloCef::SceneHold hold(scene);
    set = api().KeloCef_pluginSetNoExport(lookupPlugin(scene, name), RTEST(flag));
  }
  RB_GC_GUARD(name);
  return boolValue(set);
}

VALUE sceneGetNoExport(VALUE self, VALUE pluginName) {
  return withStringArgument(self, pluginName, [](KeloCefScene scene, const char *name) {
    const KeloCef::SceneHold hold(scene);
    KeloCefPlugin plugin = api().KeloCef_sceneGetPlugin(scene, name);
    return boolValue(plugin != nullptr && api().KeloCef_pluginGetNoExport(plugin));
  });
}

VALUE sceneGetUniqueName(VALUE self, VALUE baseName) {
  return withStringArgument(self, baseName, [](KeloCefScene scene, const char *base) {
    const VALUE unique =
        bridgeTextValueIf([&](KeloCefString out) { return api().KeloCef_sceneGetUniqueName(scene, base, out); });
    return NIL_P(unique) ? utf8String("") : unique;
  });
}

#define FN(f) RUBY_METHOD_FUNC(guarded<f>)

struct MethodRow {
  const char *name;
  VALUE (*function)(ANYARGS);
  int arity;
};

const MethodRow kMethods[] = {
    {"initialize", FN(sceneInitialize), -1},
    {"activate", FN(sceneActivate), 0},
    {"each", FN(sceneEach), 0},
    {"grep", FN(sceneGrep), 1},
    {"get_plugin_json", FN(sceneGetPluginJson), 1},
    {"get_plugin_json_with_dependencies", FN(sceneGetPluginJsonWithDependencies), 1},
    {"load_xml", FN(sceneLoadXml), 1},
    {"update_xml", FN(sceneUpdateXml), 1},
    {"clear!", FN(sceneClear), 0},
    {"name", FN(sceneName), 0},
    {"delete!", FN(sceneDelete), 0},
    {"clear_search_paths", FN(sceneClearSearchPaths), 0},
    {"add_search_path", FN(sceneAddSearchPath), 1},
    {"load_default_options", FN(sceneLoadDefaultOptions), 0},
    {"load_klopt", FN(sceneLoadKlopt), 1},
    {"set_param", FN(sceneSetParam), 3},
    {"get_param", FN(sceneGetParam), 2},
    {"set_userdata_param", FN(sceneSetUserdataParam), 3},
    {"get_userdata_param", FN(sceneGetUserdataParam), 2},
    {"[]", FN(sceneIndex), 1},
    {"get_plugin_structure", FN(sceneGetPluginStructure), 1},
    {"set_plugin_structure", FN(sceneSetPluginStructure), 2},
    {"set_scene_path", FN(sceneSetScenePath), 1},
    {"create_plugin", FN(sceneCreatePlugin), -1},
    {"create_plugin_from_json", FN(sceneCreatePluginFromJson), -1},
    {"update_plugin_from_json", FN(sceneUpdatePluginFromJson), -1},
    {"get_plugin_klass", FN(sceneGetPluginKlass), 1},
    {"get_plugin_type", FN(sceneGetPluginType), 1},
    {"rename_plugin", FN(sceneRenamePlugin), 2},
    {"duplicate_plugin", FN(sceneDuplicatePlugin), -1},
    {"delete_plugin", FN(sceneDeletePlugin), 1},
    {"has_plugin?", FN(sceneHasPlugin), 1},
    {"get_plugin_params", FN(sceneGetPluginParams), 1},
    {"find_file", FN(sceneFindFile), 1},
    {"set_no_export", FN(sceneSetNoExport), 2},
    {"get_no_export", FN(sceneGetNoExport), 1},
    {"get_unique_name", FN(sceneGetUniqueName), 1},
};

#undef FN

} // namespace

VALUE defineSceneClass(VALUE under, const char *name) {
  const VALUE klass = rb_define_class_under(under, name, rb_cObject);
  gSceneClass = klass;
  rb_gc_register_address(&gSceneClass);
  rb_include_module(klass, rb_mEnumerable);
  rb_define_alloc_func(klass, guarded<allocateRecord<SceneData, &sceneDataType>>);
  for (const MethodRow &row : kMethods) (rb_define_method)(klass, row.name, row.function, row.arity);
  rb_define_private_method(klass, "create_default_plugin", RUBY_METHOD_FUNC(guarded<sceneCreateDefaultPlugin>), 3);
  return klass;
}

KeloCefScene getSceneHandle(VALUE scene) { return sceneOf(scene); }

} // namespace KeloPlugin
