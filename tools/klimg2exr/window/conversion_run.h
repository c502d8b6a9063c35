#pragma once

// A conversion started from the window (or the listing of Info) runs on a worker thread of its
// own, file after file,
// so that the window repaints and its progress dialog's Cancel answers while a file converts
// (a large render image takes seconds). The window thread waits for the run's changes and
// shows them; the run starts each file only once the window has shown that it is the one
// being converted, so a Cancel pressed then stops the run before that file.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/klimg2exr/convert_file.h"

namespace Klimg2Exr {

class ConversionRun {
public:
  struct Job {
    std::string input, output;
    // When set, the file is not converted and this line is reported in its place.
    std::string refusal;
  };
  // What the window shows: the file under way (0-based; the count when all are done), how far
  // it has come (0 to 1), and whether the run has ended.
  struct State {
    int file = 0;
    double fraction = 0.0;
    bool finished = false;
    bool operator==(const State &other) const = default;
  };

  // What the run does with each file: convert it to its output, or list what it holds (Info;
  // the outputs are not used).
  enum class Work { Convert, List };

  // Starts the worker.
  explicit ConversionRun(std::vector<Job> jobs, Work what = Work::Convert);
  // Stops the run (as Cancel does) and waits for the worker.
  ~ConversionRun();
  ConversionRun(const ConversionRun &) = delete;
  ConversionRun &operator=(const ConversionRun &) = delete;

  // The state once it differs from `seen`, or after timeoutMs milliseconds (whatever it is
  // then): the window repaints and answers its Cancel at least that often.
  State waitForChange(const State &seen, int timeoutMs);
  // The window has shown file `file` as the one being converted: the worker may start it.
  void shown(int file);
  // Stops the file under way (nothing of it is written) and those after it.
  void cancel();
  // Waits for the worker; then the run's messages and counts are final.
  void join();

  // After join: what the conversions (listings) reported, in file order, and how many files were
  // converted (listed whole).
  const std::string &messages() const { return messages_; }
  int converted() const { return converted_; }
  bool cancelled() const;

private:
  void work();
  void convertAll(std::string &messages, int &converted);
  bool fileProgress(double fraction);

  std::vector<Job> jobs_;
  Work work_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  State state_;
  int shown_ = -1;
  bool cancelled_ = false;
  std::string messages_;
  int converted_ = 0;
  std::thread worker_;
};

} // namespace Klimg2Exr
