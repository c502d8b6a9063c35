#include "kelocef/kelocefapi/scene_file_packing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/file_lookup.h"
#include "kelocef/kelocefapi/folder_lock.h"
#include "kelocef/kelocefapi/plugin_container.h"
#include "kelocef/kelocefapi/plugin_descriptions.h"
#include "kelocef/kelocefapi/xml_scene_writer.h"
#include "sdk/module_dir.h"
#include "sdk/scoped_lock.h"
#include "utils/file_replacement.h"
#include "utils/held_folder.h"
#include "utils/pending_writes.h"

extern char **environ;

namespace KeloCef {

namespace {

// The name a file gets in the maps folder: its own, or with "_1", "_2" ... before the
// extension when another file already took it.
std::string distinctName(const std::string &name, const std::set<std::string> &taken) {
  if (!taken.count(name)) return name;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string extension = stem.size() == name.size() ? std::string() : name.substr(dot);
  for (int n = 1;; ++n) {
    const std::string candidate = stem + "_" + std::to_string(n) + extension;
    if (!taken.count(candidate)) return candidate;
  }
}

const char kPackFolderPrefix[] = "kelo-pack-";

// Where the private folders of packs go: the temporary folder of the environment (TMPDIR,
// TMP, TEMP), else /tmp.
std::string packFolderBase() {
  std::string base;
  if (!getEnvironmentVariable("TMPDIR", base) && !getEnvironmentVariable("TMP", base) &&
      !getEnvironmentVariable("TEMP", base))
    base = "/tmp";
  return base;
}

// Runs the program with the arguments, no shell, input and output on /dev/null; the
// exit status, or -1 when it did not start. The program is given the descriptor held
// (when not -1): it holds what that descriptor holds for as long as it runs.
int runProgram(const std::vector<std::string> &args, int held) {
  std::vector<char *> argv = spawnArguments(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A descriptor put onto itself is kept open across the exec.
  if (held > 2) posix_spawn_file_actions_adddup2(&actions, held, held);
  // The archiver runs with no signal blocked (the saving thread holds the ending ones).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (started != 0) {
    errno = started;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The archive made in the private folder saved as every other file is: a link keeps
// pointing at the archive it names, which keeps its permissions, owner and attributes;
// an archive the user may not write, or no regular file, is refused; a copy that fails
// keeps the old archive. False with the reason in the file error.
bool saveArchive(const std::string &from, const std::string &to) {
  const int code = KUtils::copyFileReplacing(from.c_str(), to.c_str());
  if (code == 0) return true;
  return setFileError("cannot write \"" + to + "\": " + KUtils::fileWriteErrorText(code));
}

// Whether two names hold regular files of the same bytes. Nothing else is opened for
// reading (a pipe would wait for a writer).
bool sameContent(const std::string &a, const std::string &b) {
  const int fa = open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int fb = fa < 0 ? -1 : open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat sa {
  }, sb{};
  bool same = fb >= 0 && fstat(fa, &sa) == 0 && fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) &&
              sa.st_size == sb.st_size;
  char bufferA[65536], bufferB[65536];
  while (same) {
    const ssize_t n = read(fa, bufferA, sizeof bufferA);
    if (n <= 0) {
      same = n == 0;
      break;
    }
    ssize_t got = 0;
    while (got < n) {
      const ssize_t m = read(fb, bufferB + got, size_t(n - got));
      if (m <= 0) break;
      got += m;
    }
    same = got == n && std::memcmp(bufferA, bufferB, size_t(n)) == 0;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// The copy of a file in the maps folder: under its own name, or, where that name holds
// another file (a map of another material saved there), under the first free one of
// "name_1.ext", "name_2.ext" ...; a name that holds the same bytes is used as it is. No
// file in the folder is ever replaced, also when two saves run at once. Names in taken
// belong to other files of this save. The name used, or empty with the reason in the
// file error.
// made tells whether the copy is a new file of this save (one that held the same bytes
// already is not).
std::string copyMap(const std::string &file, const std::string &maps, std::set<std::string> &taken, bool &made) {
  made = false;
  std::set<std::string> tried = taken;
  const std::string own = fileNameWithExtension(file);
  for (;;) {
    const std::string name = distinctName(own, tried);
    tried.insert(name);
    const std::string path = maps + "/" + name;
    struct stat st {};
    int code = lstat(path.c_str(), &st) == 0 ? EEXIST : KUtils::copyFileReplacing(file.c_str(), path.c_str(), true);
    made = code == 0;
    if (code == EEXIST && sameContent(file, path)) code = 0;
    if (code == 0) {
      taken.insert(name);
      return name;
    }
    if (code != EEXIST) {
      setFileError("cannot copy \"" + file + "\" to \"" + path + "\": " + KUtils::fileWriteErrorText(code));
      return std::string();
    }
  }
}

} // namespace

void collectStringValues(PluginContainer &container, std::set<std::string> &out, const std::string *pluginName) {
  ScopedLock guard(container.lockObject());
  PluginList plugins;
  if (pluginName != nullptr)
    container.getReferenceClosure(*pluginName, plugins);
  else
    for (const auto &[name, plugin] : container.plugins()) plugins.push_back(plugin.get());
  for (PluginRecord *plugin : plugins)
    for (const bool userData : {false, true})
      for (const auto &[entry, value] : plugin->values(userData)) {
        const ParamDescription *d = findParamDescription(plugin->className, entry);
        if (d != nullptr && d->type == "string") out.insert(value);
      }
}

void findFiles(PluginContainer &container, std::vector<std::string> &out, const std::string *pluginName) {
  std::set<std::string> candidates;
  collectStringValues(container, candidates, pluginName);
  std::set<std::string> found;
  for (const std::string &candidate : candidates) {
    std::string path;
    if (!candidate.empty() && container.findFile(candidate, path, 1)) found.insert(path);
  }
  out.assign(found.begin(), found.end());
}

bool packMaterial(PluginContainer &container, const std::string &pluginName, const std::string &path,
                  const std::string *preview) {
  if (pluginName.size() < 2) return false;
  // A signal that ends the host waits until the copies are in place or taken back (the
  // host may leave the ending signals at their defaults, which would leave them half made).
  KUtils::EndingHold hold;
  // The material's own file is checked before any map is copied: a save that cannot
  // write it (no such folder, a folder or a pipe by its name) copies nothing. The folder
  // must exist, as for every other save; only "maps" is made in it.
  const std::string folder = folderOfPath(path);
  const std::string where = folder.empty() ? std::string(".") : folder;
  // The reasons are the ones the material's own write would give.
  struct stat target {};
  const int folderCode = stat(where.c_str(), &target) != 0 ? errno : S_ISDIR(target.st_mode) ? 0 : ENOTDIR;
  if (folderCode != 0) return setFileError(std::strerror(folderCode));
  if (KUtils::checkOutputFile(path.c_str()) != 0) return setFileError("not a regular file");
  std::vector<std::string> files;
  findFiles(container, files, &pluginName);
  const std::string mapsText = "./maps";
  MapsNames names;
  // The material written over a map it names would destroy the map.
  for (const std::string &file : files)
    if (KUtils::sameFile(path.c_str(), file.c_str()))
      return setFileError("cannot write \"" + path + "\": it is the map \"" + file + "\" of the material");
  // A save that fails takes back the copies it made (and the maps folder, when it made
  // it and nothing else is in it): they would be left beside a material never written.
  const std::string maps = where + "/maps";
  std::vector<std::string> copies;
  bool madeMaps = false;
  const auto fail = [&](bool result) {
    for (const std::string &copy : copies) unlink(copy.c_str());
    if (madeMaps) rmdir(maps.c_str());
    return result;
  };
  // The maps folder is held by one material save at a time (threads and processes alike):
  // a save that fails takes back its copies, which a save running beside it could otherwise
  // have found there and named.
  FolderLock mapsLock;
  if (!files.empty()) {
    std::string reason;
    if (!mapsLock.take(maps, true, reason, &madeMaps)) {
      madeMaps = false; // another save may be using it
      return setFileError(reason);
    }
    std::set<std::string> taken;
    // A map that cannot be copied fails the save: the material would name a file that
    // is not there.
    for (const std::string &file : files) {
      bool made = false;
      const std::string name = copyMap(file, maps, taken, made);
      if (made) copies.push_back(maps + "/" + name);
      if (name.empty()) return fail(false);
      if (KUtils::sameFile(path.c_str(), (maps + "/" + name).c_str())) {
        setFileError("cannot write \"" + path + "\": it is the copy of the map \"" + file + "\"");
        return fail(false);
      }
      names[file] = name;
    }
  }
  // The record is looked up and written under one hold of the lock: another thread may
  // delete the plugin at any moment before it.
  ScopedLock guard(container.lockObject());
  PluginRecord *plugin = container.getPlugin(pluginName);
  if (plugin == nullptr || !saveXmlFile(container, {plugin}, path, "klmat", preview, &mapsText, &names))
    return fail(false);
  return true;
}

void sweepLeftPackFolders() {
  for (const KUtils::SweptFolder &folder : KUtils::sweepAbandonedFolders(packFolderBase(), kPackFolderPrefix))
    debugLine(folder.removed
                  ? "The temporary folder " + folder.path + " of a pack that has ended is removed"
                  : "The temporary folder " + folder.path + " of a pack that has ended stays: " + folder.reason);
}

bool packScene(PluginContainer &container, const std::string &archiver, const std::string &archivePath,
               const std::string &extraFile, const std::vector<std::string> &files) {
  if (archiver.empty() || archivePath.empty()) return false;
  // A signal that ends the host waits until the private folder and the archiver are gone.
  KUtils::EndingHold hold;
  const size_t dot = archivePath.rfind('.');
  const std::string archive = dot != std::string::npos && archivePath.compare(dot, std::string::npos, ".zip") == 0
                                  ? archivePath
                                  : archivePath + ".zip";
  std::vector<std::string> packed = files;
  if (packed.empty()) findFiles(container, packed, nullptr);
  if (!extraFile.empty()) packed.push_back(extraFile);
  // The archive written over a file it packs would destroy that file.
  for (const std::string &file : packed)
    if (KUtils::sameFile(archive.c_str(), file.c_str())) {
      debugLine("packScene: the archive " + archive + " is one of the files to pack");
      return false;
    }

  // The folder is held while the pack runs, and by the archiver while it does (a host
  // killed outright leaves it running): a later pack or start removes it once neither is.
  const std::string base = packFolderBase();
  sweepLeftPackFolders();
  KUtils::HeldFolder held;
  if (!held.make(base, kPackFolderPrefix)) {
    debugLine("packScene: no temporary folder: " + lastSystemErrorText());
    return false;
  }
  const std::string folder = held.path();
  // The archive holds every file under its name alone, and the archiver refuses two of
  // one name: a later file whose name is taken goes in as a copy named as the maps
  // copies are ("wood_1.png"). A path given twice is packed once.
  std::vector<std::string> operands;
  std::set<std::string> paths, taken;
  bool staged = true;
  for (const std::string &file : packed) {
    const std::string path = fullPath(file, std::string());
    if (!paths.insert(path).second) continue;
    const std::string name = fileNameWithExtension(path);
    const std::string distinct = distinctName(name, taken);
    taken.insert(distinct);
    if (distinct == name) {
      operands.push_back(path);
      continue;
    }
    const std::string copies = folder + "/renamed";
    const std::string copy = copies + "/" + distinct;
    if (!makeFolders(copies) || !copyFile(path, copy)) {
      debugLine("packScene: cannot copy " + path + " to pack it as " + distinct + ": " + lastSystemErrorText());
      staged = false;
      break;
    }
    operands.push_back(copy);
  }
  // The archiver makes the archive itself: the reserved name is freed again inside
  // the folder only we can write to.
  std::string temporary = folder + "/" + fileNameWithExtension(archive) + "-XXXXXX.zip";
  const int fd = staged ? mkstemps(temporary.data(), 4) : -1;
  if (fd >= 0) {
    close(fd);
    unlink(temporary.c_str());
  }
  std::vector<std::string> args = {archiver, "a", "-tzip", temporary, "--"};
  args.insert(args.end(), operands.begin(), operands.end());
  const int status = fd < 0 ? -1 : runProgram(args, held.descriptor());
  bool packedAll = false;
  if (staged && status != 0)
    debugLine("packScene: the archiver " + archiver + " " +
              (status < 0 ? "did not start: " + lastSystemErrorText() : "ended with " + std::to_string(status)));
  else if (staged && !saveArchive(temporary, archive))
    debugLine("packScene: " + lastFileErrorText());
  else
    packedAll = staged;
  held.remove();
  return packedAll;
}

} // namespace KeloCef
