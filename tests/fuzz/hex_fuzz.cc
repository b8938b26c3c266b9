// Hexadecimal decoding against a plain reference: it succeeds exactly on an
// even number of hex digits, gives the bytes they spell, and re-encodes to
// the same digits in lower case. The -key check builds on it.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "cli/run.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool allHex = true;
  for (char c : text) allHex = allHex && std::isxdigit(static_cast<unsigned char>(c)) != 0;

  auto bytes = hlsfetch::DecodeHex(text);
  check(bytes.has_value() == (allHex && size % 2 == 0));
  if (bytes) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check(hlsfetch::EncodeHex(*bytes) == lower);
  } else {
    check(!bytes.error().message().empty());
  }

  auto key = hlsfetch::KeyFromHex(text);
  check(key.has_value() == (bytes.has_value() && bytes->size() == 16));
  if (!key) {
    const std::string& m = key.error().message();
    check(bytes ? m == "please provide key in 32-char hex form"
                : m.starts_with("invalid key given: "));
  }
  return 0;
}
