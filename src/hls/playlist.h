#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace hlsfetch {

// The attributes of an EXT-X-KEY tag, each with spaces and double quotes
// removed at both ends; a missing attribute is empty. The IV stays as
// written, "0x" included.
struct KeyEntry {
  std::string method;
  std::string uri;
  std::string ivText;
  bool operator==(const KeyEntry&) const = default;
};

// A segment's key record, or none. Shared rather than held inline: most
// segments carry none, and a playlist of a million segments should not
// pay a whole record for each. Reads like std::optional<KeyEntry>.
class KeyRef {
 public:
  KeyRef() = default;
  KeyRef(std::nullopt_t) {}
  KeyRef(KeyEntry k) : p_(std::make_shared<const KeyEntry>(std::move(k))) {}
  KeyRef(const std::optional<KeyEntry>& k) {
    if (k) p_ = std::make_shared<const KeyEntry>(*k);
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  const KeyEntry& operator*() const { return *p_; }
  const KeyEntry* operator->() const { return p_.get(); }

  friend bool operator==(const KeyRef& a, const KeyRef& b) {
    return a.p_ == b.p_ || (a.p_ && b.p_ && *a.p_ == *b.p_);
  }
  friend bool operator==(const KeyRef& a, const KeyEntry& b) { return a.p_ && *a.p_ == b; }
  friend bool operator==(const KeyRef& a, const std::optional<KeyEntry>& b) {
    return b ? a == *b : !a.p_;
  }

 private:
  std::shared_ptr<const KeyEntry> p_;
};

// An EXT-X-BYTERANGE tag or BYTERANGE attribute: `length` bytes from
// `offset`, or, without an offset, from the end of the previous sub-range of
// the same resource. The parser stores the offset only when it is written;
// working out the implied one is the consumer's job.
struct ByteRange {
  int64_t length = 0;
  std::optional<int64_t> offset;
  bool operator==(const ByteRange&) const = default;
};

// An EXT-X-MAP tag: the initialisation section of the segments after it.
struct MapEntry {
  std::string uri;
  std::optional<ByteRange> byteRange;
  // The last EXT-X-KEY tag that stood before the map tag, if any.
  std::optional<KeyEntry> key;
  bool operator==(const MapEntry&) const = default;
};

// One media segment: a URI line with an EXTINF tag before it.
struct SegmentEntry {
  // EXT-X-MEDIA-SEQUENCE (0 without one) for the first segment, then one
  // more for each; wraps around past the largest value.
  uint64_t sequenceNumber = 0;
  std::string uri;  // the URI line as written, trimmed
  // Present only on the first segment after an EXT-X-KEY tag (the last of
  // several such tags counts), whatever its METHOD.
  KeyRef keyInfo;
  double duration = 0;  // EXTINF seconds
  std::optional<ByteRange> byteRange;
  // Index into Playlist::maps of the map in force, or -1.
  int mapIndex = -1;
  bool discontinuity = false;  // an EXT-X-DISCONTINUITY stood before it
  // An EXT-X-GAP stood before it: the source has no media for it, and it
  // must not be requested.
  bool gap = false;
  // Inside an ad break that the playlist's cue or date-range tags mark (see
  // MarkAdBreaks): -noads leaves it out.
  bool ad = false;
  // When it starts in wall-clock time, milliseconds since the epoch: its
  // EXT-X-PROGRAM-DATE-TIME, or the previous segment's date plus its
  // duration; none before the first such tag.
  std::optional<int64_t> date;
};

// A variant of a master playlist: an EXT-X-STREAM-INF tag and the URI line
// after it, or an EXT-X-I-FRAME-STREAM-INF tag (its URI an attribute).
struct VariantEntry {
  std::string uri;  // as written, trimmed
  int64_t bandwidth = 0;  // BANDWIDTH, bits per second; 0 when absent
  int64_t width = 0;      // RESOLUTION; both 0 when absent
  int64_t height = 0;
  std::string codecs;     // CODECS without its quotes; "" when absent
  double frameRate = 0;   // FRAME-RATE; 0 when absent
  std::string audio;      // AUDIO: the GROUP-ID of its audio renditions
  bool iFrameOnly = false;  // an EXT-X-I-FRAME-STREAM-INF
  std::string subtitles;  // SUBTITLES: the GROUP-ID of its subtitle renditions
  std::string videoRange{};  // VIDEO-RANGE as written (SDR, PQ, HLG); "" when absent
  int64_t averageBandwidth = 0;  // AVERAGE-BANDWIDTH; 0 when absent
  bool operator==(const VariantEntry&) const = default;
};

// An EXT-X-MEDIA tag: an alternative rendition (audio, video, subtitles)
// that variants name by its group.
struct RenditionEntry {
  std::string type;     // AUDIO, VIDEO, SUBTITLES, CLOSED-CAPTIONS
  std::string groupId;  // GROUP-ID
  std::string name;     // NAME
  std::string language; // LANGUAGE
  // URI: its media playlist; "" when the rendition is carried inside the
  // variants' own streams.
  std::string uri;
  bool isDefault = false;  // DEFAULT=YES
  // CHANNELS as written ("2", "16/JOC"); "" when absent.
  std::string channels;
  bool autoselect = false;  // AUTOSELECT=YES
  // CHARACTERISTICS as written, comma-separated UTIs; "" when absent.
  std::string characteristics{};
  bool operator==(const RenditionEntry&) const = default;
};

enum class PlaylistKind { kMaster, kMedia };

struct Playlist;

// Whether a media playlist may still gain segments: it has no EXT-X-ENDLIST
// and is not of type VOD (it may be live).
bool MayGrow(const Playlist& pl);

// Whether `text` is an ISO 8601 date and time with a zone, as
// EXT-X-PROGRAM-DATE-TIME writes it (YYYY-MM-DDThh:mm:ss[.f] and Z, +hh:mm,
// +hhmm or +hh).
bool IsDateTime(std::string_view text);

struct Playlist {
  PlaylistKind kind = PlaylistKind::kMedia;
  // Media playlists: the segments in playlist order.
  std::vector<SegmentEntry> segments;
  std::vector<MapEntry> maps;
  // The EXT-X-MEDIA-SEQUENCE value that numbers the first segment.
  uint64_t mediaSequence = 0;
  double targetDuration = 0;
  int version = 0;
  bool endList = false;
  // EXT-X-PLAYLIST-TYPE: "VOD", "EVENT", or empty without the tag. A VOD
  // playlist never changes; any other without EXT-X-ENDLIST may grow.
  std::string playlistType;
  // The first and the last EXT-X-PROGRAM-DATE-TIME tag of a media playlist,
  // each as written and with the index into `segments` of the segment it
  // dates (segments.size() for a tag after the last one); none without
  // such a tag.
  struct DateMark {
    std::string text;
    size_t segment = 0;
  };
  std::optional<DateMark> firstDate;
  std::optional<DateMark> lastDate;
  // Master playlists: the variants and the renditions, in playlist order.
  std::vector<VariantEntry> variants;
  std::vector<RenditionEntry> renditions;
  // The variables its EXT-X-DEFINE tags define (imported ones included), by
  // name: what the media playlists of a master playlist may import.
  std::map<std::string, std::string> variables;
};

// What EXT-X-DEFINE reads from outside the playlist.
struct DefineContext {
  // The playlist's URL (after redirects): QUERYPARAM takes a parameter of
  // its query. "" for a local file, which has none.
  std::string url;
  // The master playlist's variables, for IMPORT; null when there is none
  // (the playlist was given itself).
  const std::map<std::string, std::string>* imports = nullptr;
};

// The most text a playlist may have: far above any real one (100,000
// segments take about 10 MB), and a bound on what a hostile source can
// make the tool hold.
inline constexpr size_t kMaxPlaylistBytes = size_t{64} << 20;

// Reads `source` to its end (failing with "playlist larger than 64 MiB"
// past kMaxPlaylistBytes), then parses the whole text strictly (RFC 8216).
// A read error is returned unchanged; the first line that fails ends
// parsing with its error. Lines end at LF, CR LF or a lone CR and are
// trimmed; a UTF-8 byte order mark before the first line is skipped.
// The kind is that of the last line that tells one. After all lines:
// "#EXTM3U absent" when no line reads exactly "#EXTM3U", "Can't detect
// playlist type" when no line tells the kind, and, for a media playlist,
// an error naming the first URI line without an EXTINF before it (such a
// line makes no segment, and downloading the rest would lose it). A master
// playlist comes back with no segments and no maps, but with its variants
// and renditions; a media playlist with none of those. In a master
// playlist, an EXT-X-STREAM-INF without a URI line after it, an
// EXT-X-I-FRAME-STREAM-INF without a URI and a number or resolution that
// does not read are errors naming the tag and attribute ("EXT-X-STREAM-INF
// BANDWIDTH: parsing \"x\": invalid syntax"). Tags the tool does not know
// are ignored. Linear in the size of the text; the source is not
// closed.
//
// Variables: an EXT-X-DEFINE tag defines one with NAME and VALUE, takes
// the master playlist's with IMPORT, or a parameter of the playlist URL's
// query (percent-decoded) with QUERYPARAM; "{$name}" in URI lines and in
// quoted attribute values of later lines is replaced with its value. A
// reference to a variable not defined before it, an IMPORT or QUERYPARAM
// that finds nothing, or a name defined twice is an error naming the
// variable ("EXT-X-DEFINE: variable \"x\" is not defined", ...).
//
// An EXT-X-GAP tag marks the segment after it (SegmentEntry::gap), and the
// ad breaks' tags the segments inside them (SegmentEntry::ad).
[[nodiscard]] std::expected<Playlist, Error> parsePlaylist(Source& source,
                                                           const DefineContext& context = {});
[[nodiscard]] std::expected<Playlist, Error> parsePlaylistText(
    std::string_view text, const DefineContext& context = {});

// The reading half of parsePlaylist: the whole text of `source`. Errors:
// the source's, unchanged, or ErrPlaylistTooLarge.
[[nodiscard]] std::expected<std::string, Error> ReadPlaylistText(Source& source);

// "playlist larger than 64 MiB". err.Is(ErrPlaylistTooLarge).
extern const Error ErrPlaylistTooLarge;

// The error of a media playlist that lists no segment to download, "the
// playlist lists no segments", or only segments marked as gaps, "every
// segment of the playlist is marked as a gap"; none when it lists one to
// download, or when it is `recording` (a live playlist may list its first
// segments later).
[[nodiscard]] Error RequireSegments(const Playlist& pl, bool recording);

}  // namespace hlsfetch
