#pragma once

#include <string>
#include <string_view>

namespace hlsfetch {

// `s` in double quotes with a backslash before any double quote or
// backslash, and escapes (\n, \t, \xhh, ...) for what cannot be printed.
// Valid UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// `s` for a log line without quotes, as a URL would carry it: what a
// terminal acts on (C0 and C1 control characters, DEL) and bytes that are
// not valid UTF-8 become %XX, everything else stays as it is. For every
// location and path a line shows: a playlist's URIs are the server's to
// choose, and a local one is not percent-encoded on the way.
std::string Printable(std::string_view s);

}  // namespace hlsfetch
