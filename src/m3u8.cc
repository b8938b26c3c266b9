// Placeholder until playlist loading lands.
#include "m3u8.h"

namespace hlsfetch {
std::expected<Playlist, Error> decode(const std::string&) {
  return std::unexpected(Error::New("not implemented"));
}
}  // namespace hlsfetch
