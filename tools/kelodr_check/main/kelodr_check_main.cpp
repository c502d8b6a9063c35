// kelodr_check -host=ADDRESS -port=NUMBER: asks one distributed-rendering
// server whether it is ready, busy or in error and prints the answer.
//
// Exit codes: 0 once a connection was made (whether or not a reply came
// within the five seconds of waiting), 1 for a missing or bad command line or
// a failed connection, 2 when the host name cannot be resolved.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/net_address.h"
#include "net/socket_errors.h"
#include "net/tnet.h"
#include "tools/kelodr_check/check_options.h"
#include "tools/kelodr_check/status_connection.h"
#include "utils/console.h"
#include "utils/escaped_exception.h"
#include "utils/system_info.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

namespace {

const char kUsage[] = "Usage: kelodr_check -host=ip -port=num\n";

// Every wait after the connection is made ends within the five seconds the
// program waits for its answer: a send (the host-name request that the
// connect sends, through a shared-memory channel that the server may never
// read) waits no longer than that.
constexpr int kReplyWaitMs = 5000;
constexpr int kSendTimeoutMs = kReplyWaitMs;
constexpr int kReplyPollMs = 50;

void printUsage(FILE *out) { std::fputs(kUsage, out); }

int checkServer(int argc, char **argv) {
  if (argc <= 1) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  int answered = 0;
  for (int i = 1; i < argc; ++i)
    if (KUtils::answerStandardRequest(argv[i], "kelodr_check", printUsage, &answered)) return answered;
  // An argument that is no option ("extra", or a value written after a blank, "-host 10.0.0.5")
  // is named: the line below says only that the command line was not read.
  for (int i = 1; i < argc; ++i)
    if (!KUtils::looksLikeOption(argv[i])) {
      KUtils::refuseCommandLine("kelodr_check", nullptr, "\"%s\" is no option (options are written -name=value)",
                                argv[i]);
      break;
    }
  CheckOptions options;
  if (!options.parse(commandLineText(argc, argv).c_str(), argc, argv)) {
    std::fputs("Error parsing command line\n", stderr);
    std::fputs(kUsage, stderr);
    return 1;
  }

  // Port 0 is the control port of the environment: a value there that is no port is refused,
  // not taken as the default behind the user's back.
  if (const char *setting = std::getenv("KELO_DR_CONTROLPORT"); options.port == 0 && setting) {
    long long port = 0;
    if (KUtils::readIntegerValue(setting, 1, 65535, &port) != KUtils::ValueReading::Taken) {
      KUtils::refuseCommandLine("kelodr_check", nullptr, "KELO_DR_CONTROLPORT \"%s\" is no port from 1 to 65535",
                                setting);
      return 1;
    }
  }
  // The port the connection goes to, so that a failure names that one and not 0.
  if (options.port == 0) options.port = controlPort();

  Connection connection;
  connection.initWithCallback(&connection, kSendTimeoutMs, 0, 0, 0);

  NetAddress address;
  if (resolveHost(options.host.c_str(), &address) != 0) {
    std::fprintf(stderr, "Error resolving host: %s\n", options.host.c_str());
    connection.shutdown();
    return 2;
  }
  // The status request goes out from the connecting thread before this returns.
  int error = 0;
  const ConnId id = connection.connect(address, options.port, false, &error);
  if (isNoConnection(id)) {
    if (isChannelError(error)) {
      // Connected or not, nothing could have passed: the reason is ours.
      char reason[256];
      socketErrorText(error, reason, sizeof reason);
      std::fprintf(stderr, "Failed to connect to server %s:%d: cannot make its shared-memory channel (%s)\n",
                   options.host.c_str(), options.port, reason);
    } else if (error == kErrCouldNotCreateThread || error == socketErrorFromErrno(ENOMEM)) {
      // Nothing was tried: the reason is ours, not the server's.
      char reason[256];
      socketErrorText(error, reason, sizeof reason);
      std::fprintf(stderr, "Failed to connect to server %s:%d: %s\n", options.host.c_str(), options.port, reason);
    } else {
      std::fprintf(stderr, "Failed to connect to server %s:%d\n", options.host.c_str(), options.port);
    }
    connection.shutdown(); // a connect still under way ends before the connection object goes
    return 1;
  }
  // Five seconds from the moment the connection was made, whatever the
  // connect's own host-name request took of them.
  const auto until = connection.connectedAt() + std::chrono::milliseconds(kReplyWaitMs);
  while (!connection.isDone() && std::chrono::steady_clock::now() < until) KUtils::sleepMs(kReplyPollMs);
  connection.shutdown();
  return 0;
}

} // namespace

// The status text is the program's whole output: losing it is a failure.
int main(int argc, char **argv) {
  KUtils::startProcess();
  // Out of memory (or anything else thrown) is a failure with its reason.
  return KUtils::finishStandardOutput(
      KUtils::runCatchingAll("kelodr_check", 1, [&] { return checkServer(argc, argv); }));
}
