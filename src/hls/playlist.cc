
#include "hls/playlist.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

#include "base/quote.h"
#include "base/url.h"
#include "hls/adbreak.h"
#include "hls/summary.h"

namespace hlsfetch {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trim(std::string_view s, std::string_view chars = kSpace) {
  size_t b = s.find_first_not_of(chars);
  if (b == s.npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The scanner's words for a number that does not read.
Error numberError(std::string_view text, bool outOfRange) {
  return Error::New("parsing " + Quote(text) + ": " +
                    (outOfRange ? "value out of range" : "invalid syntax"));
}

// A decimal-integer: digits only, no sign, no spaces.
std::expected<uint64_t, Error> parseUint(std::string_view s) {
  uint64_t v = 0;
  if (s.empty() || !isDigit(s.front())) return std::unexpected(numberError(s, false));
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(numberError(s, true));
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(numberError(s, false));
  }
  return v;
}

std::expected<int64_t, Error> parseInt63(std::string_view s) {
  auto v = parseUint(s);
  if (!v) return std::unexpected(v.error());
  if (*v > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(numberError(s, true));
  return static_cast<int64_t>(*v);
}

// A decimal-floating-point, or with `sign` a signed one: digits with an
// optional fraction, nothing else (no exponent, no "inf" or "nan").
std::expected<double, Error> parseDecimal(std::string_view s, bool sign = false) {
  std::string_view digits = s;
  if (sign && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  size_t dots = 0;
  size_t count = 0;
  for (char c : digits) {
    if (c == '.') {
      ++dots;
    } else if (isDigit(c)) {
      ++count;
    } else {
      return std::unexpected(numberError(s, false));
    }
  }
  if (count == 0 || dots > 1) return std::unexpected(numberError(s, false));
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v))) {
    return std::unexpected(numberError(s, true));
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::unexpected(numberError(s, false));
  }
  return v;
}

// Reads exactly `width` digits at s[pos] into `out`.
bool digitsAt(std::string_view s, size_t pos, size_t width, int& out) {
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// An ISO 8601 date and time with a time zone, as playlists write it:
// YYYY-MM-DDThh:mm:ss[.fraction] followed by Z, +hh:mm, +hhmm or +hh.
bool validDateTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digitsAt(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, hour) || s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;

  std::string_view zone = s.substr(19);
  if (!zone.empty() && zone.front() == '.') {
    size_t n = 1;
    while (n < zone.size() && isDigit(zone[n])) ++n;
    if (n == 1) return false;
    zone.remove_prefix(n);
  }
  if (zone == "Z" || zone == "z") return true;
  if (zone.empty() || (zone.front() != '+' && zone.front() != '-')) return false;
  int zh = 0, zm = 0;
  if (!digitsAt(zone, 1, 2, zh) || zh > 23) return false;
  if (zone.size() == 3) return true;
  size_t mpos = zone[3] == ':' ? 4 : 3;
  return zone.size() == mpos + 2 && digitsAt(zone, mpos, 2, zm) && zm <= 59;
}

}  // namespace

bool IsDateTime(std::string_view text) { return validDateTime(text); }

