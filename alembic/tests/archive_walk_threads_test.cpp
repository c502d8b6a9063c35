// Eight threads walking one open archive at once read what one thread reads alone.

#include <gtest/gtest.h>

#include <thread>

#include "alembic/archive_walk.h"
#include "alembic/open_archive.h"

using namespace KAlembic;

namespace {

// Everything a walk sees, folded into one text: names, kinds, and every sample's key,
// dimensions and bytes.
class Recorder : public ArchiveVisitor {
public:
  // An instance root also records its source path after a "*", so a thread that saw an instance as
  // a plain object would give a different text.
  void beginObject(const ObjectReader &object, const ObjectReader *) override {
    out += "O" + object.fullName() + (object.isInstanceRoot() ? "*" + object.instanceSourcePath() : "") + "\n";
  }
  void beginCompound(const CompoundPropertyReader &compound) override { out += "C" + compound.header().name + "\n"; }
  void beginSampled(const SampledPropertyReader &property) override {
    out += "P" + property.header().name + " " + std::to_string(property.numSamples()) + "\n";
  }
  void sample(const SampledPropertyReader &property, size_t index, const Sample &sample) override {
    out += std::to_string(index) + "@" + std::to_string(property.timeSampling().sampleTime(index)) + ":";
    // Key and values are appended as raw bytes with explicit lengths, so zero bytes do not cut the
    // text short.
    out.append(reinterpret_cast<const char *>(sample.key.data()), 16);
    for (uint64_t d : sample.dims) out += std::to_string(d) + ",";
    out.append(reinterpret_cast<const char *>(sample.bytes), sample.byteCount);
    out += "\n";
  }
  std::string out;
};

// Each walk has its own Recorder, which leaves the archive as the one thing the threads share. On
// an error the partial record is dropped and the error text returned.
std::string walk(const ArchiveReader &archive) {
  Recorder recorder;
  KUtils::ErrorChain error = walkArchive(archive, recorder);
  return error.isError() ? std::string("error: ") + error.getText().ptr() : recorder.out;
}

} // namespace

TEST(ArchiveWalkThreads, EightThreadsReadTheSameValues) {
  for (const char *name : {"polymesh_anim.abc", "instances.abc", "points.abc", "arbgeom.abc"}) {
    std::shared_ptr<const ArchiveReader> archive;
    const std::string path = std::string(KELO_SOURCE_DIR) + "/alembic/tests/data/" + name;
    ASSERT_FALSE(openArchive(path.c_str(), archive).isError()) << name;
    const std::string alone = walk(*archive);
    ASSERT_EQ(alone.rfind("error: ", 0), std::string::npos) << alone;
    ASSERT_GT(alone.size(), 1000u);
    // Sized before the threads start, so the elements stay in place and each thread writes just
    // its own without a lock.
    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          std::string seen = walk(*archive);
          // Keeps the first round, then just a round that differs. If round 3 is wrong and round 4
          // right, the wrong text stays and the test fails.
          if (round == 0 || seen != alone) results[t] = std::move(seen);
        }
      });
    for (std::thread &t : threads) t.join();
    for (size_t t = 0; t < results.size(); ++t) EXPECT_TRUE(results[t] == alone) << name << " thread " << t;
  }
}
