/*
 * Turns a request's JSON text into a Message, turns a Message back into JSON text, and moves such
 * texts over ZeroMQ sockets. Reading runs the same recursive scanner twice over the same bytes: a
 * dry run finds the first error and adds up the memory the result would take, and only a text
 * within the cost limit gets the run that fills the Message. The scanner's methods share one read
 * position, which each leaves behind what it consumed, and one text length, which the next value
 * overwrites. A failure returns false all the way up while the first reason recorded stands.
 */
#include "kelocef/kelocefapi/bridge_message.h"

#include <locale.h>
#include <picojson.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <zmq.hpp>

#include "kelocef/kelocefapi/message_part.h"

namespace KeloCef {

namespace {

// The deepest nesting of arrays and objects a message may hold, the outer object counted
// (as deep as the JSON writer of the other side nests).
const int kMaxNesting = 100;

// What a text of n bytes takes as a std::string: the object, and the heap block of a text
// too long to be kept inside it.
size_t textCost(size_t n) { return sizeof(std::string) + (n > 15 ? n + 1 : 0); }

// Numbers are read in the "C" locale whatever locale the host process has set: under one with a
// decimal comma, strtod would stop at the point of "1.5". The locale is made once, on first use,
// and kept for the life of the process.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return locale;
}

// The text that stands for a JSON number: without a fraction when it is integral and below
// 2^53 in magnitude, else in 17 significant digits.
std::string numberText(double value) {
  char buffer[64];
  double whole;
  // 1e3 gives "1000" and 2.0 gives "2", while 0.1 gives "0.10000000000000001". Below 2^53 the
  // fixed form has at most 16 digits and a sign, so either form fits the buffer.
  const bool integral = std::fabs(value) < double(uint64_t(1) << 53) && std::modf(value, &whole) == 0;
  const auto result = integral ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0)
                               : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  return std::string(buffer, result.ptr);
}

// One pass over a message text. The first pass (build false) only checks it and counts
// what its parsed form takes; the second fills the message, so that a request is refused
// for its cost before memory is taken for it.
class MessageScanner {
public:
  MessageScanner(const char *data, size_t size, bool build)
      : begin_(reinterpret_cast<const unsigned char *>(data)), p_(begin_), end_(begin_ + size), build_(build) {}

  // The whole text: one object, only blanks after it.
  bool scanMessage(Message &out) {
    skipBlanks();
    if (p_ == end_) return fail(begin_ == end_ ? "the request is empty" : "the request holds only blanks");
    if (*p_ != '{') {
      const unsigned char *at = p_;
      // A text that is no object is still scanned as a value first, so that broken JSON is
      // reported as broken and only a readable value as the wrong kind.
      if (!value(1, nullptr)) return false;
      p_ = at;
      return fail(*at == '[' ? "the request is a JSON array, not an object" : "the request is not a JSON object");
    }
    ++p_;
    bool hasName = false, hasArgs = false;
    skipBlanks();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        // After a comma the loop demands another name, so {"a":1,} fails at the closing brace.
        skipBlanks();
        std::string key;
        if (p_ == end_ || *p_ != '"') return unexpected("a member name");
        ++p_;
        if (!string(&key)) return false;
        skipBlanks();
        if (p_ == end_ || *p_ != ':') return unexpected("\":\"");
        ++p_;
        if (key == "msgName") {
          hasName = true;
          std::string name;
          if (!value(2, build_ ? &name : nullptr)) return false;
          // textLength_ must be taken before the next value is scanned, which overwrites it. It is
          // set in the dry run too, so the cost is known without a text being built.
          cost_ += textCost(textLength_);
          if (build_) out.name = std::move(name);
        } else if (key == "msgArgs") {
          hasArgs = true;
          // When the member is repeated, the last one wins, also when it is no array and leaves no
          // arguments. The cost and the argument count still include the earlier ones, so they can
          // exceed what the Message ends up holding, never fall short of it.
          if (build_) out.args.clear();
          if (!arguments(out)) return false;
        } else if (!value(2, nullptr)) {
          // Members with other names are checked for syntax and nesting, then ignored; they add
          // nothing to the cost.
          return false;
        }
        skipBlanks();
        if (p_ == end_) return cut();
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return unexpected("\",\" or \"}\"");
      }
    }
    skipBlanks();
    if (p_ != end_) return fail("text follows the request's JSON object at byte " + std::to_string(p_ - begin_));
    if (!hasName) return fail("the request has no \"msgName\" member");
    if (!hasArgs) return fail("the request has no \"msgArgs\" member");
    return true;
  }

  const std::string &reason() const { return reason_; }
  size_t cost() const { return cost_; }
  size_t argumentCount() const { return argumentCount_; }

