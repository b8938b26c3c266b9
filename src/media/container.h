#pragma once

// Containers: the one an output's name asks for, and the one a stream's
// segments are in, told from their first bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace hlsfetch {

enum class Container {
  kNone,      // the name asks for none: the segments' own container stays
  kMpegTs,    // MPEG transport stream
  kMp4,       // MP4 (ISO base media file), fragmented or not
  kMatroska,  // Matroska
  kWebVtt,    // WebVTT text: subtitle segments
};

// The container the output's file name asks for by its extension, in any
// letter case: .mp4, .m4v, .mov -> kMp4; .mkv -> kMatroska; .ts, .m2ts ->
// kMpegTs; anything else, no extension and "-" -> kNone.
Container ContainerForName(std::string_view path);

// The container of segment bytes from their start: kMpegTs for a sync byte
// 0x47 at 0 (and at 188 when there are that many bytes), kMp4 for an ISO
// box (ftyp, styp, moof, moov, sidx, emsg, prft, free) at 0, kWebVtt for
// "WEBVTT" after an optional byte-order mark, else kNone (packed audio,
// too few bytes, anything else: left to the demuxer's own probe). 16 bytes
// are enough for every answer but MPEG-TS's second sync byte.
Container SniffContainer(std::span<const uint8_t> head);

// What a join may demux: the formats HLS segments come in. Nothing else
// is read (a manifest or a list of files would open what it names).
enum class SegmentFormat {
  kNone,    // none of these
  kMpegTs,  // MPEG transport stream
  kMp4,     // MP4, fragmented or not
  kAdts,    // packed audio: AAC in ADTS frames
  kMp3,     // packed audio: MPEG audio (MP3, MP2)
  kAc3,     // packed audio: AC-3
  kEac3,    // packed audio: E-AC-3
};

// The format of a rendition's bytes from their start: MPEG-TS and MP4 as
// SniffContainer tells them; packed audio by the sync of its first frame
// after the ID3 tags it may start with (an ADTS header, an MPEG audio
// frame header, an AC-3 syncframe, E-AC-3 by its bitstream id); kNone for
// anything else, and for tags that run past `head`.
SegmentFormat SniffSegment(std::span<const uint8_t> head);

// "MPEG-TS", "MP4", "Matroska", "WebVTT"; "" for kNone.
std::string_view ContainerName(Container c);

// Whether segments in `segments` must be remuxed to give an output whose
// name asks for `wanted`: only when both are known and differ. A name that
// asks for none, or segments already in the asked container, keep the
// byte-exact join.
bool NeedsRemux(Container wanted, Container segments);

// The first presentation timestamp (90 kHz clock, 33 bits) of the first
// video PES packet in MPEG-TS bytes `ts`, or -1 when `ts` holds none.
// Subtitles beside a transport stream are timed against it.
int64_t FirstVideoPts(std::span<const uint8_t> ts);

// The same for fragmented MP4 bytes `mp4` (an initialisation section, then
// fragments): the decode time (tfdt) of the first fragment of the track
// whose handler is "vide", scaled from its timescale (mdhd) to 90 kHz and
// taken modulo 2^33 as a transport stream's clock is, or -1 when there is
// none. A first picture shown after its decode time (B-frames) is a frame
// or two later: cues stay within that of the video.
int64_t FirstVideoPtsOfMp4(std::span<const uint8_t> mp4);

}  // namespace hlsfetch
