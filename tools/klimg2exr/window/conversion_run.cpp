#include "tools/klimg2exr/window/conversion_run.h"

#include <chrono>
#include <cmath>

#include "tools/klimg2exr/contents_listing.h"
#include "utils/escaped_exception.h"

namespace Klimg2Exr {

ConversionRun::ConversionRun(std::vector<Job> jobs, Work what) : jobs_(std::move(jobs)), work_(what) {
  worker_ = std::thread([this] { work(); });
}

ConversionRun::~ConversionRun() {
  cancel();
  join();
}

ConversionRun::State ConversionRun::waitForChange(const State &seen, int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return !(state_ == seen); });
  return state_;
}

void ConversionRun::shown(int file) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (file > shown_) shown_ = file;
  }
  changed_.notify_all();
}

void ConversionRun::cancel() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool ConversionRun::cancelled() const {
  std::lock_guard<std::mutex> hold(lock_);
  return cancelled_;
}

void ConversionRun::join() {
  if (worker_.joinable()) worker_.join();
}

bool ConversionRun::fileProgress(double fraction) {
  std::lock_guard<std::mutex> hold(lock_);
  if (cancelled_) return false;
  // The window is woken for each whole percent, not for each of a file's many regions.
  if (std::floor(fraction * 100.0) > std::floor(state_.fraction * 100.0)) {
    state_.fraction = fraction;
    changed_.notify_all();
  }
  return true;
}

void ConversionRun::work() {
  std::string messages;
  int converted = 0;
  // Whatever escapes (out of memory while a message is written) ends the run, not the program;
  // the window still learns that the run has ended.
  KUtils::runCatchingAll("klimg2exr: conversion thread", 0, [&] {
    convertAll(messages, converted);
    return 0;
  });
  std::lock_guard<std::mutex> hold(lock_);
  messages_ = std::move(messages);
  converted_ = converted;
  if (!cancelled_) state_.file = static_cast<int>(jobs_.size());
  state_.finished = true;
  changed_.notify_all();
}

void ConversionRun::convertAll(std::string &messages, int &converted) {
  const ConversionProgress progress = [this](double fraction) { return fileProgress(fraction); };
  for (int i = 0; i < static_cast<int>(jobs_.size()); ++i) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      state_.file = i;
      state_.fraction = 0.0;
      changed_.notify_all();
      changed_.wait(hold, [&] { return shown_ >= i || cancelled_; });
      if (cancelled_) return;
    }
    const Job &job = jobs_[i];
    if (!job.refusal.empty()) {
      logMessage(&messages, true, "%s", job.refusal.c_str());
      continue;
    }
    // A file too large for the memory left fails alone, with its reason; the run goes on.
    try {
      if (work_ == Work::List) {
        if (listContents(job.input.c_str(), &messages) == 0) ++converted;
      } else if (convertFile(job.input.c_str(), job.output.c_str(), &messages, &progress) == 0) {
        ++converted;
      }
    } catch (...) {
      char reason[256];
      logMessage(&messages, true, "Error %s file \"%s\": %s.", work_ == Work::List ? "reading" : "converting",
                 job.input.c_str(), KUtils::currentExceptionReason(reason, sizeof reason));
    }
  }
}

} // namespace Klimg2Exr
