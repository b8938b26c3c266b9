#pragma once

// The run sequence: from the settings read off the command line to a
// complete run or its failure, which the caller reports.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/failure.h"
#include "cli/flags.h"
#include "cli/options.h"
#include "store/workdir.h"

namespace hlsfetch {

// Registers the options on `flags`, bound to the fields of `settings`,
// which are reset to their defaults. `settings` must outlive `flags`.
void RegisterOptions(FlagSet& flags, Settings& settings);

// Runs the tool with the settings read off the command line: checks them,
// decodes -key, normalises the base URL (into a copy of them, read only
// from then on), loads the playlist and downloads it. Returns nothing after a complete run, else the failure (FailureOf:
// the fatal line and the exit status), for the caller to report; it never
// ends the process itself. -version is not its to see: main prints the
// versions (PrintVersion) instead of a run. With -list it only lists the
// playlist (ListPlaylist), needing no -o. It sets the console mode (see
// Logger) first: kJson for -json with a download (events on standard
// error, a "done" event at the end of a complete run), kQuiet for -q (one
// closing "done:" line for the whole run), else kText. A master playlist without
// -variant is listed on logErr before the failure; with it, the chosen
// variant's media playlist is downloaded, and then its separate audio
// rendition, if any, into its own file (AudioOutputPath) with its
// temporary files in "audio" below -t. With -o - (kStdoutOutput) every log line goes to standard
// error and SIGPIPE is ignored.
using RunResult = std::expected<void, RunFailure>;
[[nodiscard]] RunResult Run(const Settings& settings);

// -version: writes VersionText() on standard output. Error: "write
// version: <error>" when it cannot be written.
[[nodiscard]] Error PrintVersion();

// Decodes the text of -key. Errors: "invalid key given: <decoder error>"
// when it is not hex, "please provide key in 32-char hex form" when it does
// not give exactly 16 bytes.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> KeyFromHex(
    std::string_view text);

// The base URL for segment URIs: `baseURL` with "/" appended when it lacks
// one; when `baseURL` is empty, `input` up to and including its last "/"
// as text (a URL's query counts too), or empty when it has none. An http(s)
// input's URIs resolve against its URL instead (Settings::playlistURL);
// this is then the base that the progress line shows.
[[nodiscard]] std::string BaseURLFor(std::string_view input,
                                     std::string_view baseURL);

// Whether `output` can be written once the download is done, checked before
// it starts: its directory exists and is writable (a device or FIFO there
// is written as it is), and it is neither one of `dir`'s temporary files
// nor the playlist `input` itself. The error says which.
[[nodiscard]] Error CheckOutput(const std::string& output, const std::string& input,
                                const WorkDir& dir);


}  // namespace hlsfetch
