/*
 * Keeps key=value pairs in a list searched from the front, so lookups are linear and order is that
 * of first insertion. Parsing goes through set, which overwrites a repeated key in its old place,
 * and splits at the first '='. For example "a=1;;b;a=2=3" gives a with "2=3", then b with an empty
 * value.
 */
#include "alembic/metadata.h"

namespace KAlembic {

MetaData MetaData::parse(std::string_view text) {
  MetaData result;
  while (!text.empty()) {
    const size_t end = text.find(';');
    const std::string_view piece = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      result.set(std::string(piece), std::string());
    else
      result.set(std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)));
  }
  return result;
}

std::string MetaData::get(std::string_view key) const {
  for (const auto &item : items)
    if (item.first == key) return item.second;
  return std::string();
}

bool MetaData::has(std::string_view key) const {
  for (const auto &item : items)
    if (item.first == key) return true;
  return false;
}

void MetaData::set(std::string key, std::string value) {
  for (auto &item : items)
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  items.emplace_back(std::move(key), std::move(value));
}

} // namespace KAlembic
