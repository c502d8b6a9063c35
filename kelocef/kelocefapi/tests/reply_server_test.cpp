// The reply server's envelope: an answer goes back behind the envelope of the request it
// answers, and one whose peer has gone is dropped without stopping the server.

#include <gtest/gtest.h>

#include <string>
#include <zmq.hpp>

#include "kelocef/kelocefapi/reply_server.h"

namespace {

std::string receiveRest(zmq::socket_t &socket) {
  std::string text;
  zmq::message_t part;
  while (socket.get(zmq::sockopt::rcvmore) && socket.recv(part)) text += part.to_string();
  return text;
}

TEST(ReplyServer, AnAnswerWhosePeerHasGoneIsDroppedAndTheNextPeerGetsItsOwn) {
  zmq::context_t context{1};
  zmq::socket_t server = KeloCef::newReplySocket(context);
  server.bind("inproc://reply-server-test");

  // No peer has this routing id (its connection has ended): the socket refuses it, and the
  // answer goes nowhere, the server on.
  KeloCef::ReplyEnvelope gone;
  gone.emplace_back(std::string("no such peer"));
  gone.emplace_back();
  EXPECT_NO_THROW(KeloCef::sendReply(server, gone, "lost", 4));
  EXPECT_TRUE(gone.empty());

  zmq::socket_t first(context, zmq::socket_type::req), second(context, zmq::socket_type::req);
  for (zmq::socket_t *peer : {&first, &second}) {
    peer->set(zmq::sockopt::linger, 0);
    peer->set(zmq::sockopt::rcvtimeo, 20000);
    peer->connect("inproc://reply-server-test");
  }
  first.send(zmq::str_buffer("from the first"));
  second.send(zmq::str_buffer("from the second"));
  KeloCef::ReplyEnvelope envelopes[2];
  std::string asked[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(KeloCef::receiveEnvelope(server, true, envelopes[i]));
    // The routing id and the empty frame of a request socket.
    EXPECT_EQ(envelopes[i].size(), 2u);
    asked[i] = receiveRest(server);
  }
  // Answered in the other order: each answer still reaches the peer that asked.
  for (int i = 1; i >= 0; --i) {
    const std::string answer = "answer to " + asked[i];
    KeloCef::sendReply(server, envelopes[i], answer.data(), answer.size());
  }
  zmq::message_t reply;
  ASSERT_TRUE(first.recv(reply));
  EXPECT_EQ(reply.to_string(), "answer to from the first");
  ASSERT_TRUE(second.recv(reply));
  EXPECT_EQ(reply.to_string(), "answer to from the second");
}

} // namespace
