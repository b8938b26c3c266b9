#pragma once

// The pieces of the run sequence that main() strings together, kept apart
// so that they can be tested without starting the tool.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "flags.h"

namespace hlsfetch {

class Client;

// The HTTP client of the main thread (playlist and keys), with the
// User-Agent of -UA: made at the first call, never destroyed.
Client& mainClient();

// Registers the ten options on `flags`, bound to the flag* globals of
// options.h, which are reset to their defaults.
void RegisterOptions(FlagSet& flags);

// Decodes the text of -key. Errors: "invalid key given: <decoder error>"
// when it is not hex, "please provide key in 32-char hex form" when it does
// not give exactly 16 bytes.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> KeyFromHex(
    std::string_view text);

// The base URL for segment URIs: `baseURL` with "/" appended when it lacks
// one; when `baseURL` is empty, `input` up to and including its last "/",
// or empty when it has none. Plain text work: `input` is not parsed as a
// URL, so a "/" in its query counts like any other.
[[nodiscard]] std::string BaseURLFor(std::string_view input,
                                     std::string_view baseURL);

}  // namespace hlsfetch
