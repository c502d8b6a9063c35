/*
 * Loads real shared libraries built for the tests and checks how a plug-in manager records,
 * attaches, queries and unloads them, and how folder and mask lists become load calls. Host
 * collects attach and detach events, and the recording progress object collects messages, so tests
 * can compare whole sequences. The fixture gives each of its tests a fresh manager. The folder
 * list tests load nothing: a manager subclass just records the masks it is handed.
 */
#include "utils/plugin_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/tests/plugins/test_plugin_host.h"
#include "utils/tests/recording_progress.h"

namespace {

const std::string kPluginDir = std::string(KELO_BUILD_DIR) + "/tests/plugins/";

std::string lib(const char *kind) { return kPluginDir + "libkelotest_" + kind + ".so"; }

struct Host : TestPluginHost {
  Host() {
    note = [](TestPluginHost *self, const char *event) { static_cast<Host *>(self)->events.push_back(event); };
    user = nullptr;
  }
  std::vector<std::string> events;
};

using Strings = std::vector<std::string>;

class PluginLibraryTest : public testing::Test {
protected:
  void SetUp() override { mgr = newDefaultPluginManager(); }
  void TearDown() override {
    // Deleting the manager does not delete plug-ins, so they go first, while the libraries that
    // hold their code are still loaded.
    mgr->deleteAllPlugins();
    deleteDefaultPluginManager(mgr);
  }
  DefaultPluginManager *mgr = nullptr;
  Host host;
  RecordingProgress log;
};

TEST(LoadLib, FailuresCarryTheLoadersText) {
  KUtils::ErrorChain err;
  EXPECT_EQ(loadLib((kPluginDir + "no-such.so").c_str(), err), nullptr);
  ASSERT_TRUE(err.isError());
  EXPECT_EQ(err.getCode(0), -1);
  std::string text = err.getText().ptr();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text comes from the system loader, and just the file name is looked for in it.
  EXPECT_EQ(text.rfind("[loadLib] LoadLibrary failed (-1): ", 0), 0u) << text;
  EXPECT_NE(text.find("no-such.so"), std::string::npos) << text;

  KUtils::ErrorChain unresolved;
  // This file exists but needs a symbol that cannot be found. The failure has to show when
  // loading, not at the first call, and the text must name the symbol.
  EXPECT_EQ(loadLib(lib("unresolved").c_str(), unresolved), nullptr);
  EXPECT_NE(std::string(unresolved.getText().ptr()).find("kelotest_missing_symbol"), std::string::npos);

  KUtils::ErrorChain ok;
  void *module = loadLib(lib("good").c_str(), ok);
  ASSERT_NE(module, nullptr) << ok.getText().ptr();
  EXPECT_FALSE(ok.isError());
}

TEST_F(PluginLibraryTest, AGoodLibraryIsLoadedAndItsDescriptorsAttached) {
  std::string path = lib("good");
  PluginLibDesc *desc = mgr->loadLibrary(path.c_str(), &host, &log);
  ASSERT_NE(desc, nullptr);
  EXPECT_STREQ(desc->getName(), "good");
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_DEBUG), "Loading plugin \"" + path + "\"|Found plugin \"GoodA\"|" +
                                                  "Found plugin \"GoodB\"|Plugin library \"" + path + "\" loaded");
  EXPECT_EQ(host.events, (Strings{"attach GoodA", "attach GoodB"}));
  // Record 0 is the manager's own system record, so one loaded library makes a count of 2 and sits
  // at index 1.
  EXPECT_EQ(mgr->libraryCount(), 2);
  EXPECT_STREQ(mgr->libraryRecord(1).name, path.c_str());

  Plugin *p = mgr->newPluginByName("GoodB", &host, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getPluginID(), 1002);
  char name[600];
  ASSERT_TRUE(mgr->getPluginFileName(p, name, sizeof(name)));
  EXPECT_EQ(std::string(name), path);
  char tiny[4] = "xyz";
  // With room for one char only the terminator is written, and with size 0 the buffer is left
  // alone, as the 'q' shows. Both calls still report success.
  EXPECT_TRUE(mgr->getPluginFileName(p, tiny, 1));
  EXPECT_STREQ(tiny, "");
  tiny[0] = 'q';
  EXPECT_TRUE(mgr->getPluginFileName(p, tiny, 0));
  EXPECT_EQ(tiny[0], 'q');
  EXPECT_FALSE(mgr->getPluginFileName(nullptr, name, sizeof(name)));

  // Unloading detaches every descriptor before the module goes; plug-ins made
  // from it are not deleted by it.
  mgr->deletePlugin(p);
  host.events.clear();
  EXPECT_TRUE(mgr->unloadLibrary(desc, &host));
  EXPECT_EQ(host.events, (Strings{"detach GoodA", "detach GoodB"}));
  EXPECT_EQ(mgr->libraryCount(), 1);
  EXPECT_EQ(mgr->findPluginDesc("GoodA"), nullptr);
  EXPECT_FALSE(mgr->unloadLibrary(desc, &host));
}

