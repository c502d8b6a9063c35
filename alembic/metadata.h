#pragma once

// Metadata of archives, objects and properties: ordered key=value pairs, stored as one text
// "key1=value1;key2=value2". Values cannot hold ';' and keys cannot hold '='.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KAlembic {

class MetaData {
public:
  MetaData() = default;
  // Pairs in stored order; a piece without '=' is kept as a key with an empty value,
  // empty pieces are skipped.
  static MetaData parse(std::string_view text);

  // The value of key, or an empty text when it is absent.
  std::string get(std::string_view key) const;
  bool has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>> &pairs() const { return items; }
  void set(std::string key, std::string value);

private:
  std::vector<std::pair<std::string, std::string>> items;
};

} // namespace KAlembic
