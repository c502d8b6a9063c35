// The files a scene names: the found list, a material packed with its "maps" folder
// (copies checked with sha256sum, colliding names kept apart) and ZIP archives made by
// the real 7z, listed with zipinfo, for names a shell would have taken apart.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/scene_file_packing.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/module_dir.h"
#include "utils/held_folder.h"

namespace {

using kelocef_test::DebugCapture;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

std::string run(const std::string &command) { return kelocef_test::runCommand(command); }

std::string sha256(const std::string &path) { return run("sha256sum < '" + path + "'"); }

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class Packing : public ::testing::Test {
protected:
  KeloCef::PluginRecord *make(const char *cls, const char *name) {
    std::string made;
    EXPECT_TRUE(scene.createPlugin(cls, name, made, false, false, true));
    return scene.getPlugin(made);
  }
  // Two textures, first and second, whose maps are both named wood.png (in a/ and b/) and
  // hold the given bytes; out/ is made for the packed materials.
  void twoMapsNamedWood(const char *first, const std::string &firstBytes, const char *second,
                        const std::string &secondBytes) {
    run("mkdir -p '" + dir.path() + "/a' '" + dir.path() + "/b' '" + dir.path() + "/out'");
    writeFile(dir / "a/wood.png", firstBytes);
    writeFile(dir / "b/wood.png", secondBytes);
    make("TestTex", first)->params["file"] = dir / "a/wood.png";
    make("TestTex", second)->params["file"] = dir / "b/wood.png";
  }
  KeloCef::Scene scene{"packing"};
  TempDir dir;
};

// A material save that fails leaves nothing of itself: the copies it made go again, and
// the maps folder when it made it; a target it cannot write (a pipe, a missing folder) is
// refused before anything is copied.
TEST_F(Packing, AFailedMaterialSaveLeavesNoCopiesBehind) {
  run("mkdir -p '" + dir.path() + "/src' '" + dir.path() + "/out'");
  writeFile(dir / "src/a.png", "small map");
  writeFile(dir / "src/b.png", std::string(200000, 'b'));
  KeloCef::PluginRecord *mat = make("TestAll", "/Mat");
  mat->params["file"] = dir / "src/a.png";
  mat->params["s"] = dir / "src/b.png";
  const std::string material = dir / "out/m.klmat";

  // The disk is full at the second map (a file-size limit in a child stands in for it).
  const auto saveWithLimit = [&](const std::string &path) {
    return files_test::runWithFileSizeLimit(
               100000, [&] { return KeloCef::packMaterial(scene, "/Mat", path, nullptr) ? 1 : 0; }) == 1;
  };
  EXPECT_FALSE(saveWithLimit(material));
  EXPECT_EQ(run("ls -A '" + dir.path() + "/out'"), "") << "the copy of a.png or the maps folder stayed";

  // A maps folder that was there keeps what it held; only this save's copy goes.
  run("mkdir '" + dir.path() + "/out/maps'");
  writeFile(dir / "out/maps/other.png", "another material's map");
  EXPECT_FALSE(saveWithLimit(material));
  EXPECT_EQ(run("ls -A '" + dir.path() + "/out/maps'"), "other.png\n");
  EXPECT_FALSE(exists(material));

  // No map is copied for a material that cannot be written.
  ASSERT_EQ(mkfifo((dir / "out/pipe.klmat").c_str(), 0600), 0);
  run("mkdir '" + dir.path() + "/out/folder.klmat'");
  for (const std::string &target : {dir / "out/pipe.klmat", dir / "out/folder.klmat", dir / "missing/sub/m.klmat"}) {
    EXPECT_FALSE(KeloCef::packMaterial(scene, "/Mat", target, nullptr)) << target;
    EXPECT_EQ(run("ls -A '" + dir.path() + "/out/maps'"), "other.png\n") << target;
  }
  EXPECT_FALSE(exists(dir / "missing")) << "a missing folder is refused, as every save refuses it";

  // The same save without the limit writes the material and both copies.
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Mat", material, nullptr));
  EXPECT_EQ(run("ls -A '" + dir.path() + "/out/maps'"), "a.png\nb.png\nother.png\n");
}

TEST_F(Packing, FoundFilesAndMaterialsWithTheirMaps) {
  run("mkdir -p '" + dir.path() + "/a' '" + dir.path() + "/b' '" + dir.path() + "/out'");
  writeFile(dir / "a/wood.png", "first wood");
  writeFile(dir / "b/wood.png", "second wood");
  writeFile(dir / "a/stone.png", "stone");
  KeloCef::PluginRecord *mat = make("TestAll", "/Mat");
  KeloCef::PluginRecord *tex = make("TestTex", "/Mat/Tex");
  mat->params["tex"] = "/Mat/Tex";
  mat->params["file"] = dir / "a/wood.png";
  mat->params["s"] = dir / "a/stone.png";
  mat->userData["ud_file"] = dir / "a/wood.png"; // the same file twice: one copy
  tex->params["file"] = dir / "b/wood.png";
  make("TestTex", "/Elsewhere")->params["file"] = dir / "missing.png";

  std::vector<std::string> found = {"stale"};
  KeloCef::findFiles(scene, found, nullptr);
  EXPECT_EQ(found, (std::vector<std::string>{dir / "a/stone.png", dir / "a/wood.png", dir / "b/wood.png"}));

  const std::string file = dir / "out/m.klmat";
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Mat", file, nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "stone.png\nwood.png\nwood_1.png\n");
  EXPECT_EQ(sha256(dir / "out/maps/stone.png"), sha256(dir / "a/stone.png"));
  EXPECT_EQ(sha256(dir / "out/maps/wood.png"), sha256(dir / "a/wood.png"));
  EXPECT_EQ(sha256(dir / "out/maps/wood_1.png"), sha256(dir / "b/wood.png"));
  // Each written value names its own copy.
  const std::string values =
      kelocef_test::runPython("import sys, xml.etree.ElementTree as ET\n"
                              "root = ET.parse('" +
                                  file +
                                  "').getroot()\n"
                                  "for a in root.iter('Asset'):\n"
                                  "    for p in a.iter('parameter'):\n"
                                  "        if p.get('name') in ('file', 'ud_file', 's'):\n"
                                  "            print(a.get('url'), p.get('name'), p.find('value').text)\n",
                              "");
  EXPECT_EQ(values, "/Mat/Tex file ./maps/wood_1.png\n"
                    "/Mat file ./maps/wood.png\n"
                    "/Mat s " +
                        dir / "a/stone.png" +
                        "\n"
                        "/Mat ud_file ./maps/wood.png\n");
  // Packed again into the same place: the copies are the targets themselves.
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Mat", file, nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "stone.png\nwood.png\nwood_1.png\n");

  // No file found: no maps folder, the material is written all the same.
  make("TestTex", "/Plain");
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Plain", dir / "plain/p.klmat", nullptr) == false)
      << "the folder of the file must exist";
  run("mkdir '" + dir.path() + "/plain'");
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Plain", dir / "plain/p.klmat", nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/plain'"), "p.klmat\n");
  EXPECT_FALSE(KeloCef::packMaterial(scene, "/", dir / "plain/x.klmat", nullptr)) << "a name of one byte";

  // The material is never written over a map it names, nor over the map's copy that it
  // names instead (reached through a link): refused, and the map stays.
  ASSERT_EQ(symlink((dir / "a/stone.png").c_str(), (dir / "out/stone-link.klmat").c_str()), 0);
  ASSERT_EQ(symlink("maps/wood_1.png", (dir / "out/copy-link.klmat").c_str()), 0);
  for (const std::string &over : {dir / "a/wood.png", dir / "out/stone-link.klmat", dir / "out/copy-link.klmat"}) {
    const std::string before = sha256(over);
    KeloCef::clearFileError();
    EXPECT_FALSE(KeloCef::packMaterial(scene, "/Mat", over, nullptr)) << over;
    EXPECT_NE(KeloCef::lastFileErrorText().find("cannot write \"" + over + "\""), std::string::npos)
        << KeloCef::lastFileErrorText();
    EXPECT_EQ(sha256(over), before) << over;
  }
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "stone.png\nwood.png\nwood_1.png\n");
}