namespace {

Error dateError(std::string_view tag, std::string_view text) {
  return Error::New(std::string(tag) + ": parsing time " + Quote(text) +
                    ": not an ISO 8601 date and time");
}

// Calls fn(name, value) for each NAME=value of an attribute list. A value
// in double quotes may hold commas and is handed over with its quotes;
// any other value runs to the next comma. Items without "=" are skipped.
template <typename Fn>
void forEachAttribute(std::string_view list, Fn&& fn) {
  size_t i = 0;
  while (i < list.size()) {
    size_t stop = list.find_first_of("=,", i);
    if (stop == list.npos) return;
    if (list[stop] == ',') {
      i = stop + 1;
      continue;
    }
    std::string_view name = trim(list.substr(i, stop - i));
    size_t v = stop + 1;
    while (v < list.size() && list[v] == ' ') ++v;
    size_t end;
    if (v < list.size() && list[v] == '"') {
      size_t close = list.find('"', v + 1);
      end = close == list.npos ? list.size() : close + 1;
    } else {
      end = list.find(',', v);
      if (end == list.npos) end = list.size();
    }
    fn(name, list.substr(v, end - v));
    size_t comma = list.find(',', end);
    if (comma == list.npos) return;
    i = comma + 1;
  }
}

// An attribute value as the program uses it: spaces and double quotes
// removed at both ends.
std::string_view attrText(std::string_view v) { return trim(v, " \""); }

// "<length>[@<offset>]"
std::expected<ByteRange, Error> parseByteRange(std::string_view s) {
  ByteRange r;
  size_t at = s.find('@');
  std::string_view length = s.substr(0, at);
  auto n = parseInt63(length);
  if (!n) {
    return std::unexpected(
        Error::New("Byterange sub-range length value parsing error: " + n.error().message()));
  }
  r.length = *n;
  if (at != s.npos) {
    auto o = parseInt63(s.substr(at + 1));
    if (!o) {
      return std::unexpected(
          Error::New("Byterange sub-range offset value parsing error: " + o.error().message()));
    }
    r.offset = *o;
  }
  return r;
}

// "<width>x<height>", two decimal-integers.
std::expected<std::pair<int64_t, int64_t>, Error> parseResolution(std::string_view s) {
  size_t x = s.find('x');
  if (x == s.npos) return std::unexpected(numberError(s, false));
  auto w = parseInt63(s.substr(0, x));
  if (!w) return std::unexpected(w.error());
  auto h = parseInt63(s.substr(x + 1));
  if (!h) return std::unexpected(h.error());
  return std::pair{*w, *h};
}

// The attributes of an EXT-X-STREAM-INF or EXT-X-I-FRAME-STREAM-INF tag.
// Errors name the tag and the attribute.
std::expected<VariantEntry, Error> parseVariant(std::string_view tag, std::string_view list) {
  VariantEntry v;
  Error err;
  auto fail = [&](std::string_view attr, const Error& cause) {
    if (!err) err = Error::Wrap(std::string(tag) + " " + std::string(attr), cause);
  };
  forEachAttribute(list, [&](std::string_view n, std::string_view raw) {
    std::string_view text = attrText(raw);
    if (n == "BANDWIDTH") {
      if (auto b = parseInt63(text)) {
        v.bandwidth = *b;
      } else {
        fail(n, b.error());
      }
    } else if (n == "RESOLUTION") {
      if (auto r = parseResolution(text)) {
        v.width = r->first;
        v.height = r->second;
      } else {
        fail(n, r.error());
      }
    } else if (n == "AVERAGE-BANDWIDTH") {
      if (auto b = parseInt63(text)) {
        v.averageBandwidth = *b;
      } else {
        fail(n, b.error());
      }
    } else if (n == "VIDEO-RANGE") {
      v.videoRange = text;
    } else if (n == "FRAME-RATE") {
      if (auto f = parseDecimal(text)) {
        v.frameRate = *f;
      } else {
        fail(n, f.error());
      }
    } else if (n == "CODECS") {
      v.codecs = text;
    } else if (n == "AUDIO") {
      v.audio = text;
    } else if (n == "SUBTITLES") {
      v.subtitles = text;
    } else if (n == "URI") {
      v.uri = text;
    }
  });
  if (err) return std::unexpected(err);
  return v;
}

RenditionEntry parseRendition(std::string_view list) {
  RenditionEntry r;
  forEachAttribute(list, [&](std::string_view n, std::string_view raw) {
    std::string_view text = attrText(raw);
    if (n == "TYPE") {
      r.type = text;
    } else if (n == "GROUP-ID") {
      r.groupId = text;
    } else if (n == "NAME") {
      r.name = text;
    } else if (n == "LANGUAGE") {
      r.language = text;
    } else if (n == "URI") {
      r.uri = text;
    } else if (n == "DEFAULT") {
      r.isDefault = text == "YES";
    } else if (n == "CHANNELS") {
      r.channels = text;
    } else if (n == "AUTOSELECT") {
      r.autoselect = text == "YES";
    } else if (n == "CHARACTERISTICS") {
      r.characteristics = text;
    }
  });
  return r;
}

KeyEntry parseKey(std::string_view value) {
  KeyEntry key;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (n == "METHOD") {
      key.method = attrText(v);
    } else if (n == "URI") {
      key.uri = attrText(v);
    } else if (n == "IV") {
      key.ivText = attrText(v);
    }
  });
  return key;
}

