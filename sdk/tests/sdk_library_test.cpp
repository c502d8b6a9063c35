// Binding the renderer library: a missing library, builds that lack the first, a
// middle and the last entry point, a complete build, and unbinding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"
#include "sdk/tests/standin.h"

namespace {

using sdktest::binDir;

void clearTable() { Kelo::SDKLibrary().unload(); }

bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

int boundCount() {
  int n = 0;
#define KELO_SDK_ENTRY(ret, name, params, args) n += Kelo::name != nullptr ? 1 : 0;
#include "sdk/sdk_entry_points.h"
  return n;
}

// Index of an entry point in binding order.
int indexOf(const std::string &wanted) {
  int i = 0;
#define KELO_SDK_ENTRY(ret, name, params, args)                                                                        \
  if (wanted == #name) return i;                                                                                       \
  ++i;
#include "sdk/sdk_entry_points.h"
  return -1;
}

bool isBoundAt(int index) {
  int i = 0;
#define KELO_SDK_ENTRY(ret, name, params, args)                                                                        \
  if (i++ == index) return Kelo::name != nullptr;
#include "sdk/sdk_entry_points.h"
  return false;
}

} // namespace

// Runs first: nothing is loaded under the default name yet.
TEST(SDKLibrary, NullPathLoadsTheDefaultNameThroughTheSearchOrder) {
  if (dlopen(Kelo::kSDKLibraryFileName, RTLD_NOW | RTLD_NOLOAD) != nullptr)
    GTEST_SKIP() << "the library is already loaded in this process";
  Kelo::SDKLibrary library;
  try {
    library.load(nullptr);
    // Found through LD_LIBRARY_PATH: that is the search order at work too.
    library.unload();
  } catch (const Kelo::InitErr &e) {
    EXPECT_TRUE(startsWith(e.message(), "Cannot load Kelo SDK Library file. [")) << e.message();
    EXPECT_NE(e.message().find(Kelo::kSDKLibraryFileName), std::string::npos) << e.message();
    EXPECT_EQ(library.lastError(), e.message());
  }
}

TEST(SDKLibrary, FolderWithoutTheLibraryStaysUnbound) {
  clearTable();
  std::unique_ptr<Kelo::SDKLibrary> slot;
  std::string error;
  EXPECT_FALSE(Kelo::bindSDKFromFolder(binDir() + "/no-such-folder", slot, &error));
  EXPECT_FALSE(slot);
  EXPECT_FALSE(Kelo::isSDKBound());
  EXPECT_TRUE(startsWith(error, "Cannot load Kelo SDK Library file. [")) << error;
  EXPECT_EQ(error.back(), ']');
  // The system's own text stands in the brackets, line ends removed.
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_EQ(boundCount(), 0);
}

TEST(SDKLibrary, MissingEntryPointNamesTheFirstMissingOne) {
  struct Case {
    const char *folder;
    const char *missing;
  };
  const Case cases[] = {
      {"no_first", "Kelo_getSDKVersion"},
      {"no_middle", "Kelo_KeloRenderer_render"},
      {"no_last", "C_memory_alloc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.folder);
    clearTable();
    const std::string folder = binDir() + "/sdk-variants/" + c.folder;
    Kelo::SDKLibrary library;
    std::string text;
    try {
      library.load((folder + "/libKeloSDKLibrary.so").c_str());
      ADD_FAILURE() << "bound a library that lacks " << c.missing;
    } catch (const Kelo::InitErr &e) {
      text = e.message();
    }
    const std::string message = std::string("Cannot find ") + c.missing + " in library.";
    EXPECT_TRUE(startsWith(text, message + " [")) << text;
    EXPECT_EQ(text.back(), ']');
    EXPECT_NE(text.find(c.missing, message.size()), std::string::npos) << "the system's text names it: " << text;
    EXPECT_EQ(library.lastError(), text);
    EXPECT_FALSE(Kelo::isSDKBound());

    // Names before the missing one keep their pointers; the missing one and
    // every one after it are not bound.
    const int missing = indexOf(c.missing);
    ASSERT_GE(missing, 0);
    EXPECT_EQ(boundCount(), missing);
    for (int i = 0; i < missing; ++i) ASSERT_TRUE(isBoundAt(i)) << i;
    EXPECT_FALSE(isBoundAt(missing));

    // The same failure through a deliverable's start-up leaves it unbound.
    std::unique_ptr<Kelo::SDKLibrary> slot;
    std::string error;
    EXPECT_FALSE(Kelo::bindSDKFromFolder(folder, slot, &error));
    EXPECT_FALSE(slot);
    EXPECT_TRUE(startsWith(error, message)) << error;

    // The failed library is kept loaded, as a deliverable leaves it; the test
    // closes its two references itself.
    void *module = library.module();
    ASSERT_NE(module, nullptr);
    dlclose(module);
    dlclose(module);
  }
  clearTable();
}

TEST(SDKLibrary, CompleteLibraryBindsAllEntryPointsAndEnablesTheFrameBuffer) {
  clearTable();
  const std::string path = sdktest::standinPath();
  // Open it first to reach its call log before the binding makes its calls.
  void *self = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(self, nullptr) << dlerror();
  sdktest::Hooks hooks;
  hooks.resolve(self);
  hooks.KeloSDKTest_clearCallLog();

  std::unique_ptr<Kelo::SDKLibrary> slot;
  std::string error;
  unsetenv("KELO_PATH");
  ASSERT_TRUE(Kelo::bindSDKFromFolder(binDir(), slot, &error)) << error;
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->module(), self); // the same library, found by its path
  EXPECT_TRUE(Kelo::isSDKBound());
  EXPECT_EQ(Kelo::kSDKEntryPointCount, 203);
  EXPECT_EQ(boundCount(), 203);
  EXPECT_TRUE(slot->lastError().empty());
  ASSERT_NE(getenv("KELO_PATH"), nullptr);
  EXPECT_EQ(std::string(getenv("KELO_PATH")), binDir());

  EXPECT_EQ(hooks.KeloSDKTest_callCount("Kelo_enableFrameBuffer"), 1);
  const std::string log = sdktest::takeText(hooks.KeloSDKTest_callLog());
  EXPECT_NE(log.find("Kelo_enableFrameBuffer(1)"), std::string::npos) << log;

  // A second start-up with the slot filled does nothing.
  Kelo::SDKLibrary *first = slot.get();
  EXPECT_TRUE(Kelo::bindSDKFromFolder(binDir() + "/elsewhere", slot, &error));
  EXPECT_EQ(slot.get(), first);
  EXPECT_EQ(hooks.KeloSDKTest_callCount("Kelo_enableFrameBuffer"), 1);

  EXPECT_EQ(hooks.KeloSDKTest_outstandingAllocations(), 0);

  // Unloading clears the table: the wrappers then refuse instead of calling
  // into a library that is gone.
  slot->unload();
  EXPECT_FALSE(Kelo::isSDKBound());
  EXPECT_EQ(boundCount(), 0);
  Kelo::RendererOptions options;
  try {
    Kelo::KeloRenderer renderer(options);
    ADD_FAILURE() << "made a renderer without a library";
  } catch (const Kelo::KeloException &e) {
    EXPECT_EQ(e.message(), "Kelo SDK Library is not loaded.");
  }
  // The test's own reference stays: the library keeps process-lifetime state of
  // its own, which must stay reachable for the leak checker.
  (void)self;
}
