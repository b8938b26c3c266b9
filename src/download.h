#pragma once

// The download of one media playlist: the worker pool fed by the planner's
// walk, then the merge.

#include <stop_token>

#include "error.h"
#include "http.h"
#include "options.h"
#include "playlist.h"
#include "workdir.h"

namespace hlsfetch {

// Downloads every segment of `pl` into `dir` with settings.thread workers
// (no more than there are jobs, at least one; if the system refuses some
// threads, those it gave do the work, with one line saying so), each with
// its own client, and, unless settings.noMerge, joins them into
// settings.output; then logs one "done: ..." line with the count, the
// bytes, the time and the speed. `client` serves the key requests of the
// walk; it must stop its requests when `stop` is requested. The walk stops
// at the end of the list or at the first segment without a URI.
//
// The first failure stops the rest: a segment that fails every attempt, a
// key that cannot be fetched, or a stop requested from outside. The workers
// then abandon their current attempt, close what they opened and end; the
// pool is always joined before this returns. Errors: the failed segment's
// (err.Is(ErrSegmentFailed), its text the whole line to report), "fetch key
// failed: ...", "merge failed: ...", "start worker: ...", or ErrCanceled
// when stopped from outside (also during the merge, which then leaves no
// output behind). Temporary files stay where they are after a
// failure. Main thread only.
[[nodiscard]] Error download(const Settings& settings, Client& client, WorkDir& dir,
                            const Playlist& pl, std::stop_source stop = {});

}  // namespace hlsfetch
