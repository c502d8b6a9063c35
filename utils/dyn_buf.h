#pragma once

// A growable byte buffer (bytes, not a terminated text). It grows by what is
// appended plus 2048 bytes, so a run of small appends costs few copies.

class PDynBuf {
public:
  PDynBuf() = default;
  PDynBuf(const PDynBuf &) = delete;
  PDynBuf &operator=(const PDynBuf &) = delete;
  virtual ~PDynBuf();

  // Appends length bytes; false (buffer unchanged) when memory runs out or
  // the buffer would pass 2 GiB.
  bool append(const void *data, int length);

  const char *data() const { return data_; }
  int length() const { return length_; }
  int capacity() const { return capacity_; }

private:
  char *data_ = nullptr;
  int capacity_ = 0;
  int length_ = 0;
};
