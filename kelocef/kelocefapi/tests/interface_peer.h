#pragma once

// The interface application's side of the bridge in a test process: a request socket to
// the bridge's reply server and a reply socket for the bridge's actions.

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zmq.hpp>

#include "kelocef/kelocefapi/bridge_message.h"
#include "kelocef/kelocefapi/bridge_state.h"

namespace kelocef_test {

struct InterfacePeer {
  zmq::context_t context{1};
  zmq::socket_t requests{context, zmq::socket_type::req};
  zmq::socket_t actions{context, zmq::socket_type::rep};
  std::string actionPort;

  // A receive waits up to receiveTimeoutMs; -1 waits for as long as it takes (a test
  // that watches for stalls itself).
  explicit InterfacePeer(int receiveTimeoutMs = 10000) {
    requests.set(zmq::sockopt::linger, 0);
    actions.set(zmq::sockopt::linger, 0);
    requests.set(zmq::sockopt::rcvtimeo, receiveTimeoutMs);
    actions.set(zmq::sockopt::rcvtimeo, receiveTimeoutMs);
    actions.bind("tcp://127.0.0.1:*");
    const std::string endpoint = actions.get(zmq::sockopt::last_endpoint);
    actionPort = endpoint.substr(endpoint.rfind(':') + 1);
    requests.connect("tcp://127.0.0.1:" + std::to_string(KeloCef::bridgeState().scenePort));
  }

  KeloCef::Message request(const std::vector<std::string> &parts) {
    for (size_t i = 0; i < parts.size(); ++i)
      requests.send(zmq::buffer(parts[i]), i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    std::string text;
    EXPECT_TRUE(KeloCef::receiveWholeMessage(requests, true, text));
    return KeloCef::readMessage(text);
  }
  KeloCef::Message request(const KeloCef::Message &message) {
    return request(std::vector<std::string>{KeloCef::writeMessage(message)});
  }

  // Reads one action and answers it.
  KeloCef::Message serveAction(const char *replyName = ":resp") {
    std::string text;
    EXPECT_TRUE(KeloCef::receiveWholeMessage(actions, true, text));
    KeloCef::sendMessage(actions, KeloCef::Message{replyName, {}});
    return KeloCef::readMessage(text);
  }
};

} // namespace kelocef_test
