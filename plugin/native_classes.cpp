/*
 * Creates the plug-in's Ruby classes by walking two tables of names and define functions, first
 * directly under the main module, then under a submodule made in between. The values the define
 * functions return are dropped.
 */
#include "plugin/native_classes.h"

#include "plugin/event_bridge.h"
#include "plugin/klmesh_file_class.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/scene_class.h"
#include "plugin/rpc_class.h"

namespace KeloPlugin {

namespace {

// Adapter to the table's signature: defineCallbackClass takes no name, so the one in the row is
// ignored.
VALUE defineCallback(VALUE under, const char *) {
  defineCallbackClass(under);
  return Qnil;
}

struct NativeClassRow {
  const char *name;
  VALUE (*define)(VALUE under, const char *name);
};

const NativeClassRow kClasses[] = {
    {"IntTable", defineIntTableClass},
    {"VectorTable", defineVectorTableClass},
    {"KLMeshFile", defineKLMeshFileClass},
    {"KeloImage", defineKeloImageClass},
    {"Callback", defineCallback},
    {"MaterialTable", defineMaterialTableClass},
    {"BaseMeshTemplate", defineBaseMeshTemplateClass},
    {"Scene", defineSceneClass},
};

const NativeClassRow kThirdPartyClasses[] = {
    {"RPC", defineRpcClass},
};

} // namespace

void defineNativeClasses(VALUE kelo) {
  for (const NativeClassRow &row : kClasses) row.define(kelo, row.name);
  // Needed before the second loop, whose rows take this module as their parent.
  const VALUE thirdParty = rb_define_module_under(kelo, "ThirdParty");
  for (const NativeClassRow &row : kThirdPartyClasses) row.define(thirdParty, row.name);
}

} // namespace KeloPlugin
