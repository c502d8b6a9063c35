#pragma once

#include <cstdint>

#include "net/host_list.h"
#include "net/queue_parser.h"
#include "net/tnet.h"

class PStream;
class KLNetMan;

// Message types (the frame's type word).
enum NetMessageType : uint32_t {
  NM_APP_MESSAGE = 1002,
  NM_IGNORED_1003 = 1003,
  NM_STREAM_REQUEST = 1004,
  NM_STREAM_END = 1005,
  NM_STREAM_NEXT = 1006,
  NM_STREAM_DATA = 1007,
  NM_HOSTNAME_REQUEST = 1008,
  NM_HOSTNAME_REPLY = 1009,
  NM_STREAM_FAILED = 1010,
};

// The 28-byte head of an application message: request id, command, arg1,
// arg2, arg3, arg4 (always 0), flag (1 for commands, 2 for broadcast
// commands, 0 for messages with data).
inline constexpr int kAppHeadSize = 28;
// Application data above this is announced but not copied.
inline constexpr int64_t kMaxAppData = 1999999999;

// One application message as the callback receives it.
struct AppMessage {
  ConnId connection;
  NetAddressText source; // a UDP sender's address; zero otherwise
  uint32_t requestId = 0;
  uint32_t command = 0;
  uint32_t flag = 0;
  uint32_t arg1 = 0;
  uint32_t arg2 = 0;
  uint32_t arg3 = 0;
  uint32_t arg4 = 0;
  uint8_t *data = nullptr; // owned by the manager, freed right after the call
  int dataLength = 0;      // payload length - 28
};

// A stream transfer as the tables keep it; an entry with a null stream is free.
struct StreamInfo {
  PStream *stream;
  int kind;
  uint32_t requestId;
  ConnId connection;
};

// What NMCallback::streamDone is told about the transfer that ended.
struct StreamEvent {
  ConnId connection;
  uint32_t requestId;
  int kind;
};

// The head that travels back and forth for a whole transfer: request id,
// kind, the serving side's index, the requesting side's index, 0, and the
// serving stream's position after the chunk just read.
inline constexpr int kStreamHeadSize = 24;
inline constexpr int kStreamChunk = 1000000;
// A refused request of this kind ends with NM_STREAM_FAILED, others with NM_STREAM_END.
inline constexpr int kStreamKindReportsFailure = 8192;
// Transfers one connection may have served at once; a peer cannot make the
// table grow without bound.
inline constexpr int kMaxServingPerConnection = 64;

// The application's side of a manager.
class NMCallback {
public:
  virtual ~NMCallback() = default;
  // One application message. 1 lets a receive loop that can stop do so.
  virtual int onMessage(const AppMessage &message) = 0;
  // The stream a transfer reads from or writes into; null for none.
  virtual PStream *openStream(int kind, const void *requestData, int length);
  // A transfer has ended; the stream is already closed.
  virtual void streamDone(const StreamEvent *event, PStream *stream, bool failed);
};

// The manager's parser: frames go to the manager's message queue.
class KLNetParser : public PQueueParser {
public:
  explicit KLNetParser(KLNetMan *manager);
  int onConnected(ConnId id, int flag, PChop *chopper) override;
  int onClosed(ConnId id, int flag, PChop *chopper) override;

private:
  KLNetMan *manager;
};

// The network manager of distributed rendering: the socket transport plus a
// dispatcher that answers host-name requests and hands application messages
// to the callback.
class KLNetMan : public TNet, public PMsgQueue {
public:
  // Senders that a send to every host uses at most.
  static constexpr size_t kParallelSends = 16;

  KLNetMan();
  ~KLNetMan() override;

  PParser *newParser() override;
  void decRefCount(PParser *parser) override;
  // A host has connected (on the thread that made or accepted the connection,
  // before any of its messages is read) or its connection has ended.
  virtual int onConnect(ConnId id);
  virtual int onClose(ConnId id);

  int processMessage(const QueueMessage &message) override;

