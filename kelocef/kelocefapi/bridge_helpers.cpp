#include "kelocef/kelocefapi/bridge_helpers.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "sdk/module_dir.h"
#include "sdk/wide_text.h"
#include "utils/debug_output.h"

namespace KeloCef {

std::u16string widenFileName(const std::string &utf8) { return utf8ToWide(utf8); }

bool fileOpensForReading(const std::string &path)
{
    if (path.empty())
        return false;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::fclose(f);
    return true;
}

std::string lastSystemErrorText()
{
    const int code = errno;
    if (code == 0)
        return std::string();
    char buffer[512];
    // The GNU strerror_r returns the message, which need not be in buffer.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : std::string();
}

std::string changeWorkingFolder(const std::string &folder)
{
    const std::string previous = getCurrentDir();
    setCurrentDir(folder);
    return previous;
}

void debugLine(const std::string &text)
{
    // One message, so that lines of several threads stay whole on the sink.
    const std::string line = text + "\r\n";
    KUtils::debugOutput(line.c_str());
}

uint64_t reverseByteOrder(uint64_t value) { return __builtin_bswap64(value); }

uint64_t windowHandleFromText(const std::string &text)
{
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return reverseByteOrder(value);
}

} // namespace KeloCef
