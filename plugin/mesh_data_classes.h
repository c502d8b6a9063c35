#pragma once

#include <ruby.h>

#include "plugin/mesh_tables.h"

// The Ruby classes Kelo::IntTable, VectorTable, MaterialTable, BaseMeshTemplate and
// KeloImage over the records of mesh_tables.h. Every method checks its receiver (and the
// tables it unwraps) and raises ArgumentError "invalid self" for anything else.
namespace KeloPlugin {

// Each defines its class under the module, keeps the class handle for the kind checks and
// returns it; start-up calls them in its class order.
VALUE defineIntTableClass(VALUE under, const char *name);
VALUE defineVectorTableClass(VALUE under, const char *name);
VALUE defineMaterialTableClass(VALUE under, const char *name);
VALUE defineBaseMeshTemplateClass(VALUE under, const char *name);
VALUE defineKeloImageClass(VALUE under, const char *name);

// The record of a VectorTable / BaseMeshTemplate, or "invalid self".
VectorArray *unwrapVectorTable(VALUE table);
IntArray *unwrapIntTable(VALUE table);
MeshTemplateRecord *unwrapMeshTemplate(VALUE mesh);
// A new BaseMeshTemplate through the class's own new.
VALUE newMeshTemplate();

} // namespace KeloPlugin
