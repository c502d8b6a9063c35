#pragma once

namespace KUtils {

// Makes the C runtime's getenv see variables set in the process after start-up. getenv
// reads the process environment directly here, so there is nothing to copy.
void refreshCrtEnvironment();

} // namespace KUtils
