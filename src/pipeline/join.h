#pragma once

// The join of renditions (a video, its separate audio, subtitles) into one
// output by a remux, from the files their downloads stored.

#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "media/container.h"
#include "media/remux.h"

namespace hlsfetch {

// One stored rendition: what it is, and the file that holds its bytes,
// complete (its segments joined in order, or its joined WebVTT).
struct JoinInput {
  RemuxInput what;
  std::string path;
  // When set, the file at `path` opened already (through its directory's
  // descriptor), which the remux reads instead of opening `path`; it must
  // stay open until RemuxFiles returns.
  const File* opened = nullptr;
};

// Remuxes `inputs` into a new file at `path` (created or truncated, never
// through a link) in `container`. Each file is read by its demuxing
// thread; the remuxer keeps them within a moment of media of each other,
// so that the output interleaves them closely and holds little. A stop on `stop`
// aborts the remux (ErrCanceled). The file at `path` is the caller's to
// remove after a failure. Errors: the Remuxer's ("remux: audio \"English\":
// no audio stream in it"), or "remux: open <path>: ..."
// and "remux: <label>: read <path>: ..." for a file that cannot be read.
// `cut`: the part of the output's timeline kept (RemuxOutput::cut).
[[nodiscard]] Error RemuxFiles(const std::vector<JoinInput>& inputs, Container container,
                              const std::string& path, std::stop_token stop,
                              std::optional<std::pair<double, double>> cut = std::nullopt);

// Where RemuxFiles of `inputs` puts the start of the video in its output,
// on the 90 kHz clock (RemuxVideoAt in remux.h); 0 when it cannot be told.
int64_t JoinVideoAt(const std::vector<JoinInput>& inputs);

// The container of the bytes at the start of the file at `path`, as
// SniffContainer tells it; kNone when it cannot be read.
Container SniffFile(const std::string& path);

// The first video timestamp of the MPEG-TS or fragmented MP4 file at
// `path` (90 kHz, as FirstVideoPts and FirstVideoPtsOfMp4 read it), from
// its first few MiB; -1 when there is none.
int64_t FirstVideoPtsOfFile(const std::string& path);

}  // namespace hlsfetch
