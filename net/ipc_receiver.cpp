#include "net/ipc_receiver.h"

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/console.h"
#include "net/ipc_channel.h"
#include "net/parser.h"
#include "net/tnet.h"
#include "utils/thread_manager.h"

namespace {

using Piece = std::vector<uint8_t>;

// Pieces taken out of the channel and not yet fed to the chopper, and the
// buffers of pieces already fed, kept for the next ones (a fresh megabyte
// costs a page fault per 4 KiB).
class Backlog {
public:
  static constexpr size_t kSpareBuffers = 4;

  // The reader's side. Waits until fewer than kIpcBacklogBytes wait; false
  // once the handlers have stopped.
  bool waitForRoom() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return stopped || bytes < kIpcBacklogBytes; });
    return !stopped;
  }
  Piece spare() {
    std::lock_guard<std::mutex> hold(mutex);
    if (spares.empty()) return Piece();
    Piece piece = std::move(spares.back());
    spares.pop_back();
    return piece;
  }
  void push(Piece piece) {
    std::lock_guard<std::mutex> hold(mutex);
    bytes += piece.size();
    pieces.push_back(std::move(piece));
    changed.notify_all();
  }
  // Nothing more will come.
  void end() {
    std::lock_guard<std::mutex> hold(mutex);
    ended = true;
    changed.notify_all();
  }

  // The handlers' side. The next piece; false when none is left and none
  // will come.
  bool pop(Piece *piece) {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return ended || !pieces.empty(); });
    if (pieces.empty()) return false;
    *piece = std::move(pieces.front());
    pieces.pop_front();
    bytes -= piece->size();
    changed.notify_all();
    return true;
  }
  void recycle(Piece piece) {
    std::lock_guard<std::mutex> hold(mutex);
    if (spares.size() < kSpareBuffers) spares.push_back(std::move(piece));
  }
  // The handlers take nothing more: the reader ends.
  void stop() {
    std::lock_guard<std::mutex> hold(mutex);
    stopped = true;
    changed.notify_all();
  }

private:
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> pieces;
  std::vector<Piece> spares;
  size_t bytes = 0;
  bool ended = false;
  bool stopped = false;
};

void readPieces(TNet *manager, int socket, IpcChannel *channel, Backlog *backlog) {
  KUtils::setThreadName("net ipc reader");
  while (backlog->waitForRoom()) {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    if (channel && channel->receive(IpcChannel::kReceiveWaitMs, &data, &length)) {
      Piece piece = backlog->spare();
      piece.assign(data, data + length);
      channel->pieceDone();
      // A piece of no bytes carries nothing; fed to the chopper it would read
      // as the end of the stream.
      if (length > 0) backlog->push(std::move(piece));
      continue;
    }
    if (!channel || !channel->isValid()) {
      // Nothing can arrive: only watch the socket.
      pollfd p{socket, POLLRDHUP, 0};
      ::poll(&p, 1, IpcChannel::kReceiveWaitMs);
    }
    if (manager->isStopping() || !connectionAlive(socket)) break;
  }
  backlog->end();
}

} // namespace

void ipcReceiveLoop(TNet *manager, int socket, IpcChannel *channel, PChop *chopper, ConnId id) {
  Backlog backlog;
  std::thread reader;
  try {
    reader = std::thread(readPieces, manager, socket, channel, &backlog);
  } catch (const std::system_error &) {
    netDebugConsole().printfln("ipcReceiveLoop - no thread for the reader; the connection ends");
    return;
  }
  const NetAddress none;
  Piece piece;
  while (backlog.pop(&piece)) {
    const bool stop = chopper->feed(piece.data(), int(piece.size()), id, none);
    backlog.recycle(std::move(piece));
    if (stop) break;
  }
  backlog.stop();
  reader.join();
}
