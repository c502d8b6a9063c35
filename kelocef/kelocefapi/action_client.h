#pragma once

#include <deque>
#include <mutex>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/thread_worker.h"

// The bridge's own messages to the interface application ("actions"): queued by any
// thread, sent one at a time by the client's thread over a request socket, each after
// the reply to the one before.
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

class ClientSide : public ResponseHandler, public ThreadWorker {
public:
  explicit ClientSide(zmq::socket_t *socket) : socket(socket) {}
  ~ClientSide() override = default;

  // Hands the reply to the handler of the action it answers.
  void handleResponse(Message &reply) override;
  // Forever: one pass, then a 10 ms rest.
  void run() override;
  // Sends the next action or reads the awaited reply; exceptions go to the
  // debugger output.
  void pass();

  void post(const Message &action, ResponseHandler *handler);
  // Drops the queued actions of the same name first.
  void postReplacing(const Message &action, ResponseHandler *handler);
  size_t queuedCount();

  zmq::socket_t *socket;
  std::mutex queueLock;
  std::deque<QueuedAction> queue;
  ResponseHandler *pending = nullptr;
  bool awaitingReply = false;
};

class ActionsClient : public ClientSide {
public:
  using ClientSide::ClientSide;
  // "shutdownOK" confirms the shutdown; other replies have no effect.
  void handleResponse(Message &reply) override;
};

void postAction(ActionsClient *client, const Message &action, ResponseHandler *handler);
void postActionReplacing(ActionsClient *client, const Message &action, ResponseHandler *handler);

} // namespace KeloCef
