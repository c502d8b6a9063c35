#include "plugin/rpc_class.h"
#include "plugin/ruby_protection.h"

#include <optional>
#include <string>

#include "plugin/plugin_renderer.h"
#include "plugin/rpc_plugin_sample.h"
#include "plugin/ruby_records.h"
#include "plugin/ruby_values.h"
#include "sdk/kelo_exception.h"
#include "sdk/sdk_library.h"

namespace KeloPlugin {

namespace {

// What each Kelo::ThirdParty::RPC object wraps: the content item and its id.
struct RpcRecord {
  ArchVisionPluginSample::RenderableObject object;
  std::string id;
};

const rb_data_type_t rpcRecordType = recordType<RpcRecord>("Kelo::ThirdParty::RPC");

VALUE gRpcClass = Qnil;

RpcRecord *rpcRecord(VALUE object) { return recordOf<RpcRecord>(object, &rpcRecordType, gRpcClass); }

VALUE rpcInitialize(VALUE self, VALUE id) {
  RpcRecord *record = rpcRecord(self);
  if (!record->object.IsValid()) rb_raise(rb_eStandardError, "RenderableObject is not valid");
  KeloRuby::expectType(id, T_STRING);
  record->id.assign(RSTRING_PTR(id), size_t(RSTRING_LEN(id)));
  const char *text = record->id.c_str();
  if (!record->object.SetRPCById(text)) rb_raise(rb_eStandardError, "Invalid RPC id: %s", record->id.c_str());
  return self;
}

VALUE rpcEnabled(VALUE) {
  // True exactly when there is no API object.
  return rpcApi() == nullptr ? Qtrue : Qfalse;
}

// The export itself, with every C++ object of it gone before the caller makes Ruby values:
// the name of the mesh plugin, or nothing when the export failed.
std::optional<std::string> exportItem(RpcRecord &record, Kelo::KeloRenderer &renderer, const Kelo::Vector &v) {
  try {
    const std::string name = "/RPC-" + record.id + "-" + v.toString();
    const int64_t existing = Kelo::sdkEntry(Kelo::Kelo_KeloRenderer_getPluginID)(renderer.getHandle(), name.c_str());
    if (existing != 0 && existing != -1) return name;
    if (record.object.ExportToRenderer(&renderer, &name, &v)) return name;
  } catch (const Kelo::KeloException &) {
    // The library went away under the export: nothing was made.
  }
  return std::nullopt;
}

} // namespace

VALUE defineRpcClass(VALUE under, const char *name) {
  ArchVisionPluginSample::PluginEntry::Init();
  gRpcClass = rb_define_class_under(under, name, rb_cObject);
  rb_gc_register_address(&gRpcClass);
  rb_define_alloc_func(gRpcClass, guarded<allocateRecord<RpcRecord, &rpcRecordType>>);
  rb_define_method(gRpcClass, "initialize", RUBY_METHOD_FUNC(guarded<rpcInitialize>), 1);
  rb_define_singleton_method(gRpcClass, "enabled?", RUBY_METHOD_FUNC(guarded<rpcEnabled>), 0);
  return gRpcClass;
}

VALUE exportRpc(VALUE, VALUE rpc, VALUE x, VALUE y, VALUE z) {
  RpcRecord *record = rpcRecord(rpc);
  const Kelo::Vector v{float(NUM2DBL(x)), float(NUM2DBL(y)), float(NUM2DBL(z))};
  Kelo::KeloRenderer &renderer = ensureRendererOrRaise();
  VALUE result = Qnil;
  {
    const std::optional<std::string> name = exportItem(*record, renderer, v);
    if (name) result = rb_str_new(name->data(), long(name->size()));
  }
  return result;
}

} // namespace KeloPlugin
