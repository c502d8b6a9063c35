// Two threads read materials into two scenes at once, from XML and from JSON: each
// read builds its plugins in a helper scene of its own, so neither sees the other's; an
// option load is never seen halfway (run under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "kelocef/kelocefapi/scene.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/scoped_lock.h"

namespace {

std::string xmlMaterial(int i, const char *red) {
  return "<klmat><Asset url=\"/T" + std::to_string(i) +
         "\"><plugin><keloplugin version=\"8\" name=\"TestTex\"><parameters><parameter type=\"color\" "
         "name=\"color\" listType=\"none\"><value><r>" +
         red + "</r><g>0</g><b>0</b></value></parameter></parameters></keloplugin></plugin></Asset></klmat>";
}

TEST(XmlReaderThreads, XmlAndJsonReadsIntoTwoScenesAtOnce) {
  KeloCef::Scene fromXml("xml");
  KeloCef::Scene alsoXml("xml2");
  KeloCef::Scene fromJson("json");
  auto xmlReader = [](KeloCef::Scene &scene, const char *red) {
    for (int i = 0; i < 40; ++i) {
      std::string out;
      EXPECT_TRUE(scene.loadXml(xmlMaterial(i, red), out, false));
    }
  };
  std::thread a(xmlReader, std::ref(fromXml), "1");
  std::thread b(xmlReader, std::ref(alsoXml), "0.5");
  std::thread c([&fromJson] {
    for (int i = 0; i < 40; ++i) {
      std::string out;
      const std::string json =
          "{\"name\":\"/T" + std::to_string(i) + "\",\"class\":\"TestTex\",\"params\":{\"color\":\"Color(0, 0, 1)\"}}";
      EXPECT_TRUE(fromJson.loadJSON(json, out, false, false)) << out;
    }
  });
  a.join();
  b.join();
  c.join();
  for (auto [scene, colour] : {std::pair{&fromXml, "Color(1, 0, 0)"}, std::pair{&alsoXml, "Color(0.5, 0, 0)"},
                               std::pair{&fromJson, "Color(0, 0, 1)"}}) {
    EXPECT_EQ(scene->plugins().size(), 40u);
    for (const auto &[name, plugin] : scene->plugins()) EXPECT_EQ(plugin->params["color"], colour) << name;
  }
}

// A host holds scene A's lock (a live iterator, or a locked series of calls) and
// reads into scene B, while another thread reads into A. A read that took a
// process-wide guard before its target's lock made the two wait for each other.
TEST(XmlReaderThreads, ReadWhileHoldingAnotherScenesLockDoesNotDeadlock) {
  KeloCef::Scene a("a");
  KeloCef::Scene b("b");
  constexpr int kRounds = 300;
  std::thread intoA([&a] {
    for (int i = 0; i < kRounds; ++i) {
      std::string out;
      EXPECT_TRUE(a.loadXml(xmlMaterial(i, "1"), out, false));
      const std::string json =
          "{\"name\":\"/J" + std::to_string(i) + "\",\"class\":\"TestTex\",\"params\":{\"color\":\"Color(0, 0, 1)\"}}";
      EXPECT_TRUE(a.loadJSON(json, out, false, false)) << out;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ScopedLock holdingA(a.lockObject());
    std::string out;
    EXPECT_TRUE(b.loadXml(xmlMaterial(i, "0.5"), out, false));
    const std::string json =
        "{\"name\":\"/J" + std::to_string(i) + "\",\"class\":\"TestTex\",\"params\":{\"color\":\"Color(0, 1, 0)\"}}";
    EXPECT_TRUE(b.loadJSON(json, out, false, false)) << out;
  }
  intoA.join();
  EXPECT_EQ(a.plugins().size(), 2u * kRounds);
  EXPECT_EQ(b.plugins().size(), 2u * kRounds);
}

// A render-option load replaces the options under one hold of the scene's lock: another
// thread that looks at the scene meanwhile (to save or render it) finds all of them there
// every time, never a scene whose old options have gone and whose new ones have not come.
TEST(XmlReaderThreads, AnOptionLoadIsNeverSeenHalfway) {
  KeloCef::Scene scene("options");
  std::string made;
  ASSERT_TRUE(scene.createPlugin("SettingsOutput", "/SettingsOutput", made, false, false, true));
  ASSERT_TRUE(scene.createPlugin("TestFilter", "/Filter", made, false, false, true));
  ASSERT_TRUE(scene.createPlugin("TestChannel", "/Channel", made, false, false, true));
  kelocef_test::TempDir dir;
  const std::string file = dir / "o.klopt";
  ASSERT_TRUE(scene.saveKLopt(file));

  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(scene.loadKLopt(file, true));
    done = true;
  });
  int looks = 0;
  int halfway = 0;
  while (!done) {
    ScopedLock guard(scene.lockObject());
    KeloCef::PluginList options;
    for (const char *type : {"settings", "image_filter", "render_channel"}) scene.findPluginsByType(type, options);
    if (options.size() != 3) ++halfway;
    ++looks;
  }
  loader.join();
  EXPECT_EQ(halfway, 0) << "of " << looks << " looks at the scene";
}

} // namespace
