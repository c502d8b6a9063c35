// The library's small helpers: waits that serve messages, one message part on a
// socket, the working folder, system error texts, the debug line, byte order, and the
// order in which event handlers run.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/event_registry.h"
#include "kelocef/kelocefapi/message_part.h"
#include "kelocef/kelocefapi/message_pump.h"
#include "kelocef/kelocefapi/tests/kelocef_test_support.h"
#include "sdk/module_dir.h"
#include "utils/tests/files_test_support.h"

using namespace KeloCef;

namespace {

TEST(BridgeHelpers, WaitServingMessages) {
  std::atomic<int> pumped{0};
  setMessagePump([&pumped] { ++pumped; });

  // A time-out of 0 returns after the first pass in which the clock moved on.
  waitServingMessages(0, nullptr);
  EXPECT_GE(pumped.load(), 1);

  // A stop flag set by another thread ends the wait long before its time-out.
  std::atomic<bool> stop{false};
  std::thread setter([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  waitServingMessages(20000, &stop);
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  // The time-out ends a wait nobody stops, and every pass pumps.
  pumped = 0;
  const auto timed = std::chrono::steady_clock::now();
  waitServingMessages(50, nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - timed, std::chrono::milliseconds(50));
  EXPECT_GT(pumped.load(), 1);
  setMessagePump(nullptr);
  waitServingMessages(0, nullptr); // no pump installed: passes do nothing
}

TEST(BridgeHelpers, SendOneMessagePart) {
  zmq::context_t context(1);
  zmq::socket_t pull(context, zmq::socket_type::pull);
  zmq::socket_t push(context, zmq::socket_type::push);
  pull.set(zmq::sockopt::linger, 0);
  push.set(zmq::sockopt::linger, 0);
  pull.bind("inproc://kelocef-message-part");
  push.connect("inproc://kelocef-message-part");
  const std::string text("bytes\0with nul", 14);
  sendMessagePart(push, text.data(), text.size());
  sendMessagePart(push, nullptr, 0);
  zmq::message_t got;
  ASSERT_TRUE(pull.recv(got, zmq::recv_flags::none));
  EXPECT_EQ(got.to_string(), text);
  EXPECT_FALSE(got.more());
  ASSERT_TRUE(pull.recv(got, zmq::recv_flags::none));
  EXPECT_EQ(got.size(), 0u);

  // A failed send is written to the debugger output and goes no further.
  kelocef_test::DebugCapture capture;
  zmq::socket_t req(context, zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.connect("inproc://kelocef-message-part-nobody");
  sendMessagePart(req, "a", 1);
  sendMessagePart(req, "b", 1); // a request socket refuses a second request before a reply
  EXPECT_NE(capture.text().find("\r\n"), std::string::npos);
}

TEST(BridgeHelpers, FilesFoldersAndErrors) {
  kelocef_test::TempDir dir;
  kelocef_test::writeFile(dir / "r.txt", "r");
  EXPECT_TRUE(fileOpensForReading(dir / "r.txt"));
  EXPECT_FALSE(fileOpensForReading(dir / "missing"));
  EXPECT_FALSE(fileOpensForReading(""));

  // Whole files: only regular ones; a folder or a pipe is no file (and no wait).
  std::string text = "kept";
  EXPECT_TRUE(readWholeFile(dir / "r.txt", text));
  EXPECT_EQ(text, "r");
  std::string big(200000, 'x');
  big[123456] = '\0';
  kelocef_test::writeFile(dir / "big", big);
  EXPECT_TRUE(readWholeFile(dir / "big", text));
  EXPECT_EQ(text, big);
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  text = "kept";
  for (const std::string &path : {dir.path(), dir / "pipe", dir / "missing", std::string()})
    EXPECT_FALSE(readWholeFile(path, text)) << path;
  EXPECT_EQ(text, "kept");

  // A save that runs out of room (a file-size limit in a child) keeps the old file
  // byte for byte and leaves nothing beside it; one that fits replaces it.
  kelocef_test::writeFile(dir / "old.klmat", "<old/>");
  const auto names = files_test::folderNames(dir.path());
  EXPECT_EQ(files_test::runWithFileSizeLimit(4096, [&] { return writeWholeFile(dir / "old.klmat", big) ? 0 : 1; }), 1);
  EXPECT_TRUE(readWholeFile(dir / "old.klmat", text));
  EXPECT_EQ(text, "<old/>");
  EXPECT_EQ(files_test::folderNames(dir.path()), names);
  EXPECT_FALSE(writeWholeFile(dir / "pipe", "x"));
  EXPECT_EQ(lastFileErrorText(), "not a regular file");
  EXPECT_TRUE(writeWholeFile(dir / "old.klmat", "<new/>"));
  EXPECT_TRUE(readWholeFile(dir / "old.klmat", text));
  EXPECT_EQ(text, "<new/>");

  const std::string before = getCurrentDir();
  EXPECT_EQ(changeWorkingFolder(dir.path()), before);
  EXPECT_EQ(changeWorkingFolder(before), dir.path());
  EXPECT_EQ(getCurrentDir(), before);

  errno = ENOENT;
  EXPECT_EQ(lastSystemErrorText(), "No such file or directory");
  errno = 0;
  EXPECT_EQ(lastSystemErrorText(), "");

  EXPECT_EQ(widenFileName("a\xc3\xa4"), u"a\u00e4");
  EXPECT_EQ(widenFileName("\xe9"), u"\u00e9"); // not UTF-8: byte by byte

  EXPECT_EQ(reverseByteOrder(0x0102030405060708ULL), 0x0807060504030201ULL);
  EXPECT_EQ(windowHandleFromText("0100000000000000"), 1u);
  EXPECT_EQ(windowHandleFromText("1000010000000000"), 0x10010u);
  EXPECT_EQ(windowHandleFromText("ffFFffFFffFFffFF"), ~0ull);
  for (const char *bad : {"", "x1", "01 ", "-1", "10000000000000000", "0x01"})
    EXPECT_EQ(windowHandleFromText(bad), 0u) << bad;

  kelocef_test::DebugCapture capture;
  debugLine("one line");
  EXPECT_EQ(capture.text(), "one line\r\n");
}

TEST(EventRegistry, HandlersRunInRegistrationOrder) {
  std::vector<std::string> calls;
  registerEventHandler("kelocef-test-order", [&calls](const std::vector<std::string> &args, bool wait) {
    calls.push_back("A:" + args.at(0) + (wait ? ":wait" : ""));
  });
  registerEventHandler("kelocef-test-order", [&calls](const std::vector<std::string> &args, bool) {
    calls.push_back("B:" + args.at(0));
    // A handler may register further handlers while it runs.
    registerEventHandler("kelocef-test-other", [](const std::vector<std::string> &, bool) {});
  });
  EXPECT_EQ(raiseEvent("kelocef-test-order", {"x"}, true), 2u);
  raiseEvent2("kelocef-test-order", "y", "z", false);
  EXPECT_EQ(calls, (std::vector<std::string>{"A:x:wait", "B:x", "A:y", "B:y"}));
  EXPECT_EQ(raiseEvent("kelocef-test-nobody", {}, false), 0u);
  // The handlers stay registered for the life of the process; they are made harmless.
  calls.clear();
}

} // namespace
