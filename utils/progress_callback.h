#pragma once

// The message and progress interface of the tools. Readers, writers, the
// thread pool and every long job get a pointer to one and report through it;
// the pointer may be null, in which case nothing is reported.
//
// Message levels: lower is more important. Below 10000 error, below 20000
// warning, below 30000 information, below 40000 debug; 40000 and above is
// never printed.

namespace KUtils {

class ErrorChain;

enum ProgressLevel {
  LEVEL_ERROR_CHAIN = 0,
  LEVEL_ERROR = 9998,
  LEVEL_WARNING = 19998,
  LEVEL_INFO = 20000,
  LEVEL_DEBUG = 39998,
};

class ProgressCallback {
public:
  virtual ~ProgressCallback() = default;

  virtual int open() = 0;
  virtual int close() = 0;
  virtual void setTotal(int total) = 0;
  virtual int getTotal() = 0;
  virtual void setProgress(int current) = 0;
  virtual int getProgress() = 0;
  virtual void setTitle(const char *title) = 0;
  virtual void setTask(const char *task) = 0;
  // Non-zero asks running jobs to stop; the value is what the job returns.
  virtual int getAbortCode() = 0;
  virtual int isAborted() = 0;
  virtual void setAbortCode(int code) = 0;
  // True when a caller that waits must keep servicing window messages for
  // this callback (processMessages) while it waits.
  virtual int needsMessageLoop() = 0;
  virtual void processMessages() = 0;

  // Spare slots kept so implementations of the interface stay compatible;
  // nothing calls them.
  virtual int spare1() = 0;
  virtual void spare2() = 0;
  virtual ProgressCallback *spare3() = 0;

  // The one message writer; the first argument is not read (callers pass 0).
  virtual void log(int reserved, int level, const char *format, ...) __attribute__((format(printf, 4, 5))) = 0;
  virtual void disableOutput() = 0;
  virtual void enableOutput() = 0;
  virtual void indent() = 0;
  virtual void unindent() = 0;

  virtual void spare4() = 0;
  virtual void spare5() = 0;

  virtual void beginProgress() = 0;
  virtual void endProgress() = 0;

  virtual void spare6() = 0;
  virtual void spare7() = 0;

  virtual void debug(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void warning(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void error(const ErrorChain &err) = 0;
  virtual void error(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void info(const char *format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual void flush() = 0;

  // Plain text at the information level, written as it stands.
  ProgressCallback *print(const char *text) {
    log(0, LEVEL_INFO, "%s", text);
    return this;
  }
};

} // namespace KUtils
