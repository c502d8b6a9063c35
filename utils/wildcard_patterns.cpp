/*
 * Rewrites file chooser filters by cutting the text at '|', changing only the fields at odd
 * positions, which hold patterns, and joining the fields again in the same order. filterExtension
 * reads plain "*.ext" patterns, so it needs the wildcard as it was before anyCaseWildcard turned
 * the letters into bracket classes.
 */
#include "utils/wildcard_patterns.h"

#include <cctype>
#include <vector>

namespace KUtils {

namespace {

// Empty parts are kept, even at the end, because the callers tell descriptions from patterns by
// position: "a||b" gives three parts, and an empty text gives one.
std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Letters inside brackets are copied as they stand, so no class is nested in another and a second
// pass leaves "*.[jJ]" unchanged.
std::string anyCasePattern(const std::string &pattern) {
  std::string out;
  bool inClass = false;
  for (const char c : pattern) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '[') inClass = true;
    if (c == ']') inClass = false;
    if (!inClass && std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

} // namespace

std::string anyCaseWildcard(const std::string &wildcard) {
  std::vector<std::string> fields = split(wildcard, '|');
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '|';
    if (i % 2 == 0) {
      out += fields[i];
      continue;
    }
    const std::vector<std::string> patterns = split(fields[i], ';');
    for (size_t k = 0; k < patterns.size(); ++k) out += (k ? ";" : "") + anyCasePattern(patterns[k]);
  }
  return out;
}

std::string withAllFilesFilter(const std::string &wildcard) {
  if (wildcard.empty()) return "All files (*)|*";
  std::vector<std::string> fields = split(wildcard, '|');
  bool hasAll = false;
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '|';
    if (i % 2 == 0) {
      out += fields[i];
      continue;
    }
    const std::vector<std::string> patterns = split(fields[i], ';');
    for (size_t k = 0; k < patterns.size(); ++k) {
      const bool all = patterns[k] == "*" || patterns[k] == "*.*";
      hasAll = hasAll || all;
      out += (k ? ";" : "") + (all ? std::string("*") : patterns[k]);
    }
  }
  return hasAll ? out : out + "|All files (*)|*";
}

std::string filterExtension(const std::string &wildcard, int index) {
  const std::vector<std::string> fields = split(wildcard, '|');
  // Filter 1 has its patterns in field 3; a negative index wraps here but is refused before the
  // result is used.
  const size_t at = static_cast<size_t>(index) * 2 + 1;
  if (index < 0 || at >= fields.size()) return std::string();
  for (const std::string &pattern : split(fields[at], ';')) {
    if (pattern.size() < 3 || pattern.compare(0, 2, "*.") != 0) continue;
    const std::string extension = pattern.substr(1);
    if (extension.find_first_of("*?[]") == std::string::npos) return extension;
  }
  return std::string();
}

std::string withDefaultExtension(const std::string &path, const std::string &extension) {
  if (extension.empty() || path.empty() || path.back() == '/') return path;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot does not count: ".focals" becomes ".focals.exr", and "a.b/photo" is judged by
  // "photo" alone, so it gains the extension.
  if (dot != std::string::npos && dot > 0) return path;
  return path + extension;
}

} // namespace KUtils
