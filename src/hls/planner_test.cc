#include "hls/planner.h"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/log_capture.h"
#include "support/segments.h"
#include "support/stream.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::Hex;
using testing_support::Seg;
using testing_support::SequenceIv;
using testing_support::WriteFile;

// The key fetcher of these tests: the first 16 bytes of a local file, with
// the file system's errors. What the tool's own fetcher does for URLs and
// short files is the location's to test.
std::expected<std::vector<uint8_t>, Error> FakeFetchKey(const std::string& location) {
  auto f = File::OpenRead(location);
  if (!f) return std::unexpected(f.error());
  std::vector<uint8_t> key(16);
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the rest of the buffer is requested until it
  // is full or the file ends. Bytes past the 16th are not read.
  while (got < key.size()) {
    ReadResult r = f->Read(std::span<uint8_t>(key).subspan(got));
    // The bytes count before the end is looked at, so a last read that brings data and the end of
    // file together still completes a 16-byte key. A 15-byte file stops here with got at 15 and
    // becomes "short key".
    got += r.n;
    if (r.err) return std::unexpected(r.err);
    if (r.eof && got < key.size()) return std::unexpected(Error::New("short key"));
  }
  return key;
}

// An empty customKey leaves the option's byte vector empty, which the tests use for "no key
// given". The base should end in a slash, because the expected URLs are made by plain
// concatenation.
PlanOptions Opts(std::string baseURL, const std::string& customKey = "", bool raw = false) {
  PlanOptions o;
  o.baseURL = std::move(baseURL);
  o.customKey.assign(customKey.begin(), customKey.end());
  o.raw = raw;
  return o;
}

// Next as a run's loop calls it: a planner without a fetcher asks for each
// key it needs, which FakeFetchKey fetches and ProvideKey gives it, and
// the segment is planned again; one with a fetcher fetches its keys itself.
std::expected<Planner::Step, Error> NextFetching(Planner& planner, const SegmentEntry& seg) {
  auto step = planner.Next(seg);
  while (step && step->needsKey) {
    auto key = FakeFetchKey(*step->needsKey);
    if (!key) return std::unexpected(Error::Wrap("fetch key failed", key.error()));
    planner.ProvideKey(*step->needsKey, std::move(*key));
    step = planner.Next(seg);
  }
  return step;
}

class PlannerTest : public testing_support::LogCaptureTest {
 protected:
  // A planner over no playlist in particular (segments come one by one);
  // `asking`: without a fetcher.
  Planner MakePlanner(PlanOptions options, bool asking = false) {
    if (asking) return Planner(empty_, std::move(options), nullptr);
    return Planner(empty_, std::move(options), FakeFetchKey);
  }

 private:
  // Lives as long as the fixture, so it outlasts the planners a test body makes from it.
  Playlist empty_;
};

