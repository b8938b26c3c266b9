/*
 * Builds the whole listing as one string, JSON or plain lines, and only then writes it, so a
 * playlist that fails to load leaves standard output empty. ListPlaylist loads the playlist,
 * settles which URL its relative URIs resolve against, and branches on the playlist's kind and the
 * JSON setting. MasterJson and MediaJson work from data already in memory; the caller's locate
 * function supplies the places of a master's entries. Each location they write passes through
 * RedactUrl first.
 */
#include "cli/listing.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/url.h"
#include "cli/run.h"
#include "hls/variant.h"
#include "net/client.h"
#include "net/location.h"
#include "net/retry.h"
#include "net/trust.h"

namespace hlsfetch {

namespace {

// A list attribute ("avc1.64001f, mp4a.40.2") as its items, trimmed.
std::vector<std::string> items(std::string_view text) {
  std::vector<std::string> out;
  // Each pass cuts off what stands before the next comma. "a, ,b" gives "a", then a blank that
  // trims to nothing and is dropped, then "b"; a trailing comma adds no item.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item has no comma, and npos + 1 wraps to 0: without this test the same text would
    // come back and the loop would not end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (item.starts_with(' ')) item.remove_prefix(1);
    while (item.ends_with(' ')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
  }
  return out;
}

// A text value, null when empty.
void textOrNull(JsonWriter& w, std::string_view text) {
  if (text.empty()) {
    w.Null();
  } else {
    w.String(text);
  }
}

void stringArray(JsonWriter& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& v : values) w.String(v);
  w.EndArray();
}

void variantJson(JsonWriter& w, const Playlist& master, size_t i, const std::string& location) {
  const VariantEntry& v = master.variants[i];
  w.BeginObject().Key("number").Int(static_cast<int64_t>(i + 1));
  w.Key("name");
  textOrNull(w, VariantName(master, i));
  w.Key("location").String(RedactUrl(location));
  w.Key("bandwidth");
  // Zero or less means the playlist gave no usable value; null keeps a script from reading it as a
  // rate of 0.
  v.bandwidth > 0 ? w.Int(v.bandwidth) : w.Null();
  w.Key("averageBandwidth");
  v.averageBandwidth > 0 ? w.Int(v.averageBandwidth) : w.Null();
  w.Key("resolution");
  // One known dimension is enough for an object, so the other may be written as 0.
  if (v.width > 0 || v.height > 0) {
    w.BeginObject().Key("width").Int(v.width).Key("height").Int(v.height).EndObject();
  } else {
    w.Null();
  }
  w.Key("frameRate");
  v.frameRate > 0 ? w.Number(v.frameRate) : w.Null();
  w.Key("codecs");
  stringArray(w, items(v.codecs));
  w.Key("codecFamily");
  textOrNull(w, CodecFamily(v.codecs));
  w.Key("videoRange");
  textOrNull(w, v.videoRange);
  w.Key("audio");
  textOrNull(w, v.audio);
  w.Key("subtitles");
  textOrNull(w, v.subtitles);
  w.Key("iFrameOnly").Bool(v.iFrameOnly);
  w.EndObject();
}

void renditionJson(JsonWriter& w, const RenditionEntry& r, int64_t number,
                   const std::string& location) {
  w.BeginObject().Key("type").String(r.type).Key("number").Int(number);
  // Group and name stay strings even when empty, unlike the fields that go through textOrNull.
  w.Key("group").String(r.groupId);
  w.Key("language");
  textOrNull(w, r.language);
  w.Key("name").String(r.name);
  w.Key("default").Bool(r.isDefault).Key("autoselect").Bool(r.autoselect);
  w.Key("channels");
  textOrNull(w, r.channels);
  w.Key("characteristics");
  stringArray(w, items(r.characteristics));
  w.Key("location");
  // The raw URI decides, not the resolved location, so null means that the playlist gave none.
  textOrNull(w, r.uri.empty() ? "" : RedactUrl(location));
  w.EndObject();
}

Error writeStdout(const std::string& text) {
  auto out = File::OpenStdout();
  if (!out) return Error::Wrap("write listing", out.error());
  Error err = out->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).err;
  // Closing can fail too, and that also counts as a failed listing. It is checked only after a
  // good write, so the first error is the one reported.
  if (!err) err = out->CloseChecked();
  if (err) return Error::Wrap("write listing", err);
  return Error();
}

}  // namespace

