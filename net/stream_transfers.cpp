// Stream transfers of the network manager: the requester asks for a stream
// of a kind (1004), the serving side sends it chunk by chunk (1007), each
// chunk only after the requester asked for it (1006), and ends with 1005, or
// 1010 for a refused request of kind 8192.
//
// Every entry is taken for a message only when it belongs to the message's
// connection and request: indices come from the peer, and a peer must reach
// neither another connection's transfer nor an ended one.

#include <cstdlib>
#include <cstring>

#include "net/frame.h"
#include "net/kl_net_man.h"
#include "utils/stream.h"

namespace {

void writeHead(uint8_t *out, const uint32_t head[6]) {
  for (int i = 0; i < 6; ++i) writeLE32(out + 4 * i, head[i]);
}

void readHead(const uint8_t *in, uint32_t head[6]) {
  for (int i = 0; i < 6; ++i) head[i] = readLE32(in + 4 * i);
}

// The first free entry of the table, or a new one; its index.
int takeEntry(PList<StreamInfo> &table, const StreamInfo &info) {
  for (int i = 0; i < table.count(); ++i) {
    if (!table[i].stream) {
      table[i] = info;
      return i;
    }
  }
  table.add(info);
  return table.count() - 1;
}

void clearEntry(StreamInfo &entry) { entry = StreamInfo{nullptr, -1, 0, ConnId(0, 0)}; }

} // namespace

StreamInfo *KLNetMan::matchingEntry(PList<StreamInfo> &table, int index, ConnId id, uint32_t requestId) {
  if (index < 0 || index >= table.count()) return nullptr;
  StreamInfo &entry = table[index];
  if (!entry.stream || entry.connection != id || entry.requestId != requestId) return nullptr;
  return &entry;
}

int KLNetMan::requestStream(ConnId id, uint32_t requestId, int kind, const void *data, int length) {
  NMCallback *cb = callback.load();
  if (!cb || hosts.find(id) < 0) return -1;
  if (length < 0 || (length > 0 && !data)) return -1;
  PStream *stream = cb->openStream(kind, data, length);
  if (!stream) return -1;
  streamLock.lock();
  const int index = takeEntry(receivingStreams, StreamInfo{stream, kind, requestId, id});
  streamLock.unlock();
  if (!stream->isOpen()) stream->open();
  const uint32_t head[6] = {requestId, uint32_t(kind), 0xFFFFFFFFu, uint32_t(index), 0, 0};
  uint8_t bytes[kStreamHeadSize + 4];
  writeHead(bytes, head);
  if (length <= 0) return SendNetMessage(this, id, NM_STREAM_REQUEST, 0, bytes, kStreamHeadSize);
  writeLE32(bytes + kStreamHeadSize, uint32_t(length));
  return sendFrame(id, NM_STREAM_REQUEST, 1, bytes, kStreamHeadSize + 4, data, length);
}

void KLNetMan::onStreamRequest(const QueueMessage &message) {
  if (message.length < uint32_t(kStreamHeadSize)) return;
  const uint8_t *data = nullptr;
  int length = 0;
  if (message.param == 1) {
    if (message.length < uint32_t(kStreamHeadSize + 4)) return;
    // The announced length is taken only within the payload.
    const uint32_t announced = readLE32(message.payload + kStreamHeadSize);
    const uint32_t present = message.length - kStreamHeadSize - 4;
    length = int(announced < present ? announced : present);
    data = message.payload + kStreamHeadSize + 4;
  }
  uint32_t head[6];
  readHead(message.payload, head);
  NMCallback *cb = callback.load();
  streamLock.lock();
  int serving = 0;
  for (int i = 0; i < servingStreams.count(); ++i)
    serving += servingStreams[i].stream && servingStreams[i].connection == message.connection;
  streamLock.unlock();
  PStream *stream = nullptr;
  if (serving < kMaxServingPerConnection && cb) stream = cb->openStream(int(head[1]), data, length);
  int index = -1;
  if (stream) {
    streamLock.lock();
    index = takeEntry(servingStreams, StreamInfo{stream, int(head[1]), head[0], message.connection});
    if (!stream->isOpen()) stream->open();
    streamLock.unlock();
  }
  head[2] = uint32_t(index);
  serveNextChunk(message.connection, head, true);
}

