#pragma once

// Carrying out a plan: the downloads of its renditions and the making of
// the output from them (see JoinKind in plan.h).

#include <deque>
#include <stop_token>

#include "cli/plan.h"
#include "net/client.h"
#include "store/workdir.h"

namespace hlsfetch {

// Downloads the renditions of `plan`, each a track of one run (see
// downloadTracks; a recording's tracks each reload their own playlist),
// and makes the output:
//  - kNone: the video into its output, each separate audio into its own
//    file, the subtitles beside;
//  - kFiles: the same, each joined rendition kept under its part name,
//    then the remux into "<output>.remux.part", renamed over the output;
//    the stored renditions and their journals are removed after it. A
//    remux that fails leaves them, with a line saying that -resume joins
//    them without fetching them again. With the video alone and
//    plan.onlyIfMismatch, its part file simply becomes the output when it
//    is already in the container the name asks for;
//  - kStream: the video and its audio renditions, remuxed into one MPEG-TS
//    stream on the output as their segments arrive, each input fed only as
//    far as the remuxer has room for it.
// Subtitles (their output begun once the video's first segment is in its
// file, whose first timestamp their cues are timed against) are joined
// into WebVTT by WebVttJoiner: into the .vtt file beside the output
// (written as "<file>.part", then renamed), or into their stored file for
// a Matroska track. A recording completed with gaps or cut short is still
// joined, its error returned after.
// `dirs` holds the temporary directory of each rendition, in the order of
// plan.audio then plan.subs, prepared and locked. A failure comes back
// marked with its stage: ErrDownloadStage for a download's, ErrJoinStage
// for the remux's, none for the check of the remux's part file.
[[nodiscard]] Error Deliver(const MediaPlan& plan, Client& client, WorkDir& dir,
                            std::deque<WorkDir>& dirs, std::stop_source stop,
                            std::stop_token finish);

}  // namespace hlsfetch