// The key state of the walk: which key and IV each segment's job carries.
TEST_F(PlannerTest, KeyAndIvOfEachJob) {
  const std::string k1(16, '\x11'), k2(16, '\x22'), k3(16, '\x33');
  WriteFile(dir_.Join("k1.bin"), k1);
  WriteFile(dir_.Join("k2.bin"), k2 + "four");  // only the first 16 count
  const std::string ivA = std::string(15, '\0') + "\xab";
  const std::string ivHex = Hex(ivA);
  const std::string ivHexUpper = "000000000000000000000000000000AB";

  struct Seg {
    std::optional<KeyEntry> key;
  };
  struct Want {
    std::string key;  // "" = none
    std::string iv;   // "seq" = sequence-number IV; unread without a key
  };
  struct Case {
    const char* name;
    bool custom;
    bool raw;
    std::vector<Seg> segs;
    std::vector<Want> want;
    int keyFetches;
    int badIvLines;
    // Methods named by "unsupported encryption method" lines, in order.
    std::vector<std::string> unsupported = {};
  };
  auto aes = [](const char* uri, std::string iv = "") {
    return KeyEntry{"AES-128", uri, std::move(iv)};
  };
  const Want seqK1{k1, "seq"}, seqK2{k2, "seq"}, clear{"", ""};
  const std::vector<Case> cases = {
      {"no key records", false, false, {{}, {}}, {clear, clear}, 0, 0},
      {"key without IV: sequence IVs", false, false,
       {{aes("k1.bin")}, {}, {}}, {seqK1, seqK1, seqK1}, 1, 0},
      {"IV with 0x", false, false, {{aes("k1.bin", "0x" + ivHex)}, {}},
       {{k1, ivA}, {k1, ivA}}, 1, 0},
      {"IV with 0X, upper-case digits", false, false,
       {{aes("k1.bin", "0X" + ivHexUpper)}, {}}, {{k1, ivA}, {k1, ivA}}, 1, 0},
      {"IV without prefix", false, false, {{aes("k1.bin", ivHex)}},
       {{k1, ivA}}, 1, 0},
      // Fewer digits are the same integer, zero-padded on the left.
      {"IV of 30 digits", false, false,
       {{aes("k1.bin", "0x" + ivHex.substr(2))}, {}}, {{k1, ivA}, {k1, ivA}}, 1, 0},
      {"IV of one digit", false, false, {{aes("k1.bin", "0x1")}},
       {{k1, std::string(15, '\0') + "\x01"}}, 1, 0},
      {"IV of three digits, no prefix", false, false, {{aes("k1.bin", "abc")}},
       {{k1, std::string(14, '\0') + "\x0a\xbc"}}, 1, 0},
      {"IV of 34 digits, 32 significant", false, false,
       {{aes("k1.bin", "0x00" + std::string(32, 'f'))}}, {{k1, std::string(16, '\xff')}}, 1, 0},
      {"IV of 33 significant digits", false, false, {{aes("k1.bin", "0x1" + ivHex)}},
       {seqK1}, 1, 1},
      {"IV prefix without digits", false, false, {{aes("k1.bin", "0x")}}, {seqK1}, 1, 1},
      {"IV with a non-hex digit", false, false,
       {{aes("k1.bin", "0x" + ivHex.substr(1) + "g")}}, {seqK1}, 1, 1},
      {"IV with two prefixes", false, false,
       {{aes("k1.bin", "0x0x" + ivHex.substr(2))}}, {seqK1}, 1, 1},
      {"rotation; a record without IV drops the explicit one", false, false,
       {{aes("k1.bin", ivHex)}, {}, {aes("k2.bin")}, {}},
       {{k1, ivA}, {k1, ivA}, seqK2, seqK2}, 2, 0},
      {"same URI fetched again", false, false, {{aes("k1.bin")}, {aes("k1.bin")}},
       {seqK1, seqK1}, 2, 0},
      {"NONE switches decryption off; its IV is still checked", false, false,
       {{aes("k1.bin")}, {KeyEntry{"NONE", "", "0x12g"}}, {}},
       {seqK1, clear, clear}, 1, 1},
      {"other methods: no key, nothing fetched", false, false,
       {{aes("k1.bin")}, {KeyEntry{"aes-128", "k2.bin", ""}}, {aes("k1.bin")},
        {KeyEntry{"SAMPLE-AES", "k2.bin", ""}}, {aes("k1.bin")},
        {KeyEntry{"", "k2.bin", ""}}},
       {seqK1, clear, seqK1, clear, seqK1, clear}, 3, 0, {"aes-128", "SAMPLE-AES"}},
      {"unsupported methods are reported per key record", false, false,
       {{KeyEntry{"SAMPLE-AES-CTR", "k2.bin", ""}}, {}, {KeyEntry{"SAMPLE-AES-CTR", "k2.bin", ""}},
        {KeyEntry{"NONE", "", ""}}},
       {clear, clear, clear, clear}, 0, 0, {"SAMPLE-AES-CTR", "SAMPLE-AES-CTR"}},
      {"custom key: no key fetched, but the records' IVs apply", true, false,
       {{}, {aes("k1.bin", "nope")}, {aes("k2.bin", ivHex)}, {}, {KeyEntry{"NONE", "", ""}}},
       {{k3, "seq"}, {k3, "seq"}, {k3, ivA}, {k3, ivA}, {k3, "seq"}}, 0, 1},
      {"custom key with -raw: records not looked at", true, true,
       {{aes("k1.bin", ivHex)}, {aes("k1.bin", "bad")}}, {{k3, "seq"}, {k3, "seq"}}, 0, 0},
      {"-raw alone", false, true, {{aes("k1.bin", "bad")}, {}}, {clear, clear}, 0, 0},
  };

  // The same whether the planner fetches its keys or asks for them.
  for (bool asking : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(asking ? "asking for keys" : "fetching keys");
    ResetLogs();
    const std::string base = dir_.path() + "/";
    Planner planner = MakePlanner(Opts(base, c.custom ? k3 : "", c.raw), asking);
    std::vector<job> jobs;
    for (size_t i = 0; i < c.segs.size(); ++i) {
      SegmentEntry seg;
      seg.sequenceNumber = 40 + i;
      seg.uri = "s";
      seg.uri += std::to_string(i) + ".ts";
      seg.keyInfo = c.segs[i].key;
      auto step = NextFetching(planner, seg);
      ASSERT_TRUE(step.has_value()) << c.name << ": " << step.error().message();
      jobs.push_back(step->segment);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      const job& j = jobs[i];
      const Want& w = c.want[i];
      SCOPED_TRACE(std::string(c.name) + ", segment " + std::to_string(i));
      EXPECT_EQ(j.id, 40 + i);
      EXPECT_EQ(j.url, base + "s" + std::to_string(i) + ".ts");
      std::string key = j.key ? std::string(j.key->begin(), j.key->end()) : "";
      EXPECT_EQ(Hex(key), Hex(w.key));
      EXPECT_EQ(j.hasKey(), !w.key.empty());
      if (!w.key.empty()) {
        ASSERT_TRUE(j.iv);
        std::string iv(j.iv->begin(), j.iv->end());
        EXPECT_EQ(Hex(iv), Hex(w.iv == "seq" ? SequenceIv(j.id) : w.iv));
      }
    }
    int fetches = 0, received = 0;
    for (const std::string& line : OutLines()) {
      fetches += line.starts_with("downloading key from: k");
      received += line == "key received";
    }
    EXPECT_EQ(fetches, c.keyFetches) << c.name;
    EXPECT_EQ(received, c.keyFetches) << c.name;
    std::vector<std::string> wantErrs;
    for (const std::string& method : c.unsupported) {
      wantErrs.push_back("unsupported encryption method " + method +
                         ": segments stored as received");
    }
    wantErrs.insert(wantErrs.end(), c.badIvLines,
                    "bad iv, continue with sequence id based iv");
    EXPECT_EQ(ErrLines(), wantErrs) << c.name;
  }
}

