
#include "hls/variant.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <utility>

#include "base/quote.h"
#include "base/url.h"

namespace hlsfetch {

namespace {

// `value` with at most `decimals` decimals, trailing zeros and a bare point
// dropped.
std::string Decimal(double value, int decimals) {
  // With 2 decimals, 2.50 becomes "2.5" and 3.00 becomes "3".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s = buf;
  // Without this check, a value printed with no decimals would lose real zeros, 100 turning into
  // 1.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

int64_t Area(const VariantEntry& v) { return v.width * v.height; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // `std::tolower` is undefined for negative values other than EOF, so a plain `char` has to pass
  // through `unsigned char` first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A LANGUAGE as lines show it: a well-formed tag (letters, digits, "-")
// as it is, anything else quoted, so that no byte of the playlist's
// reaches the terminal raw.
std::string shownLanguage(std::string_view tag) {
  const bool plain = std::all_of(tag.begin(), tag.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || c == '-';
  });
  return plain ? std::string(tag) : Quote(tag);
}

// Whether language tag `tag` is `want` or narrows it ("pt-BR" for "pt").
bool LanguageMatches(std::string_view tag, std::string_view want) {
  const std::string t = Lower(tag);
  const std::string w = Lower(want);
  // The hyphen test keeps "en" from matching "eng". Indexing is in range because a tag that starts
  // with `w` but differs from it must be longer. An empty `want` matches nothing, not even a
  // rendition without a language.
  return !w.empty() && (t == w || (t.starts_with(w) && t[w.size()] == '-'));
}

// " 1 en \"English\", 2 fr \"French\"": a group's renditions as its
// listing numbers them, " none" for none.
std::string groupMembers(const Playlist& master,
                         const std::vector<std::pair<size_t, int64_t>>& members) {
  if (members.empty()) return " none";
  std::string text;
  for (size_t k = 0; k < members.size(); ++k) {
    const RenditionEntry& r = master.renditions[members[k].first];
    text += k == 0 ? " " : ", ";
    text += std::to_string(members[k].second);
    if (!r.language.empty()) {
      text += ' ';
      text += shownLanguage(r.language);
    }
    text += ' ';
    text += Quote(r.name);
  }
  return text;
}

// -audio and -subs alike: `type` is the rendition TYPE, `group` the
// variant's group for it, `word` how errors name the kind.
std::expected<std::vector<size_t>, Error> ChooseRenditions(const Playlist& master,
                                                           std::string_view type,
                                                           std::string_view group,
                                                           const RenditionChoice& choice,
                                                           std::string_view flag,
                                                           std::string_view word,
                                                           bool takeDefault) {
  using Kind = RenditionChoice::Kind;
  const std::string head = std::string(flag) + " " + choice.text + ": ";
  if (group.empty()) {
    if (choice.kind == Kind::kDefault) return std::vector<size_t>{};
    return std::unexpected(Error::New(head + "the variant has no " + std::string(word) + " group"));
  }
  // The group's renditions, with their numbers in the listing.
  std::vector<std::pair<size_t, int64_t>> members;
  int64_t number = 0;
  for (size_t i = 0; i < master.renditions.size(); ++i) {
    const RenditionEntry& r = master.renditions[i];
    if (r.type != type) continue;
    ++number;
    if (r.groupId == group) members.emplace_back(i, number);
  }
  std::vector<size_t> chosen;
  // Of several that match, the one a player would take.
  auto preferred = [&](const std::vector<size_t>& matches) {
    for (size_t i : matches) {
      if (master.renditions[i].isDefault) return i;
    }
    return matches.front();
  };
  switch (choice.kind) {
    case Kind::kDefault: {
      if (!takeDefault || members.empty()) return std::vector<size_t>{};
      std::vector<size_t> all;
      for (const auto& m : members) all.push_back(m.first);
      chosen.push_back(preferred(all));
      break;
    }
    case Kind::kAll:
      for (const auto& m : members) chosen.push_back(m.first);
      break;
    case Kind::kNumber:
      for (const auto& m : members) {
        if (m.second == choice.number) chosen.push_back(m.first);
      }
      break;
    case Kind::kText: {
      std::vector<size_t> byLanguage, byName;
      for (const auto& m : members) {
        const RenditionEntry& r = master.renditions[m.first];
        if (LanguageMatches(r.language, choice.text)) byLanguage.push_back(m.first);
        if (Lower(r.name) == Lower(choice.text)) byName.push_back(m.first);
      }
      if (!byLanguage.empty()) {
        chosen.push_back(preferred(byLanguage));
      } else if (!byName.empty()) {
        chosen.push_back(preferred(byName));
      }
      break;
    }
  }
  if (chosen.empty() && choice.kind != Kind::kDefault) {
    return std::unexpected(Error::New(head + "no " + std::string(word) + " rendition of group " +
                                      Quote(group) + " matches; it has" +
                                      groupMembers(master, members)));
  }
  // Those in the variant's own stream need nothing more.
  std::erase_if(chosen, [&](size_t i) { return master.renditions[i].uri.empty(); });
  return chosen;
}

std::string DescribeRendition(const RenditionEntry& r, std::string_view location) {
  std::string out = "group " + Quote(r.groupId);
  if (!r.language.empty()) out += ", language " + shownLanguage(r.language);
  if (!r.name.empty()) out += ", " + Quote(r.name);
  if (!r.channels.empty()) {
    out += ", " + r.channels;
    out += r.channels == "1" ? " channel" : " channels";
  }
  if (r.isDefault) out += ", default";
  out += ", ";
  out += r.uri.empty() ? std::string("in the variant's stream") : RedactUrl(location);
  return out;
}

}  // namespace

namespace {

const char* const kWantVariant =
    "want best, worst, a variant number from 1, or a height (720p), a size (1280x720), a "
    "bound (720p-) or a codec (h264, hevc, av1, vp9) joined by commas";

// Plain digits: a count from 1, no signs or other bases, and short enough
// to leave no room for overflow; 0 for anything else.
int64_t countOf(std::string_view text) {
  if (text.empty() || text.size() > 9) return 0;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One term of a choice by what a variant is, into `c`; false when it reads
// as none or repeats one of its kind.
bool readTerm(std::string_view term, bool& ranked, VariantChoice& c) {
  static constexpr std::string_view kFamilies[] = {"h264", "hevc", "av1", "vp9"};
  if (term == "best" || term == "worst") {
    if (ranked) return false;
    ranked = true;
    c.kind = term == "best" ? VariantChoice::Kind::kBest : VariantChoice::Kind::kWorst;
    return true;
  }
  if (std::find(std::begin(kFamilies), std::end(kFamilies), term) != std::end(kFamilies)) {
    if (!c.codec.empty()) return false;
    c.codec = term;
    return true;
  }
  if (term.ends_with("p-")) {
    if (c.maxHeight != 0) return false;
    c.maxHeight = countOf(term.substr(0, term.size() - 2));
    return c.maxHeight != 0;
  }
  if (c.height != 0) return false;
  if (term.ends_with('p')) {
    c.height = countOf(term.substr(0, term.size() - 1));
    return c.height != 0;
  }
  const size_t x = term.find('x');
  if (x == std::string_view::npos) return false;
  c.width = countOf(term.substr(0, x));
  c.height = countOf(term.substr(x + 1));
  return c.width != 0 && c.height != 0;
}

bool filtered(const VariantChoice& c) {
  return c.height != 0 || c.maxHeight != 0 || !c.codec.empty();
}

// Whether `v` is all that `c` asks for.
bool matches(const VariantEntry& v, const VariantChoice& c) {
  if (c.height != 0 && v.height != c.height) return false;
  if (c.width != 0 && v.width != c.width) return false;
  if (c.maxHeight != 0 && (v.height <= 0 || v.height > c.maxHeight)) return false;
  return c.codec.empty() || CodecFamily(v.codecs) == c.codec;
}

// " 1 640x360 h264 800 kbit/s, 2 ...": the variants a choice could take.
std::string variantsThere(const Playlist& master) {
  std::string text;
  for (size_t i = 0; i < master.variants.size(); ++i) {
    const VariantEntry& v = master.variants[i];
    if (v.iFrameOnly) continue;
    text += text.empty() ? " " : ", ";
    text += std::to_string(i + 1);
    if (v.width > 0 || v.height > 0) {
      text += ' ';
      text += std::to_string(v.width) + "x" + std::to_string(v.height);
    }
    if (std::string family = CodecFamily(v.codecs); !family.empty()) text += ' ' + family;
    if (v.bandwidth > 0) text += ' ' + FormatBandwidth(v.bandwidth);
  }
  return text;
}

}  // namespace

std::expected<VariantChoice, Error> ParseVariantChoice(std::string_view text) {
  if (text == "best") return VariantChoice{VariantChoice::Kind::kBest, 0};
  if (text == "worst") return VariantChoice{VariantChoice::Kind::kWorst, 0};
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos) {
    const int64_t n = countOf(text);
    if (n < 1) return std::unexpected(Error::New(kWantVariant));
    return VariantChoice{VariantChoice::Kind::kNumber, n};
  }
  VariantChoice c;
  c.text = text;
  bool ranked = false;
  for (std::string_view rest = text;;) {
    const size_t comma = rest.find(',');
    if (!readTerm(rest.substr(0, comma), ranked, c)) {
      return std::unexpected(Error::New(kWantVariant));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "best,worst" and the like ask for nothing a variant is.
  if (!filtered(c)) return std::unexpected(Error::New(kWantVariant));
  return c;
}

std::expected<size_t, Error> ChooseVariant(const Playlist& master, VariantChoice choice) {
  const size_t count = master.variants.size();
  if (choice.kind == VariantChoice::Kind::kNumber) {
    if (choice.number < 1 || static_cast<uint64_t>(choice.number) > count) {
      std::string text = "-variant " + std::to_string(choice.number);
      text += ": the playlist lists ";
      text += std::to_string(count);
      text += count == 1 ? " variant" : " variants";
      return std::unexpected(Error::New(std::move(text)));
    }
    return static_cast<size_t>(choice.number - 1);
  }

  const bool best = choice.kind == VariantChoice::Kind::kBest;
  std::optional<size_t> chosen;
  bool watchable = false;
  for (size_t i = 0; i < count; ++i) {
    const VariantEntry& v = master.variants[i];
    // An I-frame variant is a trick-play track, not something to watch.
    if (v.iFrameOnly) continue;
    watchable = true;
    if (!matches(v, choice)) continue;
    if (!chosen) {
      chosen = i;
      continue;
    }
    const VariantEntry& c = master.variants[*chosen];
    const bool better = best ? v.bandwidth > c.bandwidth : v.bandwidth < c.bandwidth;
    if (better || (v.bandwidth == c.bandwidth && Area(v) > Area(c))) chosen = i;
  }
  if (!chosen) {
    std::string text = "-variant ";
    text += filtered(choice) ? choice.text : best ? "best" : "worst";
    if (watchable) {
      text += ": no variant matches; the playlist has" + variantsThere(master);
    } else {
      text += count == 0 ? ": the playlist lists no variants"
                         : ": the playlist lists only I-frame variants";
    }
    return std::unexpected(Error::New(std::move(text)));
  }
  return *chosen;
}

std::string CodecFamily(std::string_view codecs) {
  static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
      {"avc1", "h264"}, {"avc3", "h264"}, {"hvc1", "hevc"},
      {"hev1", "hevc"}, {"av01", "av1"},  {"vp09", "vp9"}};
  for (std::string_view rest = codecs; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view codec = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (codec.starts_with(' ')) codec.remove_prefix(1);
    codec = codec.substr(0, codec.find('.'));
    for (const auto& [name, family] : kFamilies) {
      if (codec == name) return std::string(family);
    }
  }
  return "";
}

std::string VariantName(const Playlist& master, size_t index) {
  const VariantEntry& v = master.variants[index];
  if (v.iFrameOnly) return "";
  const std::string family = CodecFamily(v.codecs);
  // The family tells variants apart only where they differ in it (a
  // variant that declares none, audio alone, differs in nothing).
  bool mixed = false;
  for (const VariantEntry& other : master.variants) {
    const std::string theirs = other.iFrameOnly ? "" : CodecFamily(other.codecs);
    if (!theirs.empty() && theirs != family) mixed = true;
  }
  std::string name = mixed ? family : "";
  if (v.height > 0) {
    if (!name.empty()) name += ',';
    name += std::to_string(v.height) + "p";
  }
  return name;
}

std::vector<std::string> ListingLines(
    const Playlist& master, const std::function<std::string(const std::string& uri)>& locate) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < master.variants.size(); ++i) {
    const VariantEntry& v = master.variants[i];
    std::string line = "variant " + std::to_string(i + 1);
    if (std::string name = VariantName(master, i); !name.empty()) line += " (" + name + ")";
    lines.push_back(line + ": " + DescribeVariant(v, locate(v.uri)));
  }
  for (std::string& line : DescribeRenditions(master, locate)) lines.push_back(std::move(line));
  return lines;
}

// The unit is picked before rounding: 2750000 gives "2.75 Mbit/s", while 999999 is still below the
// limit and rounds to "1000 kbit/s".
std::string FormatBandwidth(int64_t bitsPerSecond) {
  const double bps = static_cast<double>(bitsPerSecond);
  if (bitsPerSecond >= 1000000) return Decimal(bps / 1e6, 2) + " Mbit/s";
  return Decimal(bps / 1e3, 2) + " kbit/s";
}

// Attributes that are zero or empty are left out. The location always comes last, which is why
// each part can append its own trailing comma.
std::string DescribeVariant(const VariantEntry& v, std::string_view location) {
  std::string out;
  auto add = [&out](const std::string& part) {
    out += part;
    out += ", ";
  };
  if (v.width > 0 || v.height > 0) add(std::to_string(v.width) + "x" + std::to_string(v.height));
  if (v.bandwidth > 0) add(FormatBandwidth(v.bandwidth));
  if (!v.codecs.empty()) add("codecs " + Quote(v.codecs));
  if (v.frameRate > 0) add(Decimal(v.frameRate, 3) + " fps");
  if (!v.audio.empty()) add("audio " + Quote(v.audio));
  if (v.iFrameOnly) add("I-frames only");
  out += RedactUrl(location);
  return out;
}

// Follows the same preference as the default audio choice: the first default of the group, else
// its first member. The result is empty when the variant names no group, the group has no members,
// or the preferred rendition has no URI; in the last case no other member is tried.
std::optional<RenditionEntry> AudioRendition(const Playlist& master, const VariantEntry& v) {
  if (v.audio.empty()) return std::nullopt;
  const RenditionEntry* first = nullptr;
  const RenditionEntry* chosen = nullptr;
  for (const RenditionEntry& r : master.renditions) {
    if (r.type != "AUDIO" || r.groupId != v.audio) continue;
    if (first == nullptr) first = &r;
    if (r.isDefault) {
      chosen = &r;
      break;
    }
  }
  if (chosen == nullptr) chosen = first;
  if (chosen == nullptr || chosen->uri.empty()) return std::nullopt;
  return *chosen;
}

std::vector<std::string> DescribeRenditions(
    const Playlist& master, const std::function<std::string(const std::string& uri)>& locate) {
  std::vector<std::string> lines;
  // Audio lines come first, then subtitles, each numbered from 1 over all groups. ChooseRenditions
  // relies on this numbering.
  for (const auto& [type, word] : {std::pair{"AUDIO", "audio "}, {"SUBTITLES", "subtitles "}}) {
    int64_t number = 0;
    for (const RenditionEntry& r : master.renditions) {
      if (r.type != type) continue;
      // `locate` is called only for renditions that have a URI.
      const std::string location = r.uri.empty() ? "" : locate(r.uri);
      lines.push_back(word + std::to_string(++number) + ": " + DescribeRendition(r, location));
    }
  }
  return lines;
}

std::expected<RenditionChoice, Error> ParseRenditionChoice(std::string_view text) {
  using Kind = RenditionChoice::Kind;
  if (text.empty()) return RenditionChoice{};
  if (text == "all") return RenditionChoice{Kind::kAll, 0, std::string(text)};
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t n = 0;
    for (char c : text.substr(0, 10)) n = n * 10 + (c - '0');
    if (n < 1 || text.size() > 9) {
      return std::unexpected(Error::New("want a language, a name, a number from 1 or all"));
    }
    return RenditionChoice{Kind::kNumber, n, std::string(text)};
  }
  return RenditionChoice{Kind::kText, 0, std::string(text)};
}

