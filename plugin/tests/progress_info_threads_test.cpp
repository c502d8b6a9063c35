// The tracker's handlers called from several renderer threads at once while its timer
// ticks on the main thread's pump (and an image finishes now and then): every log line
// reaches the interface exactly once, every message is whole, and nothing races (this
// test runs under ThreadSanitizer in the sanitizer build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <picojson.h>

#include "platform/window-system/window_system.h"
#include "plugin/progress_info.h"
#include "plugin/tests/progress_messages.h"

namespace {

using progresstest::SentMessages;

TEST(ProgressInfoThreads, HandlersOnRendererThreadsAgainstTheTimerTick) {
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  SentMessages sent;
  KeloCef::ProgressInfo tracker(SentMessages::record, &sent);
  Kelo::KeloRenderer *noRenderer = nullptr;
  KeloPlugin::onRenderProgress(noRenderer, "ignored while inactive", 1, 2, &tracker);
  tracker.setActive(true);
  tracker.start(0.001);

  std::atomic<int> running{kThreads};
  std::vector<std::thread> renderers;
  for (int t = 0; t < kThreads; ++t) {
    renderers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string status = "Pass " + std::to_string(t) + "." + std::to_string(i / 50);
        KeloPlugin::onRenderProgress(noRenderer, status.c_str(), i, kLines, &tracker);
        const std::string line = "\r\nline " + std::to_string(t) + " " + std::to_string(i) + " \r\n";
        KeloPlugin::onRenderMessage(noRenderer, line.c_str(), t, &tracker);
        if (t == 0 && i % 100 == 99) {
          // An image done: the timer stops from this thread and starts again
          // on the main thread's next pass below.
          tracker.finish(nullptr);
        }
      }
      --running;
    });
  }
  for (int pass = 1; running.load() > 0; ++pass) {
    keloWindowPump();
    // A render start now and then: the timer runs again after a finish stopped it.
    if (pass % 64 == 0) tracker.start(0.001);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  for (std::thread &t : renderers) t.join();
  // Lines that came after the last finish wait for a tick with a total.
  tracker.progress("Done", 1, 1);
  tracker.finish(nullptr);

  std::map<std::string, int> seen;
  int finished = 0;
  for (const std::string &json : sent.all()) {
    picojson::value value;
    ASSERT_EQ("", picojson::parse(value, json)) << json;
    ASSERT_TRUE(value.is<picojson::object>()) << json;
    ASSERT_TRUE(value.contains("percentage")) << json;
    if (value.contains("status") && value.get("status").get<std::string>() == "Finished") ++finished;
    if (!value.contains("message")) continue;
    const std::string lines = value.get("message").get<std::string>();
    size_t start = 0;
    while (start < lines.size()) {
      const size_t end = lines.find('\n', start);
      ASSERT_NE(std::string::npos, end);
      picojson::value line;
      ASSERT_EQ("", picojson::parse(line, lines.substr(start, end - start)));
      ++seen[line.get("message").get<std::string>()];
      start = end + 1;
    }
  }
  EXPECT_EQ(4 + 1, finished);
  ASSERT_EQ(size_t(kThreads * kLines), seen.size());
  for (const auto &entry : seen) EXPECT_EQ(1, entry.second) << entry.first;
  EXPECT_EQ(1, seen.count("line 3 399"));
}

} // namespace
