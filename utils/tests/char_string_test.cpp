#include "utils/char_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

using KUtils::CharString;

namespace {

// Null stands for "no text at all"; "" is a text of length 0. The two must
// stay apart through construction and comparison.
TEST(CharString, NullAndEmptyTextDiffer) {
  CharString none(static_cast<const char *>(nullptr));
  CharString empty("");
  CharString byDefault;

  EXPECT_EQ(none.ptr(), nullptr);
  EXPECT_EQ(byDefault.ptr(), nullptr);
  EXPECT_TRUE(none == nullptr);
  EXPECT_FALSE(none == "");

  ASSERT_NE(empty.ptr(), nullptr);
  EXPECT_STREQ(empty.ptr(), "");
  EXPECT_TRUE(empty == "");
  EXPECT_FALSE(empty == nullptr);
  EXPECT_EQ(empty.length(), 0);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(none.isEmpty());
}

struct CtorCase {
  const char *text;
  int length;
  const char *expected; // null: the empty (null) string
};

TEST(CharString, ConstructFromTextAndLength) {
  const CtorCase cases[] = {
      {"abcdef", 3, "abc"}, {"abcdef", 6, "abcdef"}, {"abc", 10, "abc"}, // stops at the NUL
      {"abc", 0, nullptr},  {nullptr, 4, nullptr},   {"abc", -1, nullptr},
  };
  for (const auto &c : cases) {
    CharString s(c.text, c.length);
    SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + "/" + std::to_string(c.length));
    if (!c.expected) {
      EXPECT_EQ(s.ptr(), nullptr);
    } else {
      ASSERT_NE(s.ptr(), nullptr);
      EXPECT_STREQ(s.ptr(), c.expected);
    }
  }
}

TEST(CharString, ConstructBlanks) {
  CharString five(5);
  EXPECT_STREQ(five.ptr(), "     ");
  CharString none(0);
  EXPECT_EQ(none.ptr(), nullptr);
  CharString negative(-3);
  EXPECT_EQ(negative.ptr(), nullptr);
}

TEST(CharString, CopiesShareAndSelfAssignmentKeepsTheCount) {
  CharString a("hello");
  CharString b(a);
  EXPECT_EQ(a.ptr(), b.ptr());
  EXPECT_EQ(a.refCount(), 2);

  a = a; // NOLINT: self-assignment is the point
  EXPECT_EQ(a.refCount(), 2);
  a = b; // another handle of the same buffer
  EXPECT_EQ(a.refCount(), 2);
  EXPECT_STREQ(a.ptr(), "hello");

  {
    CharString c;
    c = a;
    EXPECT_EQ(a.refCount(), 3);
  }
  EXPECT_EQ(a.refCount(), 2);

  b = CharString(); // an empty other makes the handle null
  EXPECT_EQ(b.ptr(), nullptr);
  EXPECT_EQ(a.refCount(), 1);
}

TEST(CharString, WritingThroughBufferChangesOnlyThatCopy) {
  CharString a("hello");
  CharString b(a);
  char *p = b.getBuffer();
  ASSERT_NE(p, a.ptr());
  p[0] = 'j';
  EXPECT_STREQ(a.ptr(), "hello");
  EXPECT_STREQ(b.ptr(), "jello");
  EXPECT_EQ(a.refCount(), 1);
  EXPECT_EQ(b.refCount(), 1);

  CharString empty;
  EXPECT_EQ(empty.getBuffer(), nullptr);
}

TEST(CharString, ReserveWithKeepOnSharedBufferCutsOnlyTheNewCopy) {
  CharString a("abcde");
  CharString b(a);
  b.reserve(3, true);
  EXPECT_NE(a.ptr(), b.ptr());
  EXPECT_STREQ(b.ptr(), "abc");
  EXPECT_STREQ(a.ptr(), "abcde");
  EXPECT_EQ(a.refCount(), 1);

  // A sole owner keeps its bytes whatever `keep` says.
  CharString c("xyz");
  c.reserve(10, false);
  EXPECT_STREQ(c.ptr(), "xyz");
}

struct AppendCase {
  const char *name;
  const char *target; // null: empty target
  const char *text;
  int count;            // -1: operator+=(const char*), -2: operator+=(CharString)
  const char *expected; // null: stays null
};

