#pragma once

#include <cstdint>

#include "net/parser.h"

// Choppers for HTTP over the library's connections: PHTTPChopper cuts header
// blocks (up to CR LF CR LF) and bodies, PTextChop cuts text lines.

// The largest header block or unterminated line kept while waiting for its end.
inline constexpr int64_t kMaxHttpHeaderBlock = 5242880;
// The largest body: a Content-Length above it, and a body without a length
// that grows past it, are bad data.
inline constexpr int64_t kMaxHttpBody = int64_t(64) << 20;

// Copies at most size - 1 bytes of text (up to its NUL or length) into a
// field of size bytes, zero-padded.
void setHttpField(char *field, int size, const char *text, int length);

class PHTTPChopper : public PChop {
public:
  PHTTPChopper() : PChop(1000) {}
  ~PHTTPChopper() override;

  int chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) override;
  // Only a body without a length ends with its connection; a header block
  // or a body shorter than its length was cut (see cutByClose).
  bool endCompletesMessage() override;

  // The user block (the server parser keeps the requested target there).
  void *getUserData() const { return userData; }
  // Frees the previous block and keeps the new one (malloc'ed, or null).
  void setUserData(void *block);

  // What the parsers read from the last header block.
  int32_t version = 0; // major << 16 | minor part x 100
  int32_t status = 0;
  char statusText[255] = {};
  char date[255] = {};
  char server[255] = {};
  int32_t contentLength = 0;
  char contentType[255] = {};
  char otherText[255] = {}; // not filled by the library's parsers
  char contentDisposition[255] = {};
  char fileName[256] = {};
  char host[255] = {};
  // 1: the next message is a header block; 0: a body.
  int32_t expectHeader = 1;
  // Set after a header block whose body length cannot be trusted: the rest of
  // the connection is dropped as bad data.
  bool rejectRest = false;
  // The sender closed the connection in the middle of a header block or of
  // a body whose length it had announced.
  bool cutByClose = false;

private:
  void *userData = nullptr;
  // Where the scan for the end of a header block goes on when more bytes
  // come: bytes before it were looked at already.
  const uint8_t *scanStart = nullptr;
  uint32_t scanned = 0;
};

class PTextChop : public PChop {
public:
  PTextChop() : PChop(1000) {}
  int chop(const uint8_t *start, uint32_t available, int64_t *msgLength, int64_t *consumed) override;
};
