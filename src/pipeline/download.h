#pragma once

// The download of one media playlist: the worker pool fed by the planner's
// walk (reloading a live playlist for as long as it grows), then the merge.

#include <stop_token>

#include "base/error.h"
#include "cli/options.h"
#include "hls/playlist.h"
#include "net/client.h"
#include "store/workdir.h"

namespace hlsfetch {

// A live recording was merged with segments missing. err.Is(ErrRecordingGaps).
extern const Error ErrRecordingGaps;

// Downloads every segment of `pl` into `dir` with settings.thread workers
// (no more than there are jobs, at least one; if the system refuses some
// threads, those it gave do the work, with one line saying so), each with
// its own client, and, unless settings.noMerge, joins them into
// settings.output; then logs one "done: ..." line with the count, the
// bytes, the time and the speed. `client` serves the key requests of the
// walk; it must stop its requests when `stop` is requested. The reloads of
// a live playlist have a client of their own, made like the workers'. The walk stops at the end of the list or at the
// first segment without a URI.
//
// A playlist without EXT-X-ENDLIST that is not of type VOD may be live:
// without settings.live, one line on logErr says so and the segments listed
// now are downloaded. With settings.live it is recorded: reloaded from
// settings.input (the media playlist's own location) after its target
// duration when it changed, after half of it when it did not (RFC 8216
// 6.3.4), each segment whose media sequence number was not listed before
// queued as it appears, until
// EXT-X-ENDLIST, a VOD type, or `finish` is requested (SIGINT in a
// recording). Then the segments in flight are finished, those still
// queued dropped, and everything stored merged. Sequence numbers that left
// the playlist before a load saw them, and segments that failed every
// attempt, are gaps: each is logged when it happens, and the recording is
// merged without them and the error (ErrRecordingGaps) lists them. A
// reload that fails is logged and tried again at the next turn; more than
// settings.retry failures in a row, or a key that cannot be fetched, end
// the recording early: what is stored is merged and that error returned.
//
// Except in a recording, the run keeps a journal in `dir` (see journal.h):
// with settings.resume and a journal of the same stream, the files it
// lists that are still there at their size are kept, with "resuming: <n>
// of <total> segments already stored" on logger; a journal that is
// missing, damaged or of another stream is not used, with one line on
// logErr. The journal goes with the temporary files after a complete run.
//
// The first failure stops the rest: a segment that fails every attempt
// (outside a recording), a map that does, a key that cannot be fetched, or
// a stop requested from outside. The workers then abandon their current
// attempt, close what they opened and end; the pool is always joined
// before this returns. When stored segments stay behind, a line on logErr
// says how many and that -resume keeps them. Errors: the failed segment's
// (err.Is(ErrSegmentFailed), its text the whole line to report), "fetch
// key failed: ...", "reload playlist failed: ...", "merge failed: ...",
// "start worker: ...", the gaps' (err.Is(ErrRecordingGaps), its text the
// whole line), or ErrCanceled when stopped from outside (also during the
// merge, which then leaves no output behind). Temporary files stay where
// they are after a failure. Main thread only.
[[nodiscard]] Error download(const Settings& settings, Client& client, WorkDir& dir,
                            const Playlist& pl, std::stop_source stop = {},
                            std::stop_token finish = {});

}  // namespace hlsfetch
