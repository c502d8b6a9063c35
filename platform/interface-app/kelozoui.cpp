// A stand-in for the suite's interface application, written from the message protocol
// alone (it shares no code with the bridge, so each checks the other). It reports to
// the bridge's scene port, answers the bridge's actions, sends the requests of a
// script (which may wait for a file before going on), logs what it saw, and leaves
// when the bridge says "shutdown" or its parent process is gone.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <picojson.h>
#include <zmq.hpp>

#include "utils/console.h"
#include "utils/process_start.h"
#include "utils/program_options.h"

extern char **environ;

namespace {

// A decimal number of 1 to 10 digits and nothing else.
bool readDecimal(const char *text, long long &value) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 10) return false;
  value = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  return true;
}

std::string messageText(const std::string &name, const std::vector<std::string> &args) {
  picojson::array list;
  for (const std::string &arg : args) list.emplace_back(arg);
  picojson::object object;
  object["msgName"] = picojson::value(name);
  object["msgArgs"] = picojson::value(list);
  return picojson::value(object).serialize();
}

// The log: one JSON object per line, appended.
// One line per entry, each written by one append, so that the lines of two stand-ins that
// share the record (one started while the last one ends) never interleave.
class Log {
public:
  explicit Log(const char *path) {
    if (path != nullptr && *path != '\0') fd_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  ~Log() {
    if (fd_ >= 0) ::close(fd_);
  }
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;
  void write(const picojson::object &entry) {
    if (fd_ < 0) return;
    const std::string line = picojson::value(entry).serialize() + '\n';
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::perror("the record");
  }

private:
  int fd_ = -1;
};

// The text as a JSON value when it is one, else as a string.
picojson::value asJson(const std::string &text) {
  picojson::value value;
  const std::string error = picojson::parse(value, text);
  return error.empty() ? value : picojson::value(text);
}

std::string receiveText(zmq::socket_t &socket, bool wait) {
  std::string text;
  zmq::message_t part;
  if (!socket.recv(part, wait ? zmq::recv_flags::none : zmq::recv_flags::dontwait))
    return std::string("\x01", 1); // nothing waiting
  text.assign(static_cast<const char *>(part.data()), part.size());
  while (socket.get(zmq::sockopt::rcvmore)) {
    zmq::message_t more;
    if (!socket.recv(more)) break;
    text.append(static_cast<const char *>(more.data()), more.size());
  }
  return text;
}

void sendText(zmq::socket_t &socket, const std::string &text) { socket.send(zmq::buffer(text), zmq::send_flags::none); }

struct Peer {
  zmq::socket_t *actions = nullptr;
  Log *log = nullptr;
  bool shutdown = false;
  long long parentPid = 0;

  // Answers every action that is waiting; returns false once the parent is gone.
  bool serveActions() {
    for (;;) {
      const std::string text = receiveText(*actions, false);
      if (text == std::string("\x01", 1)) break;
      log->write(picojson::object{{"action", asJson(text)}});
      picojson::value action = asJson(text);
      std::string name;
      if (action.is<picojson::object>() && action.contains("msgName")) name = action.get("msgName").to_str();
      if (name == "shutdown") {
        sendText(*actions, messageText("shutdownOK", {}));
        // The answer goes out before the socket closes: with no time to linger, the close
        // that follows at once could drop it, and the bridge would wait for it in vain.
        actions->set(zmq::sockopt::linger, 2000);
        shutdown = true;
        return false;
      }
      sendText(*actions, messageText(":resp", {}));
    }
    return parentPid <= 0 || kill(static_cast<pid_t>(parentPid), 0) == 0 || errno == EPERM;
  }

  void rest() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
};

picojson::object startEntry(int argc, char **argv) {
  picojson::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(std::string(argv[i]));
  char cwd[4096] = {0};
  const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  picojson::object env;
  for (const char *name : {"KELOCEF_SCENE_PORT", "KELOCEF_CACHE_FOLDER", "KELOCEF_ROOT_FOLDER", "KELOCEF_HOST_APP",
                           "KELOCEF_PARENT_PID"}) {
    const char *value = getenv(name);
    if (value != nullptr) env[name] = picojson::value(std::string(value));
  }
  return picojson::object{
      {"start", picojson::value(picojson::object{
                    {"argv", picojson::value(args)}, {"cwd", picojson::value(here)}, {"env", picojson::value(env)}})}};
}

void printUsage(FILE *out) {
  std::fputs("Usage: kelozoui CONTENT-FOLDER (started by the bridge library, which sets KELOCEF_SCENE_PORT)\n", out);
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  // Asked by hand, it answers as every program does; the bridge never passes these words.
  int answered = 0;
  if (argc == 2 && KUtils::answerStandardRequest(argv[1], "kelozoui", printUsage, &answered))
    return KUtils::finishStandardOutput(answered);
  long long scenePort = 0;
  if (!readDecimal(getenv("KELOCEF_SCENE_PORT"), scenePort) || scenePort < 1 || scenePort > 65535) {
    std::cerr << "kelozoui: KELOCEF_SCENE_PORT is not a port number\n";
    return 2;
  }
  Peer peer;
  if (!readDecimal(getenv("KELOCEF_PARENT_PID"), peer.parentPid)) peer.parentPid = 0;
  Log log(getenv("KELO_FAKEUI_LOG"));
  peer.log = &log;
  log.write(startEntry(argc, argv));

  try {
    zmq::context_t context(1);
    zmq::socket_t actions(context, zmq::socket_type::rep);
    actions.set(zmq::sockopt::linger, 0);
    actions.bind("tcp://127.0.0.1:*");
    const std::string endpoint = actions.get(zmq::sockopt::last_endpoint);
    const std::string ownPort = endpoint.substr(endpoint.rfind(':') + 1);
    peer.actions = &actions;

    zmq::socket_t requests(context, zmq::socket_type::req);
    requests.set(zmq::sockopt::linger, 0);
    requests.connect("tcp://127.0.0.1:" + std::to_string(scenePort));

    // The report that connects the bridge to us, then the script's requests, each
    // sent after the reply to the one before; actions are served while waiting.
    std::vector<std::string> outgoing{messageText("kelocefLaunched", {ownPort})};
    const char *script = getenv("KELO_FAKEUI_SCRIPT");
    if (script != nullptr && *script != '\0') {
      std::ifstream in(script, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        if (!line.empty()) outgoing.push_back(line);
      }
    }
    for (const std::string &request : outgoing) {
      // A line {"waitForFile": path} sends nothing: the script goes on once the
      // file exists, so that a test can hold its requests until it is ready.
      const picojson::value line = asJson(request);
      if (line.is<picojson::object>() && line.contains("waitForFile")) {
        const std::string path = line.get("waitForFile").to_str();
        while (access(path.c_str(), F_OK) != 0) {
          if (!peer.serveActions()) return 0;
          peer.rest();
        }
        continue;
      }
      sendText(requests, request);
      std::string reply;
      for (;;) {
        if (!peer.serveActions() && !peer.shutdown) return 0;
        reply = receiveText(requests, false);
        if (reply != std::string("\x01", 1)) break;
        peer.rest();
      }
      log.write(picojson::object{{"request", asJson(request)}, {"reply", asJson(reply)}});
      if (peer.shutdown) return 0;
    }
    while (peer.serveActions()) peer.rest();
  } catch (const std::exception &e) {
    std::cerr << "kelozoui: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
