#pragma once

namespace KUtils {

// Closes a descriptor, sets it to -1 and answers close's result (-1 for an invalid one).
int closeHandle(int &handle);

} // namespace KUtils
