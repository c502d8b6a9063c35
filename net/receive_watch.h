#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "net/parser.h"

// Decides when a receiver gives up a connection whose peer has gone quiet:
// part of a frame is buffered and nothing more has come for the stall time,
// or in a whole stall time fewer than kLeastProgress bytes of it came and no
// frame was finished (a peer that trickles a frame a byte at a time would
// otherwise hold its connection for ever), or (for a connection this side
// accepted) no whole frame has come in the stall time since the connection
// began, or in kCrowdedFirstFrameMs while its owner turns peers away at its
// connection bound (peers that only connect and say nothing would otherwise
// hold every place for the stall time). A peer that has spoken and then
// waits between frames is kept: clients hold connections open between their
// requests.
class ReceiveWatch {
public:
  using Clock = std::chrono::steady_clock;
  // What a peer in the middle of a frame sends at least in a stall time: a
  // link that carries less than this (2 KiB/s at the default stall time)
  // carries no frame of any size.
  static constexpr int64_t kLeastProgress = int64_t(64) << 10;
  // How long a peer that connected to us has for its first frame while
  // others are turned away: a client sends its first request as soon as it
  // is connected.
  static constexpr int kCrowdedFirstFrameMs = 1000;

  // stallMs 0 or less: never gives up. mustSpeak: the peer connected to us.
  // passMs: the length of a receive pass without bytes (0: none), which the
  // receiver keeps here. Started before the connection is made known, so
  // that the settings are read before anyone may change them.
  void start(int stallMs, bool mustSpeak, int passMs) {
    stall = stallMs;
    mustDeliver = mustSpeak;
    pass = passMs;
    began = lastBytes = periodStart = Clock::now();
    periodBytes = 0;
    periodDelivered = 0;
  }
  int passLength() const { return pass; }
  // Where the connection shows since when its peer waits between frames (see
  // SendPath::idleSince), or null.
  void showIdleIn(std::atomic<int64_t> *mark) { idleMark = mark; }
  // Where the connection shows since when its peer has said nothing at all
  // (see SendPath::silentSince), or null: from now until the first bytes.
  void showSilenceIn(std::atomic<int64_t> *mark) {
    silentMark = mark;
    if (silentMark) silentMark->store(Clock::now().time_since_epoch().count());
  }
  // Called before the bytes are fed to the chopper.
  void bytesArrived(int64_t count) {
    lastBytes = arrived = Clock::now();
    periodBytes += count;
    if (idleMark) idleMark->store(-1);
    if (silentMark && count > 0) silentMark->store(-1);
  }
  // Called after a block was fed: a frame it finished is progress, and the
  // time its handlers took is not the peer's. The peer waits from the moment
  // its frame came, not from when the handlers were done: they may have
  // answered it already, and a peer that asked later must never seem to have
  // waited longer because its frame was handled faster.
  void fed(const PChop &chopper) {
    if (idleMark && chopper.buffered() == 0 && chopper.delivered() > 0)
      idleMark->store(arrived.time_since_epoch().count());
    if (chopper.delivered() == periodDelivered) return;
    lastBytes = Clock::now();
    restartPeriod(lastBytes, chopper);
  }

  // Why the connection is given up now, or null. Asked after every block
  // fed to the chopper and whenever a slice passes without bytes; crowded:
  // the owner turns peers away for want of room.
  const char *verdict(const PChop &chopper, bool crowded = false) {
    if (stall <= 0) return nullptr;
    const Clock::time_point now = Clock::now();
    const auto limit = std::chrono::milliseconds(stall);
    if (chopper.buffered() == 0) {
      // Between frames the peer owes nothing.
      restartPeriod(now, chopper);
    } else {
      if (now - lastBytes >= limit) return "stopped in the middle of a frame";
      if (now - periodStart >= limit) {
        if (periodBytes < kLeastProgress && chopper.delivered() == periodDelivered)
          return "sends the middle of a frame too slowly";
        restartPeriod(now, chopper);
      }
    }
    if (mustDeliver && chopper.delivered() == 0) {
      if (now - began >= limit) return "sent no whole frame";
      if (crowded && now - began >= std::chrono::milliseconds(kCrowdedFirstFrameMs))
        return "sent no whole frame while other peers were turned away";
    }
    return nullptr;
  }

  // How long a receiver may wait for bytes before it asks verdict again (and
  // looks whether its manager stops).
  int slice() const {
    int ms = pass > 0 && pass < kLongestSliceMs ? pass : kLongestSliceMs;
    if (stall > 0 && stall / 4 < ms) ms = stall / 4 > 0 ? stall / 4 : 1;
    return ms;
  }

private:
  static constexpr int kLongestSliceMs = 500;

  void restartPeriod(Clock::time_point now, const PChop &chopper) {
    periodStart = now;
    periodBytes = 0;
    periodDelivered = chopper.delivered();
  }

  std::atomic<int64_t> *idleMark = nullptr;
  std::atomic<int64_t> *silentMark = nullptr;
  int stall = 0;
  int pass = 0;
  bool mustDeliver = false;
  Clock::time_point began{};
  Clock::time_point lastBytes{};
  Clock::time_point arrived{}; // when the block being fed came
  // The stall time now running while part of a frame is buffered: the bytes
  // that came in it, and the frames delivered before it.
  Clock::time_point periodStart{};
  int64_t periodBytes = 0;
  int64_t periodDelivered = 0;
};