TEST_F(PluginLibraryTest, DuplicateIdsAreRefusedWithAWarning) {
  PluginLibDesc *good = mgr->loadLibrary(lib("good").c_str(), &host, &log);
  PluginLibDesc *dup = mgr->loadLibrary(lib("dup").c_str(), &host, &log);
  ASSERT_NE(good, nullptr);
  ASSERT_NE(dup, nullptr); // loaded, although every descriptor was refused
  // The id check also covers the other descriptors of the library being loaded. DupOfA loses to
  // GoodA on id 1001, while TwinX and TwinY share 2001, so each is refused because of the other
  // and neither gets attached.
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_WARNING),
            "Duplicate plugin IDs: GoodA and DupOfA|Duplicate plugin IDs: TwinY and TwinX|"
            "Duplicate plugin IDs: TwinX and TwinY");
  EXPECT_EQ(host.events, (Strings{"attach GoodA", "attach GoodB"}));
  EXPECT_EQ(mgr->findPluginDesc("TwinX"), nullptr);
  EXPECT_EQ(mgr->findPluginDesc("DupOfA"), nullptr);
  // Plug-ins of the id still come from the older library.
  Plugin *p = mgr->newPlugin(1001, &host, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->getDescName(), "GoodA");
  // A refused descriptor stays in its library.
  EXPECT_EQ(mgr->enumPluginDescs(nullptr), 5);
  // Lookup by name misses refused descriptors, but lookup by id sees them: TwinX is null by name
  // above and found here by 2001.
  EXPECT_STREQ(mgr->findPluginDescByID(2001)->getName(), "TwinX");

  host.events.clear();
  EXPECT_TRUE(mgr->unloadLibrary(dup, &host));
  // Refused descriptors are detached too, though they were never attached, so a descriptor's
  // detach must not depend on an earlier attach.
  EXPECT_EQ(host.events, (Strings{"detach DupOfA", "detach TwinX", "detach TwinY"}));
  // The older library's names are untouched by the refused ones leaving.
  EXPECT_NE(mgr->findPluginDesc("GoodA"), nullptr);
}

