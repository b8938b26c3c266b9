#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hlsfetch {

// Decodes hexadecimal text, two digits to a byte, either case, no prefix or
// separator. Fails at the first character that is not a hex digit (naming
// it), and only when there is none, on an odd number of digits.
std::expected<std::vector<uint8_t>, Error> DecodeHex(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string EncodeHex(std::span<const uint8_t> bytes);

}  // namespace hlsfetch