// Several materials saved into one folder share its maps folder: a map of the same name
// and other content never replaces another material's map, it gets a free name that its
// own material names.
TEST_F(Packing, MaterialsSharingAMapsFolderKeepEachOthersMaps) {
  twoMapsNamedWood("/Oak", "oak", "/Pine", "pine");
  auto fileValue = [](const std::string &klmat) {
    return kelocef_test::runPython("import xml.etree.ElementTree as ET\n"
                                   "for p in ET.parse('" +
                                       klmat +
                                       "').getroot().iter('parameter'):\n"
                                       "    if p.get('name') == 'file': print(p.find('value').text)\n",
                                   "");
  };
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Oak", dir / "out/oak.klmat", nullptr));
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Pine", dir / "out/pine.klmat", nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "wood.png\nwood_1.png\n");
  EXPECT_EQ(kelocef_test::readFile(dir / "out/maps/wood.png"), "oak");
  EXPECT_EQ(kelocef_test::readFile(dir / "out/maps/wood_1.png"), "pine");
  EXPECT_EQ(fileValue(dir / "out/oak.klmat"), "./maps/wood.png\n");
  EXPECT_EQ(fileValue(dir / "out/pine.klmat"), "./maps/wood_1.png\n");
  // Saved again, each finds its own map by its content and makes no further copy.
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Pine", dir / "out/pine.klmat", nullptr));
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Oak", dir / "out/oak.klmat", nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "wood.png\nwood_1.png\n");
  EXPECT_EQ(fileValue(dir / "out/pine.klmat"), "./maps/wood_1.png\n");

  // Saved at once from several threads into a fresh folder: every material names a map
  // of its own content, and no copy is left half made.
  run("mkdir -p '" + dir.path() + "/together'");
  std::vector<std::thread> savers;
  std::vector<int> saved(6); // one element per thread (no bits shared)
  for (size_t i = 0; i < saved.size(); ++i)
    savers.emplace_back([&, i] {
      const std::string name = i % 2 ? "/Oak" : "/Pine";
      saved[i] = KeloCef::packMaterial(scene, name, dir / ("together/m" + std::to_string(i) + ".klmat"), nullptr);
    });
  for (std::thread &t : savers) t.join();
  for (size_t i = 0; i < saved.size(); ++i) {
    ASSERT_TRUE(saved[i]) << i;
    const std::string value = fileValue(dir / ("together/m" + std::to_string(i) + ".klmat"));
    ASSERT_EQ(value.rfind("./maps/", 0), 0u) << value;
    EXPECT_EQ(kelocef_test::readFile(dir / ("together/" + value.substr(2, value.size() - 3))), i % 2 ? "oak" : "pine");
  }
  EXPECT_EQ(run("ls '" + dir.path() + "/together/maps' | grep -v '^wood\\(_[0-9]*\\)\\?\\.png$'"), "");
}