// Jobs under one key share its bytes, and so do jobs under one explicit IV;
// each sequence-number IV is a buffer of its own.
TEST_F(PlannerTest, KeyAndIvBuffersAreShared) {
  WriteFile(dir_.Join("k.bin"), std::string(16, 'k'));
  Planner planner = MakePlanner(Opts(dir_.path() + "/"));
  SegmentEntry a = Seg(1, "a.ts", KeyEntry{"AES-128", "k.bin", ""});
  SegmentEntry b = Seg(2, "b.ts");
  SegmentEntry c = Seg(3, "c.ts", KeyEntry{"AES-128", "k.bin", std::string(32, '0')});
  SegmentEntry d = Seg(4, "d.ts");
  // The calls run from left to right, one declarator after the other, so the planner sees a, b, c
  // and d in playlist order. That lets b inherit from a, and d from c.
  auto sa = planner.Next(a), sb = planner.Next(b);
  auto sc = planner.Next(c), sd = planner.Next(d);
  ASSERT_TRUE(sa && sb && sc && sd);
  // These point into the four steps, which therefore have to stay in scope until the last check.
  const job *ja = &sa->segment, *jb = &sb->segment, *jc = &sc->segment, *jd = &sd->segment;
  // Addresses are compared, not contents. The keys of b and c have equal bytes because they come
  // from one file, so only the address can tell a shared buffer from a newly fetched one.
  EXPECT_EQ(ja->key.get(), jb->key.get());
  EXPECT_NE(ja->iv.get(), jb->iv.get());
  EXPECT_NE(jb->key.get(), jc->key.get());  // fetched again, new buffer
  EXPECT_EQ(jc->key.get(), jd->key.get());
  EXPECT_EQ(jc->iv.get(), jd->iv.get());
}