// An EXT-X-DATERANGE's dates must be dates, though nothing keeps them.
Error checkDateRange(std::string_view name, std::string_view value) {
  Error err;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (!err && (n == "START-DATE" || n == "END-DATE") && !validDateTime(attrText(v))) {
      err = dateError(std::string(name) + " " + std::string(n), attrText(v));
    }
  });
  return err;
}

// The break an EXT-X-DATERANGE marks, if any: SCTE35-OUT, CUE or an
// interstitial open one (the last two only with a length), SCTE35-IN alone
// closes one.
std::optional<CueMark> dateRangeMark(std::string_view value, size_t segment) {
  std::string_view start, endDate;
  std::optional<double> seconds;
  bool out = false, in = false, insert = false;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (n == "START-DATE") {
      start = attrText(v);
    } else if (n == "END-DATE") {
      endDate = attrText(v);
    } else if (n == "DURATION" || (n == "PLANNED-DURATION" && !seconds)) {
      if (auto d = parseDecimal(attrText(v))) seconds = *d;
    } else if (n == "SCTE35-OUT") {
      out = true;
    } else if (n == "SCTE35-IN") {
      in = true;
    } else if (n == "CUE" || (n == "CLASS" && attrText(v) == "com.apple.hls.interstitial")) {
      insert = true;
    }
  });
  if (start.empty() || (!out && !in && !insert)) return std::nullopt;
  CueMark mark{CueMark::Kind::kRangeOut, segment, 0, DateTimeMillis(start), -1};
  if (!out && !insert) {
    mark.kind = CueMark::Kind::kRangeIn;
  } else if (!endDate.empty()) {
    mark.end = DateTimeMillis(endDate);
  } else if (seconds) {
    mark.end = mark.start + static_cast<int64_t>(*seconds * 1000 + 0.5);
  } else if (!out) {
    // An insertion at a point, without a length, covers no segment.
    return std::nullopt;
  }
  return mark;
}

// The mark of a tag that MarkAdBreaks reads, one already checked: a cue
// tag (EXT-X-CUE-OUT's length written bare, "30", or as DURATION=30), a
// date range or a segment's date.
std::optional<CueMark> cueMark(std::string_view name, std::string_view value, size_t segment) {
  if (name == "EXT-X-DATERANGE") return dateRangeMark(value, segment);
  if (name == "EXT-X-PROGRAM-DATE-TIME") {
    return CueMark{CueMark::Kind::kDate, segment, 0, DateTimeMillis(value), -1};
  }
  CueMark mark{CueMark::Kind::kOut, segment, 0, 0, -1};
  if (name == "EXT-X-CUE-IN" || name == "EXT-X-CUE-OUT-CONT") {
    mark.kind = name == "EXT-X-CUE-IN" ? CueMark::Kind::kIn : CueMark::Kind::kCont;
    return mark;
  }
  if (name != "EXT-X-CUE-OUT") return std::nullopt;
  std::string_view length = value;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (n == "DURATION") length = attrText(v);
  });
  if (auto d = parseDecimal(trim(length, " \"")); d && *d > 0) mark.seconds = *d;
  return mark;
}

// EXT-X-START is checked, not kept: the download starts at the first segment.
Error checkStart(std::string_view value) {
  Error err;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (err) return;
    if (n == "TIME-OFFSET") {
      if (auto t = parseDecimal(v, true); !t) {
        err = Error::New("Invalid TIME-OFFSET: " + std::string(v) + ": " + t.error().message());
      }
    } else if (n == "PRECISE" && v != "YES" && v != "NO") {
      err = Error::New("value must be YES or NO");
    }
  });
  return err;
}

enum class Tells { kNothing, kMedia, kMaster };