// A map whose bytes begin another map's of the same name is not that map: it gets a name
// of its own, and each material names its own content.
TEST_F(Packing, AMapThatIsTheStartOfAnotherMapsBytesIsAnotherMap) {
  twoMapsNamedWood("/Long", "oak and more", "/Short", "oak");
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Long", dir / "out/long.klmat", nullptr));
  ASSERT_TRUE(KeloCef::packMaterial(scene, "/Short", dir / "out/short.klmat", nullptr));
  EXPECT_EQ(run("ls '" + dir.path() + "/out/maps'"), "wood.png\nwood_1.png\n");
  EXPECT_EQ(kelocef_test::readFile(dir / "out/maps/wood.png"), "oak and more");
  EXPECT_EQ(kelocef_test::readFile(dir / "out/maps/wood_1.png"), "oak");
}

// A map that cannot be copied (a full disk, here a file-size limit in a child) fails the
// save: no material is written that names a file that is not there.
TEST_F(Packing, AFailedMapCopyFailsTheSave) {
  run("mkdir -p '" + dir.path() + "/out'");
  writeFile(dir / "big.png", std::string(20000, 'b'));
  make("TestTex", "/Big")->params["file"] = dir / "big.png";
  const int rc = files_test::runWithFileSizeLimit(4096, [&] {
    KeloCef::clearFileError();
    if (KeloCef::packMaterial(scene, "/Big", dir / "out/big.klmat", nullptr)) return 1;
    return KeloCef::lastFileErrorText() ==
                   "cannot copy \"" + (dir / "big.png") + "\" to \"" + (dir / "out/maps/big.png") + "\": File too large"
               ? 0
               : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(exists(dir / "out/big.klmat"));
  EXPECT_EQ(run("ls -A '" + dir.path() + "/out/maps'"), "");
}

TEST_F(Packing, ArchivesWithTheRealArchiver) {
  if (run("command -v 7z").empty()) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  const std::vector<std::string> names = {"plain.png",    "with blank.png",     "quote\"d.png",
                                          "-leading.png", "$(touch pwned).png", "semi;colon.png"};
  std::vector<std::string> files;
  for (const std::string &name : names) {
    writeFile(dir / name, name);
    files.push_back(dir / name);
  }
  writeFile(dir / "extra.txt", "extra");
  struct Case {
    std::string given, made;
  } cases[] = {{"pack", "pack.zip"}, {"pack.ZIP", "pack.ZIP.zip"}, {"kept.zip", "kept.zip"}};
  for (const Case &c : cases) {
    KeloCef::packScene(scene, "7z", dir / c.given, dir / "extra.txt", files);
    ASSERT_TRUE(exists(dir / c.made)) << c.made;
    EXPECT_EQ(run("zipinfo -1 '" + (dir / c.made) + "' | sort"),
              "$(touch pwned).png\n-leading.png\nextra.txt\nplain.png\nquote\"d.png\nsemi;colon.png\nwith "
              "blank.png\n");
  }
  EXPECT_FALSE(exists(dir / "pwned"));

  // An empty list packs the scene's found files.
  make("TestTex", "/T")->params["file"] = dir / "plain.png";
  KeloCef::packScene(scene, "7z", dir / "scene", "", {});
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "scene.zip") + "'"), "plain.png\n");

  // Relative operands are taken against the working folder.
  const std::string cwd = getCurrentDir();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  KeloCef::packScene(scene, "7z", dir / "relative", "", {"with blank.png"});
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "relative.zip") + "'"), "with blank.png\n");

  // Two files of one name from different folders (and one path given twice): the
  // archiver refuses duplicate names, so the later file goes in as a renamed copy.
  run("mkdir -p '" + dir.path() + "/a' '" + dir.path() + "/b' '" + dir.path() + "/c'");
  for (const char *folder : {"a", "b", "c"}) writeFile(dir / (std::string(folder) + "/wood.png"), folder);
  writeFile(dir / "wood_1.png", "taken");
  ASSERT_TRUE(KeloCef::packScene(
      scene, "7z", dir / "woods", "",
      {dir / "a/wood.png", dir / "b/wood.png", dir / "a/wood.png", dir / "wood_1.png", dir / "c/wood.png"}));
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "woods.zip") + "' | sort"), "wood.png\nwood_1.png\nwood_1_1.png\nwood_2.png\n");
  std::string contents;
  for (const char *name : {"wood.png", "wood_1.png", "wood_1_1.png", "wood_2.png"})
    contents += run("unzip -p '" + (dir / "woods.zip") + "' " + name) + ",";
  EXPECT_EQ(contents, "a,b,taken,c,");
  EXPECT_EQ(run("ls '" + dir.path() + "/a' '" + dir.path() + "/b'"),
            dir.path() + "/a:\nwood.png\n\n" + dir.path() + "/b:\nwood.png\n")
      << "the files themselves are left as they were";

  // An archive behind a link is replaced where it is; it keeps its permissions.
  run("mkdir -p '" + dir.path() + "/store'");
  writeFile(dir / "store/private.zip", "old");
  chmod((dir / "store/private.zip").c_str(), 0600);
  ASSERT_EQ(symlink("store/private.zip", (dir / "linked.zip").c_str()), 0);
  ASSERT_TRUE(KeloCef::packScene(scene, "7z", dir / "linked.zip", "", {dir / "plain.png"}));
  EXPECT_EQ(run("readlink '" + (dir / "linked.zip") + "'"), "store/private.zip\n");
  EXPECT_EQ(run("zipinfo -1 '" + (dir / "store/private.zip") + "'"), "plain.png\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "store/private.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run("ls '" + dir.path() + "/store'"), "private.zip\n");

  // A read-only archive of a user who runs the packing is left as it is (root writes
  // through every permission bit: the case runs as nobody).
  if (geteuid() == 0) {
    chmod(dir.path().c_str(), 0755);
    run("mkdir -m 1777 '" + dir.path() + "/shared' '" + dir.path() + "/tmp'");
    writeFile(dir / "shared/locked.zip", "locked");
    chmod((dir / "shared/locked.zip").c_str(), 0444);
    ASSERT_EQ(chown((dir / "shared/locked.zip").c_str(), 65534, 65534), 0);
    const int rc = files_test::runInChild(
        [&] {
          const gid_t group = 65534;
          setenv("TMPDIR", (dir / "tmp").c_str(), 1);
          return setgroups(1, &group) == 0 && setgid(group) == 0 && setuid(65534) == 0;
        },
        [&] {
          KeloCef::clearFileError();
          if (KeloCef::packScene(scene, "7z", dir / "shared/locked.zip", "", {dir / "plain.png"})) return 1;
          return KeloCef::lastFileErrorText() ==
                         "cannot write \"" + (dir / "shared/locked.zip") + "\": Permission denied"
                     ? 0
                     : 2;
        });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(kelocef_test::readFile(dir / "shared/locked.zip"), "locked");
    EXPECT_EQ(run("ls -A '" + dir.path() + "/shared'"), "locked.zip\n");
  }

  // An archive named as one of the files it would pack is refused before anything is
  // written: that file stays as it was.
  writeFile(dir / "textures.zip", "a user's archive");
  for (const std::string &given : {dir / "textures.zip", dir / "textures"}) {
    EXPECT_FALSE(KeloCef::packScene(scene, "7z", given, "", {dir / "plain.png", dir / "textures.zip"})) << given;
    EXPECT_FALSE(KeloCef::packScene(scene, "7z", given, dir / "textures.zip", {dir / "plain.png"})) << given;
  }
  EXPECT_EQ(kelocef_test::readFile(dir / "textures.zip"), "a user's archive");

  DebugCapture capture;
  EXPECT_FALSE(KeloCef::packScene(scene, dir / "no-such-archiver", dir / "none", "", files));
  EXPECT_FALSE(exists(dir / "none.zip"));
  EXPECT_NE(capture.text().find("packScene: the archiver"), std::string::npos) << capture.text();
  // An archiver that runs and fails is a failure too.
  EXPECT_FALSE(KeloCef::packScene(scene, "false", dir / "none", "", files));
  EXPECT_FALSE(KeloCef::packScene(scene, "", dir / "none", "", files));
  EXPECT_FALSE(KeloCef::packScene(scene, "7z", "", "", files));
  EXPECT_FALSE(exists(dir / "none.zip"));
}