TEST(CharString, AppendForms) {
  const AppendCase cases[] = {
      {"append cut", "xy", "abcdef", 3, "xyabc"},
      {"append on empty", nullptr, "abcdef", 3, "abc"},
      {"append zero on empty", nullptr, "abcdef", 0, nullptr},
      {"append zero keeps text", "xy", "abcdef", 0, "xy"},
      {"append count beyond text", "xy", "ab", 10, "xyab"},
      {"append null", "xy", nullptr, 3, "xy"},
      {"append null on empty", nullptr, nullptr, 3, nullptr},
      {"+= text", "xy", "abc", -1, "xyabc"},
      {"+= empty text on empty", nullptr, "", -1, ""},
      {"+= null text", nullptr, nullptr, -1, nullptr},
      {"+= string", "xy", "abc", -2, "xyabc"},
      {"+= empty string on empty", nullptr, "", -2, ""},
      {"+= null string", "xy", nullptr, -2, "xy"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CharString s(c.target);
    if (c.count == -1)
      s += c.text;
    else if (c.count == -2)
      s += CharString(c.text);
    else
      s.append(c.text, c.count);
    if (!c.expected) {
      EXPECT_EQ(s.ptr(), nullptr);
    } else {
      ASSERT_NE(s.ptr(), nullptr);
      EXPECT_STREQ(s.ptr(), c.expected);
    }
  }
}

TEST(CharString, AppendingNeverShares) {
  CharString source("abc");
  CharString target;
  target += source;
  EXPECT_NE(target.ptr(), source.ptr());
  EXPECT_EQ(source.refCount(), 1);

  // Appending to a shared buffer leaves the other handles alone.
  CharString a("ab");
  CharString b(a);
  b += "cd";
  EXPECT_STREQ(a.ptr(), "ab");
  EXPECT_STREQ(b.ptr(), "abcd");
}

// Sources inside the target's own buffer: the buffer may move while it is
// read, so these must come out right (and clean under the address sanitizer).
TEST(CharString, SourcesInsideTheOwnBuffer) {
  CharString s("abc");
  s += s;
  EXPECT_STREQ(s.ptr(), "abcabc");

  CharString t("hello");
  CharString shared(t);
  t += shared; // another handle of the same buffer
  EXPECT_STREQ(t.ptr(), "hellohello");
  EXPECT_STREQ(shared.ptr(), "hello");

  CharString u("abcdef");
  u += u.ptr() + 3;
  EXPECT_STREQ(u.ptr(), "abcdefdef");

  CharString v("abcdef");
  v.append(v.ptr() + 1, 2);
  EXPECT_STREQ(v.ptr(), "abcdefbc");

  CharString w("abcdef");
  w = w.ptr() + 2;
  EXPECT_STREQ(w.ptr(), "cdef");

  CharString x("abcdef");
  x.assign(x.ptr() + 1, 3);
  EXPECT_STREQ(x.ptr(), "bcd");

  CharString y("same");
  const char *before = y.ptr();
  y = y.ptr(); // the own text at its start: nothing happens
  EXPECT_EQ(y.ptr(), before);

  // Long enough that the reallocation really moves the block.
  CharString big(std::string(5000, 'q').c_str());
  big += big.ptr();
  EXPECT_EQ(big.length(), 10000);
}

// The buffer remembers its text's length between appends; a text changed from
// outside (through getBuffer, or room made by reserve) is measured again.
TEST(CharString, AppendsFollowTextWrittenFromOutside) {
  CharString s("abcdef");
  s += "gh";
  s.getBuffer()[3] = 0; // cut to "abc" from outside
  EXPECT_EQ(s.length(), 3);
  s += "xy";
  EXPECT_STREQ(s.ptr(), "abcxy");

  CharString r("ab");
  r += "cd";
  r.reserve(10, true);
  memcpy(r.getBuffer() + 4, "efgh", 5);
  r += "!";
  EXPECT_STREQ(r.ptr(), "abcdefgh!");

  // Built piece by piece, the text is the same as std::string's, whichever
  // copies share it on the way.
  CharString built;
  std::string model;
  CharString snapshot;
  for (int i = 0; i < 5000; ++i) {
    const std::string piece(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26));
    built += piece.c_str();
    model += piece;
    if (i % 1000 == 0) snapshot = built; // the next append must not touch the snapshot
  }
  EXPECT_EQ(built.length(), static_cast<int>(model.size()));
  EXPECT_EQ(std::string(built.ptr()), model);
  EXPECT_EQ(std::string(snapshot.ptr()), model.substr(0, static_cast<size_t>(snapshot.length())));
  EXPECT_EQ(snapshot.refCount(), 1);
}

