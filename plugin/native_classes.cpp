#include "plugin/native_classes.h"

#include "plugin/event_bridge.h"
#include "plugin/klmesh_file_class.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/scene_class.h"
#include "plugin/rpc_class.h"

namespace KeloPlugin {

namespace {

// Classes whose records come with later parts of the plug-in: allocation of an empty
// record only, so that the module has its final shape.
struct EmptyRecord {
};

void freeEmptyRecord(void *record)
{
    delete static_cast<EmptyRecord *>(record);
}

const rb_data_type_t emptyRecordType = {
    "Kelo native record", {nullptr, freeEmptyRecord, nullptr, nullptr, {nullptr}}, nullptr, nullptr, 0};

VALUE allocateEmptyRecord(VALUE klass)
{
    return TypedData_Wrap_Struct(klass, &emptyRecordType, new EmptyRecord);
}

VALUE defineAllocationOnly(VALUE under, const char *name)
{
    const VALUE klass = rb_define_class_under(under, name, rb_cObject);
    rb_define_alloc_func(klass, allocateEmptyRecord);
    return klass;
}

VALUE defineCallback(VALUE under, const char *)
{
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

void defineNativeClasses(VALUE kelo)
{
    for (const NativeClassRow &row : kClasses)
        row.define(kelo, row.name);
    const VALUE thirdParty = rb_define_module_under(kelo, "ThirdParty");
    for (const NativeClassRow &row : kThirdPartyClasses)
        row.define(thirdParty, row.name);
}

} // namespace KeloPlugin
