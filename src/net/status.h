#pragma once

#include <string>

namespace hlsfetch {

// A status code with its usual reason phrase, the way messages show what a
// server answered: "404 Not Found", or the bare number for a code without
// a standard phrase. HTTP/2 sends no phrase, so the table is ours.
std::string StatusText(long status);

}  // namespace hlsfetch
