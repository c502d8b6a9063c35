/*
 * Turns a plugin scene into tab-separated text and rebuilds a scene from it. Writing escapes each
 * name and property field, so a raw tab or line end in the text is always a separator. Reading
 * works in two passes over the lines: the first creates or matches the plugins, the second sets
 * their properties by plugin id. The writer and the reader must agree on the escapes, the '@' time
 * suffix and the "@element" field.
 */
#include "platform/renderer-sdk/scene_dump.h"

#include <charconv>
#include <vector>

#include "platform/renderer-sdk/value_text.h"

namespace KeloStandin {

namespace {

const char kHeader[] = "# Kelo renderer scene";

std::string escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '\\': out += "\\\\"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    default: out += c;
    }
  }
  return out;
}

// Splits and unescapes in one scan; unescaping first would turn an escaped tab into a separator. A
// backslash before any other character yields that character, which is how the writer's "\#" comes
// back as '#'. A lone backslash at the line's end is kept.
std::vector<std::string> splitFields(const std::string &line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      fields.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

// Without a precision, to_chars gives the shortest text that parses back to the same double, such
// as 0.5, whatever the locale.
std::string timeText(double time) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, time);
  return std::string(buffer, result.ptr);
}

struct Line {
  int32_t number;
  std::vector<std::string> fields;
  int64_t id;
};

} // namespace

std::string SceneDump::write(const PluginScene &scene) {
  std::string text = std::string(kHeader) + "\n";
  for (const std::string &name : scene.names()) {
    const PluginRecord *plugin = scene.find(std::string_view(name));
    // A name that begins with '#' must not read back as a comment line.
    std::string line = (plugin->name[0] == '#' ? "\\" : "") + escape(plugin->name) + "\t" + plugin->pluginClass->name;
    if (plugin->elementType != 0)
      line += "\t@element=" + std::to_string(plugin->elementType) + ":" + escape(plugin->elementName);
    // A slot may hold both a plain value and timed ones, and each becomes a field of its own. The
    // whole name=value text is escaped after joining, so line ends inside values are covered too.
    for (const auto &[property, slot] : plugin->properties) {
      if (slot.set) line += "\t" + escape(property + "=" + scene.text(slot.value));
      for (const auto &[time, value] : slot.timed)
        line += "\t" + escape(property + "@" + timeText(time) + "=" + scene.text(value));
    }
    text += line + "\n";
  }
  return text;
}

// A failure does not roll back. In the second pass every plugin of the text already exists, and
// the properties set before the bad field keep their new values.
bool SceneDump::read(PluginScene &scene, const std::string &text, std::string &error, int32_t &errorLine) {
  std::vector<Line> lines;
  std::size_t start = 0;
  int32_t number = 0;
  // First pass: every plugin exists before any value refers to one.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    // Drops the carriage return of a CRLF line end; one that belongs to a value is written escaped
    // and so survives.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = splitFields(line);
    if (fields.size() < 2 || fields[0].empty()) {
      error = "expected a plugin name and a class";
      errorLine = number;
      return false;
    }
    PluginRecord *plugin = scene.find(fields[0]);
    if (plugin && plugin->pluginClass->name != fields[1]) {
      error = "plugin " + fields[0] + " exists with another class";
      errorLine = number;
      return false;
    }
    if (!plugin) {
      plugin = scene.create(fields[0].c_str(), fields[1], error);
      if (!plugin) {
        errorLine = number;
        return false;
      }
    }
    // The line number is stored because blank and comment lines are skipped, so the position in
    // `lines` would not give it.
    lines.push_back(Line{number, std::move(fields), plugin->id});
  }
  for (const Line &line : lines) {
    for (std::size_t f = 2; f < line.fields.size(); ++f) {
      const std::string &field = line.fields[f];
      std::size_t eq = field.find('=');
      if (eq == std::string::npos || eq == 0) {
        error = "expected property=value";
        errorLine = line.number;
        return false;
      }
      std::string property = field.substr(0, eq);
      std::string value = field.substr(eq + 1);
      // Tested before the search for '@', which would otherwise take "element" for a time and
      // fail.
      if (property == "@element") {
        PluginRecord *plugin = scene.find(line.id);
        std::size_t colon = value.find(':');
        int32_t type = 0;
        std::from_chars(value.data(), value.data() + (colon == std::string::npos ? value.size() : colon), type);
        plugin->elementType = type;
        plugin->elementName = colon == std::string::npos ? std::string() : value.substr(colon + 1);
        continue;
      }
      std::size_t at = property.find('@');
      double time = 0.0;
      bool timed = at != std::string::npos;
      if (timed) {
        auto result = std::from_chars(property.data() + at + 1, property.data() + property.size(), time);
        if (result.ec != std::errc() || result.ptr != property.data() + property.size()) {
          error = "bad time in " + property;
          errorLine = line.number;
          return false;
        }
        property.resize(at);
      }
      if (!scene.setText(line.id, property, value, timed ? &time : nullptr, error)) {
        errorLine = line.number;
        return false;
      }
    }
  }
  return true;
}

} // namespace KeloStandin
