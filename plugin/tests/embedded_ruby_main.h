#pragma once

// The main of a test that runs Ruby inside its own process, and the set-up steps such tests
// share. Ruby is started on the main thread and runs there for the whole run: the plug-in
// delivers its events to that thread, and the interpreter's stack base is the frame of
// runTestsInRuby, below every test.

#include <gtest/gtest.h>
#include <ruby.h>

#include <cstdio>
#include <memory>
#include <string>

#include "plugin/event_poller.h"
#include "plugin/kelocef_api_binding.h"
#include "plugin/mesh_data_classes.h"
#include "plugin/plugin_state.h"
#include "plugin/ruby_values.h"
#include "sdk/sdk_library.h"

namespace KeloPluginTest {

// Starts Ruby, runs setUp (false: it has said what failed, and the run ends with 1), then
// the tests, then Ruby's clean-up.
template <class SetUp> int runTestsInRuby(int argc, char **argv, SetUp setUp) {
  RUBY_INIT_STACK;
  ruby_init();
  ruby_init_loadpath();
  if (!setUp()) return 1;
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ruby_cleanup(0);
  return result;
}

inline int runTestsInRuby(int argc, char **argv) {
  return runTestsInRuby(argc, argv, [] { return true; });
}

// The build's host stand-in loaded, and its classes cached for the value helpers.
inline bool loadHostStandin() {
  rb_ary_push(rb_gv_get("$LOAD_PATH"), rb_str_new_cstr(KELO_BIN_DIR "/host-api"));
  int state = 0;
  rb_protect([](VALUE) -> VALUE { return rb_require("sketchup_standin"); }, Qnil, &state);
  if (state != 0) {
    fprintf(stderr, "the host stand-in did not load\n");
    return false;
  }
  KeloRuby::cacheHostClasses();
  return true;
}

// The renderer library (into slot) and the bridge bound from the build's folder; a module
// Kelo with the tables the plug-in's events use, and the event poller made on this thread, so
// that the renderer's and the bridge's notifications are queued for the main thread.
inline bool bindLibrariesWithEvents(std::unique_ptr<Kelo::SDKLibrary> &slot) {
  std::string error;
  if (!Kelo::bindSDKFromFolder(KELO_BIN_DIR, slot, &error) || !loadKeloCefApi(KELO_BIN_DIR "/libkelocefapi.so")) {
    fprintf(stderr, "libraries not bound: %s\n", error.c_str());
    return false;
  }
  KeloPlugin::pluginState().keloModule = rb_eval_string("module Kelo; CALLBACKS = {}; GC_PROTECT = {}; end; Kelo");
  KeloCef::getSceneEventPoller();
  return true;
}

// Module Kelo with its GC_PROTECT and the mesh data classes the model parsing fills.
inline VALUE defineMeshDataClasses() {
  const VALUE kelo = rb_define_module("Kelo");
  rb_define_const(kelo, "GC_PROTECT", rb_hash_new());
  KeloPlugin::defineIntTableClass(kelo, "IntTable");
  KeloPlugin::defineVectorTableClass(kelo, "VectorTable");
  KeloPlugin::defineMaterialTableClass(kelo, "MaterialTable");
  KeloPlugin::defineBaseMeshTemplateClass(kelo, "BaseMeshTemplate");
  return kelo;
}

} // namespace KeloPluginTest
