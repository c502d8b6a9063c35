#include "net/http_parsers.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "net/connection_table.h"
#include "net/net_address.h"
#include "net/tnet.h"
#include "utils/program_options.h"
#include "utils/system_info.h"

namespace {

const char kForbidden[] = "HTTP/1.1 403 Forbidden\r\n\r\n";

bool startsWith(const char *line, const char *name) { return strncasecmp(line, name, std::strlen(name)) == 0; }

// The value that starts `offset` characters into the line ("" past its end).
const char *valueAt(const char *line, int length, int offset) { return offset <= length ? line + offset : ""; }

// A Content-Length value: decimal digits only, within the body limit; -1 otherwise.
int64_t contentLengthOf(const char *text) {
  while (*text == ' ' || *text == '\t') ++text;
  if (!*text) return 0; // none given
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > kMaxHttpBody) return -1;
  }
  while (*text == ' ' || *text == '\t') ++text;
  return *text ? -1 : value;
}

// A status code: exactly three digits, then a blank or the line's end; -1 otherwise.
int statusCodeOf(const char *text) {
  for (int i = 0; i < 3; ++i)
    if (text[i] < '0' || text[i] > '9') return -1;
  if (text[3] != 0 && text[3] != ' ') return -1;
  return (text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0');
}

void clearResponseFields(PHTTPChopper &http) {
  http.version = 0;
  http.status = 0;
  http.contentLength = -1;
  setHttpField(http.statusText, sizeof http.statusText, "", 0);
  setHttpField(http.date, sizeof http.date, "", 0);
  setHttpField(http.server, sizeof http.server, "", 0);
  setHttpField(http.contentType, sizeof http.contentType, "", 0);
  setHttpField(http.contentDisposition, sizeof http.contentDisposition, "", 0);
  setHttpField(http.fileName, sizeof http.fileName, "", 0);
}

// The value up to the first ";" into the field; the rest (after the ";") or null.
const char *storeUpToSemicolon(char *field, int size, const char *value) {
  const char *semicolon = std::strchr(value, ';');
  setHttpField(field, size, value, semicolon ? int(semicolon - value) : int(std::strlen(value)));
  return semicolon ? semicolon + 1 : nullptr;
}

// Both parsers take a connection's blocks in turns, a header block and then one body
// block. A body block (or, without a chopper, the end) goes to the parser's onBody and the
// answer is false; true means the block is a header block for the caller to parse.
template <class Parser>
bool isHeaderBlock(Parser &parser, const uint8_t *message, int length, ConnId id, PHTTPChopper *http) {
  if (!http) {
    parser.onBody(nullptr, 0, id, nullptr);
    return false;
  }
  if (!http->expectHeader) {
    parser.onBody(message, length, id, http);
    http->expectHeader = 1;
    return false;
  }
  return true;
}

// The port of a URL or proxy ("host:PORT"): the whole text, from 1 to 65535, through the
// central reader ("80x", "99999" and "-1" are none: -1); an empty one is the default.
int portOf(const char *text, int defaultPort) {
  long long port = 0;
  switch (KUtils::readIntegerValue(text, 1, 65535, &port)) {
  case KUtils::ValueReading::Taken: return int(port);
  case KUtils::ValueReading::Missing: return defaultPort;
  default: return -1;
  }
}

} // namespace

PHTTPClientParser::PHTTPClientParser() = default;

int PHTTPClientParser::onHeader(ConnId, PHTTPChopper *) { return 0; }
int PHTTPClientParser::onBody(const uint8_t *, int, ConnId, PHTTPChopper *) { return 0; }

int PHTTPClientParser::onClosed(ConnId id, int, PChop *chopper) {
  auto *http = static_cast<PHTTPChopper *>(chopper);
  if (!http) {
    onBody(nullptr, 0, id, nullptr);
  } else {
    const int64_t held = http->buffered();
    // What is held is a whole body only when no length was announced (or all
    // of it came); a header block, or fewer bytes than the length, is what was
    // left of a response the close cut short.
    const bool cut = http->cutByClose || (http->expectHeader ? held > 0 : http->contentLength > held);
    if (!cut) {
      onBody(http->bufferedBytes(), int(held), id, http);
    } else {
      if (held > 0) onBadData(http->bufferedBytes(), int(held), id, http);
      http->reset();
      http->expectHeader = 1;
      http->cutByClose = false;
    }
  }
  // A request still waiting when its connection ends has lost its response
  // (none came, it was cut, or it was refused): it fails now rather than
  // after the whole wait, as one that timed out.
  lock.enter();
  const bool ours = id == connection;
  lock.leave();
  if (ours && !completion.isSet()) {
    responseCut.store(true);
    completion.set();
  }
  return 0;
}

