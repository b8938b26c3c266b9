#pragma once

#include <cstdint>
#include <string_view>

namespace hlsfetch::utils {

// True when `str` is a URL to fetch (a scheme followed by "//" and a
// non-empty host, with nothing that fails to parse), false when it is a
// local path. The scheme's name is not looked at: "ftp://h/x" is a URL that
// the HTTP client later refuses. Pure; any thread.
bool IsValidUrl(std::string_view str);

// ((x - 1) / m) * m with the division truncating toward zero: for x >= 1 the
// largest multiple of m strictly below x; 0 for x == 0.
int64_t Floor0(int64_t x, int64_t m);

}  // namespace hlsfetch::utils
