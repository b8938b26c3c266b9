// Placeholder until the URL module lands.
#include "url.h"

namespace hlsfetch {
std::string RedactUrl(std::string_view text) { return std::string(text); }
}  // namespace hlsfetch