TEST(CharString, AssignAndSet) {
  CharString s("abc");
  s.assign("wxyz", 2);
  EXPECT_STREQ(s.ptr(), "wx");
  s.assign("wxyz", 0);
  EXPECT_EQ(s.ptr(), nullptr);

  s = "text";
  CharString copy(s);
  copy.set("other");
  EXPECT_STREQ(s.ptr(), "text");
  EXPECT_STREQ(copy.ptr(), "other");
  copy.set(nullptr);
  EXPECT_EQ(copy.ptr(), nullptr);
}

struct ResizeCase {
  const char *start;
  int length;
  char fill;
  const char *expected;
};

TEST(CharString, Resize) {
  const ResizeCase cases[] = {
      {"hello", 3, '.', "hel"},   {"hi", 5, '.', "hi..."},    {nullptr, 3, 'x', "xxx"},
      {"hello", 0, '.', nullptr}, {"hello", 5, '.', "hello"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expected ? c.expected : "(null)");
    CharString s(c.start);
    CharString other(s); // the shared case must not touch the other handle
    s.resize(c.length, c.fill);
    if (!c.expected)
      EXPECT_EQ(s.ptr(), nullptr);
    else
      EXPECT_STREQ(s.ptr(), c.expected);
    if (c.start) {
      EXPECT_STREQ(other.ptr(), c.start);
    }
  }
  // Fill 0 makes room but leaves the text as it was, for the caller to write.
  CharString r("ab");
  r.resize(6, 0);
  EXPECT_STREQ(r.ptr(), "ab");
  char *p = r.getBuffer();
  memcpy(p + 2, "cdef", 5);
  EXPECT_STREQ(r.ptr(), "abcdef");
}

TEST(CharString, MakeUniqueCopiesOnlyWhenShared) {
  CharString a("abc");
  const char *before = a.ptr();
  a.makeUnique();
  EXPECT_EQ(a.ptr(), before);
  CharString b(a);
  b.makeUnique();
  EXPECT_NE(b.ptr(), a.ptr());
  EXPECT_STREQ(b.ptr(), "abc");
}

struct EqCase {
  const char *value;
  const char *arg;
  bool equal;
};

TEST(CharString, CompareWithText) {
  const EqCase cases[] = {
      {"abc", "abc", true},     {"abc", "abd", false}, {"abc", "ab", false}, {"ab", "abc", false},
      {nullptr, nullptr, true}, {nullptr, "", false},  {"", "", true},       {"", nullptr, false},
  };
  for (const auto &c : cases) {
    CharString s(c.value);
    EXPECT_EQ(s == c.arg, c.equal) << (c.value ? c.value : "(null)") << " vs " << (c.arg ? c.arg : "(null)");
    EXPECT_EQ(s != c.arg, !c.equal);
  }
}

struct CopyCase {
  const char *src;
  int size;
  int result;
  const char *written; // null: nothing written
};

TEST(CharString, CopyString) {
  const CopyCase cases[] = {
      {"abcde", 3, 3, "ab"}, {"abcde", 6, 6, "abcde"}, {"abcde", 100, 6, "abcde"},
      {"abcde", 1, 1, ""},   {"abcde", 0, 0, nullptr}, {"abcde", -5, 0, nullptr},
      {"", 4, 1, ""},
  };
  for (const auto &c : cases) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    int r = KUtils::copyString(buf, c.src, c.size);
    EXPECT_EQ(r, c.result) << "size " << c.size;
    if (c.written)
      EXPECT_STREQ(buf, c.written);
    else
      EXPECT_EQ(buf[0], '#');
  }
}

