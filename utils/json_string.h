#pragma once

#include <string>

namespace KUtils {

// Appends text as a JSON string with the escaping the suite's peers read: \b \t \n \f
// \r \" \\ and \u00XX for the other bytes below 0x20; "/", 0x7F and UTF-8 bytes are
// copied unchanged.
void appendJsonString(std::string &out, const std::string &text);

} // namespace KUtils