private:
  // "msgArgs": an array gives one text per element; anything else gives none.
  bool arguments(Message &out) {
    skipBlanks();
    // A missing value goes this way too, so that value() reports the text as cut short.
    if (p_ == end_ || *p_ != '[') return value(2, nullptr);
    ++p_;
    skipBlanks();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string text;
      // Elements stand at depth 3: the outer object is 1 and the array 2. An argument may
      // therefore nest 98 levels of its own before kMaxNesting refuses it.
      if (!value(3, build_ ? &text : nullptr)) return false;
      ++argumentCount_;
      cost_ += textCost(textLength_);
      if (build_) out.args.push_back(std::move(text));
      skipBlanks();
      if (p_ == end_) return cut();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return unexpected("\",\" or \"]\"");
    }
  }

  // One value at the given depth; its text (the value itself for a string, its JSON words
  // for the others) goes to text when given, and its length to textLength_ either way.
  bool value(int depth, std::string *text) {
    skipBlanks();
    if (p_ == end_) return cut();
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return string(text);
    }
    if (c == '[' || c == '{') {
      // Scanning recurses once per level, so this limit also bounds the stack a request can use.
      // Only brackets are refused: a plain value inside the deepest permitted array still passes.
      if (depth > kMaxNesting)
        return fail("the request nests arrays and objects deeper than " + std::to_string(kMaxNesting) + " levels");
      ++p_;
      if (!nested(c == '[' ? ']' : '}', depth)) return false;
      // Comes after nested(), whose inner values have overwritten textLength_. The contents are
      // checked but not kept: the argument [1,2] arrives as the text "array".
      return word(c == '[' ? "array" : "object", text);
    }
    if (c == 't') return literal("true", text);
    if (c == 'f') return literal("false", text);
    if (c == 'n') return literal("null", text);
    if ((c >= '0' && c <= '9') || c == '-') return number(text);
    return unexpected("a value");
  }

  // The members or elements of an array or object, after its opening bracket.
  bool nested(unsigned char close, int depth) {
    // An empty pair of brackets is accepted only here, before the loop; after a comma a further
    // element or member is required.
    skipBlanks();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (close == '}') {
        skipBlanks();
        if (p_ == end_ || *p_ != '"') return unexpected("a member name");
        ++p_;
        if (!string(nullptr)) return false;
        skipBlanks();
        if (p_ == end_ || *p_ != ':') return unexpected("\":\"");
        ++p_;
      }
      if (!value(depth + 1, nullptr)) return false;
      skipBlanks();
      if (p_ == end_) return cut();
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == close) {
        ++p_;
        return true;
      }
      return unexpected(close == ']' ? "\",\" or \"]\"" : "\",\" or \"}\"");
    }
  }

  bool word(const char *w, std::string *text) {
    textLength_ = std::strlen(w);
    if (text != nullptr) *text = w;
    return true;
  }

  bool literal(const char *w, std::string *text) {
    const size_t n = std::strlen(w);
    if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0) {
      // "tru" at the end of the text counts as cut short, "trux" as no value. Letters after a
      // complete word are left for the caller, which finds no comma or bracket there.
      if (size_t(end_ - p_) < n && std::memcmp(p_, w, end_ - p_) == 0) return cut();
      return unexpected("a value");
    }
    p_ += n;
    return word(w, text);
  }

  // What JSON allows of a number (and what strtod then reads whole).
  bool number(std::string *text) {
    const unsigned char *start = p_;
    while (p_ < end_ &&
           ((*p_ >= '0' && *p_ <= '9') || *p_ == '+' || *p_ == '-' || *p_ == 'e' || *p_ == 'E' || *p_ == '.'))
      ++p_;
    // strtod needs a closing null, which the caller's buffer need not have, and must not read on
    // past the end of the data.
    const std::string digits(start, p_);
    char *stop = nullptr;
    const double v = strtod_l(digits.c_str(), &stop, cLocale());
    // The loop above gathers any run of number characters; strtod must use up all of it. "1-2"
    // stops after the 1 and a lone "-" is not read at all, so both fail.
    if (stop != digits.c_str() + digits.size()) {
      p_ = start;
      return fail("the request holds a number that does not read (" + digits + ") at byte " +
                  std::to_string(start - begin_));
    }
    // 1e400 overflows to infinity, for which JSON has no number. A value too small for a double is
    // not refused; it becomes zero or the nearest tiny value.
    if (!std::isfinite(v)) {
      p_ = start;
      return fail("the request holds a number beyond the range of a double (" + digits + ")");
    }
    const std::string t = numberText(v);
    textLength_ = t.size();
    if (text != nullptr) *text = t;
    return true;
  }

  // A string after its opening quote, with JSON's escapes; raw bytes from 0x80 up are
  // carried as they are.
  bool string(std::string *text) {
    // Counts the bytes after the escapes are decoded, exactly those appended when text is given,
    // so both passes agree on the length.
    size_t length = 0;
    for (;;) {
      if (p_ == end_) return cut();
      const unsigned char c = *p_++;
      if (c == '"') break;
      if (c < 0x20) {
        // Steps back so that the reported offset is that of the control character itself.
        --p_;
        return unexpected("a character of a string");
      }
      if (c != '\\') {
        // Unescaped bytes go over in one run.
        const unsigned char *run = p_ - 1;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
        // The run starts at c, already consumed, so its length is at least one.
        length += p_ - run;
        if (text != nullptr) text->append(reinterpret_cast<const char *>(run), p_ - run);
        continue;
      }
      if (p_ == end_) return cut();
      const unsigned char e = *p_++;
      char plain = 0;
      switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char utf8[4];
        size_t n = 0;
        if (!codePoint(utf8, n)) return false;
        length += n;
        if (text != nullptr) text->append(utf8, n);
        // Skips the shared ending below, which adds a single byte; codePoint's one to four are
        // already added.
        continue;
      }
      // Goes back over both characters, so that the reported offset is that of the backslash.
      default: p_ -= 2; return unexpected("an escape of a string");
      }
      ++length;
      if (text != nullptr) text->push_back(plain);
    }
    textLength_ = length;
    return true;
  }

  // Moves past a digit only once it is accepted, so an error names the offending byte.
  bool quadHex(int &value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return cut();
      const unsigned char h = *p_;
      int digit;
      if (h >= '0' && h <= '9')
        digit = h - '0';
      else if (h >= 'a' && h <= 'f')
        digit = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        digit = h - 'A' + 10;
      else
        return unexpected("a hexadecimal digit");
      ++p_;
      value = value * 16 + digit;
    }
    return true;
  }

  // \uXXXX (a pair of them for a character beyond 16 bits) as UTF-8.
  bool codePoint(char *utf8, size_t &n) {
    int u;
    if (!quadHex(u)) return false;
    if (u >= 0xdc00 && u <= 0xdfff) return fail("the request holds a lone low surrogate at byte " + offset());
    if (u >= 0xd800 && u <= 0xdbff) {
      if (end_ - p_ < 2) return cut();
      if (p_[0] != '\\' || p_[1] != 'u') return fail("the request holds a lone high surrogate at byte " + offset());
      p_ += 2;
      int low;
      if (!quadHex(low)) return false;
      // A low half on its own or a high half without its partner is refused, since UTF-8 has no
      // form for half a pair.
      if (low < 0xdc00 || low > 0xdfff) return fail("the request holds a lone high surrogate at byte " + offset());
      u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
    }
    if (u < 0x80) {
      utf8[n++] = char(u);
    } else if (u < 0x800) {
      utf8[n++] = char(0xc0 | (u >> 6));
      utf8[n++] = char(0x80 | (u & 0x3f));
    } else if (u < 0x10000) {
      utf8[n++] = char(0xe0 | (u >> 12));
      utf8[n++] = char(0x80 | ((u >> 6) & 0x3f));
      utf8[n++] = char(0x80 | (u & 0x3f));
    } else {
      utf8[n++] = char(0xf0 | (u >> 18));
      utf8[n++] = char(0x80 | ((u >> 12) & 0x3f));
      utf8[n++] = char(0x80 | ((u >> 6) & 0x3f));
      utf8[n++] = char(0x80 | (u & 0x3f));
    }
    return true;
  }

  void skipBlanks() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  std::string offset() const { return std::to_string(p_ - begin_); }
  bool fail(const std::string &reason) {
    // Callers further up may fail again for the same fault; the first reason, nearest to it, is
    // kept.
    if (reason_.empty()) reason_ = reason;
    return false;
  }
  bool cut() {
    return fail("the request is cut short: its JSON text ends at byte " + offset() + " before it is whole");
  }
  bool unexpected(const char *wanted) {
    return fail("the request is not a JSON text: byte " + offset() + " is not " + wanted);
  }

  const unsigned char *begin_, *p_, *end_;
  bool build_;
  std::string reason_;
  // Starts with the Message object itself; each name and argument then adds its textCost.
  size_t cost_ = sizeof(Message);
  size_t argumentCount_ = 0;
  size_t textLength_ = 0;
};

} // namespace

