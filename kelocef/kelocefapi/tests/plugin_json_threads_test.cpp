// Two threads read plugins from JSON into two scenes at once: each read builds its plugins
// in the one helper scene under its guard, so neither sees the other's (run under
// ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "kelocef/kelocefapi/scene.h"

namespace {

TEST(JsonReaderThreads, TwoReadsIntoTwoScenesAtOnce) {
  KeloCef::Scene first("first");
  KeloCef::Scene second("second");
  auto reader = [](KeloCef::Scene &scene, const char *colour) {
    for (int i = 0; i < 50; ++i) {
      std::string out;
      const std::string json = "[{\"name\":\"/T" + std::to_string(i) +
                               "\",\"class\":\"TestTex\",\"params\":{\"color\":\"" + colour + "\"}}]";
      EXPECT_TRUE(scene.loadJSON(json, out, false, false)) << out;
    }
  };
  std::thread a(reader, std::ref(first), "Color(1, 0, 0)");
  std::thread b(reader, std::ref(second), "Color(0, 0, 1)");
  a.join();
  b.join();
  for (auto [scene, colour] : {std::pair{&first, "Color(1, 0, 0)"}, std::pair{&second, "Color(0, 0, 1)"}}) {
    EXPECT_EQ(scene->plugins().size(), 50u);
    for (const auto &[name, plugin] : scene->plugins()) EXPECT_EQ(plugin->params["color"], colour) << name;
  }
}

} // namespace
