// The relay when memory runs short for a connection's buffers. In a binary of its own: the
// allocation that fails is made by replacing the global operator new.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "kelocef/kelocefapi/tests/relayed_echo.h"
#include "utils/tests/replaced_operator_new.h"

// One allocation of a size that nothing but the relay's buffers asks for fails, as it would
// with memory short at that moment.
static std::atomic<size_t> g_failingSize{0};
bool testAllocationFails(size_t size, bool) {
  size_t failing = size;
  return size != 0 && g_failingSize.load() == size && g_failingSize.compare_exchange_strong(failing, 0);
}

namespace {

using namespace kelocef_test;

// A connection whose buffers cannot be had is refused with the reason, and the relay goes on:
// the peer's next attempt (ZeroMQ connects again by itself) is served.
TEST(PeerRelay, MemoryShortForAConnectionRefusesItAndTheRelayGoesOn) {
  KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits();
  limits.bufferBytes = 123457;
  RelayedEcho server(limits);
  kelocef_test::DebugCapture debug;
  g_failingSize = limits.bufferBytes;
  EXPECT_EQ(server.ask("served"), "served");
  EXPECT_EQ(g_failingSize.load(), 0u) << "no connection's buffers were made";
  EXPECT_THAT(debug.text(), testing::HasSubstr("is refused: out of memory"));
}

} // namespace