TEST_F(PluginLibraryTest, LibrariesThatFailAreReportedAndSkipped) {
  struct Case {
    const char *kind;
    std::string error;
  } cases[] = {
      {"nodesc", "Error getting library description \"" + lib("nodesc") + "\""},
      {"throws", "Error loading plugin library \"" + lib("throws") + "\""},
      {"unresolved", "Error loading plugin library \"" + lib("unresolved") + "\": LoadLibrary failed (-1): "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    log.messages.clear();
    EXPECT_EQ(mgr->loadLibrary(lib(c.kind).c_str(), &host, &log), nullptr);
    std::string errors = log.textsAt(KUtils::LEVEL_ERROR);
    EXPECT_EQ(errors.substr(0, c.error.size()), c.error);
    EXPECT_EQ(mgr->libraryCount(), 1);
  }
  // The descriptor attached before the throw stays attached and named.
  EXPECT_EQ(host.events, (Strings{"attach BeforeThrow"}));
  EXPECT_NE(mgr->findPluginDesc("BeforeThrow"), nullptr);
  EXPECT_EQ(mgr->loadLibrary(nullptr, &host, &log), nullptr);
  std::string longPath(600, 'x');
  EXPECT_EQ(mgr->loadLibrary(longPath.c_str(), &host, nullptr), nullptr);
}

TEST_F(PluginLibraryTest, LoadLibrariesLoadsEveryMatchOfAMask) {
  // The result is the last library that loaded, not the last match: nodesc, throws and unresolved
  // come after good and fail.
  PluginLibDesc *last = mgr->loadLibraries((kPluginDir + "libkelotest_*.so").c_str(), &host, &log);
  ASSERT_NE(last, nullptr);
  // In name order: dup, good, nodesc, throws, unresolved; two of them load.
  EXPECT_STREQ(last->getName(), "good");
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_INFO), "2 plugin(s) loaded successfully");
  EXPECT_GE(log.flushes, 1);
  EXPECT_EQ(log.messages.front().text, "loadLibrary(" + kPluginDir + "libkelotest_*.so)");

  // A relative mask is taken from the current folder and recorded in full.
  char cwd[4096];
  // The current folder belongs to the whole process, so it is restored right after the call and
  // before the result is asserted. A failed assertion on the result then cannot leave later tests
  // in the plug-in folder.
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(kPluginDir.c_str()), 0);
  DefaultPluginManager *second = newDefaultPluginManager();
  PluginLibDesc *good = second->loadLibraries("libkelotest_good.so", nullptr, nullptr);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_NE(good, nullptr);
  char real[4096];
  // The working folder comes back from the system with symbolic links resolved, so the expected
  // path is resolved too.
  ASSERT_NE(realpath(lib("good").c_str(), real), nullptr);
  EXPECT_STREQ(second->libraryRecord(1).name, real);
  deleteDefaultPluginManager(second);

  // Nothing matches: null after the start message only.
  log.messages.clear();
  EXPECT_EQ(mgr->loadLibraries((kPluginDir + "none-*.so").c_str(), &host, &log), nullptr);
  EXPECT_EQ(log.messages.size(), 1u);
  EXPECT_EQ(mgr->loadLibraries(nullptr, &host, &log), nullptr);
}

TEST_F(PluginLibraryTest, UnloadAllAndDestructionDetachEverything) {
  mgr->loadLibrary(lib("good").c_str(), &host, nullptr);
  mgr->loadLibrary(lib("dup").c_str(), &host, nullptr);
  host.events.clear();
  EXPECT_TRUE(mgr->unloadAllLibraries(&host));
  // Libraries go newest first, dup before good, while the descriptors inside one library are
  // detached in their own order.
  EXPECT_EQ(host.events, (Strings{"detach DupOfA", "detach TwinX", "detach TwinY", "detach GoodA", "detach GoodB"}));
  EXPECT_EQ(mgr->libraryCount(), 1);
  EXPECT_TRUE(mgr->unloadAllLibraries(&host));

  DefaultPluginManager *other = newDefaultPluginManager();
  other->loadLibrary(lib("good").c_str(), &host, nullptr);
  host.events.clear();
  deleteDefaultPluginManager(other);
  EXPECT_EQ(host.events.size(), 0u); // detached with a null host: nothing to note into
}

