// The HTTP parsers for the Python tests, which compare them with independent
// HTTP implementations. One JSON object a line on standard output.
//
//   http_driver parse client|server feed|closed|open [cut...]
//     Reads a byte stream from standard input and hands it to a chopper of
//     the parser in blocks cut at the given offsets; the end is reported by
//     an empty block ("feed"), by the parser's onClosed ("closed"), or not at
//     all ("open"). Prints {"header": ...}, {"body": hex} and {"bad": n}.
//   http_driver serve
//     Listens on 127.0.0.1 (a free port; prints {"port": N}) with the server
//     parser and answers each GET with 200 and the stored target as the
//     body. Ends when standard input closes.
//   http_driver request URL PROXY|- get|post [name=value[|file name|type]]...
//     One request through the client parser (a response is complete when its
//     body came); prints {"rc": .., "status": .., "body": hex, "savePath": ..}.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/http_parsers.h"
#include "net/kl_net_man.h"
#include "net/net_address.h"
#include "utils/system_info.h"
#include "utils/process_start.h"

namespace {

std::string json(const char *text) {
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += char(*p);
    } else if (*p < 0x20 || *p >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", *p);
      out += esc;
    } else {
      out += char(*p);
    }
  }
  return out + "\"";
}

// Bodies go out as hex because they may hold NULs or other bytes that a JSON string can't carry
// directly. A length of 0 gives an empty string.
std::string hex(const uint8_t *data, int length) {
  std::string out;
  char two[3];
  for (int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}

// A chopper without user data prints a bare null for the target, which the reader can tell apart
// from an empty string.
void printHeader(const PHTTPChopper *c) {
  const char *target = static_cast<const char *>(c->getUserData());
  std::printf("{\"header\": {\"version\": %d, \"status\": %d, \"statusText\": %s, \"date\": %s, \"server\": %s, "
              "\"contentLength\": %d, \"contentType\": %s, \"contentDisposition\": %s, \"fileName\": %s, \"host\": %s, "
              "\"target\": %s}}\n",
              c->version, c->status, json(c->statusText).c_str(), json(c->date).c_str(), json(c->server).c_str(),
              c->contentLength, json(c->contentType).c_str(), json(c->contentDisposition).c_str(),
              json(c->fileName).c_str(), json(c->host).c_str(), target ? json(target).c_str() : "null");
}

// The base is a template parameter so that the client and the server parser report through the
// same overrides and their output has one format.
template <typename Base> class Printing : public Base {
public:
  int onHeader(ConnId, PHTTPChopper *c) override {
    printHeader(c);
    return 0;
  }
  int onBody(const uint8_t *data, int length, ConnId, PHTTPChopper *) override {
    std::printf("{\"body\": \"%s\"}\n", data ? hex(data, length).c_str() : "");
    return 0;
  }
  int onBadData(const uint8_t *, int length, ConnId, PChop *) override {
    std::printf("{\"bad\": %d}\n", length);
    return 0;
  }
};

int parse(int argc, char **argv) {
  if (argc < 4) return 2;
  std::string input;
  char block[65536];
  // All input is read before any is fed, because the cuts are offsets into the whole stream and
  // the last block runs to its end.
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, stdin)) > 0) input.append(block, n);
  PParser *parser;
  if (std::strcmp(argv[2], "client") == 0)
    parser = new Printing<PHTTPClientParser>();
  else
    parser = new Printing<PHTTPServerParser>();
  PChop *chopper = parser->newChopper();
  chopper->parser = parser;
  const ConnId id(7, 7);
  const NetAddress none;
  size_t at = 0;
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(input.data());
  // The round with i == argc stands for the end of the input. With 10 bytes and the cuts 4 4 20,
  // the blocks are 0-4 and 4-10: the repeated 4 is skipped and 20 is lowered to 10.
  for (int i = 4; i <= argc; ++i) {
    size_t cut = i < argc ? size_t(std::strtoull(argv[i], nullptr, 10)) : input.size();
    if (cut > input.size()) cut = input.size();
    // An empty block would tell the chopper that the stream has ended, so a cut that doesn't move
    // forward must not be fed.
    if (cut <= at) continue;
    chopper->feed(bytes + at, int(cut - at), id, none);
    at = cut;
  }
  if (std::strcmp(argv[3], "feed") == 0)
    chopper->feed(nullptr, 0, id, none);
  else if (std::strcmp(argv[3], "closed") == 0)
    parser->onClosed(id, 0, chopper);
  // The chopper goes back to the parser that made it, so this has to come before the parser's
  // reference is dropped.
  parser->deleteChopper(chopper);
  parser->decRefCount();
  return 0;
}

// The network manager is its own callback; application messages are accepted and ignored, as only
// raw HTTP traffic matters here.
class Transport : public KLNetMan, public NMCallback {
public:
  int onMessage(const AppMessage &) override { return 0; }
};

