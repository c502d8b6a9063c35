/*
 * Exercises the plug-in manager with descriptors built into the test, without loading libraries:
 * handles, enumeration, registration, teardown, running out of memory and the saved state. The
 * descriptors log attach, detach and delete into the shared list g_events, which shows what the
 * manager called and in which order. The fixture registers two descriptors and then empties the
 * list, so its tests see only their own events. A second shared value makes a chosen allocation
 * fail and must be switched off right after use.
 */
#include "utils/plugin_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "utils/mem_stream.h"
#include "utils/tests/replaced_operator_new.h"

// Allocations of this program go through a counter that can make the n-th one
// fail, so that running out of memory can be shown at any point of a call.
namespace {
std::atomic<int> g_allocationsBeforeFailure{-1};
} // namespace

// Lets the set number of allocations pass, fails the next and then switches itself off. Set to 2,
// the calls see 2, 1 and 0, and the third one fails; the value is then -1 and later allocations
// pass. It must not allocate anything itself.
bool testAllocationFails(size_t, bool) {
  return g_allocationsBeforeFailure.load() >= 0 && g_allocationsBeforeFailure.fetch_sub(1) == 0;
}

namespace {

std::vector<std::string> g_events;

class BuiltinPlugin : public Plugin {
public:
  explicit BuiltinPlugin(PluginDesc *d) : desc(d) {}
  PluginDesc *getPluginDesc() override { return desc; }
  PluginDesc *desc;
};

class BuiltinDesc : public PluginDesc {
public:
  BuiltinDesc(int64_t i, const char *n) : id(i), name(n) {}
  int64_t getPluginID() override { return id; }
  Plugin *newPlugin(void *) override { return makes ? new BuiltinPlugin(this) : nullptr; }
  void deletePlugin(Plugin *p) override {
    g_events.push_back(std::string("delete ") + name);
    delete p;
  }
  const char *getName() override { return name; }
  void attach(void *) override { g_events.push_back(std::string("attach ") + name); }
  void detach(void *) override { g_events.push_back(std::string("detach ") + name); }
  int64_t id;
  const char *name;
  bool makes = true;
};

class PluginManagerTest : public testing::Test {
protected:
  void SetUp() override {
    g_events.clear();
    mgr = newDefaultPluginManager();
    mgr->registerPluginDesc(&a, nullptr);
    mgr->registerPluginDesc(&b, nullptr);
    g_events.clear();
  }
  void TearDown() override {
    mgr->deleteAllPlugins();
    deleteDefaultPluginManager(mgr);
  }
  // The manager calls detach on these very objects when it is deleted, so they must outlive it. As
  // fixture members they do.
  BuiltinDesc a{10, "Alpha"}, b{20, "Beta"};
  DefaultPluginManager *mgr = nullptr;
};

TEST_F(PluginManagerTest, AutomaticAndExplicitHandles) {
  EXPECT_EQ(mgr->newPlugin(10, nullptr, 0)->handle, 1);
  EXPECT_EQ(mgr->newPlugin(20, nullptr, 0)->handle, 2);
  EXPECT_EQ(mgr->newPluginByName("Beta", nullptr, 0)->handle, 3);
  // An explicit handle above the counter pulls the counter along, so the next automatic handle is
  // 11.
  Plugin *ten = mgr->newPlugin(10, nullptr, 10);
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(mgr->getLastHandle(), 10);
  EXPECT_EQ(mgr->newPlugin(10, nullptr, 0)->handle, 11);
  // A handle in use gives null and leaves the counter.
  EXPECT_EQ(mgr->newPlugin(20, nullptr, 10), nullptr);
  EXPECT_EQ(mgr->getLastHandle(), 11);
  // An unknown id still uses up the automatic handle.
  EXPECT_EQ(mgr->newPlugin(999, nullptr, 0), nullptr);
  // A name that matches nothing fails before a handle is taken: the unknown id above used 12, this
  // call uses none, and the next plug-in gets 13.
  EXPECT_EQ(mgr->newPluginByName("Nobody", nullptr, 0), nullptr);
  EXPECT_EQ(mgr->newPlugin(10, nullptr, 0)->handle, 13);
  // A descriptor that makes nothing.
  b.makes = false;
  EXPECT_EQ(mgr->newPlugin(20, nullptr, 0), nullptr);
  EXPECT_EQ(mgr->getLastHandle(), 14);
  EXPECT_EQ(mgr->findPlugin(10), ten);
  EXPECT_EQ(mgr->findPlugin(12), nullptr);
  // The live handles are 1, 2, 3, 10, 11 and 13; the failed calls used up 12 and 14.
  EXPECT_EQ(mgr->enumPlugins(nullptr), 6);

  mgr->deleteAllPlugins();
  EXPECT_EQ(mgr->enumPlugins(nullptr), 0);
  // Deleting all plug-ins also starts the handle counter afresh.
  EXPECT_EQ(mgr->newPlugin(10, nullptr, 0)->handle, 1);
}

TEST_F(PluginManagerTest, DeletingGoesThroughTheDescriptorInHandleOrder) {
  // Created as 3, 1, 2 so that creation order and handle order differ. The first event is the
  // single deletion of 3, then come 1 (Alpha) and 2 (Beta).
  Plugin *p3 = mgr->newPlugin(20, nullptr, 3);
  mgr->newPlugin(10, nullptr, 1);
  mgr->newPlugin(20, nullptr, 2);
  mgr->deletePlugin(p3);
  EXPECT_EQ(mgr->findPlugin(3), nullptr);
  mgr->deleteAllPlugins();
  EXPECT_EQ(g_events, (std::vector<std::string>{"delete Beta", "delete Alpha", "delete Beta"}));
}

TEST_F(PluginManagerTest, MovingAPluginOntoAnotherHandle) {
  Plugin *p1 = mgr->newPlugin(10, nullptr, 0);
  Plugin *p2 = mgr->newPlugin(20, nullptr, 0);
  mgr->setPluginHandle(p1, 2);
  EXPECT_EQ(mgr->findPlugin(2), p1);
  EXPECT_EQ(mgr->findPlugin(1), nullptr);
  EXPECT_EQ(mgr->enumPlugins(nullptr), 1);
  EXPECT_EQ(mgr->getLastHandle(), 2);
  mgr->deleteAllPlugins();
  // The displaced plug-in is no longer the manager's.
  EXPECT_EQ(g_events, (std::vector<std::string>{"delete Alpha"}));
  b.deletePlugin(p2);
}

TEST_F(PluginManagerTest, EnumerationsStopAtZeroAndCountEverything) {
  for (int i = 0; i < 4; ++i) mgr->newPlugin(10, nullptr, 0);
  struct StopFirst : EnumPluginCallback {
    int seen = 0;
    int visit(Plugin *) override {
      ++seen;
      return 0;
    }
  } stop;
  // The two enumerations count differently: this one returns the total of 4 though the callback
  // stopped after one, while the one over descriptors below returns how many it visited.
  EXPECT_EQ(mgr->enumPlugins(&stop), 4);
  EXPECT_EQ(stop.seen, 1);

  EXPECT_EQ(mgr->enumPluginDescs(nullptr), 2);
  struct Names : EnumPluginDescCallback {
    std::vector<std::string> names;
    int visit(PluginDesc *d) override {
      names.push_back(d->getName());
      return names.size() < 1 ? 1 : 0;
    }
  } names;
  EXPECT_EQ(mgr->enumPluginDescs(&names), 1); // counts the one that stopped
  EXPECT_EQ(names.names, (std::vector<std::string>{"Alpha"}));
  EXPECT_EQ(mgr->enumLibraries(nullptr), 1); // the system record
  struct Libs : EnumLibDescCallback {
    std::string name;
    int visit(PluginLibDesc *lib) override {
      name = lib->getName();
      return 1;
    }
  } libs;
  EXPECT_EQ(mgr->enumLibraries(&libs), 1);
  EXPECT_EQ(libs.name, "SystemLib");
}

TEST_F(PluginManagerTest, RegisteringAgainMovesTheDescriptorToTheEnd) {
  mgr->registerPluginDesc(&a, nullptr);
  EXPECT_EQ(g_events, (std::vector<std::string>{"detach Alpha", "attach Alpha"}));
  struct Names : EnumPluginDescCallback {
    std::vector<std::string> names;
    int visit(PluginDesc *d) override {
      names.push_back(d->getName());
      return 1;
    }
  } names;
  mgr->enumPluginDescs(&names);
  EXPECT_EQ(names.names, (std::vector<std::string>{"Beta", "Alpha"}));
  EXPECT_EQ(mgr->findPluginDesc("Alpha"), &a);
  EXPECT_EQ(mgr->findPluginDescByID(20), &b);
  EXPECT_EQ(mgr->findPluginDescByID(21), nullptr);
  EXPECT_EQ(mgr->findPluginDesc(nullptr), nullptr);
}

TEST_F(PluginManagerTest, TwoDescriptorsOfOneName) {
  char sameName[] = "Alpha"; // another pointer to an equal text
  BuiltinDesc twin(30, sameName);
  mgr->registerPluginDesc(&twin, nullptr);
  EXPECT_EQ(mgr->findPluginDesc("Alpha"), &a); // the first one registered
  // The twin is a local object and the manager lives until TearDown, so it has to be unregistered
  // before the test ends.
  mgr->unregisterPluginDesc(&twin, nullptr);
  // The name entry went with the second one.
  EXPECT_EQ(mgr->findPluginDesc("Alpha"), nullptr);
  // Unregistering a descriptor that is already gone still returns 1 but calls no detach, as the
  // single detach event shows.
  EXPECT_EQ(mgr->unregisterPluginDesc(&twin, nullptr), 1);
  EXPECT_EQ(g_events, (std::vector<std::string>{"attach Alpha", "detach Alpha"}));
}

TEST(PluginManager, DestructionDetachesBuiltinsAndKeepsPlugins) {
  g_events.clear();
  BuiltinDesc a(10, "Alpha"), b(20, "Beta");
  DefaultPluginManager *mgr = newDefaultPluginManager();
  mgr->registerPluginDesc(&a, nullptr);
  mgr->registerPluginDesc(&b, nullptr);
  Plugin *p = mgr->newPlugin(10, nullptr, 0);
  deleteDefaultPluginManager(mgr);
  deleteDefaultPluginManager(nullptr);
  // Built-in descriptors are detached in reverse order of registration. No delete event appears,
  // so the plug-in survives its manager.
  EXPECT_EQ(g_events, (std::vector<std::string>{"attach Alpha", "attach Beta", "detach Beta", "detach Alpha"}));
  a.deletePlugin(p); // still alive: plug-ins belong to their makers
}

std::vector<unsigned char> streamBytes(PMemStream &s) {
  // Reading moves the stream position, so a caller that reads the stream again must seek first.
  // The result is cut to the bytes really read, so a short read shows up as a wrong length.
  std::vector<unsigned char> bytes(static_cast<size_t>(s.size()));
  s.seek(0);
  int got = 0;
  s.read(bytes.data(), static_cast<int>(bytes.size()), &got);
  bytes.resize(static_cast<size_t>(got));
  return bytes;
}

TEST(PluginManager, OutOfMemoryWhileMakingOneGivesNull) {
  // Fail the first, second, ... allocation of the construction until one
  // construction needs no more than were allowed.
  int failures = 0;
  for (int allowed = 0; allowed < 1000; ++allowed) {
    g_allocationsBeforeFailure = allowed;
    DefaultPluginManager *mgr = newDefaultPluginManager();
    // Switched off before anything else runs: after a successful construction the counter may
    // still be armed, and a later allocation of the test itself would fail.
    g_allocationsBeforeFailure = -1;
    if (!mgr) {
      ++failures;
      continue;
    }
    // The first manager that could be made works.
    BuiltinDesc desc{1, "One"};
    EXPECT_EQ(mgr->registerPluginDesc(&desc, nullptr), 1);
    EXPECT_EQ(mgr->findPluginDesc("One"), &desc);
    deleteDefaultPluginManager(mgr);
    break;
  }
  // The object itself and its tables: more than one allocation could fail.
  EXPECT_GE(failures, 2);
}

TEST(PluginManagerState, SavedStateRoundTripsAndBadRecordsAreRefused) {
  DefaultPluginManager *mgr = newDefaultPluginManager();
  // Eight different bytes make the byte order visible: the handle follows a four-byte tag with its
  // low byte first, 12 bytes in all.
  mgr->setLastHandle(0x0102030405060708LL);
  PMemStream stream(1000);
  stream.open();
  ASSERT_EQ(mgr->saveState(&stream), 1);
  std::vector<unsigned char> bytes = streamBytes(stream);
  EXPECT_EQ(bytes,
            (std::vector<unsigned char>{0x00, 0x01, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));

  DefaultPluginManager *other = newDefaultPluginManager();
  stream.seek(0);
  EXPECT_EQ(other->loadState(&stream), 1);
  EXPECT_EQ(other->getLastHandle(), 0x0102030405060708LL);

  // Every record cut short, and a wrong tag, leave the handle counter alone.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    PMemStream shortStream(1000);
    shortStream.open();
    int written = 0;
    if (cut) shortStream.write(bytes.data(), static_cast<int>(cut), &written);
    shortStream.seek(0);
    // Set again each round, so that a record cut inside the handle would be noticed if it stored a
    // partial value.
    other->setLastHandle(5);
    EXPECT_EQ(other->loadState(&shortStream), 0);
    EXPECT_EQ(other->getLastHandle(), 5);
  }
  std::vector<unsigned char> wrongTag = bytes;
  wrongTag[0] = 0x01;
  PMemStream wrong(1000);
  wrong.open();
  int written = 0;
  // All 12 bytes are present here, so the refusal comes from the tag and not from the length.
  wrong.write(wrongTag.data(), 12, &written);
  wrong.seek(0);
  EXPECT_EQ(other->loadState(&wrong), 0);
  EXPECT_EQ(other->getLastHandle(), 5);

  deleteDefaultPluginManager(mgr);
  deleteDefaultPluginManager(other);
}

} // namespace
