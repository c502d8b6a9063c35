// The host's utility exports, the window and preview exports and the build texts, on
// libkelocefapi.so loaded by path as the host loads it.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelocef/kelocefapi/api_handles.h"
#include "kelocef/kelocefapi/tests/exports_library.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "platform/window-system/window_system.h"

namespace {

using kelocef_test::readFile;
using kelocef_test::TempDir;
using kelocef_test::writeFile;

bool exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class UtilityExports : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_NE(kelocef_test::exportsLibrary(), nullptr) << dlerror(); }
};

TEST_F(UtilityExports, NullArguments) {
  KeloCefString out = API(KeloCef_stringNew)("kept");
  bool a = true, b = true;
  EXPECT_FALSE(API(KeloCef_utilsFileExists)(nullptr));
  EXPECT_FALSE(API(KeloCef_utilsFileReadable)(nullptr));
  EXPECT_FALSE(API(KeloCef_utilsFileWritable)(nullptr));
  EXPECT_FALSE(API(KeloCef_utilsXmlToJSON)(nullptr, out));
  EXPECT_FALSE(API(KeloCef_utilsXmlToJSON)("<x/>", nullptr));
  EXPECT_FALSE(API(KeloCef_utilsGetPluginsJSON)(nullptr));
  EXPECT_FALSE(API(KeloCef_utilsGetLimitedMeta)(nullptr, "brdf", &a, &b));
  EXPECT_FALSE(API(KeloCef_utilsGetLimitedMeta)("MtlSingleBRDF", nullptr, &a, &b));
  EXPECT_FALSE(API(KeloCef_utilsGetLimitedMeta)("MtlSingleBRDF", "brdf", nullptr, &b));
  EXPECT_FALSE(API(KeloCef_utilsGetLimitedMeta)("MtlSingleBRDF", "brdf", &a, nullptr));
  EXPECT_TRUE(a && b);
  EXPECT_EQ(API(KeloCef_getPreviewRenderer)(nullptr), nullptr);
  API(KeloCef_setParentWindow)(0);
  EXPECT_EQ(API(KeloCef_reparentWindow)(0), 0);
  API(KeloCef_pumpMessage)();
  EXPECT_STREQ(API(KeloCef_stringCStr)(out), "kept");
  API(KeloCef_stringDelete)(out);
}

TEST_F(UtilityExports, PreviewsWithoutHandlers) {
  // No handler yet: no renderer of either kind, started or stopped.
  EXPECT_EQ(API(KeloCef_getPreviewRenderer)("texture"), nullptr);
  API(KeloCef_previewStartup)();
  EXPECT_EQ(API(KeloCef_getPreviewRenderer)("material"), nullptr);
  API(KeloCef_previewShutdown)();
  API(KeloCef_previewShutdown)();
  EXPECT_EQ(API(KeloCef_getPreviewRenderer)("texture"), nullptr);
}

TEST_F(UtilityExports, FileTests) {
  TempDir dir;
  const std::string missing = dir / "new file é.txt";
  EXPECT_FALSE(API(KeloCef_utilsFileExists)(missing.c_str()));
  EXPECT_FALSE(API(KeloCef_utilsFileReadable)(missing.c_str()));
  // Writable where it may be made, and not left behind.
  EXPECT_TRUE(API(KeloCef_utilsFileWritable)(missing.c_str()));
  EXPECT_FALSE(exists(missing));

  const std::string present = dir / "present.txt";
  writeFile(present, "content\n");
  EXPECT_TRUE(API(KeloCef_utilsFileExists)(present.c_str()));
  EXPECT_TRUE(API(KeloCef_utilsFileReadable)(present.c_str()));
  EXPECT_TRUE(API(KeloCef_utilsFileWritable)(present.c_str()));
  EXPECT_EQ(readFile(present), "content\n");

  // A folder that is not there: nothing can be written, nothing is made.
  const std::string nowhere = dir / "no folder/file.txt";
  EXPECT_FALSE(API(KeloCef_utilsFileWritable)(nowhere.c_str()));
  EXPECT_FALSE(exists(dir / "no folder"));

  // A file that exists but does not open for reading is still the user's: it stays.
  const std::string writeOnly = dir / "write-only.txt";
  writeFile(writeOnly, "keep");
  chmod(writeOnly.c_str(), 0200);
  EXPECT_TRUE(API(KeloCef_utilsFileWritable)(writeOnly.c_str()));
  EXPECT_TRUE(exists(writeOnly));
  chmod(writeOnly.c_str(), 0600);
  EXPECT_EQ(readFile(writeOnly), "keep");
}

