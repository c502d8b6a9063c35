// The in-process form of the interface: the library beside the bridge is loaded into
// the host process, its initCef runs at the launch and its shutdownCef at shutdown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelocef/kelocefapi/bridge_state.h"
#include "kelocef/kelocefapi/interface_launch.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/module_dir.h"

namespace fs = std::filesystem;
using namespace kelocef_test;

namespace {
std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
} // namespace

TEST(InterfaceLaunch, InProcessLibrary) {
  // The stub goes where the bridge looks: kelocef/ beside the code that runs (this
  // test program).
  const fs::path stub = fs::path(KELO_BUILD_DIR) / "platform-test" / "libkelocef_dll.so";
  ASSERT_TRUE(fs::exists(stub));
  const fs::path folder = fs::path(getModuleDir()) / "kelocef";
  fs::create_directories(folder);
  fs::copy_file(stub, folder / "libkelocef_dll.so", fs::copy_options::overwrite_existing);
  TempDir markers;
  setenv("KELO_TEST_MARKER_DIR", markers.path().c_str(), 1);
  setenv("PATH", "/usr/bin:/bin", 1);

  KeloCef::BridgeState &state = KeloCef::bridgeState();
  state.launched.store(true); // nothing reports back in-process: no wait
  KeloCef::launchInterfaceApp(45454, nullptr, true);
  EXPECT_STREQ(getenv("KELOCEF_KIDS_SPAWNED"), "1");
  EXPECT_STREQ(getenv("KELOCEF_HOST_APP"), "unknown_hostapp");
  EXPECT_STREQ(getenv("KELOCEF_SCENE_PORT"), "45454");
  const std::string path = getModuleDir() + "/kelocef:/usr/bin:/bin";
  EXPECT_EQ(getenv("PATH"), path);
  EXPECT_EQ(readText(markers / "initCef"), path + "\n");
  EXPECT_FALSE(fs::exists(markers.path() + "/shutdownCef"));

  ASSERT_TRUE(KeloCef::bindRendererLibrary(KELO_BIN_DIR));
  state.shutdownConfirmed.store(true);
  KeloCef::shutdownBridge();
  EXPECT_TRUE(fs::exists(markers.path() + "/shutdownCef"));
  EXPECT_EQ(state.sdkLibrary, nullptr);
  fs::remove_all(folder);
}
