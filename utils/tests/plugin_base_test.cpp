/*
 * Tests the interface registry of a plug-in base object, and the descriptor and name handling of a
 * plug-in. Test doubles write into one shared list when an interface is released or handed back,
 * so the order of its entries shows the path a release takes. Tests that check the list clear it
 * first. Registered interfaces are stack objects, so scopes decide whether an owner's destructor
 * still finds them alive.
 */
#include "utils/plugin_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/plugin_manager.h"

namespace {

std::vector<std::string> g_released;

class TestInterface : public PluginInterface {
public:
  TestInterface(int64_t i, const char *n, PluginBase *o) : id(i), name(n), owner(o) {}
  int64_t getInterfaceID() override { return id; }
  PluginBase *getPlugin() override { return owner; }
  const char *getInterfaceName() override { return name; }
  void release() override {
    // The entry is made before the base class runs, and the base class then hands the interface to
    // its owner. With counting on, one release of "B" held by an Owner therefore leaves "release
    // B" and then "B".
    if (countRelease) g_released.push_back(std::string("release ") + name);
    PluginInterface::release();
  }
  bool countRelease = false;
  int64_t id;
  const char *name;
  PluginBase *owner;
};

// Gives released interfaces back by name, in order.
class Owner : public PluginBase {
public:
  void releaseInterface(PluginInterface *iface) override { g_released.push_back(iface->getInterfaceName()); }
};

constexpr int64_t kPixelBuffer = 2005120901;
constexpr int64_t kImageWriter = 2005120902;

TEST(PluginBase, LookupByIdFindsTheNewestRegistration) {
  Owner owner;
  EXPECT_EQ(owner.getInterface(kPixelBuffer), nullptr);
  // These are destroyed before the owner, which was declared earlier. The two still registered at
  // the end, first and writer, carry flag 0, so the owner's destructor does not release them.
  TestInterface first(kPixelBuffer, "first", &owner), second(kPixelBuffer, "second", &owner),
      writer(kImageWriter, "writer", &owner);
  EXPECT_EQ(owner.addInterface(&first, 0), 1);
  EXPECT_EQ(owner.addInterface(nullptr, 1), 1); // accepted, never found
  EXPECT_EQ(owner.addInterface(&writer, 0), 1);
  EXPECT_EQ(owner.addInterface(&second, 0), 1);
  EXPECT_EQ(owner.getInterface(kPixelBuffer), &second);
  EXPECT_EQ(owner.getInterface(kImageWriter), &writer);
  EXPECT_EQ(owner.getInterface(42), nullptr);
  EXPECT_EQ(owner.removeInterface(&second), 1);
  EXPECT_EQ(owner.getInterface(kPixelBuffer), &first);
  EXPECT_EQ(owner.removeInterface(nullptr), 1);
  EXPECT_EQ(owner.removeInterface(nullptr), 0);
}

TEST(PluginBase, APointerRegisteredTwiceIsRemovedNewestFirst) {
  g_released.clear();
  {
    Owner owner;
    TestInterface a(1, "A", &owner);
    owner.addInterface(&a, 0); // older: not released
    owner.addInterface(&a, 1); // newer: released on destruction
    EXPECT_EQ(owner.removeInterface(&a), 1);
    // The newer registration went, so nothing is released any more.
    owner.addInterface(&a, 0);
    EXPECT_EQ(owner.removeInterface(&a), 1);
    // Three registrations were made and this is the third removal, so the list is empty and the
    // next call gives 0.
    EXPECT_EQ(owner.removeInterface(&a), 1);
    EXPECT_EQ(owner.removeInterface(&a), 0);
  }
  EXPECT_TRUE(g_released.empty());
}

TEST(PluginBase, DestructionReleasesFlaggedInterfacesOldestFirst) {
  g_released.clear();
  // Declared outside the block so that they outlive the PluginBase that releases them in its
  // destructor.
  TestInterface a(1, "A", nullptr), b(2, "B", nullptr), c(3, "C", nullptr), d(4, "D", nullptr),
      removed(5, "removed", nullptr), orphan(6, "orphan", nullptr);
  for (TestInterface *t : {&a, &b, &c, &d, &removed, &orphan}) t->countRelease = true;
  {
    PluginBase owner;
    owner.addInterface(&a, 1);
    owner.addInterface(&d, 0);
    owner.addInterface(&b, 1);
    owner.addInterface(&removed, 1);
    owner.addInterface(&orphan, 1); // no owner to hand it to: release does nothing more
    owner.addInterface(&c, 1);
    owner.removeInterface(&removed);
  }
  // The order is that of registration, not of id: orphan has id 6 and comes before C with id 3. D
  // was added with flag 0 and removed was taken out, so neither appears.
  EXPECT_EQ(g_released, (std::vector<std::string>{"release A", "release B", "release orphan", "release C"}));

  // release gives the interface to the object that owns it.
  g_released.clear();
  Owner owner;
  b.owner = &owner;
  b.release();
  EXPECT_EQ(g_released, (std::vector<std::string>{"release B", "B"}));
}

class TestDesc : public PluginDesc {
public:
  int64_t getPluginID() override { return 77; }
  Plugin *newPlugin(void *) override { return nullptr; }
  void deletePlugin(Plugin *p) override {
    ++deleted;
    delete p;
  }
  const char *getName() override { return "TestKind"; }
  int deleted = 0;
};

class MadePlugin : public Plugin {
public:
  explicit MadePlugin(PluginDesc *d) : desc(d) {}
  PluginDesc *getPluginDesc() override { return desc; }
  PluginDesc *desc;
};

TEST(Plugin, DescriptorAndName) {
  Plugin bare;
  EXPECT_EQ(bare.getPluginID(), 0);
  EXPECT_EQ(bare.getDescName(), nullptr);
  EXPECT_EQ(bare.getName(), nullptr);
  bare.deleteThis(); // no descriptor: nothing happens
  bare.setName("first");
  bare.setName("second name");
  EXPECT_STREQ(bare.getName(), "second name");
  // The plug-in's own name (or a tail of it) as the new one: it is copied
  // before the old copy goes.
  bare.setName(bare.getName());
  EXPECT_STREQ(bare.getName(), "second name");
  bare.setName(bare.getName() + 7);
  EXPECT_STREQ(bare.getName(), "name");

  TestDesc desc;
  // Must come from new, since deleteThis passes it to the descriptor's deletePlugin, which deletes
  // it. The pointer is dead after that call, so only the descriptor's counter is checked.
  Plugin *made = new MadePlugin(&desc);
  EXPECT_EQ(made->getPluginID(), 77);
  EXPECT_STREQ(made->getDescName(), "TestKind");
  made->setName("x");
  made->deleteThis();
  EXPECT_EQ(desc.deleted, 1);
}

} // namespace
