#pragma once

// Streams with separate renditions made by ffmpeg at test time, and what
// ffprobe reads back from a joined output.

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Makes under `dir` an HLS stream of `seconds` seconds in 1-second
// MPEG-TS segments: master.m3u8 with three video variants (160x120,
// 320x240, 480x360 in rising bandwidth; 0/, 1/, 2/), the audio group
// "group_aud" with "English" (LANGUAGE en, the default; English/) and
// "French" (fr; French/), one mono tone each of its own pitch, and the
// subtitle group "subs" with "English" (en; 0/list_vtt.m3u8, WebVTT) of
// three cues: 0.5-1.5 s, 1.8-2.6 s and 2.9-4.2 s. "" when it worked, else
// why not.
std::string MakeRenditionsMaster(const std::string& dir, int seconds = 5);

// The segment files of media playlist `playlist`, in order, as paths.
std::vector<std::string> SegmentPaths(const std::string& playlist);

// One stream of a media file as ffprobe reads it.
struct ProbedStream {
  std::string type;      // "video", "audio", "subtitle"
  std::string codec;     // "h264", "aac", "webvtt"...
  std::string language;  // its language tag, "" for none
  double seconds = 0;    // from its first packet's start to its last's end
};

// The streams of `path` in order, or an empty list and `*error` set.
// `path` "-" reads `input` from standard input.
std::vector<ProbedStream> ProbeStreams(const std::string& path, std::string* error,
                                       const std::string& input = "");

// How the packets of a file's video and audio follow each other in the
// file, as a player reading it from the start meets them.
struct Interleaving {
  // Byte offsets of the first video and the first audio packet; -1 for none.
  int64_t firstVideo = -1;
  int64_t firstAudio = -1;
  // The longest stretch of media time, seconds, that one of the two
  // covers in consecutive packets with no packet of the other between.
  double longestRun = 0;
};

// The interleaving of `path` ("-": `input`, read as a stream), or `*error`
// set.
Interleaving ProbeInterleaving(const std::string& path, std::string* error,
                               const std::string& input = "");

}  // namespace testing_support
