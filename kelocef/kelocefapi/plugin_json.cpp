#include "kelocef/kelocefapi/plugin_json.h"

#include "kelocef/kelocefapi/plugin_record.h"

namespace KeloCef {

namespace {

void appendObject(std::string &out, const ValueMap &values)
{
    out += '{';
    bool first = true;
    for (const auto &[key, value] : values) {
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, value);
    }
    out += '}';
}

} // namespace

void appendJsonString(std::string &out, const std::string &text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    size_t plainStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        // Copy the run of plain bytes in one go, then the escape.
        out.append(text, plainStart, i - plainStart);
        plainStart = i + 1;
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text, plainStart, text.size() - plainStart);
    out += '"';
}

void appendPluginJSON(std::string &out, const PluginRecord &plugin, int version)
{
    out += "{\"name\":";
    appendJsonString(out, plugin.name);
    out += ",\"class\":";
    appendJsonString(out, plugin.className);
    out += ",\"type\":";
    appendJsonString(out, plugin.type);
    out += ",\"version\":";
    out += std::to_string(version);
    out += ",\"params\":";
    appendObject(out, plugin.params);
    out += ",\"userData\":";
    appendObject(out, plugin.userData);
    out += '}';
}

} // namespace KeloCef
