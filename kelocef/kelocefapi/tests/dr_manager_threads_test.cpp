// The host's thread reads the hosts while the interface application's requests add and
// remove them (run under ThreadSanitizer by make test-tsan).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kelocef/kelocefapi/dr_manager.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"

namespace {

TEST(DRManagerThreads, ReadWhileHostsComeAndGo)
{
    kelocef_test::TempDir dir;
    KeloCef::DRManager hosts(dir / "zoui-cache.json");
    std::atomic<bool> done{false};
    std::thread requests([&] {
        for (int i = 0; i < 60; ++i) {
            std::string id;
            EXPECT_TRUE(hosts.addHost("h" + std::to_string(i), "10.0.0." + std::to_string(i), true, id));
            if (i % 2 == 0)
                EXPECT_TRUE(hosts.removeHost(id));
            EXPECT_TRUE(hosts.setMode(i % 3));
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads == 0) {
        std::string enabled;
        std::string json;
        EXPECT_TRUE(hosts.getEnabledHosts(enabled));
        EXPECT_TRUE(hosts.getAllHostsJSON(json));
        EXPECT_EQ(json.front(), '{');
        EXPECT_GE(hosts.getMode(), 0);
        ++reads;
    }
    requests.join();
    std::string enabled;
    ASSERT_TRUE(hosts.getEnabledHosts(enabled));
    EXPECT_EQ(std::count(enabled.begin(), enabled.end(), ';'), 29) << enabled;
}

} // namespace
