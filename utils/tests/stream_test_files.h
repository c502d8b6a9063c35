#pragma once

// Scratch folders and generated files for the stream tests, plus an independent way to
// look at file bytes (pread on a descriptor of our own).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace streamtest {

// A private folder for one test, removed with everything in it afterwards.
class ScratchDir {
public:
  ScratchDir() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelo-stream-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = buf.data();
  }
  ~ScratchDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

inline std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(rng() >> 24);
  return v;
}

inline void writeFile(const std::string &name, const std::vector<unsigned char> &data) {
  FILE *f = fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  if (!data.empty()) {
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
  }
  ASSERT_EQ(fclose(f), 0);
}

inline std::vector<unsigned char> readFile(const std::string &name) {
  std::vector<unsigned char> v;
  FILE *f = fopen(name.c_str(), "rb");
  if (!f) return v;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + n);
  fclose(f);
  return v;
}

// Bytes of a file at an offset, read with pread on a descriptor of our own.
inline std::vector<unsigned char> preadAt(const std::string &name, int64_t offset, size_t n) {
  std::vector<unsigned char> v(n);
  int fd = ::open(name.c_str(), O_RDONLY);
  if (fd < 0) return {};
  ssize_t got = pread(fd, v.data(), n, offset);
  ::close(fd);
  v.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return v;
}

inline int64_t statSize(const std::string &name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// cmp(1) as the judge of two files being byte for byte equal.
inline bool cmpFiles(const std::string &a, const std::string &b) {
  std::string cmd = "cmp -s '" + a + "' '" + b + "'";
  return system(cmd.c_str()) == 0;
}

} // namespace streamtest
