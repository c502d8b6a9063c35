#include "plugin/model_parsing.h"

#include <sched.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/host-api/host_c_api.h"
#include "plugin/face_extraction.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/joined_threads.h"
#include "plugin/ruby_protection.h"
#include "plugin/ruby_values.h"
#include "utils/debug_output.h"
#include "utils/thread_manager.h"

namespace KeloPlugin {

namespace {

// What one parse shares with its workers: the definitions on the host's active edit path, by
// entity id, with the transform that brings their faces into the coordinates of the context
// being edited; and how many of its workers are done. Each parse has its own: another may
// start while its workers run (on another Ruby thread, or inside it, from a script that one
// of its Ruby calls runs), and must neither change what they read nor miscount them.
struct ParseShared {
  std::map<int32_t, MeshTransform> activePathTransforms;
  std::atomic<int32_t> finishedWorkers{0};

  const MeshTransform *activeTransformOf(int32_t id) const {
    auto found = activePathTransforms.find(id);
    return found == activePathTransforms.end() ? nullptr : &found->second;
  }
};

VALUE gcProtect() { return rb_const_get(rb_path2class("Kelo"), rb_intern("GC_PROTECT")); }

// Keeps an object in Kelo::GC_PROTECT for the life of the guard, also when the parse
// leaves with an error. The object's id is the key: the Hash and Array kept here change
// while they are filled, which would change their hash as keys.
class Protected {
public:
  explicit Protected(VALUE object) : hash_(gcProtect()), id_(rb_obj_id(object)) {
    protectRuby([&] { return rb_hash_aset(hash_, id_, object); });
  }
  ~Protected() { rb_hash_delete(hash_, id_); }
  Protected(const Protected &) = delete;
  Protected &operator=(const Protected &) = delete;

private:
  VALUE hash_;
  VALUE id_;
};

MeshTransform toMeshTransform(VALUE transformation) {
  MeshTransform t{};
  protectRuby([&] {
    KeloRuby::toTransform(transformation, t.m);
    return Qnil;
  });
  return t;
}

int32_t entityIdOf(VALUE definition) {
  int32_t id = 0;
  protectRuby([&] {
    id = KeloRuby::toInt(rb_funcall(definition, rb_intern("entityID"), 0));
    return Qnil;
  });
  return id;
}

VALUE evalRuby(const char *text) {
  return protectRuby([&] { return rb_eval_string(text); });
}

void buildActivePathTransforms(ParseShared &shared) {
  std::map<int32_t, MeshTransform> &transforms = shared.activePathTransforms;
  transforms.clear();
  const VALUE path = evalRuby("Sketchup.active_model.active_path");
  if (!RTEST(path)) return;
  VALUE cache = evalRuby("Kelo::LiveScene.active.transform_cache");
  VALUE t = protectedCall(rb_path2class("Geom::Transformation"), "new");
  VALUE elements = protectedCall(path, "to_a");
  const long count = RARRAY_LEN(elements);
  for (long i = 0; i + 1 < count; ++i) {
    const VALUE element = RARRAY_AREF(elements, i);
    const VALUE x = protectedCall(cache, "fetch", 1, &element);
    if (RTEST(x)) {
      t = protectedCall(t, "*", 1, &x);
      const VALUE definition = protectedCall(element, "definition");
      transforms[entityIdOf(definition)] = toMeshTransform(protectedCall(t, "inverse"));
    }
  }
  if (count >= 1) {
    const VALUE definition = protectedCall(RARRAY_AREF(elements, count - 1), "definition");
    const VALUE inverse = evalRuby("Sketchup.active_model.edit_transform.inverse");
    transforms[entityIdOf(definition)] = toMeshTransform(inverse);
  }
  RB_GC_GUARD(elements);
  RB_GC_GUARD(cache);
  RB_GC_GUARD(t);
}

// The definitions that hold, directly or through nested instances, an instance of a
// component whose behaviour cuts openings, in the order they are found; and whether such
// a chain reaches the model's top level.
struct CutOpenings {
  VALUE containers = Qnil; // Array, kept on the stack of the caller
  bool model = false;

