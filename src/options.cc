/*
 * Holds the default User-Agent text.
 */
#include "options.h"

namespace hlsfetch {

// Being const, it has external linkage only through the header's extern declaration.
const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/80.0.3987.163 Safari/537.36";

}  // namespace hlsfetch
