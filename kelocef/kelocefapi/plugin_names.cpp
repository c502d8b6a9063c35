#include "kelocef/kelocefapi/plugin_names.h"

#include <cstdint>
#include <sstream>
#include <vector>

namespace KeloCef {

namespace {

// Strict UTF-8 decoding: overlong forms, surrogates and values above U+10FFFF fail.
bool decodeUtf8(const std::string &text, std::vector<uint32_t> &out)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        uint32_t cp;
        size_t extra;
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1Fu;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0Fu;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07u;
            extra = 3;
        } else {
            return false;
        }
        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char t = p[i + k];
            if ((t & 0xC0u) != 0x80u)
                return false;
            cp = (cp << 6) | (t & 0x3Fu);
        }
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += extra + 1;
    }
    return true;
}

void appendUtf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool allowedInName(uint32_t cp)
{
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
        return false;
    switch (cp) {
    case '"':
    case '\'':
    case ',':
    case ':':
    case ';':
    case '@':
    case '\\':
        return false;
    default:
        return true;
    }
}

} // namespace

bool normalizePluginName(const std::string &name, std::string &out)
{
    std::vector<uint32_t> codePoints;
    codePoints.reserve(name.size());
    if (!decodeUtf8(name, codePoints))
        return false;
    std::string result;
    result.reserve(name.size());
    for (uint32_t cp : codePoints)
        appendUtf8(result, allowedInName(cp) ? cp : '_');
    out = std::move(result);
    return true;
}

bool isValidPluginName(const std::string &normalised) { return normalised.size() > 1 && normalised[0] == '/'; }

std::string splitNameNumber(const std::string &name, int &number)
{
    // Digits are single bytes in UTF-8, so scanning bytes scans code points here.
    size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9')
        --end;
    if (end == 0)
        return std::string();
    if (end < name.size()) {
        std::istringstream in(name.substr(end));
        int value = 0;
        if (in >> value)
            number = value;
    }
    if (name[end - 1] == '#')
        return name.substr(0, end - 1);
    return name.substr(0, end);
}

std::string rootName(const std::string &name)
{
    if (name.size() <= 1)
        return std::string();
    const size_t slash = name.find('/', 1);
    return slash == std::string::npos ? name : name.substr(0, slash);
}

bool renameReference(std::string &value, const std::string &oldName, const std::string &newName)
{
    if (value.empty() || value == newName || oldName.empty())
        return false;
    if (value == oldName) {
        value = newName;
        return true;
    }
    if (value.size() > oldName.size() && value.compare(0, oldName.size(), oldName) == 0 && value[oldName.size()] == '/') {
        value = newName + value.substr(oldName.size());
        return true;
    }
    return false;
}

bool isChildName(const std::string &child, const std::string &parent)
{
    return child.size() > parent.size() && child.compare(0, parent.size(), parent) == 0 && child[parent.size()] == '/';
}

} // namespace KeloCef
