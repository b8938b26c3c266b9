#pragma once

// Joins the streams of several renditions (a video, its audio in one or
// more languages, WebVTT subtitles) into one output file, in-process, as
// their bytes arrive: a remux that copies the coded packets and their
// timestamps, never a transcode.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "media/container.h"
#include "store/segment_map.h"

namespace hlsfetch {

class File;

// One stream of bytes to join: a rendition's segments in order (with its
// initialisation section first for fragmented MP4).
struct RemuxInput {
  enum class Kind { kVideo, kAudio, kSubtitle };
  Kind kind = Kind::kVideo;
  // LANGUAGE of the rendition (an RFC 5646 tag: "en", "pt-BR"), tagged on
  // its tracks; "" for none.
  std::string language;
  // NAME of the rendition: its tracks' title, and its label in errors.
  std::string name;
  // When set, the input's bytes are this file's, which its demuxing thread
  // reads itself (no pipe, no copy): input(i) must not be written.
  std::string file;
  // With `file`: that file opened already (through its directory's
  // descriptor), read from a duplicate of it instead of by its name. It
  // must stay open until Start returns.
  const File* opened = nullptr;
  // With `file`: where each of its segments begins (SegmentMapWriter's
  // marks; none: the file is read as one stretch). Each stretch that an
  // EXT-X-DISCONTINUITY or a new map begins is read by a demuxer of its
  // own (new timestamps, PIDs, initialisation section) and placed right
  // after the one before: its timestamps move so that it starts where
  // the previous one ended (its last picture's, or sound's, end), and
  // its streams are read as the new parameters of the same tracks, by
  // kind and order. A stretch that changes what one track can hold (a
  // codec; the picture's size or parameters from MP4, which carries them
  // only in the track's header; the sound's rate or channels), or that
  // brings a track the output has none for, fails the remux, naming it
  // ("remux: video: the stretch from segment 12 turns h264 into hevc");
  // so does a segment none of whose media its demuxer could read
  // ("remux: video: segment 7: no media in it could be read"). Both
  // carry ErrMediaUnjoinable: no later run joins them either.
  // A piped input gets the same from the marks its writer tells input(i)
  // or pacedInput(i) (Sink::MarkSegment, before the segment's bytes): its
  // reader stops at each stretch's first byte, and the next demuxer opens
  // on the bytes from there; MP4 that brings no map of its own is read
  // under the last map that came through the pipe.
  std::vector<SegmentMark> segments = {};
  // With `segments`: only the stretch of this index (from 0) is read, as
  // a file of its own (-split); -1: all of them.
  int stretch = -1;
  // A video input whose playlist declares a picture (a resolution, a
  // video codec): one that gives no video stream fails the remux.
  bool videoDeclared = false;
};

// Where the joined output goes: a file at `path` (created or truncated;
// seekable, as MP4 and Matroska need), or, when `sink` is set, a stream
// such as standard output, which only MPEG-TS can be written to.
struct RemuxOutput {
  Container container = Container::kMpegTs;  // kMpegTs, kMp4 or kMatroska
  std::string path;
  Sink* sink = nullptr;  // must outlive the Remuxer
  // A window of the output's timeline to keep instead of all of it, as
  // (from, to) in seconds from where the first video input starts (the
  // output's start without one): packets at or after `to` are dropped,
  // and those before `from` but for the ones from the last video key
  // frame at or before it (beside no video, all of them), so that a player
  // starts with a picture; what is kept starts at 0. The packets from that
  // key frame on are held until `from` is passed, within kCutLeadBytes
  // (past which the oldest go).
  std::optional<std::pair<double, double>> cut;
};

// What a cut holds from its key frame to its start, at most.
inline constexpr int64_t kCutLeadBytes = int64_t{32} << 20;

// The remuxer. Each input is demuxed on a thread of its own, which reads
// the input's bytes from a bounded pipe; packets go to one muxer under one
// lock, interleaved by their timestamps. What it keeps:
//  - a video input gives its video and audio streams (a variant with its
//    sound inside keeps it), an audio input its audio streams, a subtitle
//    input (WebVTT text, already joined: see webvtt.h) its one subtitle
//    stream, a packet per cue; data streams (timed metadata) are left out;
//  - output streams come in input order, each with its language and title;
//  - timestamps are those the inputs carry, rescaled to the muxer's clocks
//    and moved back together by the earliest start of the audio and video
//    inputs, so that the output starts at 0 with its streams in step; a
//    subtitle input's cue times count from the start of the (first) video
//    input, as WebVttJoiner times them, and so does an input whose
//    container keeps no clock of the stream (packed audio: raw AAC, MP3,
//    AC-3, whose clock is in ID3 tags) from its own first timestamp.
// Memory: `memory` bounds what the remux holds for its inputs, whatever
// their count: each input's pipe starts at kPipeStartBytes (or `pipeBytes`
// when smaller) and, while its producer finds it full, doubles up to
// `pipeBytes` as long as the growth of all the pipes stays within
// `memory`; until every input has
// shown its streams (the output's header needs all of them) the packets of
// the inputs that already have are held, within `memory` too (give or take
// a packet per input), past which their demuxing waits (a subtitle input
// needs no bytes to show its stream: it is known from the start). Beside
// that, each input has a fixed part: its pipe's start and its demuxer's
// own buffers (some 64 KiB of reading, what it probes the streams with,
// about 2 seconds of packets in the muxer's interleaving). After the
// header the inputs are kept within 2 seconds of media of each other (see
// input()), the packets held before it included: the output interleaves
// its streams from its first packet on. The cost of that pacing grows with
// the packets, not with the square of the inputs: an input that has to
// wait is woken only once the slowest one has come close enough.
// An input that ends without a stream of its kind fails the remux ("remux: audio "English": no audio
// stream in it"; a video input only when it declares one: "remux: video:
// no video stream in it"), and so does a codec the container cannot hold
// ("remux: audio "English": flac cannot go into MPEG-TS").
// An input is read only as one of the formats HLS segments come in
// (SniffSegment in container.h: MPEG-TS, MP4, packed AAC, MP3, AC-3,
// E-AC-3), told from its first bytes, and nothing it names is opened (no
// URL, file or protocol); other bytes fail the remux ("remux: audio
// "English": not MPEG-TS, MP4 or packed audio (AAC, MP3, AC-3, E-AC-3)").
// The cause of a remux failure that lies in the media themselves, which no
// later run of the same segments can cure.
extern const Error ErrMediaUnjoinable;

class Remuxer {
 public:
  static constexpr size_t kPipeStartBytes = size_t{64} << 10;
  static constexpr size_t kDefaultPipeBytes = size_t{4} << 20;
  static constexpr size_t kDefaultMemory = size_t{64} << 20;

