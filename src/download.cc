// Placeholder until the download pipeline lands.
#include "download.h"

namespace hlsfetch {
Error download(const Playlist&) { return Error(); }
}  // namespace hlsfetch
