// One source for the small plug-in libraries of the loader tests; the kind of
// library is chosen by a compile definition.

#include <cstdio>
#include <stdexcept>

#include "utils/plugin_manager.h"
#include "utils/tests/plugins/test_plugin_host.h"

namespace {

void note(void *host, const char *what, const char *name) {
  if (!host) return;
  TestPluginHost *h = static_cast<TestPluginHost *>(host);
  char event[256];
  std::snprintf(event, sizeof(event), "%s %s", what, name);
  h->note(h, event);
}

class TestDesc;

class TestPlugin : public Plugin {
public:
  explicit TestPlugin(TestDesc *d) : desc(d) {}
  PluginDesc *getPluginDesc() override;
  TestDesc *desc;
};

class TestDesc : public PluginDesc {
public:
  TestDesc(int64_t i, const char *n) : id(i), name(n) {}
  int64_t getPluginID() override { return id; }
  Plugin *newPlugin(void *host) override {
    note(host, "new", name);
    lastHost = host;
    return new TestPlugin(this);
  }
  void deletePlugin(Plugin *plugin) override {
    note(lastHost, "delete", name);
    delete plugin;
  }
  const char *getName() override { return name; }
  void attach(void *host) override { note(host, "attach", name); }
  void detach(void *host) override { note(host, "detach", name); }

  int64_t id;
  const char *name;
  void *lastHost = nullptr;
};

PluginDesc *TestPlugin::getPluginDesc() { return desc; }

#if defined(KELOTEST_GOOD)
TestDesc descs[] = {{1001, "GoodA"}, {1002, "GoodB"}};
const char *libName = "good";
#elif defined(KELOTEST_DUP)
// One id of the good library, and one id offered twice.
TestDesc descs[] = {{1001, "DupOfA"}, {2001, "TwinX"}, {2001, "TwinY"}};
const char *libName = "dup";
#elif defined(KELOTEST_THROWS)
TestDesc descs[] = {{3001, "BeforeThrow"}, {3002, "AfterThrow"}};
const char *libName = "throws";
#else
TestDesc descs[] = {{4001, "Unused"}};
const char *libName = "other";
#endif

class TestLib : public PluginLibDesc {
public:
  const char *getName() override { return libName; }
  const char *getDescription() override { return "test plug-in library"; }
  int enumPluginDescs(EnumPluginDescCallback *cb) override {
    int n = static_cast<int>(sizeof(descs) / sizeof(descs[0]));
    if (!cb) return n;
    // The manager enumerates again from inside a visit (its duplicate check);
    // only the outer walk throws, after the first descriptor was accepted.
    struct Depth {
      int &d;
      explicit Depth(int &v) : d(v) { ++d; }
      ~Depth() { --d; }
    } depth(nesting);
    for (int i = 0; i < n; ++i) {
#if defined(KELOTEST_THROWS)
      if (i == 1 && nesting == 1) throw std::runtime_error("describing failed");
#endif
      if (cb->visit(&descs[i]) == 0) return i;
    }
    return n;
  }
  int nesting = 0;
};

TestLib lib;

} // namespace

#if defined(KELOTEST_UNRESOLVED)
// Defined nowhere, so the loader refuses the library.
extern "C" int kelotest_missing_symbol();
extern "C" __attribute__((visibility("default"))) int kelotest_use_missing() { return kelotest_missing_symbol(); }
#endif

#if !defined(KELOTEST_NODESC)
extern "C" __attribute__((visibility("default"))) PluginLibDesc *getLibDesc() { return &lib; }
#endif

// Lets a test tell two copies of one library apart.
extern "C" __attribute__((visibility("default"))) const void *kelotest_marker() { return &lib; }
