/*
 * Turns a script name into an absolute path without extension, which serves both as the key of the
 * loaded set and as the stem for the file checks. A plain ".rb", or no file at all, goes to Ruby's
 * require. Otherwise requireCrypt opens the ".rbc", passes it through rb_ensure to
 * loadScrambledScript, which decodes and evaluates it in memory, and then records the key.
 */
#include "plugin/script_loader.h"
#include "plugin/ruby_protection.h"

#include <ruby/encoding.h>

#include <set>
#include <string>

#include "plugin/ruby_values.h"
#include "plugin/scrambled_script.h"

namespace KeloPlugin {

namespace {

// Full paths of the scrambled scripts loaded so far; plain scripts are the run time's.
std::set<std::string> &loadedScripts() {
  // Never freed, so no static destructor takes the set away at process exit.
  static std::set<std::string> *scripts = new std::set<std::string>;
  return *scripts;
}

bool isLoaded(VALUE key) {
  return loadedScripts().count(std::string(RSTRING_PTR(key), static_cast<size_t>(RSTRING_LEN(key)))) != 0;
}

void markLoaded(VALUE key) {
  loadedScripts().insert(std::string(RSTRING_PTR(key), static_cast<size_t>(RSTRING_LEN(key))));
}

bool fileFound(VALUE path, const char *extension) {
  // The path has no extension of its own: "/a/b" is looked up as "/a/b.rb" or "/a/b.rbc".
  const VALUE candidate = rb_str_plus(path, rb_str_new_cstr(extension));
  // The run time answers 0 (false) when there is no such file.
  return RTEST(rb_find_file(candidate));
}

VALUE requireOrdinary(VALUE key) { return rb_funcall(rb_mKernel, rb_intern("require"), 1, key); }

VALUE passToSuper(int argc, VALUE *argv, VALUE) { return rb_call_super(argc, argv); }

struct ScrambledLoad {
  VALUE file;
  VALUE path;
};

VALUE loadBody(VALUE data) {
  const auto *load = reinterpret_cast<const ScrambledLoad *>(data);
  return loadScrambledScript(load->file, load->path);
}

VALUE closeFile(VALUE file) { return rb_funcall(file, rb_intern("close"), 0); }

} // namespace

VALUE loadScrambledScript(VALUE file, VALUE path) {
  VALUE text = rb_enc_str_new("", 0, rb_utf8_encoding());
  for (;;) {
    const VALUE line = rb_funcall(file, rb_intern("gets"), 0);
    if (NIL_P(line)) break;
    rb_str_buf_append(text, rb_funcall(line, rb_intern("force_encoding"), 1, rb_str_new_cstr("UTF-8")));
  }
  // The decoding writes straight into the string's buffer, so Ruby must first make that buffer
  // unshared and writable.
  rb_str_modify(text);
  unscrambleScript(reinterpret_cast<uint8_t *>(RSTRING_PTR(text)), static_cast<size_t>(RSTRING_LEN(text)));

  rb_define_method(rb_cObject, "eval", RUBY_METHOD_FUNC(guarded<passToSuper>), -1);
  const VALUE top = rb_eval_string("self");
  const VALUE binding = rb_eval_string("binding");
  rb_funcall(top, rb_intern("eval"), 3, text, binding, path);
  RB_GC_GUARD(text);
  return Qtrue;
}

VALUE requireCrypt(VALUE, VALUE base, VALUE name) {
  const VALUE folder = rb_funcall(rb_cFile, rb_intern("dirname"), 1, base);
  KeloRuby::expectType(folder, T_STRING);
  if (!RB_TYPE_P(name, T_STRING)) rb_raise(rb_eStandardError, "Expected String but got %s", KeloRuby::className(name));
  const VALUE path = rb_funcall(rb_cFile, rb_intern("expand_path"), 2, name, folder);
  const VALUE key = rb_str_dup(path);

  if (isLoaded(key)) return Qfalse;
  if (fileFound(path, ".rb")) return requireOrdinary(key);
  if (!fileFound(path, ".rbc")) return requireOrdinary(key);

  const VALUE scrambled = rb_str_plus(path, rb_str_new_cstr(".rbc"));
  const VALUE file = rb_funcall(rb_cFile, rb_intern("open"), 2, scrambled, rb_str_new_cstr("rb"));
  ScrambledLoad load{file, key};
  // rb_ensure closes the file even when the script raises. The body ends before this call returns,
  // so load can live on the stack.
  const VALUE result = rb_ensure(guarded<loadBody>, reinterpret_cast<VALUE>(&load), closeFile, file);
  // A script that raises never gets here, so its key stays unmarked and a later call tries it
  // again.
  if (RTEST(result)) markLoaded(key);
  return result;
}

} // namespace KeloPlugin
