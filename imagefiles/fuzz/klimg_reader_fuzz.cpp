// Feeds arbitrary bytes to the render-image readers: the tag walk (plain and
// with worker threads), the info-tag table and random access to its entries.
// Every input must end in a result code; the callback touches every byte it
// is handed so that a wrong size shows as an overrun.

#include <cstdint>
#include <cstring>
#include <vector>

#include "imagefiles/paged_buffer.h"
#include "imagefiles/ri_file.h"
#include "imagefiles/ri_file_mt.h"
#include "utils/buf_stream.h"
#include "utils/thread_manager.h"

namespace {

// Folds whatever it is handed into sum, so the bytes and strings are really read. Each callback
// returns true whatever the content.
struct TouchEverything : RIFileCallback {
  unsigned sum = 0;
  void touch(KUtils::PagedBuffer &data, int n) {
    // The vector has exactly the size that the count and element size promise, so a copy that
    // writes more runs past the allocation. Widening n first keeps the product out of int
    // arithmetic.
    std::vector<unsigned char> bytes(static_cast<size_t>(n) * data.getElementSize());
    if (n > 0) data.copyTo(bytes.data(), n);
    for (unsigned char b : bytes) sum += b;
  }
  void touch(PBufStream *s) {
    const unsigned char *p = static_cast<const unsigned char *>(s->getBuffer());
    for (int64_t i = 0; i < s->size(); ++i) sum += p[i];
  }
  bool resolution(int w, int h, float) override { return sum += unsigned(w) + unsigned(h), true; }
  bool channelCount(int n) override { return sum += unsigned(n), true; }
  bool channelInfo(int, int, int, const char *name) override { return sum += std::strlen(name), true; }
  bool region(KUtils::PagedBuffer &data, int n, int, int, int, int, int, int, int) override {
    touch(data, n);
    return true;
  }
  bool preview(KUtils::PagedBuffer &data, int n, int, int) override {
    touch(data, n);
    return true;
  }
  bool keloInfo(RIInfoMap *pairs) override {
    for (auto it = pairs->begin(); it != pairs->end(); ++it) sum += std::strlen(infoValueText(it));
    return true;
  }
  // The comma operator adds to sum and then yields true; a null scene name adds 0.
  bool sceneInfo(RISceneInfo info) override { return sum += info.sceneName ? std::strlen(info.sceneName) : 0, true; }
  bool stamp(PBufStream *s) override { return touch(s), true; }
  bool overlayTexts(PBufStream *s) override { return touch(s), true; }
  bool keloSettings(PBufStream *s) override { return touch(s), true; }
  bool colorCorrections(PBufStream *s) override { return touch(s), true; }
  bool note(const char *text) override {
    if (text) sum += std::strlen(text);
    return true;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Created on the first input and shared by all later ones, so the manager is not rebuilt for
  // each run.
  static KUtils::ThreadManager *manager = KUtils::newThreadManager();
  // Sizes above 134217727 are dropped, which keeps the casts to int below in range.
  if (size > 0x7FFFFFF) return 0;
  std::vector<uint8_t> copy(data, data + size);

  // Both passes see the same bytes, but each builds its own stream, reader and callback, so no
  // read position or state carries over from one to the next.
  for (int threads : {1, 2}) {
    PBufStream stream;
    stream.setBuffer(copy.data(), static_cast<int>(copy.size()));
    stream.open();
    RIFileMT file(manager, threads);
    file.Open(nullptr, &stream);
    TouchEverything callback;
    file.readTags(&callback);
  }

  PBufStream stream;
  stream.setBuffer(copy.data(), static_cast<int>(copy.size()));
  stream.open();
  RIFile file;
  file.Open(nullptr, &stream);
  // Entries are visited only after the table was read with result 0.
  if (file.readInfoTags() == 0) {
    for (int i = 0; i < file.getNumInfoTags(); ++i) {
      int n = file.getInfoTagDataSize(i);
      // A negative size must not reach the allocation: -1 cast to size_t plus 1 wraps to 0 and
      // would give an empty buffer.
      if (n < 0) continue;
      // The extra byte gives an entry of size 0 a real one-byte buffer to point at.
      std::vector<char> buffer(static_cast<size_t>(n) + 1);
      file.readInfoTagData(i, buffer.data());
    }
  }
  return 0;
}