// Only a regular file exists for these tests, and a test leaves nothing behind: a
// dangling link does not get a target, and a pipe is answered without waiting for a
// peer.
TEST_F(UtilityExports, FileTestsOnLinksFoldersAndPipes) {
  TempDir dir;
  const std::string target = dir / "target.txt";
  const std::string dangling = dir / "dangling";
  ASSERT_EQ(symlink(target.c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(API(KeloCef_utilsFileWritable)(dangling.c_str()));
  EXPECT_FALSE(exists(target)) << "the test made the link's target";
  EXPECT_TRUE(exists(dangling));
  EXPECT_FALSE(API(KeloCef_utilsFileExists)(dangling.c_str()));

  const std::string linked = dir / "linked";
  writeFile(target, "text");
  ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
  EXPECT_TRUE(API(KeloCef_utilsFileExists)(linked.c_str()));
  EXPECT_TRUE(API(KeloCef_utilsFileWritable)(linked.c_str()));
  EXPECT_EQ(readFile(target), "text");

  const std::string pipe = dir / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string &path : {dir.path(), pipe}) {
    EXPECT_FALSE(API(KeloCef_utilsFileExists)(path.c_str())) << path;
    EXPECT_FALSE(API(KeloCef_utilsFileWritable)(path.c_str())) << path;
    EXPECT_TRUE(exists(path));
  }
}

// The test of a name where nothing is makes nothing there: another process that saves
// the name meanwhile (a new file renamed into place) keeps its file.
TEST_F(UtilityExports, FileWritableNeverRemovesAFileSavedMeanwhile) {
  TempDir dir;
  const std::string name = dir / "saved.txt", temporary = dir / "saved.txt.part";
  std::atomic<bool> done{false};
  std::vector<std::thread> probers;
  for (int p = 0; p < 2; ++p)
    probers.emplace_back([&] {
      while (!done) API(KeloCef_utilsFileWritable)(name.c_str());
    });
  int lost = 0;
  writeFile(temporary, "saved");
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(rename(temporary.c_str(), name.c_str()), 0);
    // The next save's file is written meanwhile: a probe that removes the name has time
    // to do it.
    writeFile(temporary, "saved");
    if (!exists(name)) ++lost;
    ASSERT_EQ(unlink(name.c_str()) == 0 || errno == ENOENT, true);
  }
  done = true;
  for (std::thread &t : probers) t.join();
  EXPECT_EQ(lost, 0) << "saved files removed by the writability test";
  EXPECT_FALSE(exists(name));
  unlink(temporary.c_str());
}

