// The live relay in front of a reply socket of ZeroMQ, against random ZMTP sequences: each
// input is one connection of a peer of the user (admitted, as the interface application
// is), which sends what the input spells and closes, while the server that reads the reply
// socket is, as the input chooses, at work or busy elsewhere (not reading) until the
// connection has gone. Whatever a peer sends, the process lives (ZeroMQ ends it with an
// assertion when it is made to write on a connection whose end it has seen) and the next
// request of an ordinary peer is answered.
//
// Input: byte 0 holds the switches (1: the greeting is made right; 2: then the handshake's
// READY; 4: the server is busy while the peer talks; 8: the peer reads what comes back);
// the rest is a list of steps, each a byte of kind and its operands:
//   kind & 3 == 0: a frame: the byte's upper bits are its flags (more, long, command), the
//                  next byte its size, then that many bytes of its body (cut short where
//                  the input ends); a command body may start with a known name (kind & 4);
//   kind & 3 == 1: raw bytes: a count, then the bytes;
//   kind & 3 == 2: what is put together so far goes out (a write of its own);
//   kind & 3 == 3: a frame header that announces a size (four bytes of it) and no body.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/peer_relay.h"
#include "kelocef/kelocefapi/reply_server.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *const kCommandNames[] = {"PING", "PONG", "READY", "ERROR", "SUBSCRIBE", "CANCEL"};

// The relay, the reply socket behind it and the server that answers it.
struct Server {
  Server() : relay(geteuid(), limits()) {
    if (!relay.listen(0)) __builtin_trap();
    const std::string endpoint = relay.makePrivateEndpoint();
    rep.bind(endpoint);
    relay.startThread();
    echo = std::thread([this] {
      for (;;) {
        if (busy) {
          // Not even polled: a poll reads ahead from the peers.
          resting = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        resting = false;
        retried([&] {
          KeloCef::ReplyEnvelope envelope;
          if (!KeloCef::receiveEnvelope(rep, false, envelope)) {
            zmq::pollitem_t item{rep.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(5));
            return;
          }
          zmq::message_t message;
          std::string text;
          while (rep.get(zmq::sockopt::rcvmore) && rep.recv(message)) text += message.to_string();
          // Each request is answered with what it asked: an answer that reaches another
          // peer, or a request no peer sent, shows.
          const std::string answer = "answered " + text;
          KeloCef::sendReply(rep, envelope, answer.data(), answer.size());
        });
      }
    });
    echo.detach(); // runs until the process ends
    ordinary.set(zmq::sockopt::linger, 0);
    ordinary.set(zmq::sockopt::rcvtimeo, 20000);
    ordinary.connect("tcp://127.0.0.1:" + std::to_string(relay.port()));
  }
  static KeloCef::PeerRelay::Limits limits() {
    KeloCef::PeerRelay::Limits l = KeloCef::PeerRelay::defaultLimits();
    // Small bounds, so that inputs reach them.
    l.framing.maxFrames = 16;
    l.framing.maxFrameBytes = 4096;
    l.framing.maxBytes = 8192;
    l.stall = std::chrono::milliseconds(300);
    l.heartbeat = std::chrono::milliseconds(100);
    l.silence = std::chrono::milliseconds(300);
    return l;
  }
  // Runs step; false when a signal interrupted it (to be run again).
  template <typename Step> static bool retried(Step step) {
    try {
      step();
      return true;
    } catch (const zmq::error_t &e) {
      if (e.num() != EINTR) throw;
      return false;
    }
  }
  void setBusy(bool value) {
    busy = value;
    while (value && !resting) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // An ordinary peer's request is answered (over its own connection, made again by
  // ZeroMQ if the relay gave it up meanwhile).
  void askOrdinary() {
    // libFuzzer's timers interrupt the waits now and then.
    const std::string request = "ordinary " + std::to_string(++asked);
    while (!retried([&] { ordinary.send(zmq::buffer(request)); })) {
    }
    zmq::message_t reply;
    bool answered = false;
    while (!retried([&] { answered = ordinary.recv(reply).has_value(); })) {
    }
    if (!answered || reply.to_string() != "answered " + request) {
      std::fprintf(stderr, "the ordinary request got %s (%d connections)\n",
                   answered ? reply.to_string().c_str() : "no answer", relay.connectionCount());
      zmq::socket_t fresh(context, zmq::socket_type::req);
      fresh.set(zmq::sockopt::rcvtimeo, 5000);
      fresh.connect("tcp://127.0.0.1:" + std::to_string(relay.port()));
      fresh.send(zmq::str_buffer("fresh"));
      zmq::message_t again;
      std::fprintf(stderr, "a fresh request: %s\n", fresh.recv(again) ? again.to_string().c_str() : "no answer");
      __builtin_trap();
    }
  }

  zmq::context_t context{1};
  zmq::socket_t rep = KeloCef::newReplySocket(context);
  zmq::socket_t ordinary{context, zmq::socket_type::req};
  KeloCef::PeerRelay relay;
  std::thread echo;
  std::atomic<bool> busy{false}, resting{false};
  uint64_t asked = 0;
};

std::string greeting(bool right, const uint8_t *&data, const uint8_t *end) {
  std::string g = std::string("\xff") + std::string(8, '\0') + "\x7f\x03\x01";
  std::string mechanism = "NULL";
  if (!right && data < end) mechanism[static_cast<size_t>(*data++ % 4)] = 'X';
  mechanism.resize(20, '\0');
  return g + mechanism + std::string(32, '\0');
}

std::string header(unsigned char flags, uint64_t size) {
  std::string h;
  if (size > 255 || (flags & 2)) {
    h += static_cast<char>(flags | 2);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((size >> (8 * i)) & 0xff);
  } else {
    h += static_cast<char>(flags);
    h += static_cast<char>(size);
  }
  return h;
}

bool sendAll(int fd, const std::string &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      at += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) {
      // The relay holds back (its buffers are full): the peer gives up here, as a slow one.
      pollfd item{fd, POLLOUT, 0};
      if (poll(&item, 1, 200) > 0) continue;
    }
    return false;
  }
  return true;
}

