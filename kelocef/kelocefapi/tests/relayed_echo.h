#pragma once

// A relay in front of a reply socket of the test's own, which echoes every request, and the
// raw peers the relay's tests play.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/peer_relay.h"
#include "kelocef/kelocefapi/reply_server.h"

namespace kelocef_test {

using Clock = std::chrono::steady_clock;

// A relay and an echoing reply socket behind it, limited as the bridge limits its own.
struct RelayedEcho {
  // started: false leaves the relay's thread to the test (connections wait in its backlog).
  // handshakeMs: the reply socket's handshake time-out, when not the bridge's own.
  explicit RelayedEcho(KeloCef::PeerRelay::Limits limits = KeloCef::PeerRelay::defaultLimits(), bool started = true,
                       int handshakeMs = -1)
      : relay(geteuid(), limits) {
    EXPECT_TRUE(relay.listen(0));
    endpoint = relay.makePrivateEndpoint();
    if (handshakeMs >= 0) rep.set(zmq::sockopt::handshake_ivl, handshakeMs);
    rep.bind(endpoint);
    if (started) relay.startThread();
    echo = std::thread([this] {
      while (!stop) {
        zmq::message_t message;
        if (paused) {
          // Not even polled: a poll of the socket reads ahead from its peers.
          resting = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        resting = false;
        KeloCef::ReplyEnvelope envelope;
        if (!KeloCef::receiveEnvelope(rep, false, envelope)) {
          zmq::pollitem_t item{rep.handle(), 0, ZMQ_POLLIN, 0};
          zmq::poll(&item, 1, std::chrono::milliseconds(20));
          continue;
        }
        std::string text;
        while (rep.get(zmq::sockopt::rcvmore)) {
          // A further part of a message that has come is there to take.
          if (!rep.recv(message)) break;
          text += message.to_string();
        }
        served.fetch_add(1);
        KeloCef::sendReply(rep, envelope, text.data(), text.size());
      }
    });
  }
  ~RelayedEcho() {
    stop = true;
    echo.join();
    relay.stopThread(std::chrono::seconds(10));
  }

  // One request through the relay, as a peer of ZeroMQ makes it.
  std::string ask(const std::string &text) {
    zmq::socket_t req(context, zmq::socket_type::req);
    req.set(zmq::sockopt::linger, 0);
    req.set(zmq::sockopt::rcvtimeo, 20000);
    req.connect("tcp://127.0.0.1:" + std::to_string(relay.port()));
    req.send(zmq::buffer(text));
    zmq::message_t reply;
    if (!req.recv(reply)) return "(no reply)";
    return reply.to_string();
  }

  zmq::context_t context{1};
  // Served as the bridge serves its own.
  zmq::socket_t rep = KeloCef::newReplySocket(context);
  KeloCef::PeerRelay relay;
  std::string endpoint;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0}; // requests the echo has answered
  // While set the reply socket is not read (a server busy in a request); resting once the
  // echo has stopped touching it.
  std::atomic<bool> paused{false}, resting{false};
  void pause() {
    paused = true;
    while (!resting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits (up to 20 s) until the relay holds count connections; whether it does. A peer that
  // leaves before the relay has taken its connection is refused unplaced, and nothing it sent
  // reaches the reply socket: a test of what a leaving peer leaves behind waits for this first.
  bool holds(int count) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (relay.connectionCount() < count && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return relay.connectionCount() >= count;
  }
  std::thread echo;
};

// A raw TCP connection to port, made before the peer speaks.
inline int rawConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  // A send that the relay would never take (the fault under test) ends the test, not the run.
  timeval limit{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

inline bool sendAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<size_t>(sent);
  }
  return true;
}

// Reads (and drops) what comes until the connection ends; false when it is still open at
// the deadline.
inline bool closedWithin(int fd, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd item{fd, POLLIN, 0};
    if (poll(&item, 1, 100) <= 0) continue;
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
  return false;
}

inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

} // namespace kelocef_test
