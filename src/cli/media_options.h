#pragma once

// The options that choose what goes into one playable file: -audio, -subs
// and -separate.

#include "cli/flags.h"
#include "cli/options.h"

namespace hlsfetch {

// Registers -audio, -subs and -separate, bound to `settings`' fields.
void RegisterMediaOptions(FlagSet& flags, Settings& settings);

}  // namespace hlsfetch
