/*
 * Holds one text as a UTF-8 view, a UTF-16 view or both, and makes the missing form the first time
 * it is asked for. A view points either at text owned elsewhere, which must outlive the object, or
 * at a buffer this object allocated. The const size and copy methods convert on the fly and store
 * nothing, while narrow and wide keep their result for later calls.
 */
#include "utils/argument_string.h"

#include <cstring>

#include "utils/text_conversion.h"

namespace {

size_t wideLength(const char16_t *text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

} // namespace

ArgumentString::ArgumentString(const ArgumentString &other) { copyOwned(other); }

ArgumentString &ArgumentString::operator=(const ArgumentString &other) {
  if (this != &other) {
    freeOwned();
    copyOwned(other);
  }
  return *this;
}

ArgumentString::~ArgumentString() { freeOwned(); }

// Expects this object to own no buffers, so assignment calls freeOwned first. Borrowed views are
// shared with `other`; owned buffers are duplicated and the view is moved to the duplicate, or it
// would dangle once `other` is gone.
void ArgumentString::copyOwned(const ArgumentString &other) {
  narrowView = other.narrowView;
  wideView = other.wideView;
  if (other.ownedNarrow) {
    ownedNarrowSize = other.ownedNarrowSize;
    ownedNarrow = new char[ownedNarrowSize];
    std::memcpy(ownedNarrow, other.ownedNarrow, ownedNarrowSize);
    narrowView = ownedNarrow;
  }
  if (other.ownedWide) {
    ownedWideSize = other.ownedWideSize;
    ownedWide = new char16_t[ownedWideSize];
    std::memcpy(ownedWide, other.ownedWide, ownedWideSize * sizeof(char16_t));
    wideView = ownedWide;
  }
}

// Views into the owned buffers are cleared before the delete, while borrowed ones stay.
void ArgumentString::freeOwned() {
  if (narrowView == ownedNarrow) narrowView = nullptr;
  if (wideView == ownedWide) wideView = nullptr;
  delete[] ownedNarrow;
  delete[] ownedWide;
  ownedNarrow = nullptr;
  ownedWide = nullptr;
  ownedNarrowSize = ownedWideSize = 0;
}

const char *ArgumentString::narrow() {
  if (narrowView || !wideView) return narrowView;
  const int length = KUtils::utf16ToUtf8(wideView, nullptr, 0);
  // The recorded size leaves out the 3 spare bytes: a length of 2 records 3 and allocates 6.
  ownedNarrowSize = static_cast<unsigned>(length) + 1;
  ownedNarrow = new char[ownedNarrowSize + 3]; // the converter may stop short of a long sequence otherwise
  KUtils::utf16ToUtf8(wideView, ownedNarrow, static_cast<int>(ownedNarrowSize + 3));
  ownedNarrow[length] = 0;
  narrowView = ownedNarrow;
  return narrowView;
}

const char16_t *ArgumentString::wide() {
  if (wideView || !narrowView) return wideView;
  const int length = KUtils::utf8ToUtf16(narrowView, nullptr, 0);
  ownedWideSize = static_cast<unsigned>(length) + 1;
  ownedWide = new char16_t[ownedWideSize + 2];
  KUtils::utf8ToUtf16(narrowView, ownedWide, static_cast<int>(ownedWideSize + 2));
  ownedWide[length] = 0;
  wideView = ownedWide;
  return wideView;
}

// Counts the terminator, so an empty text gives 1 and no text at all gives 0.
unsigned ArgumentString::narrowSize() const {
  if (ownedNarrow) return ownedNarrowSize;
  if (narrowView) return static_cast<unsigned>(std::strlen(narrowView)) + 1;
  if (wideView) return static_cast<unsigned>(KUtils::utf16ToUtf8(wideView, nullptr, 0)) + 1;
  return 0;
}

// Counted in char16_t units, not bytes.
unsigned ArgumentString::wideSize() const {
  if (ownedWide) return ownedWideSize;
  if (wideView) return static_cast<unsigned>(wideLength(wideView)) + 1;
  if (narrowView) return static_cast<unsigned>(KUtils::utf8ToUtf16(narrowView, nullptr, 0)) + 1;
  return 0;
}

void ArgumentString::copyNarrow(char *buffer, int size) const {
  if (!buffer || size <= 0) return;
  if (narrowView) {
    std::strncpy(buffer, narrowView, static_cast<size_t>(size));
  } else if (wideView) {
    KUtils::utf16ToUtf8(wideView, buffer, size);
  }
}

void ArgumentString::copyWide(char16_t *buffer, unsigned size) const {
  if (!buffer || size == 0) return;
  if (wideView) {
    unsigned i = 0;
    for (; i < size && wideView[i]; ++i) buffer[i] = wideView[i];
    // Zeros fill the rest, as strncpy does in copyNarrow.
    for (; i < size; ++i) buffer[i] = 0;
  } else if (narrowView) {
    KUtils::utf8ToUtf16(narrowView, buffer, static_cast<int>(size));
  }
}

// Not const, because narrow may store a conversion.
KUtils::CharString ArgumentString::toCharString() {
  const char *text = narrow();
  return text ? KUtils::CharString(text) : KUtils::CharString();
}
