/*
 * Supplies the POSIX build's platform line, which is empty.
 */
#include "base/platform.h"

namespace hlsfetch {

std::string PlatformLine() { return ""; }

}  // namespace hlsfetch