struct CompareCase {
  const char *a;
  const char *b;
  int count;
  int result;
};

TEST(CharString, CompareStringsN) {
  const CompareCase cases[] = {
      {"frame12", "frame", 5, 0}, {"fr", "frame", 5, -'a'},
      {"frame", "frame", 100, 0}, {"abc", "abd", 3, 'c' - 'd'},
      {"abc", "abd", 2, 0},       {"x", "y", 0, 'x' - 'y'}, // at least one character is compared
      {"x", "y", -4, 'x' - 'y'},  {"\xC0", "a", 1, static_cast<signed char>('\xC0') - 'a'}, // signed bytes
  };
  for (const auto &c : cases)
    EXPECT_EQ(KUtils::compareStringsN(c.a, c.b, c.count), c.result) << c.a << " / " << c.b << " / " << c.count;
}

TEST(CharString, PairSharesBothHalves) {
  CharString a("left");
  CharString b("right");
  KUtils::CharStringPair p(a, b);
  EXPECT_EQ(p.first.ptr(), a.ptr());
  EXPECT_EQ(p.second.ptr(), b.ptr());
  KUtils::CharStringPair empty;
  EXPECT_EQ(empty.first.ptr(), nullptr);
  EXPECT_EQ(empty.second.ptr(), nullptr);
}

// Random operations on a few handles that share buffers, checked against
// std::string (null modelled as an absent value). Copy-on-write faults show
// up as one handle's change leaking into another.
TEST(CharString, RandomOperationsMatchAStdStringModel) {
  constexpr int kHandles = 4;
  CharString s[kHandles];
  std::optional<std::string> m[kHandles];
  std::mt19937 rng(12345);
  auto pick = [&] { return static_cast<int>(rng() % kHandles); };
  auto word = [&] { return std::string(rng() % 6, static_cast<char>('a' + rng() % 26)); };

  for (int step = 0; step < 20000; ++step) {
    int i = pick();
    int j = pick();
    switch (rng() % 8) {
    case 0: // share
      s[i] = s[j];
      m[i] = m[j];
      break;
    case 1: { // set from text
      std::string w = word();
      s[i] = w.c_str();
      m[i] = w;
      break;
    }
    case 2: // append another handle (possibly itself)
      if (m[j]) {
        s[i] += s[j];
        m[i] = m[i].value_or("") + *m[j];
      }
      break;
    case 3: { // append part of a text
      std::string w = word();
      int count = static_cast<int>(rng() % 8);
      s[i].append(w.c_str(), count);
      if (m[i] || count > 0) m[i] = m[i].value_or("") + w.substr(0, static_cast<size_t>(count));
      break;
    }
    case 4: { // write through the buffer: a letter, or a terminator that cuts the text
      char *p = s[i].getBuffer();
      if (p && *p) {
        const size_t at = rng() % m[i]->size();
        if (rng() % 2) {
          p[at] = 'Z';
          (*m[i])[at] = 'Z';
        } else {
          p[at] = 0;
          m[i]->resize(at);
        }
      }
      break;
    }
    case 5: { // resize with a fill
      int n = static_cast<int>(rng() % 10);
      s[i].resize(n, '.');
      if (n == 0) {
        m[i].reset();
      } else {
        std::string v = m[i].value_or("");
        v.resize(static_cast<size_t>(n), '.');
        m[i] = v;
      }
      break;
    }
    case 6: // clear
      s[i] = static_cast<const char *>(nullptr);
      m[i].reset();
      break;
    case 7: { // assign a piece of its own text
      int len = s[i].length();
      if (len > 1) {
        s[i].assign(s[i].ptr() + 1, len);
        m[i] = m[i]->substr(1);
      }
      break;
    }
    }
    for (int k = 0; k < kHandles; ++k) {
      if (!m[k]) {
        ASSERT_EQ(s[k].ptr(), nullptr) << "step " << step << " handle " << k;
      } else {
        ASSERT_NE(s[k].ptr(), nullptr) << "step " << step << " handle " << k;
        ASSERT_EQ(std::string(s[k].ptr()), *m[k]) << "step " << step << " handle " << k;
      }
    }
  }
}

} // namespace
