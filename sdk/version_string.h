#pragma once

#include <cstdint>
#include <string>

namespace Kelo {

// The text form of the library's packed version numbers: major in the top 16
// bits, then minor and patch bytes, printed as "3.02.05".
std::string versionToString(uint32_t version);

} // namespace Kelo