std::string MasterJson(const Playlist& master, std::string_view location,
                       const std::function<std::string(const std::string& uri)>& locate) {
  JsonWriter w;
  w.BeginObject().Key("type").String("master").Key("location").String(RedactUrl(location));
  w.Key("variants").BeginArray();
  for (size_t i = 0; i < master.variants.size(); ++i) {
    variantJson(w, master, i, locate(master.variants[i].uri));
  }
  w.EndArray().Key("renditions").BeginArray();
  for (size_t i = 0; i < master.renditions.size(); ++i) {
    const RenditionEntry& r = master.renditions[i];
    int64_t number = 0;
    // Counts the entries of this type up to and including this one: AUDIO, SUBTITLES, AUDIO are
    // numbered 1, 1, 2. planMaster's renditions are numbered by the same rule, so the two must
    // change together.
    for (size_t k = 0; k <= i; ++k) number += master.renditions[k].type == r.type;
    renditionJson(w, r, number, r.uri.empty() ? "" : locate(r.uri));
  }
  w.EndArray().EndObject();
  return w.text() + "\n";
}

// Holds totals and no segment URIs, which is why it needs no locate function.
std::string MediaJson(const MediaSummary& s, std::string_view location) {
  JsonWriter w;
  w.BeginObject().Key("type").String("media").Key("location").String(RedactUrl(location));
  w.Key("kind").String(s.kind).Key("ended").Bool(s.ended);
  w.Key("segments").Int(static_cast<int64_t>(s.segments));
  w.Key("duration").Number(s.duration).Key("targetDuration").Number(s.targetDuration);
  // Past 2^63 a media sequence would not read back as an integer.
  w.Key("mediaSequence").Int(static_cast<int64_t>(std::min<uint64_t>(s.mediaSequence, INT64_MAX)));
  w.Key("encryption");
  stringArray(w, s.methods);
  w.Key("maps").Int(static_cast<int64_t>(s.maps));
  w.Key("discontinuities").Int(static_cast<int64_t>(s.discontinuities));
  w.Key("gaps").Int(static_cast<int64_t>(s.gaps));
  w.Key("programDateTime");
  // The start alone decides: when it is set, the end is written as it stands.
  if (s.dateStart.empty()) {
    w.Null();
  } else {
    w.BeginObject().Key("start").String(s.dateStart).Key("end").String(s.dateEnd).EndObject();
  }
  w.EndObject();
  return w.text() + "\n";
}

std::expected<void, RunFailure> ListPlaylist(const Settings& s) {
  // The empty stop token can never ask for a stop, so nothing cancels this load through it.
  Client client(ClientOptionsFor(s, {}, std::make_shared<TrustStore>(s.caCert)));
  RetryOptions retry;
  retry.retry = s.retry;
  auto pl = LoadPlaylist(client, s.input, retry);
  if (!pl) return std::unexpected(FailureOf(InStage(ErrPlaylistStage, pl.error())));
  // A master's URIs resolve against where it was read from, after
  // redirects, as a download's do.
  std::string playlistURL = s.playlistURL;
  std::string baseURL = s.baseURL;
  // The redirected URL takes over only if playlistURL was set, which an explicit -baseurl
  // prevents; a base the user chose thus survives a redirect. PlanRun applies the same test, so
  // listed locations match those a download uses.
  if (!s.playlistURL.empty() && IsHttpUrl(pl->url) && pl->url != s.input) {
    playlistURL = pl->url;
    baseURL = BaseURLFor(pl->url, "");
  }
  auto locate = [&](const std::string& uri) {
    return LocateInPlaylist(playlistURL, baseURL, uri);
  };
  std::string text;
  if (pl->playlist.kind == PlaylistKind::kMaster) {
    if (s.json) {
      // The document names the location as it was asked for, even when its entries resolve against
      // the redirected one.
      text = MasterJson(pl->playlist, s.input, locate);
    } else {
      for (const std::string& line : ListingLines(pl->playlist, locate)) text += line + "\n";
    }
  } else {
    const MediaSummary summary = SummarizeMedia(pl->playlist);
    if (s.json) {
      text = MediaJson(summary, s.input);
    } else {
      for (const std::string& line : SummaryLines(summary)) text += line + "\n";
    }
  }
  if (Error err = writeStdout(text)) return std::unexpected(FailureOf(err));
  return {};
}

}  // namespace hlsfetch
