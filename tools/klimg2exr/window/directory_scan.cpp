/*
 * Walks a folder on a worker thread and collects the matching files, then, if asked, their
 * distinct channel names. The results belong to the worker until finished_ is set.
 */
#include "tools/klimg2exr/window/directory_scan.h"

#include <fnmatch.h>

#include <algorithm>

#include "tools/klimg2exr/channel_names.h"
#include "utils/char_string.h"
#include "utils/table.h"

namespace Klimg2Exr {

std::string scanPattern(const std::string &pattern) {
  // "shot*" becomes "shot*.klimg"; "shot.*" stays as it is.
  return pattern.find('.') == std::string::npos ? pattern + ".klimg" : pattern;
}

DirectoryScan::DirectoryScan(wxEvtHandler *owner, int id, Request request)
    : owner_(owner), id_(id), request_(std::move(request)) {
  walk_.recursive = request_.recursive;
  walk_.skipHidden = true;
  walk_.stop = &stop_;
  const std::string pattern = scanPattern(request_.pattern);
  // The lambda holds its own copy of the pattern, as the local one is gone while the thread still
  // matches names.
  walk_.take = [pattern](const std::string &name) { return fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0; };
  thread_ = std::thread([this] { run(); });
}

DirectoryScan::~DirectoryScan() {
  stop_ = true;
  thread_.join();
}

void DirectoryScan::run() {
  complete = walk_.run(request_.folder, files);
  if (request_.readChannels) {
    for (const std::string &file : files) {
      if (stop_) {
        // The file list may be whole here, but the channel list is not.
        complete = false;
        break;
      }
      KUtils::Table<KUtils::CharString> names(100);
      if (readChannelNames(file.c_str(), names) != 0) continue;
      for (int i = 0; i < names.count(); ++i) {
        const std::string name = names[i].ptr() ? names[i].ptr() : "";
        if (std::find(channels.begin(), channels.end(), name) == channels.end()) channels.push_back(name);
      }
    }
  }
  // Set after the results and before the event, whose handler checks finished().
  finished_ = true;
  wxQueueEvent(owner_, new wxThreadEvent(wxEVT_THREAD, id_));
}

} // namespace Klimg2Exr
