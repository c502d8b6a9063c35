#pragma once

#include <map>
#include <string>
#include <vector>

#include "kelocef/kelocefapi/kelocef_api.h"

// What stands behind the text handles of the exported interface.
struct KeloCefStringRecord {
    std::string text;
};

struct KeloCefStringListRecord {
    std::vector<std::string> items;
};

struct KeloCefStringMapRecord {
    std::map<std::string, std::string> entries;
    // A new map's cursor stands past the last entry.
    std::map<std::string, std::string>::const_iterator cursor = entries.end();
};
