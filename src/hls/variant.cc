
#include "hls/variant.h"

#include <cctype>
#include <cstdio>

#include "base/quote.h"
#include "base/url.h"

namespace hlsfetch {

namespace {

// `value` with at most `decimals` decimals, trailing zeros and a bare point
// dropped.
std::string Decimal(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s = buf;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

int64_t Area(const VariantEntry& v) { return v.width * v.height; }

}  // namespace

std::expected<VariantChoice, Error> ParseVariantChoice(std::string_view text) {
  if (text == "best") return VariantChoice{VariantChoice::Kind::kBest, 0};
  if (text == "worst") return VariantChoice{VariantChoice::Kind::kWorst, 0};
  // Plain digits: a count from 1, no signs or other bases, and short
  // enough to leave no room for overflow.
  int64_t n = 0;
  bool digits = !text.empty() && text.size() <= 9;
  for (size_t i = 0; digits && i < text.size(); ++i) {
    const char c = text[i];
    digits = c >= '0' && c <= '9';
    n = n * 10 + (c - '0');
  }
  if (!digits || n < 1) {
    return std::unexpected(Error::New("want best, worst or a variant number from 1"));
  }
  return VariantChoice{VariantChoice::Kind::kNumber, n};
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
  for (size_t i = 0; i < count; ++i) {
    const VariantEntry& v = master.variants[i];
    // An I-frame variant is a trick-play track, not something to watch.
    if (v.iFrameOnly) continue;
    if (!chosen) {
      chosen = i;
      continue;
    }
    const VariantEntry& c = master.variants[*chosen];
    const bool better = best ? v.bandwidth > c.bandwidth : v.bandwidth < c.bandwidth;
    if (better || (v.bandwidth == c.bandwidth && Area(v) > Area(c))) chosen = i;
  }
  if (!chosen) {
    std::string text = best ? "-variant best" : "-variant worst";
    text += count == 0 ? ": the playlist lists no variants"
                       : ": the playlist lists only I-frame variants";
    return std::unexpected(Error::New(std::move(text)));
  }
  return *chosen;
}

std::string FormatBandwidth(int64_t bitsPerSecond) {
  const double bps = static_cast<double>(bitsPerSecond);
  if (bitsPerSecond >= 1000000) return Decimal(bps / 1e6, 2) + " Mbit/s";
  return Decimal(bps / 1e3, 2) + " kbit/s";
}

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

std::string MediaExtension(const Playlist& media) {
  if (!media.maps.empty()) return ".mp4";
  if (media.segments.empty()) return ".ts";
  std::string_view uri = media.segments.front().uri;
  uri = uri.substr(0, uri.find_first_of("?#"));
  uri = uri.substr(uri.rfind('/') + 1);
  const size_t dot = uri.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return ".ts";
  std::string_view ext = uri.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return ".ts";
  std::string out = ".";
  for (char c : ext) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 || u >= 0x80) return ".ts";
    out += static_cast<char>(std::tolower(u));
  }
  return out;
}

std::string AudioOutputPath(std::string_view output, std::string_view extension) {
  const size_t slash = output.rfind('/');
  const size_t nameStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = output.rfind('.');
  std::string out(output);
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string_view::npos && dot > nameStart) out.resize(dot);
  out += ".audio";
  out += extension;
  return out;
}

}  // namespace hlsfetch