// Empties out first, so a refused request leaves an empty Message and nothing of the one before.
// reason is written only on failure.
bool readMessage(const char *data, size_t size, Message &out, std::string &reason, size_t costLimit) {
  out = Message();
  MessageScanner check(data, size, false);
  Message unused;
  if (!check.scanMessage(unused)) {
    reason = check.reason();
    return false;
  }
  // A short text can cost far more than its length: each argument of [1,1,1] takes two or so bytes
  // in the request but a whole std::string in memory.
  if (check.cost() > costLimit) {
    reason = "the request's " + std::to_string(check.argumentCount()) + " arguments would take " +
             std::to_string(check.cost() >> 20) + " MiB in memory, more than the " + std::to_string(costLimit >> 20) +
             " MiB a request may take";
    return false;
  }
  // One block of the counted size: growing by push_back would hold the old and new blocks together
  // and pass the cost just checked.
  out.args.reserve(check.argumentCount());
  MessageScanner fill(data, size, true);
  if (!fill.scanMessage(out)) {
    reason = fill.reason();
    out = Message();
    return false;
  }
  return true;
}

// A text that fails gives an empty Message, and the reason is lost; callers that must tell the two
// apart use the form above.
Message readMessage(const std::string &text) {
  Message message;
  std::string reason;
  readMessage(text.data(), text.size(), message, reason);
  return message;
}