  bool contains(VALUE definition) const { return RTEST(rb_ary_includes(containers, definition)); }
};

void walk(CutOpenings &cuts, VALUE definition) {
  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  VALUE instances = protectedCall(protectedCall(definition, "instances"), "to_a");
  for (long i = 0; i < RARRAY_LEN(instances); ++i) {
    const VALUE parent = protectedCall(RARRAY_AREF(instances, i), "parent");
    if (rb_obj_class(parent) == host.model) {
      cuts.model = true;
    } else if (rb_obj_class(parent) == host.componentDefinition && !cuts.contains(parent)) {
      rb_ary_push(cuts.containers, parent);
      walk(cuts, parent);
    }
  }
  RB_GC_GUARD(instances);
}

void findCutOpenings(CutOpenings &cuts, VALUE definitions) {
  for (long i = 0; i < RARRAY_LEN(definitions); ++i) {
    const VALUE definition = RARRAY_AREF(definitions, i);
    const VALUE behavior = protectedCall(definition, "behavior");
    if (RTEST(behavior) && RTEST(protectedCall(behavior, "cuts_opening?"))) walk(cuts, definition);
  }
}

VALUE definitionsOf(VALUE model) { return protectedCall(protectedCall(model, "definitions"), "to_a"); }

// One definition or the model's top level into a new template (nil when the host gives
// no entity collection).
VALUE parseOne(MeshAccumulator &acc, VALUE object, bool useRubyEntities, const ParseShared &shared) {
  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  SUEntitiesRef entities{nullptr};
  int32_t id = 0;
  SUAttributeDictionaryRef info{nullptr};
  bool hasInfo = false;
  if (rb_obj_class(object) == host.componentDefinition) {
    const SUComponentDefinitionRef definition{DATA_PTR(object)};
    if (SUComponentDefinitionGetEntities(definition, &entities) != SU_ERROR_NONE) return Qnil;
    SUEntityGetID(SUComponentDefinitionToEntity(definition), &id);
    hasInfo = findAttributeDictionary(SUComponentDefinitionToEntity(definition), "KeloInfo", &info);
  } else if (SUModelGetEntities(SUModelRef{DATA_PTR(object)}, &entities) != SU_ERROR_NONE) {
    return Qnil;
  }
  if (entities.ptr == nullptr) return Qnil;
  const VALUE mesh = protectRuby([] { return newMeshTemplate(); });
  const Protected kept(mesh);
  MeshTemplateRecord *record = unwrapMeshTemplate(mesh);
  record->key = id == 0 ? rb_str_new_cstr("Model") : INT2FIX(id);
  acc.owner = record;
  VALUE rubyEntities = useRubyEntities ? protectedCall(object, "entities") : Qnil;
  fillTemplate(acc, entities, rubyEntities, hasInfo ? &info : nullptr, shared.activeTransformOf(id));
  RB_GC_GUARD(rubyEntities);
  return mesh;
}

// One worker's share of the definitions. It makes no Ruby call: the entity ids it finds
// become template keys on the calling thread once it has ended.
struct ParseJob {
  size_t first = 0, end = 0;
  const std::vector<SUComponentDefinitionRef> *definitions = nullptr;
  const std::vector<MeshTemplateRecord *> *templates = nullptr;
  std::vector<int32_t> *ids = nullptr;
  ParseShared *shared = nullptr;
  MeshAccumulator acc;

