#include "kelocef/kelocefapi/action_client.h"

#include <chrono>
#include <thread>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_helpers.h"
#include "kelocef/kelocefapi/bridge_state.h"

namespace KeloCef {

void ClientSide::handleResponse(Message &reply) {
  if (pending != nullptr) pending->handleResponse(reply);
  pending = nullptr;
}

void ClientSide::pass() {
  try {
    if (!awaitingReply) {
      std::lock_guard<std::mutex> guard(queueLock);
      if (!queue.empty()) {
        QueuedAction next = std::move(queue.front());
        queue.pop_front();
        pending = next.handler;
        awaitingReply = true;
        sendMessage(*socket, next.action);
      }
    }
    // Not an else: a reply that came at once is read in the same pass.
    if (awaitingReply) {
      std::string text;
      if (receiveWholeMessage(*socket, false, text)) {
        Message reply = readMessage(text);
        handleResponse(reply);
        awaitingReply = false;
      }
    }
  } catch (const std::exception &e) {
    debugLine(e.what());
  }
}

void ClientSide::run() {
  for (;;) {
    pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ClientSide::post(const Message &action, ResponseHandler *handler) {
  std::lock_guard<std::mutex> guard(queueLock);
  queue.push_back(QueuedAction{action, handler});
}

void ClientSide::postReplacing(const Message &action, ResponseHandler *handler) {
  std::lock_guard<std::mutex> guard(queueLock);
  for (auto it = queue.begin(); it != queue.end();) {
    if (it->action.name == action.name)
      it = queue.erase(it);
    else
      ++it;
  }
  queue.push_back(QueuedAction{action, handler});
}

size_t ClientSide::queuedCount() {
  std::lock_guard<std::mutex> guard(queueLock);
  return queue.size();
}

void ActionsClient::handleResponse(Message &reply) {
  if (reply.name == "shutdownOK") bridgeState().shutdownConfirmed.store(true);
}

void postAction(ActionsClient *client, const Message &action, ResponseHandler *handler) {
  if (client != nullptr) client->post(action, handler);
}

void postActionReplacing(ActionsClient *client, const Message &action, ResponseHandler *handler) {
  if (client != nullptr) client->postReplacing(action, handler);
}

} // namespace KeloCef