// Each argument goes out as a JSON string, so "5" is written with its quotes. picojson keeps
// members sorted by name, which puts "msgArgs" before "msgName"; the scanner takes either order.
std::string writeMessage(const Message &message) {
  picojson::array args;
  args.reserve(message.args.size());
  for (const std::string &arg : message.args) args.emplace_back(arg);
  picojson::object object;
  object["msgName"] = picojson::value(message.name);
  object["msgArgs"] = picojson::value(std::move(args));
  return picojson::value(std::move(object)).serialize();
}

void sendMessage(zmq::socket_t &socket, const Message &message) {
  const std::string text = writeMessage(message);
  sendMessagePart(socket, text.data(), text.size());
}

// ZeroMQ applies this to connections made afterwards, so it belongs before the socket's bind or
// connect. It bounds each part; the sum of the parts is bounded by receiveWholeMessage.
void limitMessageSize(zmq::socket_t &socket) { socket.set(zmq::sockopt::maxmsgsize, int64_t(kMaxMessageBytes)); }

// Joins the parts of one message. False means that nothing was received; a message over the limit
// still returns true, with an empty text and tooLong set.
bool receiveWholeMessage(zmq::socket_t &socket, bool blocking, std::string &text, size_t limit, bool *tooLong) {
  text.clear();
  if (tooLong != nullptr) *tooLong = false;
  zmq::message_t part;
  if (!socket.recv(part, blocking ? zmq::recv_flags::none : zmq::recv_flags::dontwait)) return false;
  bool cut = false;
  for (;;) {
    // text never exceeds limit, so the subtraction cannot wrap. With a limit of 10 and 6 bytes
    // held, a part of 5 is over the 4 left and marks the message as cut.
    if (!cut && part.size() <= limit - text.size())
      text.append(static_cast<const char *>(part.data()), part.size());
    else
      cut = true;
    if (!socket.get(zmq::sockopt::rcvmore)) break;
    part.rebuild();
    // The remaining parts are read even after a cut; otherwise the next call would take them for
    // the start of a new message. ZeroMQ delivers a message's parts together, so this does not
    // wait for the peer.
    if (!socket.recv(part, zmq::recv_flags::none)) break;
  }
  if (cut) {
    text.clear();
    if (tooLong != nullptr) *tooLong = true;
  }
  return true;
}

} // namespace KeloCef