void drain(int fd) {
  char buffer[4096];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Server *server = new Server; // lives as long as the process
  if (size == 0) return 0;
  const uint8_t *at = data, *end = data + size;
  const uint8_t switches = *at++;
  const bool reads = (switches & 8) != 0;
  server->setBusy((switches & 4) != 0);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server->relay.port()));
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
    std::string out = greeting((switches & 1) != 0, at, end);
    bool open = sendAll(fd, out);
    out.clear();
    if (open && (switches & 2)) {
      // As ZeroMQ does: the READY once the server's greeting has come.
      pollfd item{fd, POLLIN, 0};
      poll(&item, 1, 200);
      drain(fd);
      out += header(4, 25) + std::string("\x05READY\x0bSocket-Type\x00\x00\x00\x03REQ", 25);
    }
    while (open && at < end) {
      const uint8_t kind = *at++;
      if ((kind & 3) == 0) {
        const unsigned char flags = static_cast<unsigned char>((kind >> 2) & 7);
        const size_t announced = at < end ? *at++ : 0;
        std::string body;
        if ((kind & 0x20) && (flags & 4)) {
          const char *name = kCommandNames[(kind >> 6) % 6];
          body += static_cast<char>(std::strlen(name));
          body += name;
        }
        const size_t take = std::min<size_t>(announced, static_cast<size_t>(end - at));
        body.append(reinterpret_cast<const char *>(at), take);
        at += take;
        out += header(flags & 5, body.size()) + body;
      } else if ((kind & 3) == 1) {
        const size_t asked = at < end ? *at++ : 0;
        const size_t count = std::min<size_t>(asked, static_cast<size_t>(end - at));
        out.append(reinterpret_cast<const char *>(at), count);
        at += count;
      } else if ((kind & 3) == 2) {
        open = sendAll(fd, out);
        out.clear();
        if (reads) drain(fd);
      } else {
        uint64_t announced = 0;
        for (int i = 0; i < 4 && at < end; ++i) announced = (announced << 8) | *at++;
        out += header(static_cast<unsigned char>((kind >> 2) & 5), announced);
      }
    }
    if (open && !out.empty()) sendAll(fd, out);
    if (reads) drain(fd);
  }
  close(fd);
  // The relay takes the hang-up while the server is still busy, if it is (it keeps the reply
  // socket's side of the connection while that owes answers, until the server gives them).
  if (server->busy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  server->setBusy(false);
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  while (server->relay.connectionCount() > 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  server->askOrdinary();
  return 0;
}