  // Stores the callback and the UDP port (0: 20203), then init without a
  // thread manager and without a dispatch queue.
  int initWithCallback(NMCallback *callback, int sendTimeoutMs, int receiveTimeoutMs, int bufferBytes, int udpPort);
  // A dispatch queue is made when queueSize and receiveTimeoutMs are above 0.
  int init(KUtils::ThreadManager *manager, int sendTimeoutMs, int receiveTimeoutMs, int bufferBytes, int queueSize);

  // Port 0 is the control port; a connect waits at most 5 s and then asks the
  // server for its name. (0,0) on failure, the code in *error.
  ConnId connect(const NetAddress &address, int port, bool udp, int *error);
  // On all local addresses.
  ConnId listen(int port, bool udp, int *error);
  ConnId listenUdp(int *error);

  // [requestId, command, arg1, arg2, 0, 0, 1] without data to one host or,
  // with (-1,-1), every host but the broadcast channel (up to kParallelSends
  // of them at once, so that one that does not read delays no other). 0; -1
  // for an id that is not a host or when a send failed; -2 for all hosts
  // when there are none.
  int sendCommand(ConnId id, uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2);
  // [requestId, command, arg1, arg2, arg3, 0, 0] and the data, straight to the
  // connection. 0 or -1.
  int sendMessage(ConnId id, uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3,
                  const void *data, int length);
  // As sendMessage, to one host or every host (results as sendCommand).
  int sendMessageToHosts(ConnId id, uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3,
                         const void *data, int length);
  int sendFramedMessage(ConnId id, const uint8_t head[kAppHeadSize], const void *data, int length);
  // [requestId, command, arg1, arg2, arg3, 0, 2] to the broadcast channel.
  int broadcastCommand(uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2, uint32_t arg3);

  int hostCount() { return hosts.count(); }
  HostInfo host(int index) { return hosts.get(index); }
  // The host's address as one number, first octet in the top byte; 0 for an
  // id that is not a host.
  uint32_t hostAddress(ConnId id);
  int hostName(ConnId id, char *buffer, int size) { return hosts.getName(id, buffer, size); }
  int removeHost(ConnId id);
  void clearHosts() { hosts.clear(); }

  // Fetches a stream of the kind from a host: the callback's openStream gives
  // the stream to write into. The send code, or -1 when the id is not a host
  // or there is no stream.
  int requestStream(ConnId id, uint32_t requestId, int kind, const void *data, int length);
  // Closes the entry's stream, tells the callback, and frees the entry (no lock of its own).
  void endStream(StreamInfo &entry, bool failed);
  // Ends every transfer of the connection as failed; the number of its entries.
  int endStreamsOf(ConnId id);
  void endAllStreams();
  int servingStreamCount();
  int receivingStreamCount();

  int setUserValue(int value) {
    const int old = userValue;
    userValue = value;
    return old;
  }
  int getUserValue() const { return userValue; }

protected:
  friend class KLNetParser;
  HostList hosts;

private:
  // The kind of connection connect and listen make, and the port they use for it: UDP
  // always on the UDP port, a stream on the control port when port is 0.
  int connectionKind(int &port, bool udp) const;
  int sendToHosts(ConnId id, const uint8_t head[kAppHeadSize], const void *data, int length);
  void answerHostNameRequest(ConnId id);
  void onStreamRequest(const QueueMessage &message);
  void serveNextChunk(ConnId id, uint32_t head[6], bool fromRequest);
  void onStreamData(const QueueMessage &message);
  void onStreamOver(const QueueMessage &message, bool failed);
  // The entry of a table that belongs to this connection and request; null otherwise.
  StreamInfo *matchingEntry(PList<StreamInfo> &table, int index, ConnId id, uint32_t requestId);

  PList<StreamInfo> servingStreams{0, 5};
  PList<StreamInfo> receivingStreams{0, 5};
  KUtils::SpinLock streamLock;

  int userValue = 0;
  std::atomic<NMCallback *> callback{nullptr};
};

// Writes the seven words of an application head.
void writeAppHead(uint8_t out[kAppHeadSize], uint32_t requestId, uint32_t command, uint32_t arg1, uint32_t arg2,
                  uint32_t arg3, uint32_t flag);