int PHTTPClientParser::onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &) {
  auto *http = static_cast<PHTTPChopper *>(chopper);
  if (!isHeaderBlock(*this, message, length, id, http)) return 0;
  std::string block(reinterpret_cast<const char *>(message), size_t(length));
  // Each response's fields are its own: nothing of the one before shows
  // through a header the new one does not have.
  clearResponseFields(*http);
  bool badStatus = false;
  bool badLength = false;
  forEachHeaderLine(&block[0], length, [&](char *line, int n) {
    if (badStatus) return;
    if (startsWith(line, "HTTP/")) {
      // The version is the whole word before the blank ("1.1"), read through the central
      // reader: "inf", "nan", "1.1x" and numbers past the word's 16 bits are no version.
      const char *versionEnd = std::strchr(line + 5, ' ');
      const std::string versionText(line + 5, versionEnd ? size_t(versionEnd - (line + 5)) : std::strlen(line + 5));
      double v = 0;
      if (KUtils::readRealValue(versionText.c_str(), KUtils::RealRange{0, 32767.99}, &v) != KUtils::ValueReading::Taken)
        v = 0;
      const double major = std::floor(v);
      http->version = int32_t((int(major) << 16) | (int((v - major) * 100) & 0xFFFF));
      const char *space = n > 1 ? std::strchr(line + 1, ' ') : nullptr;
      const int code = space ? statusCodeOf(space + 1) : -1;
      if (code < 0) {
        badStatus = true;
        return;
      }
      http->status = code;
      setHttpField(http->statusText, sizeof http->statusText, space + 1, int(std::strlen(space + 1)));
    } else if (startsWith(line, "Date:")) {
      setHttpField(http->date, sizeof http->date, valueAt(line, n, 6), n);
    } else if (startsWith(line, "Server:")) {
      setHttpField(http->server, sizeof http->server, valueAt(line, n, 8), n);
    } else if (startsWith(line, "Content-Length:")) {
      const int64_t value = contentLengthOf(valueAt(line, n, 16));
      // Two different lengths leave the body's end unknown, like a bad one.
      if (value < 0 || (http->contentLength >= 0 && value != http->contentLength)) badLength = true;
      http->contentLength = int32_t(value);
    } else if (startsWith(line, "Content-Type:")) {
      storeUpToSemicolon(http->contentType, sizeof http->contentType, valueAt(line, n, 14));
    } else if (startsWith(line, "Content-Disposition:")) {
      const char *rest =
          storeUpToSemicolon(http->contentDisposition, sizeof http->contentDisposition, valueAt(line, n, 21));
      if (rest) {
        while (*rest == ' ') ++rest;
        if (strncasecmp(rest, "filename", 8) == 0) {
          rest += 8;
          while (*rest == ' ') ++rest;
          if (*rest == '=') {
            ++rest;
            while (*rest == ' ') ++rest;
            setHttpField(http->fileName, sizeof http->fileName, rest, int(std::strlen(rest)));
          }
        }
      }
    }
  });
  if (badStatus) return onBadData(message, length, id, chopper);
  if (badLength) {
    // Negative, not a number or beyond the limit: neither the body nor
    // anything after it can be told apart, so the connection's rest is dropped.
    http->contentLength = -1;
    http->rejectRest = true;
    return onBadData(message, length, id, chopper);
  }
  // An interim response (100 Continue, 102, 103) has no body: the response
  // is the next header block. 101 switches the connection to another
  // protocol and is final.
  if (http->status >= 100 && http->status < 200 && http->status != 101) return 0;
  onHeader(id, http);
  http->expectHeader = 0;
  return 0;
}

