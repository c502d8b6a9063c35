// Sequential reading of a large file: the buffered file stream and the mapped view
// against the C library's fread with a buffer of the same size.

#include <benchmark/benchmark.h>

#include "bench/peer_ratios.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utils/buffered_stream.h"
#include "utils/file_mapping.h"
#include "utils/file_stream.h"
#include "utils/mm_file_stream.h"
#include "utils/scratch_folder.h"

namespace {

// Times reading one 256 MiB file from start to end in 4096-byte requests, three ways: a buffered
// stream over a file stream, a mapped view and fread. The three benchmarks share a file that is
// created on first use and kept until exit. Each iteration opens its reader, drains it and closes
// it, so the times include setup and teardown. The peer list at the end pairs our readers with the
// fread runs.
constexpr int64_t kFileSize = 256LL * 1024 * 1024;
constexpr int kPiece = 4096; // what a record reader asks for at a time

// One generated file for the whole run, in a scratch folder that goes at exit with it.
struct BenchFile {
  // Must stay above name: members are initialised in declaration order, and name is built from
  // folder.
  KUtils::ScratchFolder folder{"kelo-stream-bench"};
  std::string name = folder.file("data");
  BenchFile() {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) abort();
    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 12345;
    // A linear congruential generator with a fixed seed, so each run gets the same bytes. The top
    // byte is kept because the low bits of such a generator repeat after short periods.
    for (auto &b : block) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<unsigned char>(x >> 24);
    }
    // Writes the same 1 MiB block 256 times (268435456 / 1048576). The size has to stay a multiple
    // of the block, or the file would end up longer than kFileSize. A short write aborts.
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size()))
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) abort();
    close(fd);
  }
};

const std::string &benchFile() {
  static const BenchFile file;
  return file.name;
}

void BM_BufferedFileStream(benchmark::State &state) {
  const int bufferSize = static_cast<int>(state.range(0));
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    PFileStream file;
    if (file.open(benchFile().c_str(), GENERIC_READ, FILE_SHARE_READ, KFILE_SEQUENTIAL_SCAN) != 0) {
      state.SkipWithError("open failed");
      return;
    }
    PBufferedStream s(PBufferedStream::READ_AHEAD, &file, bufferSize);
    int64_t total = 0;
    int got = 0;
    while (s.read(piece.data(), kPiece, &got) == 0 && got > 0) total += got;
    benchmark::DoNotOptimize(total);
    s.close();
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_MappedView(benchmark::State &state) {
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    PFileMapping mapping;
    if (!mapping.open(benchFile().c_str(), GENERIC_READ, true)) {
      state.SkipWithError("mapping failed");
      return;
    }
    PMMFileStream *view = mapping.createView(0, kFileSize);
    int64_t total = 0;
    // The loop below ends only on a nonzero return, while the buffered one also stops at a zero
    // count.
    int got = 0;
    while (view->read(piece.data(), kPiece, &got) == 0) total += got;
    benchmark::DoNotOptimize(total);
    mapping.releaseView(view);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_Fread(benchmark::State &state) {
  const size_t bufferSize = static_cast<size_t>(state.range(0));
  // Lent to each FILE through setvbuf, so it has to outlive the fclose in every iteration.
  std::vector<char> buffer(bufferSize);
  std::vector<char> piece(kPiece);
  for (auto _ : state) {
    FILE *f = fopen(benchFile().c_str(), "rb");
    if (!f) {
      state.SkipWithError("fopen failed");
      return;
    }
    // Must come before the first read: the C library allows setvbuf only on a stream that has not
    // been used yet.
    setvbuf(f, buffer.data(), _IOFBF, bufferSize);
    int64_t total = 0;
    size_t got;
    while ((got = fread(piece.data(), 1, kPiece, f)) > 0) total += static_cast<int64_t>(got);
    benchmark::DoNotOptimize(total);
    fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

} // namespace

BENCHMARK(BM_BufferedFileStream)->Arg(4096)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
// The argument becomes part of the run's name: 1 << 20 gives BM_Fread/1048576, which the peer list
// names literally for the mapped view.
BENCHMARK(BM_Fread)->Arg(4096)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MappedView)->Unit(benchmark::kMillisecond);

KELO_BENCHMARK_MAIN_WITH_PEERS({"BM_BufferedFileStream", "BM_Fread", "glibc fread with a buffer of the same size"},
                               {"BM_MappedView", "BM_Fread/1048576", "glibc fread with a 1 MiB buffer"})