// A folder that takes no new names answers false for a new file there; an existing
// writable file in it is still writable.
TEST_F(UtilityExports, FileWritableFollowsTheFoldersRights) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
  writeFile(locked + "/present.txt", "x");
  ASSERT_EQ(chmod((locked + "/present.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // The rights of an ordinary user: root's writes are not stopped by the mode. The
  // effective ids are what the open and the access test go by.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(setegid(65534), 0);
    ASSERT_EQ(seteuid(65534), 0);
  }
  const bool fresh = API(KeloCef_utilsFileWritable)((locked + "/new.txt").c_str());
  const bool present = API(KeloCef_utilsFileWritable)((locked + "/present.txt").c_str());
  if (root) {
    ASSERT_EQ(seteuid(0), 0);
    ASSERT_EQ(setegid(0), 0);
  }
  chmod(locked.c_str(), 0755);
  EXPECT_FALSE(fresh) << "a new file in a folder that takes none";
  EXPECT_TRUE(present);
  EXPECT_FALSE(exists(locked + "/new.txt"));
}

TEST_F(UtilityExports, LimitedMetaOfTheShippedDescriptions) {
  struct Case {
    const char *className, *param;
    bool found, refersToPlugins, isList;
  } cases[] = {
      {"MtlSingleBRDF", "brdf", true, true, false},      {"MtlZELTRA", "brdfs", true, true, true},
      {"BRDFKeloMtl", "fresnel", true, false, false},    {"MtlSingleBRDF", "swatch_type", true, false, false},
      {"MtlSingleBRDF", "nothing", false, false, false}, {"NoSuchClass", "brdf", false, false, false},
  };
  for (const Case &c : cases) {
    bool refers = !c.refersToPlugins, list = !c.isList;
    EXPECT_EQ(API(KeloCef_utilsGetLimitedMeta)(c.className, c.param, &refers, &list), c.found) << c.param;
    if (c.found) {
      EXPECT_EQ(refers, c.refersToPlugins) << c.className << "::" << c.param;
      EXPECT_EQ(list, c.isList) << c.className << "::" << c.param;
    } else {
      EXPECT_EQ(refers, !c.refersToPlugins);
      EXPECT_EQ(list, !c.isList);
    }
  }
}

// The library copied into a folder of its own beside a descriptions file that the test
// controls (or none), loaded as a second module.
struct LibraryCopy {
  explicit LibraryCopy(const std::string *descriptions) {
    std::string cmd = "cp '" + kelocef_test::libraryPath() + "' '" + (dir / "libkelocefapi.so") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    if (descriptions != nullptr) writeFile(dir / "KeloPlugins.json", *descriptions);
    module = dlopen((dir / "libkelocefapi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(module, nullptr) << dlerror();
  }
  template <typename F> F get(const char *name) { return reinterpret_cast<F>(dlsym(module, name)); }
  TempDir dir;
  void *module = nullptr;
};

TEST_F(UtilityExports, PluginsJsonIsReadOnceAndKept) {
  const std::string first = "{\"version\": 8, \"plugins\": {}}\n";
  LibraryCopy copy(&first);
  ASSERT_NE(copy.module, nullptr);
  auto getPluginsJSON = copy.get<decltype(&KeloCef_utilsGetPluginsJSON)>("KeloCef_utilsGetPluginsJSON");
  KeloCefString out = API(KeloCef_stringNew)("");
  ASSERT_TRUE(getPluginsJSON(out));
  EXPECT_EQ(out->text, first);
  std::remove((copy.dir / "KeloPlugins.json").c_str());
  out->text = "x";
  ASSERT_TRUE(getPluginsJSON(out));
  EXPECT_EQ(out->text, first);

  // Without the file: false and nothing written.
  LibraryCopy bare(nullptr);
  ASSERT_NE(bare.module, nullptr);
  out->text = "unchanged";
  EXPECT_FALSE(bare.get<decltype(&KeloCef_utilsGetPluginsJSON)>("KeloCef_utilsGetPluginsJSON")(out));
  EXPECT_EQ(out->text, "unchanged");

  // The library in bin/ gives the descriptions that ship beside it.
  ASSERT_TRUE(API(KeloCef_utilsGetPluginsJSON)(out));
  EXPECT_EQ(out->text, readFile(std::string(KELO_BIN_DIR) + "/KeloPlugins.json"));
  API(KeloCef_stringDelete)(out);
}

TEST_F(UtilityExports, XmlThatDoesNotParse) {
  KeloCefString out = API(KeloCef_stringNew)("stale");
  EXPECT_FALSE(API(KeloCef_utilsXmlToJSON)("<material><unclosed", out));
  EXPECT_STREQ(API(KeloCef_stringCStr)(out), "");
  EXPECT_FALSE(API(KeloCef_utilsXmlToJSON)("", out));
  EXPECT_EQ(API(KeloCef_sceneGet)("@@@@dummy_xml_converter@@@@"), nullptr);
  API(KeloCef_stringDelete)(out);
}

// A material document of the plugin and its BRDF, under a root name of choice.
std::string materialXml(const std::string &root, const char *fresnel) {
  auto asset = [](const std::string &url, const char *cls, const std::string &params) {
    return "<Asset renderer=\"kelo\" url=\"" + url +
           "\" type=\"material\" layout=\"\"><plugin><keloplugin "
           "version=\"8\" type=\"material\" name=\"" +
           cls + "\"><parameters>" + params + "</parameters></keloplugin></plugin></Asset>";
  };
  auto parameter = [](const char *name, const char *type, const std::string &value) {
    return std::string("<parameter handler=\"default\" listType=\"none\" type=\"") + type + "\" name=\"" + name +
           "\"><value>" + value + "</value></parameter>";
  };
  return "<klmat>" + asset(root, "MtlSingleBRDF", parameter("brdf", "plugin", root + "/KeloBRDF")) +
         asset(root + "/KeloBRDF", "BRDFKeloMtl", parameter("fresnel", "bool", fresnel)) + "</klmat>";
}

TEST_F(UtilityExports, XmlToJsonOfAMaterial) {
  KeloCefString out = API(KeloCef_stringNew)("");
  ASSERT_TRUE(API(KeloCef_utilsXmlToJSON)(materialXml("/Mat", "0").c_str(), out));
  // Python reads the array: the material and its reference closure, names descending.
  int status = -1;
  const std::string read = kelocef_test::runPython(R"(
import json, sys
plugins = json.loads(sys.stdin.read())
names = [p['name'] for p in plugins]
assert names == sorted(names, reverse=True), names
byName = {p['name']: p for p in plugins}
print(byName['/Mat']['class'], byName['/Mat']['params']['brdf'])
print(byName['/Mat/KeloBRDF']['class'], byName['/Mat/KeloBRDF']['params']['fresnel'])
)",
                                                   API(KeloCef_stringCStr)(out), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read, "MtlSingleBRDF /Mat/KeloBRDF\nBRDFKeloMtl 0\n");
  EXPECT_EQ(API(KeloCef_sceneGet)("@@@@dummy_xml_converter@@@@"), nullptr);
  API(KeloCef_stringDelete)(out);
}

TEST_F(UtilityExports, XmlToJsonOnTwoThreads) {
  // Each conversion has its scene: neither ever sees the other's plugins.
  auto convert = [](const std::string &root, const char *fresnel, std::atomic<int> &mixed) {
    KeloCefString out = API(KeloCef_stringNew)("");
    const std::string xml = materialXml(root, fresnel);
    for (int i = 0; i < 40; ++i) {
      if (!API(KeloCef_utilsXmlToJSON)(xml.c_str(), out)) {
        ++mixed;
        continue;
      }
      const std::string json = API(KeloCef_stringCStr)(out);
      const std::string other = root == "/A" ? "\"/B" : "\"/A";
      if (json.find(other) != std::string::npos || json.find("\"" + root + "/KeloBRDF\"") == std::string::npos) ++mixed;
    }
    API(KeloCef_stringDelete)(out);
  };
  std::atomic<int> mixed{0};
  std::thread a(convert, "/A", "0", std::ref(mixed));
  std::thread b(convert, "/B", "1", std::ref(mixed));
  a.join();
  b.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(UtilityExports, FocalLengthAgainstTheClosedForm) {
  // field of view, focus distance, unit scale
  const double cases[][3] = {{0.5, 100, 1},           {0.8, 3000, 0.0393701}, {1.2, 50, 1},
                             {0.1, 10000, 0.0393701}, {0.2, 1e5, 1},          {1.5, 120, 0.0393701}};
  std::ostringstream input;
  input.precision(17);
  for (const auto &c : cases)
    input << c[0] << " " << c[1] << " " << c[2] << " " << API(KeloCef_utilsEstimateFocalLength)(c[0], c[1], c[2])
          << "\n";
  // Python: the closed form f = w d / (d tan(fov / 2) + w) with w = 18 units, and the
  // bisection's own stop: the field of view within 1e-5, or the last interval of 24
  // halvings of 0.0001 .. 500.
  int status = -1;
  const std::string verdict = kelocef_test::runPython(R"(
import math, sys
for line in sys.stdin.read().strip().split('\n'):
    fov, d, unit, ours = map(float, line.split())
    w = 18 * unit
    closed = w * d / (d * math.tan(fov / 2) + w) / unit
    f = ours * unit
    got = 2 * math.atan(w / (d * f / (d - f)))
    ok = abs(got - fov) <= 1e-5 * (1 + 1e-9) or abs(ours - closed) * unit <= 500 / 2**24
    print('ok' if ok and abs(ours - closed) <= 1e-3 * closed else 'bad %r %r %r' % (line, closed, got))
)",
                                                      input.str(), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(verdict, "ok\nok\nok\nok\nok\nok\n");

  // The midpoint itself matches: the answer is it, without a halving.
  for (double unit : {1.0, 0.0393701}) {
    const double d = 1000.0, f = 250.00005, w = 18.0 * unit;
    const double fov = 2.0 * std::atan(w / (d * f / (d - f)));
    EXPECT_EQ(API(KeloCef_utilsEstimateFocalLength)(fov, d, unit), f / unit);
  }
}

TEST_F(UtilityExports, BuildTexts) {
  const char *number = API(KeloCef_buildNumber)();
  const char *hash = API(KeloCef_buildHash)();
  const char *date = API(KeloCef_buildDate)();
  const char *time = API(KeloCef_buildTime)();
  EXPECT_TRUE(std::regex_match(number, std::regex("[0-9]+"))) << number;
  EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{7}"))) << hash;
  EXPECT_TRUE(std::regex_match(date, std::regex("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] "
                                                "[0-9]{4}")))
      << date;
  EXPECT_TRUE(std::regex_match(time, std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]"))) << time;
  // Static texts: the same each time, the caller frees nothing.
  EXPECT_EQ(API(KeloCef_buildHash)(), hash);
}

TEST_F(UtilityExports, WindowsGoToTheTracker) {
  const KeloWindowHandle host = keloWindowCreate(6100, 0);
  const KeloWindowHandle window = keloWindowCreate(6200, 0);
  API(KeloCef_setParentWindow)(host);
  EXPECT_NE(API(KeloCef_reparentWindow)(window), 0);
  EXPECT_TRUE(keloWindowIsTopmost(window));
  // Another application in front: the window stays just above the host.
  const KeloWindowHandle other = keloWindowCreate(6300, 0);
  keloWindowSetForeground(other);
  keloWindowDeliverEvent(KELO_WINDOW_EVENT_FOREGROUND, other);
  EXPECT_FALSE(keloWindowIsTopmost(window));
  EXPECT_EQ(keloWindowAbove(host), window);
  for (KeloWindowHandle w : {host, window, other}) keloWindowDestroy(w);
  EXPECT_EQ(API(KeloCef_reparentWindow)(window), 0);
}

} // namespace