// A key that cannot be had fails Next itself, so the segment gets no job that might be stored
// undecrypted. The cause's own message follows a fixed prefix.
TEST_F(PlannerTest, KeyFetchFailures) {
  // One byte fewer than a key needs.
  WriteFile(dir_.Join("short.bin"), std::string(15, 'k'));
  static const struct {
    const char* uri;
    const char* wantSuffix;  // after "fetch key failed: "
  } cases[] = {
      {"missing.bin", "open {dir}/missing.bin: No such file or directory"},
      {"short.bin", "short key"},
      // Not the base URL itself, whose answer would be taken as the key.
      {"", "key tag has no URI"},
  };
  for (const auto& c : cases) {
    Planner planner = MakePlanner(Opts(dir_.path() + "/"));
    SegmentEntry seg = Seg(1, "a.ts", KeyEntry{"AES-128", c.uri, ""});
    auto j = planner.Next(seg);
    ASSERT_FALSE(j.has_value()) << c.uri;
    std::string want = c.wantSuffix;
    // The directory is known only at run time, so the table holds a placeholder of 5 characters
    // that is replaced here. Rows without it are compared as they stand.
    if (auto p = want.find("{dir}"); p != std::string::npos) {
      want.replace(p, 5, dir_.path());
    }
    EXPECT_EQ(j.error().message(), "fetch key failed: " + want) << c.uri;
  }
}

// An initialisation section's place in the output: map number `map` goes
// right before the segment at index `before` of the stored segments.
struct MapPlacement {
  size_t before = 0;
  uint64_t map = 0;
  bool operator==(const MapPlacement&) const = default;
};

// The jobs and output shape of a playlist, walked by the planner: the
// stored segments' ids in order and where the maps go among them, as the
// output is written from the steps.
struct Walk {
  std::vector<job> maps;      // map jobs, in the order they were made
  std::vector<job> segments;  // segment jobs
  std::vector<uint64_t> seqIDs;
  std::vector<MapPlacement> placements;
  std::vector<uint64_t> gaps;  // segments marked as gaps
  std::string error;
  int64_t mapWritten = -1;  // the map in force at the last step
};

// The planner's jobs for `seg`, kept in `w`; false, with w.error, when it
// fails.
bool TakeStep(Planner& planner, const SegmentEntry& seg, Walk& w) {
  auto step = NextFetching(planner, seg);
  if (!step) {
    w.error = step.error().message();
    return false;
  }
  if (step->map) w.maps.push_back(*step->map);
  w.segments.push_back(step->segment);
  if (step->gap) w.gaps.push_back(step->segment.id);
  if (step->mapInForce != w.mapWritten && step->mapInForce >= 0) {
    w.placements.push_back({w.seqIDs.size(), static_cast<uint64_t>(step->mapInForce)});
  }
  w.mapWritten = step->mapInForce;
  if (!step->gap) w.seqIDs.push_back(step->segment.id);
  return true;
}

// `asking`: the planner has no fetcher (see NextFetching).
Walk WalkPlaylist(const std::string& text, PlanOptions options = {}, bool asking = false) {
  Walk w;
  auto pl = parsePlaylistText(text);
  if (!pl) {
    w.error = "parse: " + pl.error().message();
    return w;
  }
  Planner planner(*pl, std::move(options), asking ? KeyFetcher() : KeyFetcher(FakeFetchKey));
  for (const SegmentEntry& seg : pl->segments) {
    if (!TakeStep(planner, seg, w)) return w;
  }
  return w;
}

// A range of length 0 still counts as a range: 0 bytes at 1012 print as "1012+0", not as "whole".
std::string SpanOf(const job& j) {
  return j.range ? std::to_string(j.range->offset) + "+" + std::to_string(j.range->length)
                 : "whole";
}

// A gap is walked over (its range and map count for what follows) but has
// no place in the output.
TEST_F(PlannerTest, Gaps) {
  // The segments are numbered 5, 6 and 7, and 5 and 7 are gaps. Number 5 takes bytes 0 to 99 of
  // a.mp4, so number 6, which gives no offset, starts at 100 although 5 is not stored.
  Walk w = WalkPlaylist(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:5\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n#EXT-X-GAP\n#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\na.mp4\n"
      "#EXTINF:2,\n#EXT-X-BYTERANGE:50\na.mp4\n#EXT-X-GAP\n#EXTINF:2,\nb.mp4\n");
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.gaps, (std::vector<uint64_t>{5, 7}));
  EXPECT_EQ(w.seqIDs, (std::vector<uint64_t>{6}));
  ASSERT_EQ(w.maps.size(), 1u);
  // The map tag stands before the gap, but the placement is at position 0, which is segment 6, the
  // first one stored.
  EXPECT_EQ(w.placements, (std::vector<MapPlacement>{{0, 0}}));
  EXPECT_EQ(SpanOf(w.segments.at(1)), "100+50");
}

