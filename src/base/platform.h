#pragma once

// What the program was built for, where it differs from the system it
// was first made for.

#include <string>

namespace hlsfetch {

// A line for -version naming the system of this build and what it relies
// on there ("" on POSIX, whose libraries the other lines name).
std::string PlatformLine();

}  // namespace hlsfetch
