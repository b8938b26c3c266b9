#pragma once

// The download of the media playlists of a run (the chosen variant, its
// audio and subtitle renditions), each a track of one coordinator: the
// journals and what a resume keeps, the one pool of workers and memory
// budget, the coordinator that writes each output in order as segments
// arrive, the reloads of a recording, and the closing lines.

#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "hls/planner.h"
#include "hls/playlist.h"
#include "hls/window.h"
#include "net/client.h"
#include "store/stash.h"
#include "store/workdir.h"

namespace hlsfetch {

// A live recording ended with segments missing. err.Is(ErrRecordingGaps).
extern const Error ErrRecordingGaps;

// What a download reads of the settings.
// A fresh load of a track's media playlist, on `client`, for URLs that
// expired (see DownloadOptions::refresh). Any thread.
using PlaylistRefresh = std::function<std::expected<Playlist, Error>(Client& client)>;

struct DownloadOptions {
  std::string input;     // the media playlist's own location (reloads, identity)
  std::string output;    // "-" for standard output
  int64_t thread = 1;    // workers at most
  int64_t retry = 3;
  bool noMerge = false;  // every segment stays in its temporary file
  bool resume = false;   // keep what an earlier run of the same stream left
  bool live = false;     // record a playlist that may grow
  bool quiet = false;    // no line per segment
  // A recording's start and end (-from, -duration, -until): see
  // CoordinatorOptions::record.
  RecordLimits record;
  PlanOptions plan;
  // How a download loads its media playlist again when segment URLs expire
  // (a variant's through its master, so that the master's fresh token
  // reaches it); null: `input` loaded again.
  PlaylistRefresh refresh;
  // For the workers' clients and the reloads'; its stop token is replaced
  // by the download's.
  ClientOptions client;
  // Memory that segments finished ahead of their turn may wait in.
  uint64_t budget = kDefaultStashBudget;
  // A rendition on its way into a join: its part file is closed and kept
  // under its part name at the end, complete, and so is its journal, so
  // that the join reads it and a -resume after a failed join fetches
  // nothing again.
  bool keepPart = false;
  // With keepPart: the output is a file of the download's `dir` (a
  // rendition's "joined.ts" in its own directory below -t), its part file
  // made, read and removed through the directory's descriptor by its name
  // (store/output.h: PartAt), never by its path.
  bool outputInDir = false;
  // The segments go into this stream instead of `output` (a remuxer's
  // input, a subtitle joiner), with `segmentEnd` called after each one;
  // such a download keeps no journal (a stream cannot be resumed).
  Sink* sink = nullptr;
  std::function<Error()> segmentEnd;
  // The output as the "done: ..." line shows it ("" for `output`).
  std::string shown;
  // The progress line counts this download's segments on top of those it
  // already counts (renditions downloaded at once) instead of its own.
  bool addToProgress = false;
};

// Downloads every segment of `pl` with options.thread workers (no more than
// there are jobs, at least one; if the system refuses some threads, those
// it gave do the work, with one line saying so), each with its own client,
// and writes them in playlist order into options.output as they arrive
// (see store/output.h: "merging..." when the first segment goes out, a
// part file renamed at the end, standard output and devices written
// directly); with options.noMerge each stays in its temporary file
// instead. Then logs one "done: ..." line with the count, the bytes, the
// time and the speed. `client` serves the key requests of the walk; it must
// stop its requests when `stop` is requested. The walk stops at the end of
// the list or at the first segment without a URI.
//
// A playlist without EXT-X-ENDLIST that is not of type VOD may be live:
// without options.live, one line on logErr says so and the segments listed
// now are downloaded. With options.live it is recorded (see live.h): each
// segment not listed before is queued as it appears, until EXT-X-ENDLIST,
// a VOD type, or `finish` is requested (SIGINT in a recording). Then the
// segments in flight are finished, those still queued dropped, and the
// output completed. Sequence numbers that left the playlist before a load
// saw them, and segments that failed every attempt, are gaps: each is
// logged when it happens, skipped in the output, and the error
// (ErrRecordingGaps) lists them. A key that cannot be fetched, or reloads
// that fail for too long, end the recording early: the output is completed
// and that error returned.
//
// Except in a recording, the run keeps a journal in `dir` (see journal.h):
// how far the part file got, and the temporary files of segments that
// waited beyond the memory budget. With options.resume and a journal of
// the same stream, the part file is cut back to its journaled length and
// continued, and the files still there at their size are kept, with
// "resuming: <n> of <total> segments already stored" on logger; a journal
// that is missing, damaged or of another stream is not used, with one line
// on logErr. The journal goes after a complete run (with -nomerge it stays
// with the files).
//
// A download that stores no segment at all (each one a gap, or a
// recording that ends before any arrives) fails instead of completing an
// output without media: its gaps and the end's cause are logged, the
// output is left as a stopped run leaves it, and the error reads "the
// recording ended with no segment recorded" or "no segment was stored: the
// output would hold no media".
//
// The first failure stops the rest: a segment that fails every attempt
// (outside a recording), a map that does, a key that cannot be fetched, a
// write to the output, or a stop requested from outside. The workers then
// abandon their current attempt and end; the pool is always joined before
// this returns. What was written stays in the part file, the segments that
// waited in memory go to their temporary files, and a line on logErr says
// how many segments are stored and that -resume keeps them. Errors: the
// failed segment's (err.Is(ErrSegmentFailed), its text the whole line to
// report), "fetch key failed: ...", "reload playlist failed: ...",
// "create file error: ...", "write to merged file error: ..." (with
// ErrBrokenPipe as cause when a reader of standard output left), "start
// worker: ..." and "start reloader: ..." (the system gave no thread for
// them; a recording's reloads start first), the gaps'
// (err.Is(ErrRecordingGaps), its text the whole line), or ErrCanceled
// when stopped from outside. One thread; downloads on several threads at
// once each need a `client` and a `dir` of their own.
//
// `completed`, when given, is set to whether the output was completed
// (committed, or kept for a join), which a recording's gaps and early end
// leave it, though an error is returned.
[[nodiscard]] Error download(const DownloadOptions& options, Client& client, WorkDir& dir,
                            const Playlist& pl, std::stop_source stop = {},
                            std::stop_token finish = {}, bool* completed = nullptr);

// One playlist of a run of several (see downloadTracks).
struct TrackDownload {
  // Its own: input, output, noMerge, resume, plan, keepPart, outputInDir,
  // sink and segmentEnd, shown. The run's (thread, retry, client, budget,
  // live, quiet, addToProgress) are the first track's.
  DownloadOptions options;
  WorkDir* dir = nullptr;  // its temporary files and journal, its own
  const Playlist* playlist = nullptr;
  // How its lines name it: "" for the first track (the video), else its
  // label (`audio "English"`).
  std::string name;
  // Its output begins only once every other track's first segment is in
  // theirs (see TrackSetup::afterOthers).
  bool afterOthers = false;
  // Called once its last segment went to options.sink.
  std::function<void()> ended;
  // Set to whether its output was completed, as download()'s `completed`.
  bool completed = false;
};

// Downloads the playlists of `tracks` in one run, as download() does one:
// one pool of the first track's options.thread workers and one memory
// budget of its options.budget serve every track, the coordinator hands
// out their jobs so that they advance together in media time (see
// Coordinator::Run), and each live track reloads its own playlist. A
// sink that takes only what it has room for (a PacedSink) never holds the
// run up: its track waits for room while the others go on. The first
// failure of any track stops every track (the run fails; each output is
// left as a stopped download leaves it); a gap in one track is a gap of
// the recording, and the gaps error names the track of each ("the
// recording has gaps: segments 3-4 are missing; audio "English": segment 5
// is missing"). One "done: ..." line per track (with -q and -json none:
// each track's facts go to progress.AddDone, for the run's one closing
// line or "done" event). A track that stores no
// segment fails the run as download() says.
[[nodiscard]] Error downloadTracks(std::vector<TrackDownload>& tracks, Client& client,
                                   std::stop_source stop = {}, std::stop_token finish = {});

}  // namespace hlsfetch
