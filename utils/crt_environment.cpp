#include "utils/crt_environment.h"

namespace KUtils {

void refreshCrtEnvironment() {}

} // namespace KUtils
