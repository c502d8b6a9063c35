// Reading a large Alembic archive: opening it and reading every sample of every property
// (each value touched), against reading the same file into memory with read(2) in the same
// run. Prints both times and their ratio. Run through bench/alembic_read_bench.sh, which
// writes the archive first; `alembic_read_bench ARCHIVE [rounds]` measures a given one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "alembic/archive_walk.h"
#include "alembic/open_archive.h"

namespace {

class Toucher : public KAlembic::ArchiveVisitor {
public:
  void sample(const KAlembic::SampledPropertyReader &, size_t, const KAlembic::Sample &sample) override {
    uint64_t s = 0;
    for (uint64_t i = 0; i < sample.byteCount; ++i) s += sample.bytes[i];
    sum += s;
    bytes += sample.byteCount;
    ++samples;
  }
  uint64_t sum = 0, bytes = 0, samples = 0;
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peer: the whole file into memory, each byte summed as the walk sums its values. The
// buffer is allocated (and its pages touched) once before the rounds, so that the peer is
// measured without the cost of fresh pages, which dominates on some machines.
double readIntoMemory(const char *path, std::vector<uint8_t> &buffer, uint64_t &sum) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  buffer.resize(size_t(lseek(fd, 0, SEEK_END)));
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = pread(fd, buffer.data() + done, buffer.size() - done, off_t(done));
    if (got <= 0) break;
    done += size_t(got);
  }
  close(fd);
  uint64_t s = 0;
  for (uint8_t b : buffer) s += b;
  sum = s;
  return seconds(start);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::printf("alembic_read_bench: give an archive, or run bench/alembic_read_bench.sh\n");
    return 0;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  double bestRead = 1e30, bestWalk = 1e30;
  Toucher last;
  std::vector<uint8_t> buffer;
  uint64_t fileSum = 0;
  readIntoMemory(argv[1], buffer, fileSum);
  for (int round = 0; round < rounds; ++round) {
    const double read = readIntoMemory(argv[1], buffer, fileSum);
    if (read < 0) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    bestRead = std::min(bestRead, read);
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const KAlembic::ArchiveReader> archive;
    KUtils::ErrorChain error = KAlembic::openArchive(argv[1], archive);
    Toucher toucher;
    if (!error.isError()) error = KAlembic::walkArchive(*archive, toucher);
    if (error.isError()) {
      std::fprintf(stderr, "%s\n", error.getText().ptr());
      return 1;
    }
    archive.reset();
    bestWalk = std::min(bestWalk, seconds(start));
    last = toucher;
  }
  std::printf("archive: %llu samples, %.1f MB of values read\n", (unsigned long long)last.samples, last.bytes / 1e6);
  std::printf("read(2) into memory: %.3f s   open + read every sample: %.3f s   ratio %.2f\n", bestRead, bestWalk,
              bestWalk / bestRead);
  return 0;
}