std::expected<std::vector<size_t>, Error> ChooseAudio(const Playlist& master,
                                                      const VariantEntry& v,
                                                      const RenditionChoice& choice) {
  return ChooseRenditions(master, "AUDIO", v.audio, choice, "-audio", "audio", true);
}

std::expected<std::vector<size_t>, Error> ChooseSubtitles(const Playlist& master,
                                                          const VariantEntry& v,
                                                          const RenditionChoice& choice) {
  return ChooseRenditions(master, "SUBTITLES", v.subtitles, choice, "-subs", "subtitle", false);
}

// Judges by the first segment alone and falls back to ".ts" whenever its name yields no plausible
// extension. A playlist with maps is ".mp4" whatever its segments are called.
std::string MediaExtension(const Playlist& media) {
  if (!media.maps.empty()) return ".mp4";
  if (media.segments.empty()) return ".ts";
  std::string_view uri = media.segments.front().uri;
  // The query and fragment go first, since they may hold slashes or dots of their own:
  // "a/seg1.AAC?f=x/y.z" ends up as ".aac".
  uri = uri.substr(0, uri.find_first_of("?#"));
  // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole string.
  uri = uri.substr(uri.rfind('/') + 1);
  const size_t dot = uri.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return ".ts";
  std::string_view ext = uri.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return ".ts";
  std::string out = ".";
  for (char c : ext) {
    auto u = static_cast<unsigned char>(c);
    // The explicit upper bound keeps the result ASCII even if the locale counts higher bytes as
    // letters.
    if (std::isalnum(u) == 0 || u >= 0x80) return ".ts";
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

std::string RenditionTag(const RenditionEntry& r, size_t number) {
  std::string tag;
  for (char c : r.language) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x80 && std::isalnum(u) != 0) || c == '-') tag += c;
  }
  // A tag of dashes alone would make a name like "show.-.vtt".
  if (tag.find_first_not_of('-') == std::string::npos) return std::to_string(number);
  return tag;
}

}  // namespace hlsfetch