// A host killed outright in the middle of a pack leaves its private folder (the renamed
// copies in their sub-folder) and the archiver it started, still running and writing there.
// The next pack leaves the folder alone while that archiver runs; once it has ended, the
// next pack or start of the bridge removes the folder, naming it on the debugger output.
TEST_F(Packing, AFolderLeftByAKilledPackGoesOnceItsArchiverHasEnded) {
  const std::string base = dir / "tmp";
  run("mkdir -p '" + base + "' '" + dir.path() + "/a' '" + dir.path() + "/b'");
  writeFile(dir / "a/wood.png", "a");
  writeFile(dir / "b/wood.png", "b");
  // The archiver tells its process and the temporary archive it was asked for (its third
  // argument) on a pipe, and waits to be killed.
  writeFile(dir / "archiver",
            "#!/bin/sh\nprintf '%s %s\\n' \"$$\" \"$3\" >> \"/dev/fd/$PACK_READY_FD\"\nexec sleep infinity\n");
  ASSERT_EQ(chmod((dir / "archiver").c_str(), 0700), 0);
  const char *was = std::getenv("TMPDIR");
  const std::string before = was ? was : "";
  setenv("TMPDIR", base.c_str(), 1);
  struct Restore {
    bool had;
    std::string value;
    ~Restore() { had ? setenv("TMPDIR", value.c_str(), 1) : unsetenv("TMPDIR"); }
  } restore{was != nullptr, before};

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t packer = fork();
  ASSERT_GE(packer, 0);
  if (packer == 0) {
    close(ready[0]);
    // A host started without a standard input: the archiver still holds the folder.
    close(STDIN_FILENO);
    setenv("PACK_READY_FD", std::to_string(ready[1]).c_str(), 1);
    KeloCef::packScene(scene, dir / "archiver", dir / "killed", "", {dir / "a/wood.png", dir / "b/wood.png"});
    _exit(0);
  }
  close(ready[1]);
  char said[1024] = {};
  size_t got = 0;
  for (ssize_t n; got < sizeof said - 1 && (n = read(ready[0], said + got, sizeof said - 1 - got)) > 0;) {
    got += size_t(n);
    if (std::memchr(said, '\n', got) != nullptr) break;
  }
  close(ready[0]);
  kill(packer, SIGKILL);
  waitpid(packer, nullptr, 0);
  int archiver = 0;
  char temporary[900] = {};
  ASSERT_EQ(std::sscanf(said, "%d %899s", &archiver, temporary), 2) << said;
  struct EndAtLast {
    int pid;
    ~EndAtLast() { // a case that fails half-way leaves no archiver running
      if (pid > 0) kill(pid, SIGKILL);
    }
  } endAtLast{archiver};
  const std::string folder = std::string(temporary).substr(0, std::string(temporary).rfind('/'));
  ASSERT_EQ(folder.rfind(base + "/kelo-pack-", 0), 0u) << folder;
  const int archiverEnd = int(syscall(SYS_pidfd_open, archiver, 0));
  ASSERT_GE(archiverEnd, 0);
  EXPECT_EQ(kelocef_test::readFile(folder + "/renamed/wood_1.png"), "b");

  {
    DebugCapture capture;
    EXPECT_FALSE(KeloCef::packScene(scene, "true", dir / "next", "", {dir / "a/wood.png"}));
    EXPECT_TRUE(exists(folder + "/renamed/wood_1.png")) << "taken from under its running archiver";
    EXPECT_EQ(capture.text().find(folder), std::string::npos) << capture.text();
  }
  kill(archiver, SIGKILL);
  pollfd end{archiverEnd, POLLIN, 0};
  ASSERT_EQ(poll(&end, 1, -1), 1);
  close(archiverEnd);
  endAtLast.pid = 0;

  // A folder another pack holds stays; the one nobody holds goes, at a start as at a pack.
  KUtils::HeldFolder live;
  ASSERT_TRUE(live.make(base, "kelo-pack-"));
  {
    DebugCapture capture;
    KeloCef::sweepLeftPackFolders();
    EXPECT_FALSE(exists(folder));
    EXPECT_NE(capture.text().find("The temporary folder " + folder + " of a pack that has ended is removed"),
              std::string::npos)
        << capture.text();
  }
  EXPECT_TRUE(exists(live.path()));
  live.remove();
  EXPECT_EQ(run("ls -A '" + base + "'"), "") << "the pack that failed left its folder";
}

} // namespace
