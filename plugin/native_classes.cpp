#include "plugin/native_classes.h"

#include "plugin/event_bridge.h"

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

// IntTable, VectorTable and KeloImage share an initialize that takes nothing and does
// nothing.
VALUE initializeNothing(VALUE self)
{
    return self;
}

VALUE defineTableClass(VALUE under, const char *name)
{
    const VALUE klass = defineAllocationOnly(under, name);
    rb_define_method(klass, "initialize", RUBY_METHOD_FUNC(initializeNothing), 0);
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
    {"IntTable", defineTableClass},
    {"VectorTable", defineTableClass},
    {"KLMeshFile", defineAllocationOnly},
    {"KeloImage", defineTableClass},
    {"Callback", defineCallback},
    {"MaterialTable", defineAllocationOnly},
    {"BaseMeshTemplate", defineAllocationOnly},
    {"Scene", defineAllocationOnly},
};

const NativeClassRow kThirdPartyClasses[] = {
    {"RPC", defineAllocationOnly},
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
