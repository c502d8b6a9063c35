/*
 * Loads plug-in shared libraries into the manager and takes them out again. loadPlugins joins
 * folders with masks, loadLibraries turns a mask into full file paths, and loadLibrary opens one
 * file, records it and passes its descriptors to AttachDescCb. Unloading goes through
 * detachAndFree, which runs DetachDescCb while the library is still mapped. Both directions work
 * on the manager's table of libraries and its name index. Slot 0 of that table is the system
 * record, which has no module, so the unload loops stop at index 1.
 */
#include "utils/plugin_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "utils/file_names.h"
#include "utils/progress_callback.h"

namespace {

// Both limits count characters without the terminator, so buffers are declared one larger.
constexpr int kMaxMaskPath = 511;
constexpr int kMaxJoined = 1023;

} // namespace

// Accepts or refuses each descriptor of a newly loaded library.
class AttachDescCb : public EnumPluginDescCallback {
public:
  AttachDescCb(DefaultPluginManager *mgr, KUtils::ProgressCallback *progress, void *h)
      : manager(mgr), log(progress), host(h) {}

  // Looks through the whole manager for another descriptor with the same ID before accepting this
  // one. The library's own record is already in the table, so the search also meets desc itself
  // and has to pass over it. A refused descriptor is neither attached nor named, and the walk goes
  // on with the next one.
  int visit(PluginDesc *desc) override {
    if (!desc) return 1;
    int64_t id = desc->getPluginID();
    class Find : public EnumPluginDescCallback {
    public:
      Find(PluginDesc *excluded, int64_t wanted) : exclude(excluded), id(wanted) {}
      int visit(PluginDesc *d) override {
        if (d == exclude || !d || d->getPluginID() != id) return 1;
        found = d;
        return 0;
      }
      PluginDesc *found = nullptr;
      PluginDesc *exclude;
      int64_t id;
    } find(desc, id);
    manager->enumPluginDescs(&find);
    if (find.found) {
      if (log) log->warning("Duplicate plugin IDs: %s and %s", find.found->getName(), desc->getName());
      return 1;
    }
    if (log) log->debug("Found plugin \"%s\"", desc->getName());
    // Attaching comes before naming, so an attach that throws leaves no index entry for this
    // descriptor.
    desc->attach(host);
    manager->descNames.insert(desc->getName(), desc);
    return 1;
  }

  DefaultPluginManager *manager;
  KUtils::ProgressCallback *log;
  void *host;
};

// Detaches every descriptor of a library that leaves, refused ones too.
class DetachDescCb : public EnumPluginDescCallback {
public:
  DetachDescCb(void *h, DefaultPluginManager *mgr) : host(h), manager(mgr) {}
  int visit(PluginDesc *desc) override {
    if (!desc) return 1;
    manager->descNames.erase(desc->getName());
    desc->detach(host);
    return 1;
  }
  void *host;
  DefaultPluginManager *manager;
};

