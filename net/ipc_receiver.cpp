#include "net/ipc_receiver.h"

#include <poll.h>

#include <chrono>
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
#include "net/receive_watch.h"
#include "net/tnet.h"
#include "utils/debug_output.h"
#include "utils/escaped_exception.h"
#include "utils/thread_manager.h"

namespace {

using Piece = std::vector<uint8_t>;

// Pieces taken out of the channel and not yet fed to the chopper, and the
// buffers of pieces already fed, kept for the next ones (a fresh megabyte
// costs a page fault per 4 KiB). Every buffer it holds counts against the
// manager's receive budget, like a chopper's.
class Backlog {
public:
  static constexpr size_t kSpareBuffers = 4;
  // How often a reader that waits for the budget looks again.
  static constexpr int kBudgetPollMs = 20;

  explicit Backlog(ReceiveBudget *budget) { share.setShared(budget); }

  // The reader's side. Waits until fewer than kIpcBacklogBytes wait; false
  // once the handlers have stopped.
  bool waitForRoom() {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [this] { return stopped || bytes < kIpcBacklogBytes; });
    return !stopped;
  }
  // A buffer that holds length bytes, its room taken from the budget; false
  // while the budget has none (the reader then asks again).
  bool bufferFor(uint32_t length, Piece *piece) {
    std::lock_guard<std::mutex> hold(mutex);
    if (!spares.empty()) {
      *piece = std::move(spares.back());
      spares.pop_back();
    }
    const int64_t more = int64_t(length) - int64_t(piece->capacity());
    if (more > 0) {
      if (share.take(more, more) == 0) {
        keepOrFree(std::move(*piece));
        *piece = Piece();
        return false;
      }
      piece->reserve(length);
    }
    return true;
  }
  // Waits a moment, or until the handlers stop; false once they have.
  bool pause() {
    std::unique_lock<std::mutex> hold(mutex);
    return !changed.wait_for(hold, std::chrono::milliseconds(kBudgetPollMs), [this] { return stopped; });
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

  // The handlers' side. Waits up to waitMs for the next piece.
  enum class Next { Piece, Nothing, Ended };
  Next pop(Piece *piece, int waitMs) {
    std::unique_lock<std::mutex> hold(mutex);
    if (!changed.wait_for(hold, std::chrono::milliseconds(waitMs), [this] { return ended || !pieces.empty(); }))
      return Next::Nothing;
    if (pieces.empty()) return Next::Ended;
    *piece = std::move(pieces.front());
    pieces.pop_front();
    bytes -= piece->size();
    changed.notify_all();
    return Next::Piece;
  }
  void recycle(Piece piece) {
    std::lock_guard<std::mutex> hold(mutex);
    keepOrFree(std::move(piece));
  }
  // The handlers wait for the peer: the spare buffers go, so that a
  // connection that waits between its frames holds none of the budget.
  void trim() {
    std::lock_guard<std::mutex> hold(mutex);
    for (const Piece &piece : spares) share.give(int64_t(piece.capacity()));
    spares.clear();
  }
  // The handlers take nothing more: the reader ends.
  void stop() {
    std::lock_guard<std::mutex> hold(mutex);
    stopped = true;
    changed.notify_all();
  }

private:
  // Under the lock.
  void keepOrFree(Piece piece) {
    if (piece.capacity() == 0) return;
    if (spares.size() < kSpareBuffers)
      spares.push_back(std::move(piece));
    else
      share.give(int64_t(piece.capacity()));
  }

  // What the buffers it made hold (waiting, spare or with the handlers);
  // whatever is still held when the backlog goes is given back with it.
  BudgetShare share;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> pieces;
  std::vector<Piece> spares;
  size_t bytes = 0;
  bool ended = false;
  bool stopped = false;
};

// Whether bytes wait to be read on the socket (they are left there).
bool socketHasBytes(int socket) {
  pollfd p{socket, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return false;
  char byte;
  return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

void takePieces(TNet *manager, int socket, IpcChannel *channel, Backlog *backlog, bool *overSocket);

void readPieces(TNet *manager, int socket, IpcChannel *channel, Backlog *backlog, bool *overSocket) {
  KUtils::setThreadName("net ipc reader");
  // A piece's buffer may not be had (out of memory): the reader ends, and
  // with it the connection, with the reason; the process goes on.
  try {
    takePieces(manager, socket, channel, backlog, overSocket);
  } catch (...) {
    KUtils::reportEscapedException("network connection");
  }
  backlog->end();
}

void takePieces(TNet *manager, int socket, IpcChannel *channel, Backlog *backlog, bool *overSocket) {
  auto connectionGoesOn = [&] { return !manager->isStopping() && connectionAlive(socket); };
  bool pieceCame = false;
  while (backlog->waitForRoom()) {
    uint32_t length = 0;
    if (channel && channel->receive(IpcChannel::kReceiveWaitMs, &length)) {
      pieceCame = true;
      // The piece stays in the channel, and the peer waits, until the
      // budget has room for it.
      Piece piece;
      bool room = backlog->bufferFor(length, &piece);
      while (!room && backlog->pause() && connectionGoesOn()) room = backlog->bufferFor(length, &piece);
      if (!room) break;
      piece.resize(length);
      // A buffer its peer has cut short ends the connection (the reason is
      // written), not the process.
      if (!channel->readPiece(piece.data(), length)) break;
      channel->pieceDone();
      // A piece of no bytes carries nothing; fed to the chopper it would read
      // as the end of the stream.
      if (length > 0)
        backlog->push(std::move(piece));
      else
        backlog->recycle(std::move(piece));
      // A peer that keeps sending must not keep a connection that has ended,
      // or a manager that stops, alive.
      if (!connectionGoesOn()) break;
      continue;
    }
    if (channel && channel->broken()) break;
    // Looked at before the socket's end: a peer over the socket may send its
    // request and shut its side down.
    if (overSocket && socketHasBytes(socket)) {
      if (!pieceCame) {
        *overSocket = true;
      } else {
        KUtils::debugPrintf("[net] bytes came over the socket of a connection through shared memory: the "
                            "connection ends\n");
      }
      break;
    }
    if (!channel || !channel->isValid()) {
      // Nothing can arrive: only watch the socket.
      pollfd p{socket, POLLRDHUP, 0};
      ::poll(&p, 1, IpcChannel::kReceiveWaitMs);
    }
    if (!connectionGoesOn()) break;
  }
}

// Hands the pieces the reader took out to the chopper, until the connection
// ends, is dropped, or a handler answers that it may stop.
void feedPieces(TNet *manager, PChop *chopper, ConnId id, ReceiveWatch &watch, Backlog &backlog) {
  const NetAddress none;
  Piece piece;
  for (;;) {
    // A manager that stops answers nothing more: the pieces still waiting
    // (up to the backlog's 8 MiB of requests) would each be answered into a
    // connection that has ended, and hold up the shutdown.
    if (manager->isStopping()) break;
    const Backlog::Next next = backlog.pop(&piece, watch.slice());
    if (next == Backlog::Next::Ended) break;
    if (next == Backlog::Next::Nothing) {
      chopper->trim();
      backlog.trim();
      if (const char *why = watch.verdict(*chopper, manager->isCrowded())) {
        KUtils::debugPrintf("[net] connection %d.%d dropped: %s\n", id.first, id.second, why);
        break;
      }
      continue;
    }
    watch.bytesArrived(int64_t(piece.size()));
    const bool stop = chopper->feed(piece.data(), int(piece.size()), id, none);
    backlog.recycle(std::move(piece));
    if (chopper->refused()) {
      KUtils::debugPrintf("[net] connection %d.%d dropped: its bytes do not fit in the receive budget\n", id.first,
                          id.second);
      break;
    }
    if (stop) break;
    watch.fed(*chopper);
    if (const char *why = watch.verdict(*chopper, manager->isCrowded())) {
      KUtils::debugPrintf("[net] connection %d.%d dropped: %s\n", id.first, id.second, why);
      break;
    }
  }
}

} // namespace

bool ipcReceiveLoop(TNet *manager, int socket, IpcChannel *channel, PChop *chopper, ConnId id, ReceiveWatch &watch,
                    bool peerMaySpeakOverSocket) {
  Backlog backlog(&manager->receiveBudget);
  bool overSocket = false;
  std::thread reader;
  try {
    reader =
        std::thread(readPieces, manager, socket, channel, &backlog, peerMaySpeakOverSocket ? &overSocket : nullptr);
  } catch (...) { // no thread, or no memory for one
    netDebugConsole().printfln("ipcReceiveLoop - no thread for the reader; the connection ends");
    return false;
  }
  // The reader is joined however the handlers end (a handler that throws,
  // out of memory): a thread left joinable would end the process.
  try {
    feedPieces(manager, chopper, id, watch, backlog);
  } catch (...) {
    backlog.stop();
    reader.join();
    throw;
  }
  backlog.stop();
  reader.join();
  return overSocket;
}