// A name a variable may have: letters, digits, "-" and "_".
bool validVariableName(std::string_view name) {
  if (name.empty()) return false;
  return std::ranges::all_of(name, [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

Error undefinedVariable(std::string_view name) {
  return Error::New("EXT-X-DEFINE: variable " + Quote(name) + " is not defined");
}

// The value of parameter `name` in the query of `url`, percent-decoded.
std::optional<std::string> queryParam(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == url.npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq)) != name) continue;
    return eq == pair.npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

class Parser {
 public:
  // Room for `segments` segments, so that a long playlist is not copied as
  // the list grows.
  Parser(size_t segments, const DefineContext& context) : context_(context) {
    pl_.segments.reserve(segments);
  }
  Error Line(std::string_view line);
  std::expected<Playlist, Error> Finish();

 private:
  Error Tag(std::string_view line, std::string_view name, std::string_view value);
  Error UriLine(std::string_view line);
  // The tags that do more than set a field, each its own step of Tag.
  Error infTag(std::string_view line, std::string_view value);
  Error mapTag(std::string_view value);
  Error numberTag(std::string_view name, std::string_view value);
  Error Define(std::string_view value);
  // `text` with each "{$name}" replaced, within quoted strings only when
  // `quotedOnly`.
  std::expected<std::string, Error> Substitute(std::string_view text, bool quotedOnly) const;

  const DefineContext& context_;
  Playlist pl_;
  bool gap_ = false;
  bool sawHeader_ = false;
  Tells kind_ = Tells::kNothing;

  // What the tags since the last segment say about the next one.
  bool inf_ = false;
  double duration_ = 0;
  std::optional<ByteRange> range_;
  bool discontinuity_ = false;
  bool scte35_ = false;
  // The date of the next segment's EXT-X-PROGRAM-DATE-TIME tag.
  std::optional<int64_t> pendingDate_;
  std::optional<KeyEntry> pendingKey_;
  // The tags that mark ad breaks, for MarkAdBreaks.
  std::vector<CueMark> cues_;

  // The last EXT-X-KEY tag of all, for the maps that follow it.
  std::optional<KeyEntry> lastKey_;
  int mapIndex_ = -1;

  // The first URI line without an EXTINF before it.
  std::string strayUri_;

  // An EXT-X-STREAM-INF waiting for its URI line.
  std::optional<VariantEntry> pendingVariant_;
};

std::expected<std::string, Error> Parser::Substitute(std::string_view text,
                                                     bool quotedOnly) const {
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') quoted = !quoted;
    if ((quoted || !quotedOnly) && text.compare(i, 2, "{$") == 0) {
      size_t close = text.find('}', i + 2);
      if (close != text.npos) {
        std::string_view name = text.substr(i + 2, close - i - 2);
        if (validVariableName(name)) {
          auto it = pl_.variables.find(std::string(name));
          if (it == pl_.variables.end()) return std::unexpected(undefinedVariable(name));
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

Error Parser::Define(std::string_view value) {
  std::string name, import, param;
  std::optional<std::string> given;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (n == "NAME") {
      name = attrText(v);
    } else if (n == "VALUE") {
      given = std::string(attrText(v));
    } else if (n == "IMPORT") {
      import = attrText(v);
    } else if (n == "QUERYPARAM") {
      param = attrText(v);
    }
  });
  const std::string& key = !name.empty() ? name : !import.empty() ? import : param;
  if (!validVariableName(key)) {
    return Error::New("EXT-X-DEFINE: invalid variable name " + Quote(key));
  }
  if (pl_.variables.contains(key)) {
    return Error::New("EXT-X-DEFINE: variable " + Quote(key) + " is defined twice");
  }
  std::string found;
  if (!name.empty()) {
    if (!given) return Error::New("EXT-X-DEFINE: variable " + Quote(key) + " has no VALUE");
    found = std::move(*given);
  } else if (!import.empty()) {
    if (context_.imports == nullptr) {
      return Error::New("EXT-X-DEFINE: variable " + Quote(key) +
                        " is imported, but the playlist was not read from a master playlist");
    }
    auto it = context_.imports->find(key);
    if (it == context_.imports->end()) {
      return Error::New("EXT-X-DEFINE: variable " + Quote(key) +
                        " is imported, but the master playlist does not define it");
    }
    found = it->second;
  } else {
    auto v = queryParam(context_.url, key);
    if (!v) {
      return Error::New("EXT-X-DEFINE: variable " + Quote(key) +
                        " is not a parameter of the playlist URL's query");
    }
    found = std::move(*v);
  }
  pl_.variables.emplace(key, std::move(found));
  return Error();
}

Error Parser::Line(std::string_view line) {
  line = trim(line);
  if (line.empty()) return Error();
  std::string substituted;
  if (line.find("{$") != line.npos && line.front() != '#') {
    auto s = Substitute(line, false);
    if (!s) return s.error();
    substituted = std::move(*s);
    line = substituted;
  }
  if (line.front() != '#') return UriLine(line);
  if (line == "#EXTM3U") {
    sawHeader_ = true;
    return Error();
  }
  // Everything else that begins with "#" but not "#EXT" is a comment.
  if (!line.starts_with("#EXT")) return Error();
  if (line.find("{$") != line.npos && !line.starts_with("#EXT-X-DEFINE:")) {
    auto s = Substitute(line, true);
    if (!s) return s.error();
    substituted = std::move(*s);
    line = substituted;
  }
  size_t colon = line.find(':');
  std::string_view name = line.substr(1, colon == line.npos ? line.npos : colon - 1);
  std::string_view value = colon == line.npos ? std::string_view() : line.substr(colon + 1);
  return Tag(line, name, value);
}

Error Parser::Tag(std::string_view line, std::string_view name, std::string_view value) {
  Tells tells = Tells::kMedia;

  if (name == "EXTINF") {
    if (Error err = infTag(line, value)) return err;
  } else if (name == "EXT-X-BYTERANGE") {
    auto r = parseByteRange(value);
    if (!r) return r.error();
    range_ = *r;
  } else if (name == "EXT-X-KEY") {
    KeyEntry key = parseKey(value);
    lastKey_ = key;
    pendingKey_ = std::move(key);
  } else if (name == "EXT-X-MAP") {
    if (Error err = mapTag(value)) return err;
  } else if (name == "EXT-X-DISCONTINUITY") {
    discontinuity_ = true;
  } else if (name == "EXT-SCTE35" || name == "EXT-OATCLS-SCTE35" || name == "EXT-X-CUE-OUT" ||
             name == "EXT-X-CUE-OUT-CONT" || name == "EXT-X-CUE-IN") {
    scte35_ = true;
  } else if (name == "EXT-X-PROGRAM-DATE-TIME") {
    if (!validDateTime(value)) return dateError(name, value);
    pl_.lastDate = Playlist::DateMark{std::string(value), pl_.segments.size()};
    pendingDate_ = DateTimeMillis(value);
    if (!pl_.firstDate) pl_.firstDate = pl_.lastDate;
  } else if (name == "EXT-X-DATERANGE") {
    if (Error err = checkDateRange(name, value)) return err;
  } else if (name == "EXT-X-TARGETDURATION" || name == "EXT-X-MEDIA-SEQUENCE" ||
             name == "EXT-X-DISCONTINUITY-SEQUENCE" || name == "EXT-X-BITRATE" ||
             name == "EXT-X-VERSION") {
    if (Error err = numberTag(name, value)) return err;
  } else if (name == "EXT-X-ENDLIST") {
    pl_.endList = true;
  } else if (name == "EXT-X-PLAYLIST-TYPE") {
    if (value != "VOD" && value != "EVENT") {
      return Error::New("EXT-X-PLAYLIST-TYPE: " + Quote(value) + " is neither VOD nor EVENT");
    }
    pl_.playlistType = std::string(value);
  } else if (name == "EXT-X-SKIP") {
    // A delta update leaves out segments that the client is meant to have
    // from an earlier load; downloading it would silently lose them.
    return Error::New("EXT-X-SKIP: a delta update lacks the segments it skips");
  } else if (name == "EXT-X-GAP") {
    gap_ = true;
  } else if (name == "EXT-X-DEFINE") {
    if (Error err = Define(value)) return err;
    tells = Tells::kNothing;
  } else if (name == "EXT-X-I-FRAMES-ONLY" || name == "EXT-X-ALLOW-CACHE" ||
             name == "EXT-X-SERVER-CONTROL" || name == "EXT-X-PART-INF" || name == "EXT-X-PART" ||
             name == "EXT-X-PRELOAD-HINT" || name == "EXT-X-RENDITION-REPORT") {
    // Media playlist tags the download has no use for.
  } else if (name == "EXT-X-STREAM-INF") {
    auto v = parseVariant(name, value);
    if (!v) return v.error();
    // Its URI is the next URI line.
    pendingVariant_ = std::move(*v);
    tells = Tells::kMaster;
  } else if (name == "EXT-X-I-FRAME-STREAM-INF") {
    auto v = parseVariant(name, value);
    if (!v) return v.error();
    if (v->uri.empty()) return Error::New("EXT-X-I-FRAME-STREAM-INF: missing URI");
    v->iFrameOnly = true;
    pl_.variants.push_back(std::move(*v));
    tells = Tells::kMaster;
  } else if (name == "EXT-X-MEDIA") {
    pl_.renditions.push_back(parseRendition(value));
    tells = Tells::kMaster;
  } else if (name == "EXT-X-START") {
    if (Error err = checkStart(value)) return err;
    tells = Tells::kNothing;
  } else {
    // EXT-X-INDEPENDENT-SEGMENTS, the session tags of master
    // playlists and unknown tags: allowed in either kind, nothing to keep.
    tells = Tells::kNothing;
  }

  if (auto mark = cueMark(name, value, pl_.segments.size())) cues_.push_back(*mark);
  if (tells != Tells::kNothing) kind_ = tells;
  return Error();
}

Error Parser::infTag(std::string_view line, std::string_view value) {
  size_t comma = value.find(',');
  if (comma == value.npos) return Error::New("could not parse: " + Quote(line));
  auto d = parseDecimal(value.substr(0, comma));
  if (!d) return Error::New("Duration parsing error: " + d.error().message());
  inf_ = true;
  duration_ = *d;
  return Error();
}

Error Parser::mapTag(std::string_view value) {
  MapEntry map;
  bool hasUri = false;
  Error err;
  forEachAttribute(value, [&](std::string_view n, std::string_view v) {
    if (n == "URI") {
      map.uri = attrText(v);
      hasUri = true;
    } else if (n == "BYTERANGE" && !err) {
      auto r = parseByteRange(attrText(v));
      if (r) {
        map.byteRange = *r;
      } else {
        err = r.error();
      }
    }
  });
  if (err) return err;
  if (!hasUri) return Error::New("EXT-X-MAP: missing URI");
  // A map is encrypted with the key in force where it stands.
  map.key = lastKey_;
  pl_.maps.push_back(std::move(map));
  mapIndex_ = static_cast<int>(pl_.maps.size()) - 1;
  return Error();
}

// The tags whose value is one number.
Error Parser::numberTag(std::string_view name, std::string_view value) {
  if (name == "EXT-X-TARGETDURATION") {
    auto d = parseDecimal(value);
    if (!d) return Error::Wrap(name, d.error());
    pl_.targetDuration = *d;
    return Error();
  }
  auto n = parseUint(value);
  if (!n) return Error::Wrap(name, n.error());
  if (name == "EXT-X-MEDIA-SEQUENCE") {
    // Only the value before the first segment numbers the segments.
    if (pl_.segments.empty()) pl_.mediaSequence = *n;
  } else if (name == "EXT-X-VERSION") {
    if (*n > INT_MAX) return Error::Wrap(name, numberError(value, true));
    pl_.version = static_cast<int>(*n);
  }
  return Error();
}

Error Parser::UriLine(std::string_view line) {
  if (!inf_ && pendingVariant_) {
    // Should the playlist turn out to be a media playlist after all, this
    // line is still one that names no segment.
    if (strayUri_.empty()) strayUri_ = line;
    pendingVariant_->uri = line;
    pl_.variants.push_back(std::move(*pendingVariant_));
    pendingVariant_.reset();
    return Error();
  }
  if (!inf_) {
    // Tags that describe one segment cannot wait for a later one when
    // there has been none at all.
    if (pl_.segments.empty() && (range_ || discontinuity_ || scte35_)) {
      return Error::New("playlist is empty");
    }
    // Not a segment. In a master playlist this is a variant's URI; in a
    // media playlist it is a segment the download would silently leave
    // out, which Finish reports once the kind is known.
    if (strayUri_.empty()) strayUri_ = line;
    range_.reset();
    return Error();
  }
  SegmentEntry& seg = pl_.segments.emplace_back();
  seg.sequenceNumber = pl_.segments.size() == 1
                           ? pl_.mediaSequence
                           : pl_.segments[pl_.segments.size() - 2].sequenceNumber + 1;
  seg.uri = line;
  seg.keyInfo = pendingKey_;
  pendingKey_.reset();
  seg.duration = duration_;
  seg.byteRange = range_;
  seg.mapIndex = mapIndex_;
  seg.discontinuity = discontinuity_;
  seg.gap = gap_;
  if (pendingDate_) {
    seg.date = pendingDate_;
  } else if (pl_.segments.size() > 1) {
    const SegmentEntry& before = pl_.segments[pl_.segments.size() - 2];
    // A duration past any real one would not fit the count of milliseconds.
    if (before.date && before.duration >= 0 && before.duration < 1e9) {
      seg.date = *before.date + std::llround(before.duration * 1000);
    }
  }
  pendingDate_.reset();

  inf_ = false;
  gap_ = false;
  duration_ = 0;
  range_.reset();
  discontinuity_ = false;
  scte35_ = false;
  return Error();
}

std::expected<Playlist, Error> Parser::Finish() {
  if (!sawHeader_) return std::unexpected(Error::New("#EXTM3U absent"));
  if (kind_ == Tells::kNothing) return std::unexpected(Error::New("Can't detect playlist type"));
  if (kind_ == Tells::kMaster) {
    // A variant without its URI would be listed with none, or not at all.
    if (pendingVariant_) return std::unexpected(Error::New("EXT-X-STREAM-INF without a URI line"));
    pl_.kind = PlaylistKind::kMaster;
    pl_.segments.clear();
    pl_.maps.clear();
    pl_.firstDate.reset();
    pl_.lastDate.reset();
    return std::move(pl_);
  }
  pl_.variants.clear();
  pl_.renditions.clear();
  if (!strayUri_.empty()) {
    return std::unexpected(Error::New("segment URI without EXTINF: " + Quote(strayUri_)));
  }
  pl_.kind = PlaylistKind::kMedia;
  MarkAdBreaks(pl_.segments, cues_);
  return std::move(pl_);
}

// Collects a whole source in memory, up to kMaxPlaylistBytes.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  WriteResult Write(std::span<const uint8_t> p) override {
    if (p.size() > kMaxPlaylistBytes - out_.size()) return {0, ErrPlaylistTooLarge};
    out_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {static_cast<int64_t>(p.size()), Error()};
  }

 private:
  std::string& out_;
};

}  // namespace

