// One descriptions file types both sides: the stand-in renderer, bound from the build's
// bin folder as the library binds it, knows the classes that only the project's
// "KeloPlugins.json" beside it describes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "sdk/kelo_renderer.h"
#include "sdk/sdk_library.h"

namespace {

TEST(StandinDescriptions, RendererKnowsTheDescribedClasses) {
  const char *dir = std::getenv("KELO_BIN_DIR");
  const std::string bin = dir && *dir ? dir : KELO_BIN_DIR;
  std::unique_ptr<Kelo::SDKLibrary> library;
  std::string error;
  ASSERT_TRUE(Kelo::bindSDKFromFolder(bin, library, &error)) << error;
  Kelo::RendererOptions options;
  Kelo::KeloRenderer renderer(options);
  // Not among the stand-in's built-in classes.
  EXPECT_EQ(Kelo::Kelo_KeloRenderer_pluginClassExists(renderer.getHandle(), "TexFresnel"), 1);
  EXPECT_EQ(Kelo::Kelo_KeloRenderer_pluginClassExists(renderer.getHandle(), "SettingsKFBChannels"), 1);
  EXPECT_EQ(Kelo::Kelo_KeloRenderer_pluginClassExists(renderer.getHandle(), "NotDescribedAnywhere"), 0);
}

} // namespace
