#pragma once

// Master playlists: how their variants are shown, which one -variant picks,
// which audio rendition goes with it and where its file goes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hls/playlist.h"

namespace hlsfetch {

// What -variant asks for.
struct VariantChoice {
  enum class Kind { kBest, kWorst, kNumber };
  Kind kind = Kind::kBest;
  int64_t number = 0;  // kNumber: 1 for the first variant of the playlist
  // What the variant must be, each only when set (nonzero, not empty):
  // kBest and kWorst then take the best or worst of the variants that are
  // all of it.
  int64_t height = 0;     // "720p": this height
  int64_t width = 0;      // "1280x720": this width, with `height`
  int64_t maxHeight = 0;  // "720p-": this height or less
  std::string codec{};    // "h264", "hevc", "av1", "vp9" (CodecFamily)
  std::string text{};     // the option as written, when one of those is set
  bool operator==(const VariantChoice&) const = default;
};

// Reads "best", "worst", a decimal number from 1 (the listing's number:
// "720" is the 720th variant, not a height), or terms joined by commas,
// each at most once of its kind: a height ("720p"), a size ("1280x720"),
// a bound ("720p-": 720 lines or fewer), a codec family (h264, hevc, av1,
// vp9), and best or worst (best when neither is given), e.g.
// "hevc,1080p-". Error: "want best, worst, a variant number from 1, or a
// height (720p), a size (1280x720), a bound (720p-) or a codec (h264, hevc,
// av1, vp9) joined by commas".
[[nodiscard]] std::expected<VariantChoice, Error> ParseVariantChoice(std::string_view text);

// The index into master.variants of the variant `choice` names. best and
// worst take the highest or lowest BANDWIDTH among the variants that are
// not I-frame only (and that are all that the choice asks for), a larger
// resolution first where bandwidths tie, then the earlier one; a number
// takes any variant, I-frame only or not.
// Errors: "-variant <n>: the playlist lists <count> variants" (or "1
// variant"), "-variant best: the playlist lists only I-frame variants",
// "-variant best: the playlist lists no variants" (with the option as
// written for "best" when it asks for more), and for a choice that no
// variant is: "-variant hevc: no variant matches; the playlist has 1
// 640x360 h264 800 kbit/s, 2 1280x720 h264 2.56 Mbit/s" (the variants
// that are not I-frame only, each with its number, size, codec family and
// bandwidth as far as it declares them).
[[nodiscard]] std::expected<size_t, Error> ChooseVariant(const Playlist& master,
                                                         VariantChoice choice);

// The codec family of a variant's CODECS: that of its first video codec,
// "h264" (avc1, avc3), "hevc" (hvc1, hev1), "av1" (av01) or "vp9" (vp09);
// "" for none of those.
std::string CodecFamily(std::string_view codecs);

// What variant `index` of `master` answers to in -variant besides its
// number: its height ("720p"), after its codec family when the playlist's
// variants are of more than one ("hevc,1080p"); "" for an I-frame variant
// and for one that declares neither.
std::string VariantName(const Playlist& master, size_t index);

// The listing of a master playlist: a line per variant, "variant 2
// (720p): " and DescribeVariant (without the parenthesis when the
// variant has no VariantName), then DescribeRenditions' lines. `locate`
// gives where a URI is read from.
std::vector<std::string> ListingLines(
    const Playlist& master, const std::function<std::string(const std::string& uri)>& locate);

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

// The listing lines of a master's renditions, to follow the variants'
// lines: every AUDIO rendition, then every SUBTITLES one, in playlist
// order, numbered from 1 within their kind. What a rendition lacks is left out:
//   audio 1: group "aac", language en, "English", 2 channels, default, https://host/en.m3u8
//   audio 2: group "aac", "Commentary", in the variant's stream
//   subtitles 1: group "subs", language fr, "Français", https://host/fr.m3u8
// `locate` gives where a rendition's URI is read from.
std::vector<std::string> DescribeRenditions(
    const Playlist& master, const std::function<std::string(const std::string& uri)>& locate);

// What -audio and -subs ask for.
struct RenditionChoice {
  enum class Kind { kDefault, kAll, kNumber, kText };
  Kind kind = Kind::kDefault;  // kDefault: the option was not given
  int64_t number = 0;          // kNumber: the number in the listing, from 1
  // The option's value as written, which errors name; for kText the
  // language tag or NAME it asks for.
  std::string text;
  bool operator==(const RenditionChoice&) const = default;
};

// "" (not given), "all", a decimal number from 1, or any other text (a
// language tag or a name). Error: "want a language, a name, a number from
// 1 or all" for "0" and the like.
[[nodiscard]] std::expected<RenditionChoice, Error> ParseRenditionChoice(std::string_view text);

// The renditions of `v`'s AUDIO group that -audio's `choice` takes, as
// indices into master.renditions in playlist order:
//  - not given: the one marked DEFAULT=YES, else the first of the group;
//  - all: every one of the group;
//  - a number: that one of the listing, which must be in the group;
//  - text: the renditions whose LANGUAGE is the text or starts with it and
//    "-" ("pt" takes "pt-BR"; letter case aside), else whose NAME is the
//    text (letter case aside); of several, the DEFAULT=YES one, else the
//    first.
// A rendition without a URI is carried in the variant's own stream: it
// is left out of the result, so a choice of only such ones gives none.
// Not given and no group: none. Errors, <text> as written: "-audio
// <text>: the variant has no audio group", "-audio <text>: no audio
// rendition of group "aac" matches; it has 1 en "English", 2 fr "French""
// (the listing's numbers, the languages and names the group has).
[[nodiscard]] std::expected<std::vector<size_t>, Error> ChooseAudio(
    const Playlist& master, const VariantEntry& v, const RenditionChoice& choice);

// The same for -subs and `v`'s SUBTITLES group, with "subtitle" for
// "audio" in the errors; not given takes none.
[[nodiscard]] std::expected<std::vector<size_t>, Error> ChooseSubtitles(
    const Playlist& master, const VariantEntry& v, const RenditionChoice& choice);

// The extension a media playlist's joined segments deserve: ".mp4" for
// fragmented MP4 (it has initialisation sections), else the first segment
// URI's extension when it is 1 to 8 letters and digits (query and fragment
// left out), lower-cased, else ".ts".
std::string MediaExtension(const Playlist& media);

// The name a rendition is known by in file names: its LANGUAGE, with any
// character but letters, digits and "-" left out, else `number` in
// decimal.
std::string RenditionTag(const RenditionEntry& r, size_t number);

}  // namespace hlsfetch
