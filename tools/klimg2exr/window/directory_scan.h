#pragma once

// The files of the input directory that match the Filename pattern, and the channel names they
// hold, found on a thread of their own: a folder as large as the whole file system keeps the
// window answering, and the scan stops when it is no longer wanted.

#include <wx/event.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "utils/folder_walk.h"

namespace Klimg2Exr {

class DirectoryScan {
public:
  struct Request {
    std::string folder;
    std::string pattern; // wildcards; a pattern without a dot gets ".klimg"
    bool recursive = false;
    bool readChannels = false;
  };
  // Starts at once; when done, a wxEVT_THREAD event with the given id goes to owner.
  DirectoryScan(wxEvtHandler *owner, int id, Request request);
  // Stops the scan and waits for its thread.
  ~DirectoryScan();
  DirectoryScan(const DirectoryScan &) = delete;
  DirectoryScan &operator=(const DirectoryScan &) = delete;

  void stop() { stop_ = true; }
  bool finished() const { return finished_; }
  long foldersRead() const { return walk_.foldersRead; }
  const Request &request() const { return request_; }

  // Read once finished() holds (or the event arrived).
  std::vector<std::string> files;
  std::vector<std::string> channels; // in the order first met, each once
  bool complete = false;             // the walk was not stopped and the folder could be read

private:
  void run();

  wxEvtHandler *owner_;
  int id_;
  Request request_;
  KUtils::FolderWalk walk_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

// The pattern as the scan uses it: one without a dot gets ".klimg".
std::string scanPattern(const std::string &pattern);

} // namespace Klimg2Exr
