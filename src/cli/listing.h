#pragma once

// -list: what the playlist of -i holds, for people and for scripts,
// without downloading any of it.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "cli/failure.h"
#include "cli/options.h"
#include "hls/playlist.h"
#include "hls/summary.h"

namespace hlsfetch {

// Loads the playlist of `s` (checked settings) and writes its listing on
// standard output: a master's ListingLines, a media playlist's
// SummaryLines, or with -json MasterJson or MediaJson; every line written,
// nothing else. Fails as a run does when the playlist cannot be loaded
// ("decode m3u8 file failed: <error>") or, "write listing: <error>", when
// standard output cannot be written.
[[nodiscard]] std::expected<void, RunFailure> ListPlaylist(const Settings& s);

// The JSON document of a master playlist read from `location` (its URIs
// placed by `locate`); every location in it redacted (RedactUrl). Its
// schema is the manual page's, under -json:
//   {"type": "master", "location": string,
//    "variants": [{"number": int, "name": string|null, "location": string,
//      "bandwidth": int|null, "averageBandwidth": int|null,
//      "resolution": {"width": int, "height": int}|null,
//      "frameRate": number|null, "codecs": [string], "codecFamily": string|null,
//      "videoRange": string|null, "audio": string|null, "subtitles": string|null,
//      "iFrameOnly": bool}],
//    "renditions": [{"type": string, "number": int, "group": string,
//      "language": string|null, "name": string, "default": bool, "autoselect": bool,
//      "channels": string|null, "characteristics": [string], "location": string|null}]}
// A rendition's number counts those of its TYPE from 1, as the listing
// and -audio/-subs do.
std::string MasterJson(const Playlist& master, std::string_view location,
                       const std::function<std::string(const std::string& uri)>& locate);

// The JSON document of a media playlist read from `location`:
//   {"type": "media", "location": string, "kind": "VOD"|"EVENT"|"live",
//    "ended": bool, "segments": int, "duration": number, "targetDuration": number,
//    "mediaSequence": int, "encryption": [string], "maps": int,
//    "discontinuities": int, "gaps": int,
//    "programDateTime": {"start": string, "end": string}|null}
std::string MediaJson(const MediaSummary& summary, std::string_view location);

}  // namespace hlsfetch
