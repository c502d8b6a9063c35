#pragma once

// The lens calibration program's remembered settings: up to 1000 pairs of a
// key and a text value, read from ~/.lenscal once at start-up and written
// back when the main window or the manual analysis closes. Every window reads
// its sizes, folders and answers here; the store is used on the window
// thread only and has no lock. The program's own keys (about 80) always find
// room: a file filled with other pairs (a hand-edited one, another version's)
// gives up one of the pairs this run has not asked for.

#include <functional>
#include <string>

// Where a warning about a stored value goes: "lenscal: <text>" on standard error, where a
// user who edited the file looks, without a dialog in the way of the start. A test may
// take them instead.
extern std::function<void(const std::string &text)> preferenceWarning;

class Preferences {
public:
  static constexpr int kCapacity = 1000;

  Preferences() = default;
  ~Preferences() { reset(); }
  Preferences(const Preferences &) = delete;
  Preferences &operator=(const Preferences &) = delete;

  // Reads ~/.lenscal into the (empty) store; a missing or unreadable file
  // leaves it empty. Reading stops when the store is full; lines of more than
  // 64 KiB are passed over.
  void load();
  // Writes every used pair to ~/.lenscal; a file that cannot be opened is
  // reported through the toolkit's log and the store stays as it is.
  // Returns whether the file was written.
  bool save() const;

  // Lines "key = value": a line without "=" is skipped, the blanks around
  // the first "=" are dropped ("key=value" too), a line with no key or no
  // value before or after it is skipped, and pairs past the capacity are
  // ignored. A key already read keeps its first value (the one lookups find):
  // repeats take no room.
  void loadFromText(const char *text, size_t size);
  // The text save() writes.
  std::string toText() const;

  // The value of the key, added with an empty value when missing.
  std::string &value(const char *key);
  int slotOf(const char *key);
  // The value read as a whole decimal integer (utils/program_options.h: "7px" is none),
  // or the default: for a key without a value, and, with a warning on standard error
  // (preferenceWarning), for a value that is no number or one beyond an int.
  int getInt(const char *key, int defaultValue);
  void setInt(const char *key, int n);
  // `count` whole decimal integers separated by blanks ("10 20 680 520"), each read as getInt
  // reads one, into out[0..count). False, out untouched and a warning naming the key, for any
  // other value (fewer or more numbers, "10,20", "7px"); false without a word when never stored.
  bool getInts(const char *key, int *out, int count);

  int count() const { return count_; }
  const std::string &keyAt(int slot) const { return keys_[slot]; }
  const std::string &valueAt(int slot) const { return values_[slot]; }
  void reset();

  // ~/.lenscal.
  static std::string filePath();

private:
  int find(const char *key) const;
  int add(const char *key);

  std::string keys_[kCapacity];
  std::string values_[kCapacity];
  bool asked_[kCapacity] = {}; // the key was asked for (by value, slotOf, getInt, setInt) in this run
  int count_ = 0;
};

// The program's one store.
extern Preferences preferences;

// The detection thresholds to and from the store ("et." keys); a value that is
// not a finite number keeps the threshold as it is, with a warning in the
// toolkit's log.
void loadErrorThresholds();
void saveErrorThresholds();
