/*
 * Checks how a caught exception is turned into words for the user. currentExceptionReason looks at
 * the exception being handled, so it is called inside a catch block, and runCatchingAll wraps a
 * whole program run with it.
 */
#include "utils/escaped_exception.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/exception_msg.h"

namespace {

// Returns a std::string because the reason may lie in the local buffer, which ends with this
// function.
std::string reasonOf(void (*thrower)()) {
  char buffer[128];
  try {
    thrower();
  } catch (...) {
    return KUtils::currentExceptionReason(buffer, sizeof buffer);
  }
  return "nothing thrown";
}

TEST(EscapedException, EachKindIsWordedForAPerson) {
  struct Case {
    void (*thrower)();
    const char *reason;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      // A vector asked for more than can be had throws length_error before any allocation.
      {[] { std::vector<double>().reserve(size_t(-1)); }, "out of memory"},
      {[] { throw std::runtime_error("the disk went away"); }, "the disk went away"},
      {[] { throw KUtils::ExceptionMsg("pool of %d blocks is exhausted", 4); }, "pool of 4 blocks is exhausted"},
      {[] { throw 42; }, "an unknown error"},
      {[] { throw std::runtime_error(""); }, "an unknown error"},
  };
  for (const Case &c : cases) EXPECT_EQ(reasonOf(c.thrower), c.reason);
}

TEST(EscapedException, ALongReasonIsCutToTheBuffer) {
  char buffer[8];
  try {
    throw std::runtime_error("a reason far longer than the buffer");
  } catch (...) {
    // Eight bytes hold seven characters and the terminator.
    EXPECT_STREQ(KUtils::currentExceptionReason(buffer, sizeof buffer), "a reaso");
  }
}

TEST(EscapedException, RunCatchingAllGivesTheRoadsStatusOrTheFailureWithTheReason) {
  EXPECT_EQ(KUtils::runCatchingAll("prog", 9, [] { return 3; }), 3);
  testing::internal::CaptureStderr();
  // The return type must be spelled out, since a body that just throws would be deduced as void.
  const int status = KUtils::runCatchingAll("prog", 9, []() -> int { throw std::bad_alloc(); });
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 9);
  EXPECT_EQ(printed, "prog: out of memory\n");
}

} // namespace
