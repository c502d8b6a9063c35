#pragma once

#include <string>

namespace KUtils {

// Why a program cannot add files to folder, in the system's words ("No such file or directory",
// "Permission denied", "not a folder"); empty when it can. For a check before a batch of
// outputs, so that it refuses once rather than failing each file.
std::string folderWriteProblem(const char *folder);

} // namespace KUtils
