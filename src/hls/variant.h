#pragma once

// Master playlists: how their variants are shown, which one -variant picks,
// which audio rendition goes with it and where its file goes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hls/playlist.h"

namespace hlsfetch {

// What -variant asks for.
struct VariantChoice {
  enum class Kind { kBest, kWorst, kNumber };
  Kind kind = Kind::kBest;
  int64_t number = 0;  // kNumber: 1 for the first variant of the playlist
  bool operator==(const VariantChoice&) const = default;
};

// Reads "best", "worst" or a decimal number from 1. Error: "want best,
// worst or a variant number from 1".
[[nodiscard]] std::expected<VariantChoice, Error> ParseVariantChoice(std::string_view text);

// The index into master.variants of the variant `choice` names. best and
// worst take the highest or lowest BANDWIDTH among the variants that are
// not I-frame only, a larger resolution first where bandwidths tie, then
// the earlier one; a number takes any variant, I-frame only or not.
// Errors: "-variant <n>: the playlist lists <count> variants" (or "1
// variant"), "-variant best: the playlist lists only I-frame variants",
// "-variant best: the playlist lists no variants".
[[nodiscard]] std::expected<size_t, Error> ChooseVariant(const Playlist& master,
                                                         VariantChoice choice);

// "2.56 Mbit/s", "640 kbit/s", "1.5 kbit/s": at most two decimals, none
// that are zeros.
std::string FormatBandwidth(int64_t bitsPerSecond);

// How the listing and the choice line show a variant: what it says of
// itself, the attributes it lacks left out, then `location` (where it is
// read from), e.g. `1280x720, 2.56 Mbit/s, codecs "avc1.64001f,mp4a.40.2",
// 25 fps, audio "aac", https://host/720p.m3u8`. I-frame variants say "I-frames
// only".
std::string DescribeVariant(const VariantEntry& v, std::string_view location);

// The rendition of `v`'s AUDIO group that a player would take: the one
// marked DEFAULT=YES, else the first of the group. Only when it has a URI of
// its own (else the audio is inside the variant's stream); nullopt also when
// `v` names no group or the group has no rendition.
std::optional<RenditionEntry> AudioRendition(const Playlist& master, const VariantEntry& v);

// The extension a media playlist's joined segments deserve: ".mp4" for
// fragmented MP4 (it has initialisation sections), else the first segment
// URI's extension when it is 1 to 8 letters and digits (query and fragment
// left out), lower-cased, else ".ts".
std::string MediaExtension(const Playlist& media);

// The file for a separate audio rendition beside `output`: `output` without
// its extension (the last "." in its file name, not a leading one), then
// ".audio", then `extension`: "show.ts" and ".ts" give "show.audio.ts".
std::string AudioOutputPath(std::string_view output, std::string_view extension);

}  // namespace hlsfetch
