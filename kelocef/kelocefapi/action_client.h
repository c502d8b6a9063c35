#pragma once

#include <chrono>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/peer_framing.h"
#include "kelocef/kelocefapi/thread_worker.h"

// The bridge's own messages to the interface application ("actions"): queued by any
// thread, sent one at a time by the client's thread to the interface application's reply
// socket, each after the reply to the one before. The queue is bounded and a reply is awaited
// for a limited time, so an interface application that stops answering costs a bounded amount
// of memory, and an action that cannot be queued fails with the reason.
//
// The client speaks ZMTP to the reply socket itself, as a dealer would (each action behind an
// empty frame, the NULL mechanism), over a TCP connection of its own: ZeroMQ keeps the frames
// of a message it has not seen whole where the library can neither see nor bound them, so a
// peer that never ended a message would make the host hold all it sent. Every byte the far end
// sends is read through a PeerFraming reader, which bounds each message; a message past the
// bounds, any message between two actions, one that is no reply, or broken framing ends the
// connection (the next action goes over a new one).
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
  // A client of the interface application's reply socket at the endpoint
  // ("tcp://host:port"); its thread makes (and remakes) the connection.
  explicit ClientSide(std::string endpoint);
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
  // Sends the next action, reads what the far end sent, and gives up an action whose reply
  // is late; exceptions go to the debugger output.
  void pass();
  // Waits for the far end's bytes, room to send, work or a stop, or until the awaited reply
  // is late.
  void waitForWork();
  bool enqueue(const Message &action, ResponseHandler *handler, bool replacing, bool bounded, std::string *reason);
  void wake();
  // A connection to the endpoint, placed (a process of the served user) before any byte of
  // ours goes out, with the handshake done both ways, within the time-out. False, with the
  // reason on the debugger output, otherwise.
  bool openConnection(const std::string &endpoint, std::chrono::milliseconds timeout);
  // Connects to one of the endpoint's addresses within the time; -1 (with the reason) when none.
  int connectWithin(const std::string &endpoint, std::chrono::steady_clock::time_point deadline, std::string &reason);
  // Whether another endpoint was named since the thread last looked: a connection to the old
  // one that is still being made is given up (a far end that never greets holds nothing).
  bool endpointMoved();
  // Closes the connection, with the reply it awaited.
  void closeConnection();
  // Writes what waits to go out, as far as the far end takes it; false when the connection
  // failed.
  bool writeOut();
  // Reads what the far end sent and acts on it (the awaited reply handed on, a PING's answer
  // queued); false, with the reason (empty when the far end simply went), when the
  // connection is to end.
  bool readIn(std::string &reason);
  // Ends the connection for the reason, on the debugger output.
  void dropConnection(const std::string &reason);

  std::mutex queueLock;
  std::deque<QueuedAction> queue;
  size_t queuedBytes_ = 0;
  ActionLimits limits_;
  std::string endpoint_;
  bool endpointChanged_ = true; // the thread (re)connects before its next send

  uid_t peerUser_;
  int wakeFd_ = -1; // an eventfd: work, a new endpoint, a stop

  // The thread's own: the connection, what waits to go out on it, and the action whose reply
  // it awaits.
  int fd_ = -1;
  std::unique_ptr<PeerFraming> framing_; // what the far end sends
  std::vector<unsigned char> readBuffer_;
  std::string out_;
  size_t outSent_ = 0;
  bool actionOut_ = false; // the awaited action is still (partly) in out_
  bool pongDue_ = false;   // a PING's answer waits for out_ to empty
  std::string pongContext_;
  std::string connectedTo_;
  ResponseHandler *pending = nullptr;
  bool awaitingReply = false;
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