int PHTTPClientParser::request(TNet *net, const char *url, const char *proxy, bool post,
                               const KUtils::Table<HttpFormField> *fields) {
  manager = net;
  if (!net || !url) return kHttpBadUrl;
  const size_t urlLength = std::strlen(url);
  if (urlLength < 7) return kHttpBadUrl;
  for (size_t i = 0; i < urlLength; ++i)
    if (uint8_t(url[i]) <= 0x20 || url[i] == 0x7F) return kHttpBadUrl; // would change the request's lines

  NetAddress address;
  int port = 0;
  const bool viaProxy = proxy && *proxy;
  if (viaProxy) {
    const char *colon = std::strchr(proxy, ':');
    if (colon) {
      const std::string text(proxy, size_t(colon - proxy));
      parseAddress(&address, text.c_str());
      port = portOf(colon + 1, 8080);
      if (port < 0) return kHttpBadUrl;
    } else {
      port = 8080;
    }
  }

  const std::string rest(url + 7);
  const size_t slash = rest.find('/');
  const std::string hostPart = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);

  // The save path: the path's last name in the private temporary folder.
  char folder[200] = {};
  KUtils::getPrivateTempFolder(folder, sizeof folder);
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") name = "index.html";
  std::snprintf(savePath, sizeof savePath, "%s/http/%s", folder, name.c_str());

  std::string target = path;
  if (!viaProxy) {
    std::string hostName = hostPart;
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
      hostName = hostPart.substr(0, colon);
      port = portOf(hostPart.c_str() + colon + 1, 80);
      if (port < 0) return kHttpBadUrl;
    }
    if (port == 0) port = 80;
    if (hostName.empty() || resolveHost(hostName.c_str(), &address) != 0) return kHttpHostNotFound;
  } else {
    target = url;
  }

  std::string message = std::string(post ? "POST" : "GET") + " " + target + " HTTP/1.1\r\nHOST: " + hostPart + "\r\n";
  if (post && fields && fields->count() > 0) {
    std::mt19937_64 random{std::random_device{}()};
    std::string boundary(27, '-');
    for (int i = 0; i < 29; ++i) boundary += char('0' + random() % 10);
    std::string body = "--" + boundary + "\r\n";
    for (int i = 0; i < fields->count(); ++i) {
      const HttpFormField &f = (*fields)[i];
      body += std::string("Content-Disposition: form-data; name=\"") + (f.name ? f.name : "") + "\"";
      if (f.fileName) body += std::string("; filename=\"") + f.fileName + "\"";
      body += "\r\n";
      if (f.contentType) body += std::string("Content-Type: ") + f.contentType + "\r\n";
      body += "\r\n";
      body += f.value ? f.value : "";
      body += "\r\n--" + boundary;
      // Each part's closing boundary line ends with CR LF; the last one is
      // marked with "--" first.
      if (i + 1 == fields->count()) body += "--";
      body += "\r\n";
    }
    message += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    message += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    message += body;
  } else {
    message += "\r\n";
  }

  ConnId id;
  const int rc = net->connectTo(address, port, ConnectionRecord::kStream, this, &id, kHttpConnectWaitMs);
  if (rc != 0) return rc;
  lock.enter();
  connection = id;
  lock.leave();
  responseCut.store(false);
  completion.reset();
  net->sendRaw(id, message.data(), int(message.size())); // a failed send shows as no response
  if (!completion.wait(kHttpResponseWaitMs)) return -1;
  return responseCut.load() ? kHttpResponseCut : 0;
}

int PHTTPServerParser::onHeader(ConnId, PHTTPChopper *) { return 0; }
int PHTTPServerParser::onBody(const uint8_t *, int, ConnId, PHTTPChopper *) { return 0; }

int PHTTPServerParser::onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &) {
  auto *http = static_cast<PHTTPChopper *>(chopper);
  if (!isHeaderBlock(*this, message, length, id, http)) return 0;
  std::string block(reinterpret_cast<const char *>(message), size_t(length));
  // A request without a target or host of its own must not be answered with
  // the previous request's.
  http->setUserData(nullptr);
  setHttpField(http->host, sizeof http->host, "", 0);
  forEachHeaderLine(&block[0], length, [&](char *line, int n) {
    if (startsWith(line, "GET ")) {
      const char *target = line + 4;
      const char *end = std::strchr(target, ' ');
      if (!end) return;
      const int size = int(end - target);
      char *copy = (size >= 1 && size <= kHttpMaxTarget) ? static_cast<char *>(std::malloc(size_t(size) + 1)) : nullptr;
      if (!copy) {
        if (manager) manager->sendRaw(id, kForbidden, int(sizeof kForbidden - 1));
        return;
      }
      std::memcpy(copy, target, size_t(size));
      copy[size] = 0;
      http->setUserData(copy);
    } else if (startsWith(line, "Host:")) {
      setHttpField(http->host, 254, valueAt(line, n, 6), n);
    }
  });
  onHeader(id, http);
  http->expectHeader = http->contentLength > 0 ? 0 : 1;
  return 0;
}