  void run() {
    for (size_t i = first; i < end; ++i) {
      acc.owner = (*templates)[i];
      const SUComponentDefinitionRef definition = (*definitions)[i];
      if (definition.ptr == nullptr) continue;
      int32_t id = 0;
      const bool known = SUEntityGetID(SUComponentDefinitionToEntity(definition), &id) == SU_ERROR_NONE;
      (*ids)[i] = known ? id : 0;
      SUEntitiesRef entities{nullptr};
      if (SUComponentDefinitionGetEntities(definition, &entities) != SU_ERROR_NONE) continue;
      SUAttributeDictionaryRef info{nullptr};
      const bool hasInfo = findAttributeDictionary(SUComponentDefinitionToEntity(definition), "KeloInfo", &info);
      try {
        fillTemplate(acc, entities, Qnil, hasInfo ? &info : nullptr, known ? shared->activeTransformOf(id) : nullptr);
      } catch (const std::exception &) {
        // Out of memory on a face: this definition's template stays as far as it got.
      }
    }
    KUtils::debugPrintf("parse_model: parse job done (%zu definitions)\r\n", end - first);
    shared->finishedWorkers.fetch_add(1);
  }
};

// Runs the jobs on threads and joins every one of them, also when the calling thread
// leaves with an error or starting a later thread fails.
class Workers {
public:
  Workers(std::vector<std::unique_ptr<ParseJob>> &jobs, ParseShared &shared) : shared_(shared) {
    for (auto &job : jobs) {
      if (job->first == job->end) {
        shared_.finishedWorkers.fetch_add(1);
        continue;
      }
      ParseJob *j = job.get();
      threads_.start([j] { j->run(); });
    }
  }
  void waitFor(int32_t count) {
    while (shared_.finishedWorkers.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads_.join();
  }

private:
  ParseShared &shared_;
  JoinedThreads threads_;
};

VALUE parseModelBody(VALUE model) {
  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  if (rb_obj_class(model) != host.model)
    protectRuby([] { return rb_raise(rb_eStandardError, "Expected Sketchup::Model"), Qnil; });
  ParseShared shared;
  buildActivePathTransforms(shared);

  VALUE definitions = definitionsOf(model);
  CutOpenings cuts;
  cuts.containers = rb_ary_new();
  findCutOpenings(cuts, definitions);

  // The definitions for the workers and their templates, made here on the calling thread.
  std::vector<SUComponentDefinitionRef> list;
  std::vector<MeshTemplateRecord *> templates;
  VALUE templateObjects = rb_ary_new();
  const Protected keptTemplates(templateObjects);
  for (long i = 0; i < RARRAY_LEN(definitions); ++i) {
    const VALUE definition = RARRAY_AREF(definitions, i);
    if (cuts.contains(definition)) continue;
    list.push_back(SUComponentDefinitionRef{DATA_PTR(definition)});
    const VALUE mesh = protectRuby([] { return newMeshTemplate(); });
    rb_ary_push(templateObjects, mesh);
    templates.push_back(unwrapMeshTemplate(mesh));
  }
  std::vector<int32_t> ids(list.size(), 0);

  const size_t workers = size_t(std::max(1, availableProcessors() - 1));
  const std::vector<size_t> bounds = splitJobs(list.size(), workers);
  std::vector<std::unique_ptr<ParseJob>> jobs;
  std::string split;
  for (size_t k = 0; k < workers; ++k) {
    auto job = std::make_unique<ParseJob>();
    job->first = bounds[k];
    job->end = bounds[k + 1];
    job->definitions = &list;
    job->templates = &templates;
    job->ids = &ids;
    job->shared = &shared;
    split += (k ? ", " : "") + std::to_string(job->end - job->first);
    jobs.push_back(std::move(job));
  }
  KUtils::debugPrintf("parse_model: %zu definitions on %zu workers: %s\r\n", list.size(), workers, split.c_str());

  const VALUE result = rb_hash_new();
  const Protected keptResult(result);
  {
    Workers running(jobs, shared); // joins on every way out of this block
    MeshAccumulator acc;
    for (long i = 0; i < RARRAY_LEN(cuts.containers); ++i) {
      const VALUE container = RARRAY_AREF(cuts.containers, i);
      const VALUE key = INT2FIX(entityIdOf(container));
      const VALUE mesh = parseOne(acc, container, true, shared);
      protectRuby([&] { return rb_hash_aset(result, key, mesh); });
    }
    const VALUE modelMesh = parseOne(acc, model, cuts.model, shared);
    protectRuby([&] { return rb_hash_aset(result, rb_str_new_cstr("Model"), modelMesh); });
    running.waitFor(int32_t(workers));
  }
  for (size_t i = 0; i < templates.size(); ++i) {
    templates[i]->key = ids[i] != 0 ? INT2FIX(ids[i]) : Qnil;
    const VALUE mesh = RARRAY_AREF(templateObjects, long(i));
    protectRuby([&] { return rb_hash_aset(result, templates[i]->key, mesh); });
  }
  RB_GC_GUARD(definitions);
  RB_GC_GUARD(cuts.containers);
  RB_GC_GUARD(templateObjects);
  return result;
}

VALUE parseDefinitionBody(VALUE object) {
  const KeloRuby::HostClasses &host = KeloRuby::hostClasses();
  const VALUE klass = rb_obj_class(object);
  if (klass != host.componentDefinition && klass != host.model)
    protectRuby(
        [] { return rb_raise(rb_eArgError, "Expected Sketchup::ComponentDefinition or Sketchup::Model"), Qnil; });
  ParseShared shared;
  buildActivePathTransforms(shared);
  VALUE model = klass == host.model ? object : protectedCall(object, "model");
  CutOpenings cuts;
  cuts.containers = rb_ary_new();
  findCutOpenings(cuts, definitionsOf(model));
  MeshAccumulator acc;
  const bool useRuby = klass == host.model ? cuts.model : cuts.contains(object);
  const VALUE mesh = parseOne(acc, object, useRuby, shared);
  RB_GC_GUARD(cuts.containers);
  RB_GC_GUARD(model);
  return mesh;
}

} // namespace

int availableProcessors() { return KUtils::getDefaultNumThreads(); }

std::vector<size_t> splitJobs(size_t n, size_t workers) {
  std::vector<size_t> bounds(workers + 1, 0);
  const size_t share = n / workers;
  bounds[1] = share + n % workers;
  for (size_t k = 2; k <= workers; ++k) bounds[k] = bounds[k - 1] + share;
  return bounds;
}

VALUE parseModel(VALUE, VALUE model) {
  return rubyBoundary([&] { return parseModelBody(model); });
}

VALUE parseDefinition(VALUE, VALUE object) {
  return rubyBoundary([&] { return parseDefinitionBody(object); });
}

} // namespace KeloPlugin