std::expected<Playlist, Error> parsePlaylistText(std::string_view text,
                                                 const DefineContext& context) {
  // One segment per EXTINF line, and no more than the shortest segment
  // ("#EXTINF:1,\na\n") fits: garbage cannot make it reserve more than
  // parsing it would take.
  size_t infs = 0;
  for (size_t at = text.find("#EXTINF"); at != text.npos; at = text.find("#EXTINF", at + 7)) {
    ++infs;
  }
  Parser parser(std::min(infs, text.size() / 13), context);
  // Editors that save UTF-8 with a byte order mark would hide the header
  // behind it; it is no part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // A line ends at LF, CR LF or a lone CR, which is how some old editors
  // end lines (neither belongs inside a URI or a quoted value). Each of the
  // two is looked for once past each point, so the scan stays linear.
  size_t pos = 0;
  size_t lf = text.find('\n');
  size_t cr = text.find('\r');
  while (pos < text.size()) {
    if (lf < pos) lf = text.find('\n', pos);
    if (cr < pos) cr = text.find('\r', pos);
    size_t end = std::min(lf, cr);
    if (end == text.npos) end = text.size();
    if (Error err = parser.Line(text.substr(pos, end - pos))) return std::unexpected(err);
    pos = end + (end == cr && lf == cr + 1 ? 2 : 1);
  }
  return parser.Finish();
}