// Segments left out on request (-noads, -drop) are walked over as gaps are,
// their key records, maps and ranges counting for what follows, and the
// segment after each hole starts a new stretch.
TEST_F(PlannerTest, LeftOutOnRequest) {
  const std::string text =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
      "#EXTINF:2,\nmain0.ts\n"
      "#EXT-X-CUE-OUT:4\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1\"\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2,\n#EXT-X-BYTERANGE:100@0\nad.mp4\n"
      "#EXTINF:2,\nad1.ts\n#EXT-X-CUE-IN\n"
      "#EXTINF:2,\n#EXT-X-BYTERANGE:50\nad.mp4\n"
      "#EXTINF:2,\npromo.ts\n#EXTINF:2,\nmain4.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nmain5.ts\n";
  auto pl = parsePlaylistText(text);
  ASSERT_TRUE(pl) << pl.error().message();
  PlanOptions options;
  options.noAds = true;
  options.drop = [](std::string_view uri) { return uri.find("promo") != uri.npos; };
  int fetched = 0;
  Planner planner(*pl, options, [&](const std::string&) {
    ++fetched;
    return std::expected<std::vector<uint8_t>, Error>(std::vector<uint8_t>(16, 1));
  });
  std::string kept;
  for (const SegmentEntry& seg : pl->segments) {
    auto step = planner.Next(seg);
    ASSERT_TRUE(step) << step.error().message();
    EXPECT_FALSE(step->gap);
    if (step->leftOut) continue;
    kept += std::to_string(step->segment.id) + (step->discontinuity ? "d " : " ");
    if (step->segment.id == 3) {
      // Under the key and the map of the break, its range after the first.
      EXPECT_TRUE(step->segment.hasKey());
      EXPECT_EQ(step->mapInForce, 0);
      EXPECT_EQ(SpanOf(step->segment), "100+50");
    }
  }
  EXPECT_EQ(kept, "0 3d 5d 6d ");
  EXPECT_EQ(fetched, 1);
}