class EchoTarget : public PHTTPServerParser {
public:
  // Without a stored target or a manager no reply is sent. For the target "/a" the reply has
  // Content-Length 2 and the body "/a".
  int onHeader(ConnId id, PHTTPChopper *c) override {
    const char *target = static_cast<const char *>(c->getUserData());
    if (!target || !manager) return 0;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(target)) +
                              "\r\nContent-Type: text/plain\r\n\r\n" + target;
    manager->sendRaw(id, reply.data(), int(reply.size()));
    // The target points into the user data, so it is cleared only after the reply holds its own
    // copy.
    c->setUserData(nullptr);
    return 0;
  }
};

int serve() {
  Transport transport;
  transport.initWithCallback(&transport, 2000, 0, 0, 0);
  auto *parser = new EchoTarget();
  // Must be set before listening starts, since onHeader sends nothing while the manager is null.
  parser->manager = &transport;
  const NetAddress loopback{{127, 0, 0, 1}};
  ConnId id;
  if (transport.TNet::listen(loopback, 0, 1, parser, &id) != 0) return 1;
  std::printf("{\"port\": %d}\n", transport.listenerPort(id));
  // Output to a pipe is buffered; without the flush the test would wait for the port while this
  // process blocks in read.
  std::fflush(stdout);
  char byte;
  // The bytes read are thrown away; end of input or a read error ends the loop.
  while (::read(0, &byte, 1) > 0) {
  }
  transport.shutdown();
  parser->decRefCount();
  return 0;
}

class Fetch : public PHTTPClientParser {
public:
  int onHeader(ConnId, PHTTPChopper *c) override {
    status = c->status;
    return 0;
  }
  // Body pieces are added up, and an empty body also completes the request. Nothing completes
  // while the status is still 0, that is, before a header has come.
  int onBody(const uint8_t *data, int length, ConnId, PHTTPChopper *) override {
    if (data && length > 0) body.append(reinterpret_cast<const char *>(data), size_t(length));
    if (status) completion.set();
    return 0;
  }
  int status = 0;
  std::string body;
};

int request(int argc, char **argv) {
  if (argc < 5) return 2;
  Transport transport;
  transport.initWithCallback(&transport, 2000, 0, 0, 0);
  auto *parser = new Fetch();
  std::vector<std::string> texts;
  KUtils::Table<HttpFormField> fields(10);
  // The fields keep pointers into these strings, so the vector must never reallocate. A field adds
  // at most four strings (name, value, file name, type), which this capacity covers.
  texts.reserve(size_t(argc) * 4);
  for (int i = 5; i < argc; ++i) {
    // name=value|file name|type
    std::string field = argv[i];
    HttpFormField f{nullptr, nullptr, nullptr, nullptr};
    const size_t eq = field.find('=');
    // Without a '=' the whole argument is the name and the value is empty.
    texts.push_back(field.substr(0, eq));
    f.name = texts.back().c_str();
    std::string rest = eq == std::string::npos ? "" : field.substr(eq + 1);
    std::vector<std::string> parts;
    size_t start = 0;
    // "doc=hi|a.txt|text/plain" gives the parts "hi", "a.txt" and "text/plain". The text after the
    // last bar is added below, so there is at least one part even for an empty value. Parts after
    // the third are ignored.
    for (size_t bar; (bar = rest.find('|', start)) != std::string::npos; start = bar + 1)
      parts.push_back(rest.substr(start, bar - start));
    parts.push_back(rest.substr(start));
    texts.push_back(parts[0]);
    f.value = texts.back().c_str();
    // File name and type stay null when they are not given, unlike "x=hi|", which passes an empty
    // file name.
    if (parts.size() > 1) {
      texts.push_back(parts[1]);
      f.fileName = texts.back().c_str();
    }
    if (parts.size() > 2) {
      texts.push_back(parts[2]);
      f.contentType = texts.back().c_str();
    }
    fields.append(f);
  }
  const char *proxy = std::strcmp(argv[3], "-") == 0 ? nullptr : argv[3];
  // Any method word other than "post" means a GET.
  const int rc = parser->request(&transport, argv[2], proxy, std::strcmp(argv[4], "post") == 0, &fields);
  std::printf("{\"rc\": %d, \"status\": %d, \"body\": \"%s\", \"savePath\": %s}\n", rc, parser->status,
              hex(reinterpret_cast<const uint8_t *>(parser->body.data()), int(parser->body.size())).c_str(),
              json(parser->getSavePath()).c_str());
  std::fflush(stdout);
  transport.shutdown();
  parser->decRefCount();
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  KUtils::startProcess();
  if (argc >= 2 && std::strcmp(argv[1], "parse") == 0) return parse(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve();
  if (argc >= 2 && std::strcmp(argv[1], "request") == 0) return request(argc, argv);
  std::fputs("usage: http_driver parse|serve|request ...\n", stderr);
  return 2;
}
