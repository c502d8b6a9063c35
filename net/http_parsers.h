#pragma once

#include <atomic>
#include <cstdint>

#include "net/http_choppers.h"
#include "net/parser.h"
#include "utils/event.h"
#include "utils/locks.h"
#include "utils/table.h"

class TNet;

// One field of a multipart form: name and value, and for a file also its
// name and content type (either may be null).
struct HttpFormField {
  const char *name;
  const char *value;
  const char *fileName;
  const char *contentType;
};

// What PHTTPClientParser::request returns besides 0, -1 (no response in
// time), -10 (the host name cannot be resolved), -11 (the response was cut)
// and the connection errors.
inline constexpr int kHttpBadUrl = -2; // shorter than its scheme, with blanks or control bytes, or a bad port
inline constexpr int kHttpHostNotFound = -10;
// The connection ended before the whole response came: none at all, a header
// block without its end, a body shorter than its Content-Length, or a
// response the parser refused.
inline constexpr int kHttpResponseCut = -11;
inline constexpr int kHttpResponseWaitMs = 10000;
inline constexpr int kHttpConnectWaitMs = 5000;
inline constexpr int kHttpMaxTarget = 4096;

// Splits a header block into its lines and calls f(line, length) for each
// non-empty one; lines are NUL-terminated in the copy f sees.
template <typename F> void forEachHeaderLine(char *block, int length, F f) {
  int begin = 0;
  for (int i = 0; i <= length; ++i) {
    if (i == length || block[i] == '\r' || block[i] == '\n') {
      if (i > begin) {
        block[i] = 0;
        f(block + begin, i - begin);
      }
      begin = i + 1;
    }
  }
}

// The base of HTTP clients: sends a GET or a multipart POST and parses the
// response's header block into its chopper's fields; onHeader and onBody are
// for concrete clients, which also signal `completion` once they have the
// response. A response that its connection's end cuts short never reaches
// onBody: its bytes go to onBadData, and the request fails at once.
class PHTTPClientParser : public PParser {
public:
  PHTTPClientParser();

  int onClosed(ConnId id, int flag, PChop *chopper) override;
  int onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &source) override;
  PChop *newChopper() override { return new PHTTPChopper(); }
  void deleteChopper(PChop *chopper) override { delete chopper; }
  virtual int onHeader(ConnId id, PHTTPChopper *chopper);
  virtual int onBody(const uint8_t *data, int length, ConnId id, PHTTPChopper *chopper);

  // Requests url ("http://host[:port]/path") directly or through a proxy
  // ("address:port"; an address alone means 0.0.0.0:8080), as GET or as a
  // multipart POST of the fields, and waits up to 10 s for completion. The
  // connection stays open. kHttpResponseCut, at once, when the connection
  // ended before the whole response came.
  int request(TNet *manager, const char *url, const char *proxy, bool post, const KUtils::Table<HttpFormField> *fields);

  // Where a concrete client would save the response: the private temporary
  // folder's "http/" and the last name of the path ("index.html" for none).
  const char *getSavePath() const { return savePath; }

protected:
  TNet *manager = nullptr;
  KUtils::CriticalSection lock;
  char savePath[264] = {};
  KUtils::Event completion{true};
  ConnId connection;

private:
  // The request's connection ended in the middle of its response.
  std::atomic<bool> responseCut{false};
};

// The base of HTTP servers: reads GET requests; the target is kept as the
// chopper's user data, and an empty or over-long one is answered with 403.
class PHTTPServerParser : public PParser {
public:
  int onData(const uint8_t *message, int length, ConnId id, PChop *chopper, const NetAddress &source) override;
  PChop *newChopper() override { return new PHTTPChopper(); }
  void deleteChopper(PChop *chopper) override { delete chopper; }
  virtual int onHeader(ConnId id, PHTTPChopper *chopper);
  virtual int onBody(const uint8_t *data, int length, ConnId id, PHTTPChopper *chopper);

  TNet *manager = nullptr;
};