// Sub-ranges without an offset continue the previous sub-range of the same
// resource; the first one of a resource starts at 0, or after the map's
// range in that resource.
TEST_F(PlannerTest, ByteRanges) {
  const std::string base = "http://h/p/";
  struct Case {
    const char* name;
    std::string playlist;
    std::vector<std::string> want;  // "<uri> <offset>+<length>" per segment
    std::vector<std::string> wantMaps;
  };
  // In the first case a.ts has reached 300 after two segments, and the b.ts segment in between
  // does not disturb that, so the next a.ts range is 300+10. An explicit 1000 moves b.ts on to
  // 1007, and the whole-file c.ts has no effect on it. In the second case the map ends at 720,
  // where the first segment starts. In the third the explicit 800 skips 80 bytes after the map,
  // and the next segment follows at 1800.
  const std::vector<Case> cases = {
      {"offsets given and implied, per resource",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n"
       "#EXT-X-BYTERANGE:200\n#EXTINF:4,\na.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:50\nb.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:10\na.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:7@1000\nb.ts\n"
       "#EXTINF:4,\nc.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:5\nb.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:0\nb.ts\n",
       {"a.ts 0+100", "a.ts 100+200", "b.ts 0+50", "a.ts 300+10", "b.ts 1000+7", "c.ts whole",
        "b.ts 1007+5", "b.ts 1012+0"},
       {}},
      {"one file: map range, then segments after it",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"720@0\"\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nf.mp4\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nf.mp4\n",
       {"f.mp4 720+1000", "f.mp4 1720+1000"},
       {"f.mp4 0+720"}},
      {"map range without offset starts at 0; explicit segment offsets win",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"720\"\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000@800\nf.mp4\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nf.mp4\n",
       {"f.mp4 800+1000", "f.mp4 1800+1000"},
       {"f.mp4 0+720"}},
  };
  for (const Case& c : cases) {
    Walk w = WalkPlaylist(c.playlist, Opts(base));
    ASSERT_EQ(w.error, "") << c.name;
    std::vector<std::string> got, gotMaps;
    for (const job& j : w.segments) {
      // The prefix is checked first because the substr below cuts off its length whatever the URL
      // begins with.
      EXPECT_TRUE(j.url.starts_with(base)) << j.url;
      got.push_back(j.url.substr(base.size()) + " " + SpanOf(j));
    }
    for (const job& j : w.maps) {
      gotMaps.push_back(j.url.substr(base.size()) + " " + SpanOf(j));
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(gotMaps, c.wantMaps) << c.name;
  }
}

// Each distinct map is fetched once and goes in front of every segment
// where the map in force changes.
TEST_F(PlannerTest, Maps) {
  // Two maps are the same when both URI and range agree. Segment 12 repeats init-a.mp4 after a
  // discontinuity and gets neither a job nor a placement; segment 14 returns to it and gets only a
  // placement; segment 15 asks for 10 bytes of it, which makes a third map.
  Walk w = WalkPlaylist(
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:10\n"
      "#EXT-X-MAP:URI=\"init-a.mp4\"\n"
      "#EXTINF:4,\ns10.m4s\n#EXTINF:4,\ns11.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-a.mp4\"\n#EXTINF:4,\ns12.m4s\n"
      "#EXT-X-MAP:URI=\"init-b.mp4\"\n#EXTINF:4,\ns13.m4s\n"
      "#EXT-X-MAP:URI=\"init-a.mp4\"\n#EXTINF:4,\ns14.m4s\n"
      "#EXT-X-MAP:URI=\"init-a.mp4\",BYTERANGE=\"10@0\"\n#EXTINF:4,\ns15.m4s\n",
      Opts("http://h/"));
  ASSERT_EQ(w.error, "");
  ASSERT_EQ(w.maps.size(), 3u);
  const char* wantUrls[] = {"http://h/init-a.mp4", "http://h/init-b.mp4", "http://h/init-a.mp4"};
  for (size_t i = 0; i < w.maps.size(); ++i) {
    const job& m = w.maps[i];
    EXPECT_TRUE(m.isMap());
    // Maps are numbered from 0 in the order they are first needed, apart from the sequence numbers
    // of the segments.
    EXPECT_EQ(m.id, i);
    EXPECT_EQ(m.url, wantUrls[i]);
    EXPECT_FALSE(m.hasKey());
    EXPECT_EQ(m.label(), "map " + std::to_string(i));
    EXPECT_EQ(m.kind, JobKind::kMap);
  }
  EXPECT_EQ(SpanOf(w.maps[2]), "0+10");
  EXPECT_EQ(w.seqIDs, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));
  // Positions 3, 4 and 5 are segments 13, 14 and 15. The third pair names map 0 again, so one
  // downloaded map is placed twice.
  EXPECT_EQ(w.placements, (std::vector<MapPlacement>{{0, 0}, {3, 1}, {4, 0}, {5, 2}}));
  for (const job& j : w.segments) {
    EXPECT_FALSE(j.isMap());
    EXPECT_EQ(j.kind, JobKind::kSegment);
  }
}

// Which key and IV a map is decrypted with, by where its key tag stands.
TEST_F(PlannerTest, MapKeys) {
  const std::string k1(16, '\x11'), k2(16, '\x22'), k3(16, '\x33');
  WriteFile(dir_.Join("k1.bin"), k1);
  WriteFile(dir_.Join("k2.bin"), k2);
  const std::string ivX = std::string(15, '\0') + "\x77";
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:20\n";
  const std::string key1 = "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"\n";
  const std::string key2 = "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n";
  const std::string map = "#EXT-X-MAP:URI=\"init.mp4\"\n";
  const std::string seg = "#EXTINF:4,\ns.m4s\n";
  struct Case {
    const char* name;
    bool custom, raw;
    std::string body;
    std::string wantKey;  // "" = stored as received
    std::string wantIv;   // "seq20", "seq21" or the bytes
    int keyFetches;
    std::vector<std::string> errs = {};
  };
  const std::vector<Case> cases = {
      {"key tag right before the map", false, false, key1 + map + seg + seg, k1, "seq20", 1},
      {"with an IV", false, false,
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\",IV=0x" + Hex(ivX) + "\n" + map + seg, k1, ivX,
       1},
      {"key tag after the map: clear map", false, false, map + key1 + seg, "", "", 1},
      {"map after a segment, key in force", false, false, key1 + seg + map + seg, k1, "seq21", 1},
      {"map's key record carried by no segment", false, false, key1 + map + key2 + seg, k1,
       "seq20", 2},
      {"unsupported method: clear map", false, false,
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n" + map + seg, "", "", 0,
       {"unsupported encryption method SAMPLE-AES: segments stored as received"}},
      {"NONE: clear map", false, false, "#EXT-X-KEY:METHOD=NONE\n" + map + seg, "", "", 0},
      {"-key: the map is decrypted with it", true, false, key1 + map + seg, k3, "seq20", 0},
      {"-key, no key record: clear map", true, false, map + seg, "", "", 0},
      {"-raw: clear map", false, true, key1 + map + seg, "", "", 0},
  };
  // The same whether the planner fetches its keys or asks for them.
  for (bool asking : {false, true})
  for (const Case& c : cases) {
    SCOPED_TRACE(asking ? "asking for keys" : "fetching keys");
    ResetLogs();
    Walk w = WalkPlaylist(head + c.body, Opts(dir_.path() + "/", c.custom ? k3 : "", c.raw),
                          asking);
    ASSERT_EQ(w.error, "") << c.name;
    ASSERT_EQ(w.maps.size(), 1u) << c.name;
    const job& m = w.maps[0];
    std::string key = m.key ? std::string(m.key->begin(), m.key->end()) : "";
    EXPECT_EQ(Hex(key), Hex(c.wantKey)) << c.name;
    if (!c.wantKey.empty()) {
      ASSERT_TRUE(m.iv) << c.name;
      std::string want = c.wantIv == "seq20"   ? SequenceIv(20)
                         : c.wantIv == "seq21" ? SequenceIv(21)
                                               : c.wantIv;
      EXPECT_EQ(Hex(std::string(m.iv->begin(), m.iv->end())), Hex(want)) << c.name;
    }
    int fetches = 0;
    for (const std::string& line : OutLines()) fetches += line.starts_with("downloading key from:");
    EXPECT_EQ(fetches, c.keyFetches) << c.name;
    EXPECT_EQ(ErrLines(), c.errs) << c.name;
  }
}

