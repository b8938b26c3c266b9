#pragma once

// What reaches the coordinator of a run: the result of each job the
// workers took, the loads of each live playlist, and the room that came in
// a stream a track writes into.

#include <cstddef>
#include <memory>

#include "base/channel.h"
#include "base/error.h"
#include "hls/job.h"
#include "hls/playlist.h"
#include "store/stash.h"

namespace hlsfetch {

struct Event {
  enum class Kind {
    kStored,        // `j` is stored in `stash`
    kFailed,        // `j` failed for good with `err` (ErrCanceled: the run stopped)
    kDropped,       // `j` was not tried: the recording ended
    kReloaded,      // a new load of a live playlist: `playlist`
    kReloadFailed,  // the live playlist could not be loaded for too long: `err`
    kRoom,          // the stream of `track` has room again (see PacedSink)
    kRefreshed,     // a fresh load of the playlist of `track` (TrackSetup::refresh): `playlist`
    kRefreshFailed, // that load failed with `err`
    kKey,           // the key at `j.url` that `track` asked for (TrackSetup::fetchKey):
                    // its bytes in `j.key`, or `err` (not yet wrapped in "fetch key failed")
  };
  Kind kind = Kind::kStored;
  job j;
  Stash stash;
  Error err;
  std::shared_ptr<const Playlist> playlist;
  // The track a reload, a refresh, their failures or room is for; a job's result names
  // its track in `j`.
  size_t track = 0;
};

using Events = Channel<Event>;

}  // namespace hlsfetch
