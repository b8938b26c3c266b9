#pragma once

#include <string>
#include <string_view>

namespace hlsfetch {

// `s` in double quotes with a backslash before any double quote or
// backslash, and escapes (\n, \t, \xhh, ...) for what cannot be printed.
// Valid UTF-8 is kept as it is.
std::string Quote(std::string_view s);

}  // namespace hlsfetch