namespace {

// Whether a library offers a plug-in ID.
class EnumThisLibraryPlugins : public EnumPluginDescCallback {
public:
  explicit EnumThisLibraryPlugins(int64_t wanted) : id(wanted) {}
  int visit(PluginDesc *desc) override {
    if (desc && desc->getPluginID() == id) found = true;
    return 1;
  }
  bool found = false;
  int64_t id;
};

// Returns a pointer into path, not a copy, which lets loadLibraries cut its buffer at that spot.
// "/opt/p/a.so" gives "a.so", a path ending in a separator gives the empty string, and one without
// separators comes back whole.
const char *fileNamePart(const char *path) {
  const char *name = path;
  for (const char *p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

} // namespace

void *loadLib(const char *fileName, KUtils::ErrorChain &err) {
  // RTLD_NOW resolves undefined symbols during the load, so a missing function fails here and not
  // at its first call. RTLD_LOCAL keeps the library's symbols from serving libraries loaded later.
  void *module = fileName ? dlopen(fileName, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (module) return module;
  // The loader gives a text but no reliable error number.
  const char *text = fileName ? dlerror() : "no file name";
  err.add("loadLib", -1, "LoadLibrary failed (%i): %s", -1, text ? text : "unknown error");
  return nullptr;
}

PluginLibDesc *DefaultPluginManager::loadLibrary(const char *path, void *host, KUtils::ProgressCallback *log) {
  if (!path) return nullptr;
  if (log) log->debug("Loading plugin \"%s\"", path);
  // The record holds 512 bytes, so 511 characters plus the terminator still fit. Checking before
  // the load leaves nothing to undo.
  if (std::strlen(path) >= static_cast<size_t>(PluginLibRecord::kNameSize)) {
    if (log) log->error("Error loading plugin library \"%s\": %s", path, "path too long");
    return nullptr;
  }
  KUtils::ErrorChain err;
  void *module = loadLib(path, err);
  if (!module) {
    if (log) log->error("Error loading plugin library \"%s\": %s", path, err.first()->message);
    return nullptr;
  }
  GetLibDescFunc entry = reinterpret_cast<GetLibDescFunc>(dlsym(module, "getLibDesc"));
  if (!entry) {
    if (log) log->error("Error getting library description \"%s\"", path);
    dlclose(module);
    return nullptr;
  }
  PluginLibRecord record;
  std::memcpy(record.name, path, std::strlen(path) + 1);
  record.libDesc = nullptr;
  record.module = module;
  // The record goes in before the descriptors are visited, because the duplicate search walks this
  // table. With 3 records present the new one gets index 3, and on failure setCount(3) drops it
  // again.
  libraries.append(record);
  int recordIndex = libraries.count() - 1;
  // Stays null until the entry function has returned a description, which tells the failure branch
  // how far loading came.
  PluginLibDesc *lib = nullptr;
  bool failed = false;
  try {
    lib = entry();
    if (lib) {
      libraries[recordIndex].libDesc = lib;
      AttachDescCb attach(this, log, host);
      lib->enumPluginDescs(&attach);
    } else {
      failed = true;
    }
  } catch (...) {
    failed = true;
  }
  if (failed) {
    if (log) log->error("Error loading plugin library \"%s\"", path);
    libraries.setCount(recordIndex);
    // Descriptors attached before a throw stay named and point into the
    // library, so it stays loaded; one without description had none.
    if (!lib) dlclose(module);
    return nullptr;
  }
  if (log) log->debug("Plugin library \"%s\" loaded", path);
  return lib;
}

PluginLibDesc *DefaultPluginManager::loadLibraries(const char *fileMask, void *host, KUtils::ProgressCallback *log) {
  if (!fileMask) return nullptr;
  // The full path of the mask, cut after its folder part.
  char folder[kMaxMaskPath + 1];
  if (fileMask[0] == '/' || fileMask[0] == '\\') {
    if (std::strlen(fileMask) > static_cast<size_t>(kMaxMaskPath)) return nullptr;
    std::strcpy(folder, fileMask);
  } else {
    char cwd[kMaxMaskPath + 1];
    if (!getcwd(cwd, sizeof(cwd))) return nullptr;
    // snprintf returns the length it needed, so a result above 511 means the path was cut, and the
    // mask is given up.
    if (std::snprintf(folder, sizeof(folder), "%s/%s", cwd, fileMask) > kMaxMaskPath) return nullptr;
  }
  *const_cast<char *>(fileNamePart(folder)) = 0;

  if (log) log->debug("loadLibrary(%s)", fileMask);
  KUtils::FileNameList matches;
  if (!matches.find(fileMask)) return nullptr;

  int loaded = 0;
  PluginLibDesc *last = nullptr;
  for (int i = 0; i < matches.count(); ++i) {
    char path[2 * (kMaxMaskPath + 1)];
    std::snprintf(path, sizeof(path), "%s%s", folder, fileNamePart(matches[i]));
    // A file that fails to load is left out of the count, and the loop continues with the next
    // match.
    if (PluginLibDesc *lib = loadLibrary(path, host, log)) {
      ++loaded;
      last = lib;
    }
  }
  if (log) {
    log->info("%d plugin(s) loaded successfully", loaded);
    log->flush();
  }
  return last;
}

// Descriptors are detached first because their code may be gone after dlclose. The last record
// then fills the gap: removing 1 from records 0 to 3 moves record 3 into slot 1 and leaves three.
// The record goes even when dlclose reports failure, which reaches the caller only through freed.
void DefaultPluginManager::detachAndFree(int recordIndex, void *host, bool *freed) {
  PluginLibRecord &record = libraries[recordIndex];
  DetachDescCb detach(host, this);
  if (record.libDesc) record.libDesc->enumPluginDescs(&detach);
  *freed = dlclose(record.module) == 0;
  libraries[recordIndex] = libraries[libraries.count() - 1];
  libraries.setCount(libraries.count() - 1);
}

// False means either that no loaded library has this description or that dlclose failed; in the
// second case the record is gone all the same.
bool DefaultPluginManager::unloadLibrary(PluginLibDesc *lib, void *host) {
  for (int i = libraries.count() - 1; i >= 1; --i) {
    if (libraries[i].libDesc != lib) continue;
    bool freed = false;
    detachAndFree(i, host, &freed);
    return freed;
  }
  return false;
}

bool DefaultPluginManager::unloadAllLibraries(void *host) {
  bool all = true;
  // Going down from the end, each step removes the last record, so no unvisited one changes its
  // slot. A failed dlclose turns the result false but does not stop the loop.
  for (int i = libraries.count() - 1; i >= 1; --i) {
    bool freed = false;
    detachAndFree(i, host, &freed);
    if (!freed) all = false;
  }
  return all;
}

// Finds the first library that offers the plug-in's ID and copies its path, cut to fit: with size
// 8, "/opt/a.so" becomes "/opt/a.". The result is true even when the path was cut or buf is null.
// A descriptor registered by the program itself yields an empty path, since the system record is
// searched too.
bool DefaultPluginManager::getPluginFileName(Plugin *plugin, char *buf, int size) {
  if (!plugin) return false;
  int64_t id = plugin->getPluginID();
  for (int i = 0; i < libraries.count(); ++i) {
    EnumThisLibraryPlugins look(id);
    libraries[i].libDesc->enumPluginDescs(&look);
    if (!look.found) continue;
    if (buf && size > 0) {
      int n = static_cast<int>(std::strlen(libraries[i].name));
      if (n > size - 1) n = size - 1;
      std::memcpy(buf, libraries[i].name, static_cast<size_t>(n));
      buf[n] = 0;
    }
    return true;
  }
  return false;
}

void *DefaultPluginManager::getLibraryProc(const char *libFileName, const char *procName) {
  if (!libFileName || !procName) return nullptr;
  for (int i = 0; i < libraries.count(); ++i) {
    // Only the file name is compared, exactly and with its extension; the first record that
    // matches decides the answer.
    if (std::strcmp(fileNamePart(libraries[i].name), libFileName) != 0) continue;
    return libraries[i].module ? dlsym(libraries[i].module, procName) : nullptr;
  }
  return nullptr;
}

// Null arguments skip the loading and still give true, as does a mask that loads nothing.
bool loadPlugins(PluginManager *mgr, const char *dirs, const char *masks, void *host, KUtils::ProgressCallback *log) {
  bool result = true;
  if (mgr && dirs && masks) {
    KUtils::ListTokenizer folders;
    for (const char *dir = folders.first(dirs); dir; dir = folders.next()) {
      char folder[kMaxJoined + 1];
      std::snprintf(folder, sizeof(folder), "%s", dir);
      KUtils::ListTokenizer maskList;
      for (const char *mask = maskList.first(masks); mask; mask = maskList.next()) {
        char joined[kMaxJoined + 1];
        std::snprintf(joined, sizeof(joined), "%s%s", folder, mask);
        char *text = joined;
        while (*text == ' ' || *text == '\t') ++text;
        // A leading pair of separators names a network path and keeps both.
        bool pair = (text[0] == '\\' && text[1] == '\\') || (text[0] == '/' && text[1] == '/');
        // Starting one character later keeps the first separator of a pair out of the collapse:
        // "//srv//p" becomes "//srv/p".
        KUtils::collapseSeparators(pair ? text + 1 : text);
        if (log) log->info("Loading plugins from \"%s\"", text);
        // The try block covers a single folder and mask, so an exception costs that combination
        // alone and the remaining ones are still tried.
        try {
          mgr->loadLibraries(text, host, log);
        } catch (...) {
          if (log) log->error("Fatal error loading plugins.");
          result = false;
        }
      }
    }
  }
  if (log) log->info("Finished loading plugins.");
  return result;
}
