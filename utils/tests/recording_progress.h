/*
 * Keeps what the code under test reports in public fields, which a test reads afterwards. The
 * printf-style calls all end in record, which formats the text at once and stores it with its
 * level; other calls are counted, stored, answered with a fixed value or ignored. A test steers
 * the code by setting abortCode and messageLoop. Nothing is locked, so calls must not overlap
 * between threads.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "utils/progress_callback.h"

// A progress callback for tests: records the messages and calls that the
// code under test makes, and answers the abort question as told.
class RecordingProgress : public KUtils::ProgressCallback {
public:
  struct Message {
    int level;
    std::string text;
  };

  std::vector<Message> messages;
  std::vector<int> progressValues;
  int abortCode = 0;
  // Counts getAbortCode only; isAborted gives the same code without being counted.
  int abortQueries = 0;
  // The net depth: 0 after balanced calls, negative after more unindent than indent.
  int indentLevel = 0;
  int pumps = 0;
  int flushes = 0;
  bool messageLoop = false;

  // Messages of one level joined by "|" (the text of each as written).
  std::string textsAt(int level) const {
    // With "a" and "b" at the level asked for and "c" at another, the result is "a|b"; with no
    // match it is empty.
    std::string all;
    for (const Message &m : messages) {
      if (m.level != level) continue;
      if (!all.empty()) all += "|";
      all += m.text;
    }
    return all;
  }

  int open() override { return 0; }
  int close() override { return 1; }
  void setTotal(int n) override { total = n; }
  int getTotal() override { return total; }
  void setProgress(int n) override { progressValues.push_back(n); }
  // The latest value reported, or 0 before the first, since back() on an empty vector is
  // undefined.
  int getProgress() override { return progressValues.empty() ? 0 : progressValues.back(); }
  void setTitle(const char *) override {}
  void setTask(const char *) override {}
  int getAbortCode() override {
    ++abortQueries;
    return abortCode;
  }
  int isAborted() override { return abortCode; }
  void setAbortCode(int code) override { abortCode = code; }
  int needsMessageLoop() override { return messageLoop; }
  void processMessages() override { ++pumps; }
  int spare1() override { return 0; }
  void spare2() override {}
  ProgressCallback *spare3() override { return this; }
  // The format attribute counts the implicit this as argument 1, which makes format the fourth.
  // The first int is not recorded.
  void log(int, int level, const char *format, ...) override __attribute__((format(printf, 4, 5))) {
    va_list args;
    va_start(args, format);
    record(level, format, args);
    va_end(args);
  }
  void disableOutput() override {}
  void enableOutput() override {}
  void indent() override { ++indentLevel; }
  void unindent() override { --indentLevel; }
  void spare4() override {}
  void spare5() override {}
  void beginProgress() override {}
  void endProgress() override {}
  void spare6() override {}
  void spare7() override {}
  void debug(const char *format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    record(KUtils::LEVEL_DEBUG, format, args);
    va_end(args);
  }
  void warning(const char *format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    record(KUtils::LEVEL_WARNING, format, args);
    va_end(args);
  }
  // Stores only a marker at level 0, so a test can see that a chain was reported but not what it
  // held.
  void error(const KUtils::ErrorChain &) override { messages.push_back({0, "<chain>"}); }
  void error(const char *format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    record(KUtils::LEVEL_ERROR, format, args);
    va_end(args);
  }
  void info(const char *format, ...) override __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    record(KUtils::LEVEL_INFO, format, args);
    va_end(args);
  }
  void flush() override { ++flushes; }

private:
  // The 0 says that a va_list has no arguments for the compiler to check. The caller starts and
  // ends the list.
  void record(int level, const char *format, va_list args) __attribute__((format(printf, 3, 0))) {
    char buffer[2048];
    // Cuts the text to 2047 characters plus the terminator, so longer messages are recorded
    // shortened.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    messages.push_back({level, buffer});
  }
  int total = 0;
};