// Loads of a live playlist, walked as a recording walks them: each load's
// segments after the last one walked.
Walk WalkLoads(const std::vector<std::string>& loads, PlanOptions options) {
  Walk w;
  std::vector<Playlist> parsed;
  for (const std::string& text : loads) {
    auto pl = parsePlaylistText(text);
    if (!pl) {
      w.error = "parse: " + pl.error().message();
      return w;
    }
    parsed.push_back(std::move(*pl));
  }
  Planner planner(parsed[0], std::move(options), FakeFetchKey);
  bool any = false;
  uint64_t next = 0;
  for (const Playlist& pl : parsed) {
    planner.Follow(pl);
    for (const SegmentEntry& seg : pl.segments) {
      if (any && seg.sequenceNumber < next) continue;
      if (!TakeStep(planner, seg, w)) return w;
      any = true;
      next = seg.sequenceNumber + 1;
    }
  }
  return w;
}

// A recording's later loads repeat the tags at the top of their window:
// the key in force, its IV, the map and the sub-ranges go on from where
// the earlier loads left them, and nothing is fetched twice.
TEST_F(PlannerTest, FollowsReloads) {
  const std::string k1(16, '\x11'), k2(16, '\x22');
  WriteFile(dir_.Join("k1.bin"), k1);
  WriteFile(dir_.Join("k2.bin"), k2);
  const std::string iv = std::string(15, '\0') + "\x05";
  // Builds a window of segments from one file, with a 500-byte map at its start and 1000 bytes per
  // segment from number 10 on. The key and map tags are repeated at the top of each window.
  // `extra` goes in front of segment 15 and has no effect in a window without it.
  auto load = [&](int from, int to, const std::string& extra) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:" +
                       std::to_string(from) + "\n#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\",IV=0x" +
                       Hex(iv) + "\n#EXT-X-MAP:URI=\"all.mp4\",BYTERANGE=\"500@0\"\n";
    for (int seq = from; seq <= to; ++seq) {
      if (seq == 15) text += extra;
      text += "#EXTINF:4,\n";
      // The first of a window names its offset; the others follow on.
      text += "#EXT-X-BYTERANGE:1000";
      // For a window starting at 11 this is 500 + 1000 * 1 = 1500, the same place the segment has
      // in the window before.
      if (seq == from) text += "@" + std::to_string(500 + 1000 * (seq - 10));
      text += "\nall.mp4\n";
    }
    return text;
  };
  // Each window begins with the last segment of the one before. That segment alone names an offset
  // and is skipped, so the first new segment has to continue from the earlier load.
  Walk w = WalkLoads({load(10, 11, ""), load(11, 13, ""), load(13, 14, ""),
                      load(14, 16, "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n")},
                     Opts(dir_.path() + "/"));
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.seqIDs, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));
  ASSERT_EQ(w.maps.size(), 1u);
  EXPECT_EQ(SpanOf(w.maps[0]), "0+500");
  EXPECT_EQ(w.placements, (std::vector<MapPlacement>{{0, 0}}));
  ASSERT_EQ(w.segments.size(), 7u);
  for (size_t i = 0; i < w.segments.size(); ++i) {
    const job& j = w.segments[i];
    SCOPED_TRACE(j.label());
    // Segment 12 has index 2 and starts at 2500, with no break where one load ends and the next
    // begins.
    EXPECT_EQ(SpanOf(j), std::to_string(500 + 1000 * i) + "+1000");
    ASSERT_TRUE(j.hasKey());
    // The second key tag gives no IV, so from 15 on the explicit one no longer applies and each
    // segment uses its own number.
    const bool rotated = j.id >= 15;
    EXPECT_EQ(Hex(std::string(j.key->begin(), j.key->end())), Hex(rotated ? k2 : k1));
    EXPECT_EQ(Hex(std::string(j.iv->begin(), j.iv->end())),
              Hex(rotated ? SequenceIv(j.id) : iv));
  }
  // The first key once, then the rotated one: no fetch per load.
  int fetches = 0;
  for (const std::string& line : OutLines()) fetches += line.starts_with("downloading key from:");
  EXPECT_EQ(fetches, 2);
}