TEST_F(PluginLibraryTest, LibraryProcResolvesInTheFirstLibraryOfThatName) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelo-plugins-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  std::string copy = std::string(pattern) + "/libkelotest_good.so";
  std::string cmd = "cp '" + lib("good") + "' '" + copy + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  PluginLibDesc *first = mgr->loadLibrary(lib("good").c_str(), &host, nullptr);
  // The copy has the same file name in another folder, so it is loaded as a separate module with
  // its own descriptor, and a lookup by file name has two candidates.
  PluginLibDesc *second = mgr->loadLibrary(copy.c_str(), &host, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  using Marker = const void *(*)();
  Marker marker = reinterpret_cast<Marker>(mgr->getLibraryProc("libkelotest_good.so", "kelotest_marker"));
  ASSERT_NE(marker, nullptr);
  // The marker function returns the address of its own library's descriptor, which tells the two
  // copies apart: the one loaded first wins.
  EXPECT_EQ(marker(), static_cast<const void *>(first));
  EXPECT_EQ(mgr->getLibraryProc("libkelotest_good.so", "no_such_proc"), nullptr);
  EXPECT_EQ(mgr->getLibraryProc("LIBKELOTEST_GOOD.SO", "kelotest_marker"), nullptr);
  EXPECT_EQ(mgr->getLibraryProc("", "kelotest_marker"), nullptr); // the system record
  EXPECT_EQ(mgr->getLibraryProc(nullptr, "kelotest_marker"), nullptr);
  EXPECT_EQ(mgr->getLibraryProc("libkelotest_good.so", nullptr), nullptr);
  mgr->unloadAllLibraries(&host);
  cmd = std::string("rm -rf '") + pattern + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Records the masks that loadPlugins hands on, and throws for one of them.
class MaskRecorder : public DefaultPluginManager {
public:
  PluginLibDesc *loadLibraries(const char *fileMask, void *, KUtils::ProgressCallback *) override {
    // Recorded before throwing, so the failing mask appears in the list too. A null result means
    // that nothing was loaded, which loadPlugins does not count as a failure.
    masks.push_back(fileMask);
    if (throwFor == fileMask) throw std::runtime_error("boom");
    return nullptr;
  }
  Strings masks;
  std::string throwFor;
};

TEST(LoadPlugins, EveryFolderWithEveryMaskInOrder) {
  MaskRecorder mgr;
  RecordingProgress log;
  EXPECT_TRUE(loadPlugins(&mgr, "one/;two/", "a*.so;b*.so", nullptr, &log));
  EXPECT_EQ(mgr.masks, (Strings{"one/a*.so", "one/b*.so", "two/a*.so", "two/b*.so"}));
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_INFO),
            "Loading plugins from \"one/a*.so\"|Loading plugins from \"one/b*.so\"|"
            "Loading plugins from \"two/a*.so\"|Loading plugins from \"two/b*.so\"|Finished loading plugins.");
}

TEST(LoadPlugins, JoinedTextsAreCleanedUp) {
  // Folder and mask are joined first and cleaned afterwards, so "/opt/kelo/" with "/sub//x.so"
  // loses the doubled slash at the joint as well. A run of separators shrinks to one, and a
  // backslash followed by a slash leaves the slash. Two equal separators at the very start stay,
  // as in a network path, but a mixed pair does not. Blanks and tabs in front are dropped.
  struct Case {
    const char *dir, *mask, *expected;
  } cases[] = {
      {"plugins", "lib*.so", "pluginslib*.so"}, // no separator is added
      {"a//b\\/c/", "x.so", "a/b/c/x.so"},
      {"/opt/kelo/", "/sub//x.so", "/opt/kelo/sub/x.so"},
      {"//server//share/", "x.so", "//server/share/x.so"},
      {"\\\\server\\share\\", "x.so", "\\\\server\\share\\x.so"},
      {"\\/server/", "x.so", "/server/x.so"},
      {" \t /lead/", "x.so", "/lead/x.so"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dir);
    MaskRecorder mgr;
    EXPECT_TRUE(loadPlugins(&mgr, c.dir, c.mask, nullptr, nullptr));
    EXPECT_EQ(mgr.masks, (Strings{c.expected}));
  }
}

TEST(LoadPlugins, EmptyListsAndExceptions) {
  MaskRecorder mgr;
  RecordingProgress log;
  EXPECT_TRUE(loadPlugins(&mgr, "", "a.so", nullptr, &log));
  EXPECT_TRUE(loadPlugins(&mgr, ";;", "", nullptr, &log));
  // Empty list items produce no call, and a run with nothing to do still succeeds and logs its
  // closing message.
  EXPECT_TRUE(mgr.masks.empty());
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_INFO), "Finished loading plugins.|Finished loading plugins.");

  log.messages.clear();
  mgr.throwFor = "d/a.so";
  // The exception is caught inside loadPlugins, so the caller sees it only as the false result and
  // one error message.
  EXPECT_FALSE(loadPlugins(&mgr, "d/", "a.so;b.so", nullptr, &log));
  EXPECT_EQ(mgr.masks, (Strings{"d/a.so", "d/b.so"})); // goes on with the next mask
  EXPECT_EQ(log.textsAt(KUtils::LEVEL_ERROR), "Fatal error loading plugins.");
}

} // namespace
