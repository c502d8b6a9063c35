/*
 * Exercises ErrorChain, a linked list of reference-counted records with the newest first, and the
 * message limits of ExceptionMsg. add puts a record in front, wrapping moves a cause's records
 * behind a new one, and copies share records, so many tests look at refCount as well as the text.
 * The text joins the records with " | ", either as a string or into a buffer of the caller.
 */
#include "utils/error_chain.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/exception_msg.h"

using KUtils::ErrorChain;

namespace {

TEST(ErrorChain, EmptyChainIsSuccess) {
  ErrorChain e;
  EXPECT_FALSE(e.isError());
  EXPECT_EQ(e.getCode(0), 0);
  EXPECT_STREQ(e.getText().ptr(), "No error");
  char buf[32];
  e.getText(buf, sizeof buf);
  EXPECT_STREQ(buf, "No error");
  // Size counts the terminator, so three bytes hold two characters.
  e.getText(buf, 3);
  EXPECT_STREQ(buf, "No");
}

TEST(ErrorChain, AddPutsTheNewRecordFirst) {
  ErrorChain e("Reader::open", -1, "cannot open %s", "a.txt");
  e.add("Loader::load", -7, "load failed (%d)", 3);
  EXPECT_TRUE(e.isError());
  EXPECT_EQ(e.getCode(0), -7);
  EXPECT_EQ(e.getCode(1), -1);
  // An index outside the chain gives 0, the same value an empty chain gives; isError tells whether
  // there are records.
  EXPECT_EQ(e.getCode(2), 0);
  EXPECT_EQ(e.getCode(-1), 0);
  EXPECT_STREQ(e.getText().ptr(), "[Loader::load] load failed (3) | [Reader::open] cannot open a.txt");
}

TEST(ErrorChain, RecordsWithoutContextOrFormat) {
  ErrorChain e(nullptr, 5, "inner");
  e.add(nullptr, 6, nullptr);
  e.add("ctx", 7, "%s", "");
  // Without a context the brackets vanish too. An empty message leaves its separators, hence the
  // two blanks after "[ctx]".
  EXPECT_STREQ(e.getText().ptr(), "[ctx]  |  | inner");
  EXPECT_EQ(e.getCode(1), 6);
}

TEST(ErrorChain, WrappingTakesOverTheCause) {
  ErrorChain cause("inner", 1, "disk full");
  ErrorChain wrapper(cause, "outer", 2, "save failed");
  EXPECT_FALSE(cause.isError());
  EXPECT_EQ(wrapper.getCode(0), 2);
  EXPECT_EQ(wrapper.getCode(1), 1);
  EXPECT_STREQ(wrapper.getText().ptr(), "[outer] save failed | [inner] disk full");

  // The member form does the same and replaces what the chain held.
  ErrorChain inner("a", 1, "x");
  ErrorChain target("old", 9, "dropped");
  target.chain(inner, "b", 2, "y");
  EXPECT_FALSE(inner.isError());
  EXPECT_STREQ(target.getText().ptr(), "[b] y | [a] x");

  // Wrapping a chain into itself keeps its records.
  ErrorChain self("a", 1, "x");
  // Source and target are the same object, so clearing the target before taking over the records
  // would lose "x".
  self.chain(self, "b", 2, "y");
  EXPECT_STREQ(self.getText().ptr(), "[b] y | [a] x");
}

TEST(ErrorChain, CopyBeforeAddKeepsTheOldChain) {
  ErrorChain e("first", 1, "one");
  ErrorChain copy(e);
  EXPECT_EQ(e.first()->refCount, 2);
  // The shared record is not changed: e gets a new record whose next points to it.
  e.add("second", 2, "two");
  EXPECT_STREQ(copy.getText().ptr(), "[first] one");
  EXPECT_EQ(copy.first()->refCount, 2); // the copy and the new record's next
  e.clear();
  EXPECT_FALSE(e.isError());
  EXPECT_EQ(copy.first()->refCount, 1);
  EXPECT_STREQ(copy.getText().ptr(), "[first] one");
}

TEST(ErrorChain, AssignmentSharesAndReleases) {
  ErrorChain a("a", 1, "x");
  ErrorChain b("b", 2, "y");
  b = a;
  EXPECT_EQ(a.first(), b.first());
  EXPECT_EQ(a.first()->refCount, 2);
  // Releasing the old records before taking the new ones could free them here.
  b = b; // NOLINT
  EXPECT_EQ(a.first()->refCount, 2);
  ErrorChain moved(std::move(b));
  EXPECT_FALSE(b.isError()); // NOLINT: moved-from chains are empty
  EXPECT_EQ(moved.getCode(0), 1);
  // Moving hands the reference over without adding one; the two holders are now a and moved.
  EXPECT_EQ(a.first()->refCount, 2);
}

TEST(ErrorChain, MessagesAreCutAt511Characters) {
  std::string long600(600, 'm');
  ErrorChain e(nullptr, 1, "%s", long600.c_str());
  EXPECT_EQ(e.getText().length(), 511);
  EXPECT_EQ(std::string(e.first()->message), std::string(254, 'm') + "..." + std::string(254, 'm'));
  // The middle goes: a reason after a long file name stays, and no UTF-8 character is
  // cut in two ("\u00e9" is two bytes).
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  ErrorChain reason(nullptr, 1, "Cannot write \"%s\": %s", accents.c_str(), "File too large");
  const std::string text = reason.first()->message;
  EXPECT_EQ(text.substr(0, 14), "Cannot write \"");
  EXPECT_EQ(text.substr(text.size() - 17), "\": File too large");
  // The fixed parts have 14 + 17 bytes and the dots 3, together 34. An odd total would therefore
  // mean that half of a two-byte character was left.
  EXPECT_EQ(text.size() % 2, 0u) << text;
  EXPECT_NE(text.find("\u00e9...\u00e9"), std::string::npos) << text;

  char buf[10];
  e.getText(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::string(9, 'm'));
}

TEST(ErrorChain, BufferTextIsCutCleanlyInsideAnyPiece) {
  ErrorChain e("in", 1, "inner");
  e.add("out", 2, "outer");
  const std::string full = "[out] outer | [in] inner";
  ASSERT_STREQ(e.getText().ptr(), full.c_str());
  for (int size = 1; size <= static_cast<int>(full.size()) + 3; ++size) {
    // Four spare bytes filled with '#' reveal a write past the given size. Sizes 1 to 27 move the
    // cut through each piece of the 24-character text and beyond its end.
    std::string buf(static_cast<size_t>(size) + 4, '#');
    e.getText(buf.data(), size);
    size_t want = std::min(full.size(), static_cast<size_t>(size - 1));
    EXPECT_EQ(std::string(buf.c_str()), full.substr(0, want)) << "size " << size;
    EXPECT_EQ(buf[static_cast<size_t>(size)], '#') << "wrote past size " << size;
  }
}

TEST(ErrorChain, LongChainsAreFreedWithoutDeepRecursion) {
  ErrorChain e;
  // Freeing records by recursion would need one nested call per record, enough to exhaust the
  // stack at this length.
  for (int i = 0; i < 200000; ++i) e.add(nullptr, i, nullptr);
  EXPECT_EQ(e.getCode(0), 199999);
  e.clear();
  EXPECT_FALSE(e.isError());
}

TEST(ExceptionMsg, FormatsAndCutsAt1023Characters) {
  try {
    throw KUtils::ExceptionMsg("[%s] Could not allocate memory", "_SequenceBlock");
  } catch (const KUtils::ExceptionMsg &e) {
    EXPECT_STREQ(e.getMessage(), "[_SequenceBlock] Could not allocate memory");
  }
  std::string long2000(2000, 'z');
  KUtils::ExceptionMsg big("%s", long2000.c_str());
  // Cut at the end, while a chain's message loses its middle.
  EXPECT_EQ(std::string(big.getMessage()), std::string(1023, 'z'));
}

} // namespace
