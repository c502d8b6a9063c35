#include "kelocef/kelocefapi/bridge_message.h"

#include <picojson.h>
#include <zmq.hpp>

#include "kelocef/kelocefapi/message_part.h"

namespace KeloCef {

Message readMessage(const std::string &text) {
  Message message;
  picojson::value root;
  std::string error;
  try {
    picojson::parse(root, text.begin(), text.end(), &error);
  } catch (const std::exception &) {
    // picojson throws for numbers beyond a double; such a text is not a message.
    return message;
  }
  // picojson leaves what it read before an error in root: a cut or damaged text would pass
  // for the message its first part names, with the arguments read up to the damage.
  if (!error.empty()) return message;
  if (!root.is<picojson::object>()) return message;
  const picojson::object &object = root.get<picojson::object>();
  auto name = object.find("msgName");
  auto args = object.find("msgArgs");
  if (name == object.end() || args == object.end()) return message;
  message.name = name->second.to_str();
  if (args->second.is<picojson::array>()) {
    for (const picojson::value &arg : args->second.get<picojson::array>()) message.args.push_back(arg.to_str());
  }
  return message;
}

std::string writeMessage(const Message &message) {
  picojson::array args;
  args.reserve(message.args.size());
  for (const std::string &arg : message.args) args.emplace_back(arg);
  picojson::object object;
  object["msgName"] = picojson::value(message.name);
  object["msgArgs"] = picojson::value(std::move(args));
  return picojson::value(std::move(object)).serialize();
}

void sendMessage(zmq::socket_t &socket, const Message &message) {
  const std::string text = writeMessage(message);
  sendMessagePart(socket, text.data(), text.size());
}

bool receiveWholeMessage(zmq::socket_t &socket, bool blocking, std::string &text) {
  text.clear();
  zmq::message_t part;
  if (!socket.recv(part, blocking ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) return false;
  text.append(static_cast<const char *>(part.data()), part.size());
  while (socket.get(zmq::sockopt::rcvmore)) {
    zmq::message_t more;
    if (!socket.recv(more, zmq::recv_flags::none)) break;
    text.append(static_cast<const char *>(more.data()), more.size());
  }
  return true;
}

} // namespace KeloCef