  // Starts the demuxing threads and opens the output. Errors: "remux:
  // <container> cannot be written to a stream" (only MPEG-TS can),
  // "remux: subtitles go into Matroska only", "remux: no inputs",
  // "remux: open <path>: <reason>" when the output cannot be created: it
  // is created as a part file is, never through a symbolic link and only
  // as a regular file (a name in a shared directory may be planted). A
  // file output is written by a thread of its own, so that the muxer
  // never waits for the disk.
  [[nodiscard]] static std::expected<std::unique_ptr<Remuxer>, Error> Start(
      RemuxOutput output, std::vector<RemuxInput> inputs,
      size_t pipeBytes = kDefaultPipeBytes, size_t memory = kDefaultMemory);

  // The destructor aborts unless Finish was called.
  ~Remuxer();
  Remuxer(const Remuxer&) = delete;
  Remuxer& operator=(const Remuxer&) = delete;

  // Input i's sink, valid while the Remuxer lives (not for a file input,
  // whose demuxing thread reads its file). Each input must have a
  // producer of its own (one thread writes one input; several inputs may
  // be written from several threads at once): a Write blocks while that
  // input's pipe is full, and its demuxing thread stops reading while its
  // input is more than 2 seconds of media ahead of another audio or video
  // input still going (so that the output interleaves them closely and a
  // slow input holds a fast one's producer back instead of filling
  // memory), or, before the output's header, while the packets held pass
  // `memory` (see above) and some input has not shown its streams. One
  // thread writing two inputs in turn could therefore wait for ever. Once
  // the remux has failed (any input or the output) or was aborted, Write
  // returns that error at once (ErrCanceled after Abort).
  Sink& input(size_t i);

  // Input i's sink for a producer that must never wait, such as one thread
  // that feeds every input: a Write takes what the pipe has room for now
  // and, short of the whole, reports ErrWouldBlock; the call Watch asks
  // for comes once a quarter of the pipe is free again, or once the remux
  // has failed or was aborted (from a demuxing thread or the one that
  // stops it, under the pipe's lock). Not for a file input.
  PacedSink& pacedInput(size_t i);

  // The end of input i's bytes. Closing twice is harmless.
  void CloseInput(size_t i);

  // Closes every input still open, waits for the demuxing threads, then
  // writes the output's trailer and closes it. The first failure, as
  // "remux: <label>: <reason>" where the label is "video", "audio" or
  // "subtitles", then the rendition's quoted name if it has one (`remux:
  // audio "English": Invalid data found when processing input`), or
  // "remux: output: <reason>"; an output stream's own error (a broken
  // pipe) is the cause. Call once, from the producer thread.
  [[nodiscard]] Error Finish();

  // Ends the remux with `err` (a producer could not read its input): every
  // pending and later Write returns it, and so does Finish (unless the
  // remux had failed already, or had written all of its output). Any
  // thread, a stop's callback among them: it returns at once, whatever the
  // muxer is waiting for (a write to a pipe nobody reads, a slow disk), and
  // lets every producer go at once.
  void FailInput(const Error& err);

  // Stops the remux: pending and later Writes return ErrCanceled, the
  // threads end, the output is closed without its trailer (a file left
  // incomplete is the caller's to remove). From the producer thread, or
  // instead of Finish.
  void Abort();

  class Impl;

 private:
  explicit Remuxer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where a Remuxer of `inputs` (file inputs: RemuxInput::file set) puts
// the start of its video input, on the 90 kHz clock: after 0 when an audio
// on the stream's shared clock starts before it (the remux moves every
// such input back by the earliest start). Subtitles in a file beside the
// output are moved on by it, as a subtitle input is. 0 when it cannot be
// told. Reads the inputs' first seconds, on the calling thread.
int64_t RemuxVideoAt(const std::vector<RemuxInput>& inputs);

// How an input is named in messages: "video", "audio" or "subtitles", then
// its quoted NAME if it has one (`audio "English"`).
std::string InputLabel(const RemuxInput& in);

// "libavformat <major.minor.micro>": the library the process runs with.
std::string MediaLibraryVersion();

}  // namespace hlsfetch
