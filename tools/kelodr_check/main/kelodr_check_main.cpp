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
  // The words go through the table every program shares (every form of an option, --help
  // anywhere, an unknown one refused); the values then take the road of a whole command-line
  // text, whose quotes and escapes the option store reads.
  const char *kPortProblem = "No port parameter specified or the port is not number.";
  std::string host, port;
  bool hostGiven = false, portGiven = false;
  KUtils::CommandLineTable table;
  table.program = "kelodr_check";
  table.usage = printUsage;
  table.ignoreCase = true;
  table.report = [](int, const std::string &message) {
    std::fprintf(stderr, "kelodr_check: %s\n", message.c_str());
    std::fputs("Error parsing command line\n", stderr);
    std::fputs(kUsage, stderr);
  };
  KUtils::OptionSpec hostOption = KUtils::textOption("-host", [&](const char *v) {
    host = v;
    hostGiven = true;
  });
  hostOption.missing = "No host parameter specified.";
  // The port is the whole value: "20204x" is no port, and a number past the port range
  // would wrap round to another service's port.
  KUtils::OptionSpec portOption = KUtils::integerOption("-port", 0, 65535, nullptr);
  portOption.apply = [&](const KUtils::OptionValue &v) {
    port = v.text;
    portGiven = true;
    return std::string();
  };
  portOption.missing = kPortProblem;
  portOption.notValid = portOption.outOfRange = kPortProblem;
  table.options = {hostOption, portOption};
  table.operand = [](const char *word) {
    return std::string("\"") + word + "\" is no option (options are written -name=value)";
  };
  const KUtils::CommandLineResult line = KUtils::parseCommandLine(table, argc, argv);
  if (!line.run) return line.status;
  if (!hostGiven || !portGiven) {
    table.report(1, !hostGiven ? "No host parameter specified." : kPortProblem);
    return 1;
  }
  const std::string hostWord = "-host=" + host, portWord = "-port=" + port;
  const char *const words[] = {argv[0], hostWord.c_str(), portWord.c_str()};
  CheckOptions options;
  if (!options.parse(commandLineText(3, words).c_str(), 3, words)) {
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
