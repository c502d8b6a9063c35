#pragma once

#include <chrono>

#include "net/parser.h"

// Decides when a receiver gives up a connection whose peer has gone quiet:
// part of a frame is buffered and nothing more has come for the stall time,
// or (for a connection this side accepted) no whole frame has come in the
// stall time since the connection began. A peer that has spoken and then
// waits between frames is kept: clients hold connections open between
// their requests.
class ReceiveWatch {
public:
  using Clock = std::chrono::steady_clock;

  // stallMs 0 or less: never gives up. mustSpeak: the peer connected to us.
  // passMs: the length of a receive pass without bytes (0: none), which the
  // receiver keeps here. Started before the connection is made known, so
  // that the settings are read before anyone may change them.
  void start(int stallMs, bool mustSpeak, int passMs) {
    stall = stallMs;
    mustDeliver = mustSpeak;
    pass = passMs;
    began = lastBytes = Clock::now();
  }
  int passLength() const { return pass; }
  void bytesArrived() { lastBytes = Clock::now(); }

  // Why the connection is given up now, or null.
  const char *verdict(const PChop &chopper) const {
    if (stall <= 0) return nullptr;
    const Clock::time_point now = Clock::now();
    const auto limit = std::chrono::milliseconds(stall);
    if (chopper.buffered() > 0 && now - lastBytes >= limit) return "stopped in the middle of a frame";
    if (mustDeliver && chopper.delivered() == 0 && now - began >= limit) return "sent no whole frame";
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

  int stall = 0;
  int pass = 0;
  bool mustDeliver = false;
  Clock::time_point began{};
  Clock::time_point lastBytes{};
};
