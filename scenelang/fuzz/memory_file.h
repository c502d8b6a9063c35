#pragma once

// The fuzz input as a file the scene readers can open by name: a memory-backed file
// reached through /proc/self/fd, closed when the object goes.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

class MemoryFile {
public:
  MemoryFile(const uint8_t *data, size_t size) : fd_(memfd_create("scene", 0)) {
    if (fd_ >= 0 && size && write(fd_, data, size) != ssize_t(size)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string name() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
  int fd_;
};