const Error ErrPlaylistTooLarge =
    Error::New("playlist larger than " + std::to_string(kMaxPlaylistBytes >> 20) + " MiB");

std::expected<std::string, Error> ReadPlaylistText(Source& source) {
  std::string text;
  StringSink sink(text);
  if (Error err = source.WriteTo(sink)) return std::unexpected(err);
  return text;
}

std::expected<Playlist, Error> parsePlaylist(Source& source, const DefineContext& context) {
  auto text = ReadPlaylistText(source);
  if (!text) return std::unexpected(text.error());
  return parsePlaylistText(*text, context);
}

bool MayGrow(const Playlist& pl) { return !pl.endList && pl.playlistType != "VOD"; }

Error RequireSegments(const Playlist& pl, bool recording) {
  if (recording) return Error();
  // The walk stops at the first segment without a URI.
  auto end = std::ranges::find_if(pl.segments,
                                  [](const SegmentEntry& seg) { return seg.uri.empty(); });
  if (end == pl.segments.begin()) return Error::New("the playlist lists no segments");
  // Gaps have no place in the output: one of nothing but gaps holds no media.
  if (std::all_of(pl.segments.begin(), end, [](const SegmentEntry& seg) { return seg.gap; })) {
    return Error::New("every segment of the playlist is marked as a gap");
  }
  return Error();
}

}  // namespace hlsfetch