void KLNetMan::serveNextChunk(ConnId id, uint32_t head[6], bool fromRequest) {
  NMCallback *cb = callback.load();
  const StreamEvent event{id, head[0], int(head[1])};
  uint8_t small[kStreamHeadSize];
  streamLock.lock();
  StreamInfo *entry = matchingEntry(servingStreams, int(head[2]), id, head[0]);
  if (!entry) {
    streamLock.unlock();
    // A request that got no stream ends at once; any other stray 1006 is ignored.
    if (fromRequest) {
      writeHead(small, head);
      SendNetMessage(this, id, head[1] == uint32_t(kStreamKindReportsFailure) ? NM_STREAM_FAILED : NM_STREAM_END, 0,
                     small, kStreamHeadSize);
      if (cb) cb->streamDone(&event, nullptr, true);
    }
    return;
  }
  PStream *stream = entry->stream;
  const int64_t left = stream->size() - stream->tell();
  bool failed = false;
  if (left > 0) {
    const int chunk = int(left < kStreamChunk ? left : kStreamChunk);
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(size_t(kStreamHeadSize + chunk)));
    int got = 0;
    if (buffer && stream->read(buffer + kStreamHeadSize, chunk, &got) == 0 && got > 0) {
      head[5] = uint32_t(stream->tell());
      writeHead(buffer, head);
      streamLock.unlock();
      SendNetMessage(this, id, NM_STREAM_DATA, 0, buffer, kStreamHeadSize + got);
      std::free(buffer);
      return;
    }
    std::free(buffer);
    // Bytes are left that cannot be read: the requester must not take what
    // it has for the whole.
    failed = true;
  }
  stream->close();
  clearEntry(*entry);
  streamLock.unlock();
  writeHead(small, head);
  SendNetMessage(this, id, failed ? NM_STREAM_FAILED : NM_STREAM_END, 0, small, kStreamHeadSize);
  if (cb) cb->streamDone(&event, stream, failed);
}

void KLNetMan::onStreamData(const QueueMessage &message) {
  if (message.length < uint32_t(kStreamHeadSize)) return;
  uint32_t head[6];
  readHead(message.payload, head);
  streamLock.lock();
  StreamInfo *entry = matchingEntry(receivingStreams, int(head[3]), message.connection, head[0]);
  if (!entry) {
    streamLock.unlock();
    return;
  }
  const int length = int(message.length) - kStreamHeadSize;
  int written = 0;
  // Replies go out after the lock is given back: a send may wait for channel
  // space, and the other transfers must not wait with it.
  if (entry->stream->write(message.payload + kStreamHeadSize, length, &written) == 0 && written == length) {
    streamLock.unlock();
    SendNetMessage(this, message.connection, NM_STREAM_NEXT, 0, message.payload, kStreamHeadSize);
    return;
  }
  // The data cannot be stored: the transfer has failed here, and the serving
  // side is told so instead of being asked for more.
  const StreamEvent event{message.connection, head[0], entry->kind};
  PStream *stream = entry->stream;
  stream->close();
  clearEntry(*entry);
  streamLock.unlock();
  SendNetMessage(this, message.connection, NM_STREAM_FAILED, 0, message.payload, kStreamHeadSize);
  NMCallback *cb = callback.load();
  if (cb) cb->streamDone(&event, stream, true);
}

void KLNetMan::onStreamOver(const QueueMessage &message, bool failed) {
  if (message.length < uint32_t(kStreamHeadSize)) return;
  uint32_t head[6];
  readHead(message.payload, head);
  streamLock.lock();
  StreamInfo *entry = matchingEntry(receivingStreams, int(head[3]), message.connection, head[0]);
  // A requester that could not store a chunk ends the transfer it was served.
  if (!entry && failed) entry = matchingEntry(servingStreams, int(head[2]), message.connection, head[0]);
  if (!entry) {
    streamLock.unlock();
    return;
  }
  const StreamEvent event{message.connection, head[0], entry->kind};
  PStream *stream = entry->stream;
  stream->close();
  clearEntry(*entry);
  streamLock.unlock();
  NMCallback *cb = callback.load();
  if (cb) cb->streamDone(&event, stream, failed);
}

void KLNetMan::endStream(StreamInfo &entry, bool failed) {
  if (!entry.stream) return;
  PStream *stream = entry.stream;
  const StreamEvent event{entry.connection, entry.requestId, entry.kind};
  stream->close();
  clearEntry(entry);
  NMCallback *cb = callback.load();
  if (cb) cb->streamDone(&event, stream, failed);
}

int KLNetMan::endStreamsOf(ConnId id) {
  int n = 0;
  streamLock.lock();
  for (PList<StreamInfo> *table : {&receivingStreams, &servingStreams}) {
    for (int i = 0; i < table->count(); ++i) {
      if ((*table)[i].connection == id) {
        ++n;
        endStream((*table)[i], true);
      }
    }
  }
  streamLock.unlock();
  return n;
}

void KLNetMan::endAllStreams() {
  streamLock.lock();
  for (PList<StreamInfo> *table : {&receivingStreams, &servingStreams}) {
    for (int i = 0; i < table->count(); ++i) endStream((*table)[i], true);
    table->setCapacity(0);
  }
  streamLock.unlock();
}

int KLNetMan::servingStreamCount() {
  streamLock.lock();
  int n = 0;
  for (int i = 0; i < servingStreams.count(); ++i) n += servingStreams[i].stream != nullptr;
  streamLock.unlock();
  return n;
}

int KLNetMan::receivingStreamCount() {
  streamLock.lock();
  int n = 0;
  for (int i = 0; i < receivingStreams.count(); ++i) n += receivingStreams[i].stream != nullptr;
  streamLock.unlock();
  return n;
}