// What tells one stream from another for -resume, and what does not.
TEST(StreamIdentityTest, SameStreamAndOthers) {
  const std::string url = "http://h/v/list.m3u8";
  const std::string base =
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x00000000000000000000000000000001\n"
      "#EXT-X-MAP:URI=\"init.mp4\"\n"
      "#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n#EXTINF:4,\nb.ts?tok=1\n";
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto identity = [](const std::string& text, const std::string& location,
                     PlanOptions options) {
    auto pl = parsePlaylistText(text);
    EXPECT_TRUE(pl) << text;
    if (!pl) return std::string();
    if (options.baseURL.empty()) options.playlistURL = location;
    return StreamIdentity(*pl, options, location);
  };
  const std::string want = identity(base, url, {});
  ASSERT_EQ(want.size(), 17 + url.size()) << want;
  EXPECT_EQ(want.substr(16), " " + url);

  PlanOptions raw;
  raw.raw = true;
  PlanOptions key;
  key.customKey.assign(16, 7);
  PlanOptions otherBase;
  otherBase.baseURL = "http://h/elsewhere/";
  static const struct {
    const char* name;
    std::string text;
    std::string location;
    PlanOptions options;
    bool same;
  } cases[] = {
      {"another signature of the playlist", base, url + "?sig=abc#t", {}, true},
      {"another token of a segment", replaced("tok=1", "tok=2"), url, {}, true},
      {"user information", base, "http://u:p@h/v/list.m3u8", {}, true},
      {"another playlist", base, "http://h/w/list.m3u8", {}, false},
      {"another segment", replaced("b.ts", "c.ts"), url, {}, false},
      {"other sequence numbers", replaced("SEQUENCE:7", "SEQUENCE:8"), url, {}, false},
      {"another byte range", replaced("100@0", "100@1"), url, {}, false},
      {"an implied offset", replaced("100@0", "100"), url, {}, false},
      {"another key", replaced("k.bin", "k2.bin"), url, {}, false},
      {"another IV", replaced("01\n#EXT-X-MAP", "02\n#EXT-X-MAP"), url, {}, false},
      {"another map", replaced("init.mp4", "init2.mp4"), url, {}, false},
      {"the same duration written otherwise", replaced("#EXTINF:4,\nb.ts", "#EXTINF:4.000,\nb.ts"),
       url, {}, true},
      {"another duration", replaced("#EXTINF:4,\nb.ts", "#EXTINF:3.96,\nb.ts"), url, {}, false},
      {"a discontinuity", replaced("#EXTINF:4,\nb.ts", "#EXT-X-DISCONTINUITY\n#EXTINF:4,\nb.ts"),
       url, {}, false},
      {"another target duration", replaced("TARGETDURATION:4", "TARGETDURATION:5"), url, {},
       false},
      {"-raw", base, url, raw, false},
      {"-key", base, url, key, false},
      {"-baseurl", base, url, otherBase, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity(c.text, c.location, c.options) == want, c.same) << c.name;
  }
}

}  // namespace
}  // namespace hlsfetch
