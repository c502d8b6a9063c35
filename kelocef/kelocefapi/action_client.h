#pragma once

#include <chrono>
#include <condition_variable>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/thread_worker.h"

namespace zmq {
class context_t;
class socket_t;
} // namespace zmq

// The bridge's own messages to the interface application ("actions"): queued by any
// thread, sent one at a time by the client's thread over a request socket, each after
// the reply to the one before. The queue is bounded and a reply is awaited for a limited
// time, so an interface application that stops answering costs a bounded amount of
// memory, and an action that cannot be queued fails with the reason.
namespace KeloCef {

class ResponseHandler {
public:
  virtual ~ResponseHandler() = default;
  virtual void handleResponse(Message &reply) = 0;
};

struct QueuedAction {
  Message action;
  ResponseHandler *handler = nullptr;
};

// What the queue holds at most, and how long a reply is awaited. An action whose reply
// does not come in time is given up (with a line on the debugger output): the client
// drops its connection, with any late reply, and sends the next action over a new one.
struct ActionLimits {
  size_t maxActions = 1000;
  size_t maxBytes = size_t(32) << 20; // the texts of the queued actions
  std::chrono::milliseconds replyTimeout{5000};
};

class ClientSide : public ResponseHandler, public ThreadWorker {
public:
  // A client of the interface application's reply socket at the endpoint; its thread
  // makes (and remakes) the socket in the context.
  ClientSide(zmq::context_t &context, std::string endpoint);
  ~ClientSide() override;

  // Hands the reply to the handler of the action it answers.
  void handleResponse(Message &reply) override;
  // Until stopped: a pass whenever there is something to send or a reply to read.
  void run() override;

  // Queues the action; false when the queue has no room for it, with the reason in
  // reason (when given) and on the debugger output.
  bool post(const Message &action, ResponseHandler *handler, std::string *reason = nullptr);
  // Drops the queued actions of the same name first.
  bool postReplacing(const Message &action, ResponseHandler *handler, std::string *reason = nullptr);
  // Queued whatever the queue holds: the one action the library must be able to send
  // ("shutdown").
  void postBeyondLimits(const Message &action, ResponseHandler *handler);
  // Sends the next actions to another endpoint (the interface application reported
  // again): the connection to the old one goes, with the reply awaited from it.
  void connectTo(const std::string &endpoint);

  // The user whose process the interface application must be (the library's own); an
  // action goes out only over a connection whose far end is a process of that user.
  void setPeerUser(uid_t user);

  size_t queuedCount();
  size_t queuedBytes();
  void setLimits(const ActionLimits &limits);

protected:
  void wakeForStop() override;

private:
  // Sends the next action or reads the awaited reply; exceptions go to the debugger
  // output.
  void pass();
  // Waits for the reply (a short while, so a stop is seen) or for work.
  void waitForWork();
  bool enqueue(const Message &action, ResponseHandler *handler, bool replacing, bool bounded, std::string *reason);
  // A socket to the endpoint; the old one (and what it awaited) is closed first.
  bool openSocket(const std::string &endpoint);
  void closeSocket();
  // Waits (up to the time-out) until the socket has its connection and places the far end:
  // true when it is a process of the served user. Otherwise the socket is closed, with the
  // reason on the debugger output, and the next action tries a new one.
  bool peerVerified(std::chrono::milliseconds timeout);
  // Whether the next action may go over the connection the socket has: false once it has
  // carried its share of replies, or when a message has come that answers no action (the
  // connection is then dropped, with a line on the debugger output).
  bool connectionKept();
  // Reads the connection events of the socket: a connection that went leaves it unverified
  // (the socket does not connect again by itself).
  void takeConnectionEvents(bool &connected, int &fd);

  zmq::context_t &context_;
  std::mutex queueLock;
  std::condition_variable workChanged_;
  std::deque<QueuedAction> queue;
  size_t queuedBytes_ = 0;
  ActionLimits limits_;
  std::string endpoint_;
  bool endpointChanged_ = true; // the thread (re)connects before its next send

  // The thread's own: the socket, and the action whose reply it awaits.
  std::unique_ptr<zmq::socket_t> socket_;
  std::unique_ptr<zmq::socket_t> monitor_; // the connection events of socket_
  bool verified_ = false;                  // socket_'s connection is a process of peerUser_
  int connectedFd_ = -1;
  uid_t peerUser_;
  std::string connectedTo_;
  ResponseHandler *pending = nullptr;
  bool awaitingReply = false;
  unsigned messagesRead_ = 0; // from socket_'s connection
  std::string awaitedName_;
  std::chrono::steady_clock::time_point sentAt_;
};

class ActionsClient : public ClientSide {
public:
  using ClientSide::ClientSide;
  // "shutdownOK" confirms the shutdown; other replies have no effect.
  void handleResponse(Message &reply) override;
};

// Without a client (the interface application has not reported) the action is dropped
// and the post counts as done; false only when the client's queue has no room.
bool postAction(ActionsClient *client, const Message &action, ResponseHandler *handler, std::string *reason = nullptr);
bool postActionReplacing(ActionsClient *client, const Message &action, ResponseHandler *handler,
                         std::string *reason = nullptr);

} // namespace KeloCef
