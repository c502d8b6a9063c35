/*
 * Turns prints into numbered or time-stamped text and carries it to one of several sinks: debugger
 * output, a string, a file, stdout or stderr, a group of consoles, or an in-memory ring of recent
 * lines. The print methods check the enabled flag, build the prefix and hand the pieces to write,
 * which each sink supplies. Sinks differ in how they treat the length they are given: some use it,
 * others read up to the NUL. The ring keeps lines as variable-sized records under one lock, drops
 * the oldest to make room, and is read back through iterators that hold byte offsets.
 */
#include "net/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/debug_output.h"
#include "utils/file_stream.h"

namespace {

const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string formatV(const char *format, va_list args) {
  char text[1024];
  // Output is cut to 1023 characters plus the NUL, so longer messages lose their tail.
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

} // namespace

// The buffer must hold at least 64 bytes. It is emptied first, so a failed time conversion leaves
// an empty string. 5 March 2024, 09:07:02 gives "[2024/Mar/5|09:07:02]".
void consoleTimeStamp(char *buffer) {
  buffer[0] = 0;
  const time_t now = std::time(nullptr);
  struct tm local;
  if (!localtime_r(&now, &local)) return;
  std::snprintf(buffer, 64, "[%i/%s/%i|%02i:%02i:%02i]", local.tm_year + 1900, kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

int PConsole::open(const char *, int) { return -1; }
int PConsole::close() { return -1; }

// Every call with kLineNumbers set uses up a number, so call it once per printed line. A counter
// of 7 yields "   7:  " and moves on to 8.
std::string PConsole::prefix() {
  std::string p;
  char part[80];
  if (flags & kLineNumbers) {
    std::snprintf(part, sizeof part, "%4i:  ", int(counter.fetch_add(1)));
    p += part;
  }
  if (flags & kTimeStamps) {
    consoleTimeStamp(part);
    p += part;
    p += "    ";
  }
  return p;
}

void PConsole::writePrefix() {
  const std::string p = prefix();
  write(p.c_str(), int(p.size()));
}

void PConsole::print(const char *text) {
  if (!enabled) return;
  writePrefix();
  write(text, int(std::strlen(text)));
}

void PConsole::println(const char *text) {
  if (!enabled) return;
  print(text);
  write("\r\n", 2);
}

void PConsole::printInt(int number) {
  if (!enabled) return;
  char text[64];
  // Numbers here come straight from the shared counter, without the padding prefix() uses, and
  // time stamps are not added.
  if (flags & kLineNumbers)
    std::snprintf(text, sizeof text, "%i:  %i", int(counter.fetch_add(1)), number);
  else
    std::snprintf(text, sizeof text, "%i", number);
  write(text, int(std::strlen(text)));
}

void PConsole::printlnInt(int number) {
  if (!enabled) return;
  printInt(number);
  write("\r\n", 2);
}

void PConsole::putChar(char c) {
  if (!enabled) return;
  char text[2] = {c, 0};
  write(text, 1);
}

// Prefix and text reach the sink in a single write, trimmed together to 1023 characters; a long
// prefix therefore costs text at the end.
void PConsole::printJoined(const char *text) {
  if (!enabled) return;
  std::string line = prefix() + text;
  if (line.size() > 1023) line.resize(1023);
  write(line.c_str(), int(line.size()));
}

void PConsole::printf(const char *format, ...) {
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  const std::string text = formatV(format, args);
  va_end(args);
  printJoined(text.c_str());
}

void PConsole::printfln(const char *format, ...) {
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  const std::string text = formatV(format, args);
  va_end(args);
  writePrefix();
  write(text.c_str(), int(text.size()));
  write("\r\n", 2);
}

void PConsole::alert(const char *format, ...) {
  if (!enabled) return;
  va_list args;
  va_start(args, format);
  const std::string text = "*** ALERT! " + formatV(format, args);
  va_end(args);
  writePrefix();
  write(text.c_str(), int(text.size()));
  write("\r\n", 2);
}

// The length is ignored: text must end in a NUL, and anything beyond 1023 characters is cut.
void PDebuggerConsole::write(const char *text, int) {
  if (!text) return;
  char piece[1024];
  std::snprintf(piece, sizeof piece, "%s", text);
  KUtils::debugOutput(piece);
}

int PEditConsole::createWindow(void *) { return -1; }
int PEditConsole::createInDialog(void *, void *, int) { return -1; }
int PEditConsole::attach(void *) { return -1; }
int PEditConsole::close() {
  text.clear();
  return -1;
}
void PEditConsole::write(const char *t, int) {
  if (t) text += t;
}

PFileConsole::~PFileConsole() = default; // only close() deletes the stream

// Reopening closes the earlier stream first and resets flushAfterWrite, so a caller wanting a
// flush per write has to set it after open. The stream object stays allocated even when create
// fails, until close() or the next open.
int PFileConsole::open(const char *name, int mode) {
  flushAfterWrite = 0;
  if (stream) close();
  stream = new PFileStream();
  return stream->create(name, unsigned(mode));
}

int PFileConsole::close() {
  if (stream) {
    stream->close();
    delete stream;
    stream = nullptr;
  }
  return -1;
}

void PFileConsole::write(const char *text, int length) {
  if (!stream || !text || length <= 0) return;
  int written = 0;
  stream->write(text, length, &written);
  if (flushAfterWrite) stream->flush();
}

void PFileConsole::flush() {
  if (stream) stream->flush();
}

bool PFileConsole::isOpen() const { return stream && stream->isOpen(); }

namespace {
// A zeroed copy of length + 1 bytes: printing stops at the text's NUL.
std::string boundedCopy(const char *text, int length) {
  // Null text or a length of zero or less becomes an empty string, so fputs gets a valid pointer
  // and prints nothing.
  if (!text || length <= 0) return std::string();
  return std::string(text, strnlen(text, size_t(length)));
}
} // namespace

void PStdOutConsole::write(const char *text, int length) { std::fputs(boundedCopy(text, length).c_str(), stdout); }

void PStdErrConsole::write(const char *text, int length) { std::fputs(boundedCopy(text, length).c_str(), stderr); }

int PMultiConsole::open(const char *name, int mode) {
  for (int i = 0; i < members.count(); ++i) members[i]->open(name, mode);
  return -1;
}

int PMultiConsole::close() {
  for (int i = 0; i < members.count(); ++i) members[i]->close();
  return -1;
}

// Calls the members' write directly, so the prefix and enabled check applied are those of the
// group, not of each member.
void PMultiConsole::write(const char *text, int length) {
  for (int i = 0; i < members.count(); ++i) members[i]->write(text, length);
}

PConsole *PMultiConsole::get(int index) { return index >= 0 && index < members.count() ? members[index] : nullptr; }

// A capacity of zero or less still allocates one byte, but the stored capacity makes storeLine
// reject every line.
PBufConsole::PBufConsole(int capacity) : ring(new char[capacity > 0 ? capacity : 1]()), capacity(capacity) {}

PBufConsole::~PBufConsole() { delete[] ring; }

// Each call becomes one record, with tag -1; a length of zero or less stores an empty one.
void PBufConsole::write(const char *text, int length) {
  if (!text) return;
  storeLine(text, int(strnlen(text, size_t(length > 0 ? length : 0))), -1);
}

// Needs the lock held and at least one stored line. Tag bytes are never zero, so the first NUL
// found ends the record. Reaching wrapAt means the upper part is used up and reading goes on at
// offset 0; reaching writeAt means the ring is empty.
void PBufConsole::dropOldest() {
  while (oldest < capacity && ring[oldest] != 0) ++oldest;
  ++oldest; // past the NUL
  if (oldest == wrapAt) {
    wrapAt = 0;
    oldest = 0;
  }
  if (oldest == writeAt) oldest = writeAt = wrapAt = 0;
  --lines;
}

void PBufConsole::storeLine(const char *text, int length, int tag) {
  if (length > 511) length = 511;
  if (length < 0) length = 0;
  // Three tag bytes, the text and its NUL: "hello" takes 9 bytes.
  const int need = length + 4;
  lock.enter();
  if (need >= capacity) {
    lock.leave();
    return;
  }
  int at = -1;
  while (at < 0) {
    // The comparisons are strict so that writeAt never catches up with oldest while lines remain;
    // equal offsets mean empty. With capacity 20 and 9-byte records, two fit at 0 and 9. The third
    // fails at 18 + 9, and dropping one line leaves oldest at 9, still not above 9, so both go and
    // it lands at 0.
    if (oldest <= writeAt && writeAt + need < capacity) {
      at = writeAt;
    } else if (writeAt < oldest && writeAt + need < oldest) {
      at = writeAt;
    } else if (oldest <= writeAt && need < oldest) {
      // Remembers where the upper part ends, so readers and dropOldest know where to jump back to
      // the front.
      wrapAt = writeAt;
      writeAt = 0;
      at = 0;
    } else if (lines > 0) {
      dropOldest();
    } else {
      oldest = writeAt = wrapAt = 0; // empty: start over at the front
    }
  }
  char *p = ring + at;
  const uint32_t t = uint32_t(tag);
  // Stores the low 21 bits of the tag, seven per byte, with the top bit set to keep every byte
  // nonzero. Tag 300 becomes 0xAC, 0x82, 0x80.
  p[0] = char((t & 0x7F) | 0x80);
  p[1] = char(((t >> 7) & 0x7F) | 0x80);
  p[2] = char(((t >> 14) & 0x7F) | 0x80);
  for (int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Replacing control characters, including zero, leaves the terminator as the only NUL in the
    // record.
    p[3 + i] = (c < 0x1F || c >= 0x80) ? ' ' : char(c);
  }
  p[3 + length] = 0;
  writeAt = at + need;
  ++lines;
  lock.leave();
}

int PBufConsole::lineCount() {
  lock.enter();
  const int n = lines;
  lock.leave();
  return n;
}

ConsoleIterator PBufConsole::begin() {
  lock.enter();
  ConsoleIterator it{oldest, 0, this};
  lock.leave();
  return it;
}

ConsoleIterator PBufConsole::end() {
  lock.enter();
  ConsoleIterator it{writeAt, lines, this};
  lock.leave();
  return it;
}

namespace {

// The line a reader gets: writers overwrite the ring as soon as its lock is
// released, so the text is copied out under the lock. One copy per thread,
// valid until that thread's next next() or prev().
thread_local char t_lineCopy[512];

// Call with the ring's lock held. Skips the three tag bytes; the 511-character limit matches
// storeLine's, so no stored line is shortened.
const char *copyLine(const char *ring, int start, int capacity) {
  int n = 0;
  for (int i = start + 3; i < capacity && ring[i] != 0 && n < int(sizeof t_lineCopy) - 1; ++i)
    t_lineCopy[n++] = ring[i];
  t_lineCopy[n] = 0;
  return t_lineCopy;
}

} // namespace

const char *PBufConsole::next(ConsoleIterator &it) {
  lock.enter();
  if (it.offset < 0 || it.offset == writeAt || it.offset >= capacity) {
    lock.leave();
    return nullptr;
  }
  const char *text = copyLine(ring, it.offset, capacity);
  int p = it.offset;
  while (p < capacity && ring[p] != 0) ++p;
  ++p;
  if (p == wrapAt) p = 0;
  it.offset = p;
  ++it.index;
  lock.leave();
  return text;
}

// Steps back before reading, so starting from end() yields the newest line first. At offset 0 the
// previous record lies just below wrapAt. With records at 0 and 9 and the iterator at 18, the scan
// stops at 9 because byte 8 is the first record's NUL.
const char *PBufConsole::prev(ConsoleIterator &it) {
  lock.enter();
  if (it.offset < 0 || it.offset == oldest) {
    lock.leave();
    return nullptr;
  }
  int p = it.offset == 0 ? wrapAt : it.offset;
  // p is just past the previous line's NUL; find that line's start.
  int start = p - 1;
  while (start > 0 && ring[start - 1] != 0) --start;
  it.offset = start;
  --it.index;
  const char *text = copyLine(ring, start, capacity);
  lock.leave();
  return text;
}

bool PBufConsole::isBegin(const ConsoleIterator &it) {
  lock.enter();
  const bool b = it.offset == oldest;
  lock.leave();
  return b;
}

bool PBufConsole::isEnd(const ConsoleIterator &it) {
  lock.enter();
  const bool b = it.offset == writeAt;
  lock.leave();
  return b;
}

// Built on the first call and shared by all callers.
PConsole &netDebugConsole() {
  static PDebuggerConsole console;
  return console;
}
