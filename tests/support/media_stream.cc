/*
 * Makes an HLS test stream with ffmpeg and measures media with ffprobe. The maker writes a
 * subtitle file, encodes the whole stream in one ffmpeg run and then edits the master playlist in
 * place. The two probes run ffprobe through RunProcess, parse its text line by line and reduce the
 * packets to durations or to how video and audio alternate. A failed run comes back as text, in
 * the return value or in *error.
 */
#include "support/media_stream.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/process.h"
#include "support/tempdir.h"

namespace testing_support {

namespace {

const char* const kFfmpeg = "/usr/bin/ffmpeg";
const char* const kFfprobe = "/usr/bin/ffprobe";

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. When `from` is absent the text stays as it is, without an error.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string MakeRenditionsMaster(const std::string& dir, int seconds) {
  std::filesystem::create_directories(dir);
  // With segments of one second, the third cue, 2.9 to 4.2 s, crosses the boundaries at 3 s and 4
  // s.
  WriteFile(dir + "/subs.srt",
            "1\n00:00:00,500 --> 00:00:01,500\nFirst line\n\n"
            "2\n00:00:01,800 --> 00:00:02,600\nSecond line\n\n"
            "3\n00:00:02,900 --> 00:00:04,200\nAcross a boundary\n");
  const std::string d = std::to_string(seconds);
  RunOptions options;
  options.timeoutSeconds = 120;
  // At 25 frames a second, -g 25 puts a key frame at least once a second, which lets -hls_time 1
  // cut there. In -var_stream_map the three video variants come first, so the two audio renditions
  // get the numbers 3 and 4 that the renaming below looks for.
  ProcResult r = RunProcess(
      {kFfmpeg, "-nostdin", "-v", "error",
       "-f", "lavfi", "-i", "testsrc=duration=" + d + ":size=320x240:rate=25",
       "-f", "lavfi", "-i", "sine=duration=" + d + ":frequency=440",
       "-f", "lavfi", "-i", "sine=duration=" + d + ":frequency=660",
       "-i", dir + "/subs.srt",
       "-filter_complex",
       "[0:v]split=3[a][b][c];[a]scale=160:120[v0];[b]scale=320:240[v1];[c]scale=480:360[v2]",
       "-map", "[v0]", "-map", "[v1]", "-map", "[v2]", "-map", "1:a", "-map", "2:a", "-map", "3:s",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
       "-b:v:0", "100k", "-b:v:1", "300k", "-b:v:2", "600k",
       "-c:a", "aac", "-b:a", "64k", "-c:s", "webvtt",
       "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
       "-master_pl_name", "master.m3u8",
       "-var_stream_map",
       "v:0,s:0,agroup:aud,sgroup:subs v:1,agroup:aud v:2,agroup:aud "
       "a:0,agroup:aud,language:en,default:yes,name:English a:1,agroup:aud,language:fr,name:French",
       "-hls_segment_filename", dir + "/%v/seg%d.ts", dir + "/%v/list.m3u8"},
      options);
  if (r.status != 0) return "ffmpeg failed: " + r.err;
  // ffmpeg names renditions by number and gives subtitles no language;
  // a real site's master names them as a listing should show them.
  std::string master = ReadFile(dir + "/master.m3u8");
  ReplaceAll(master, "NAME=\"audio_3\"", "NAME=\"English\",CHANNELS=\"1\"");
  ReplaceAll(master, "NAME=\"audio_4\"", "NAME=\"French\",CHANNELS=\"1\"");
  ReplaceAll(master, "NAME=\"subtitle_0\"", "NAME=\"English\",LANGUAGE=\"en\"");
  WriteFile(dir + "/master.m3u8", master);
  return "";
}

// Takes each line that is neither empty nor begins with "#" as a name relative to the playlist's
// directory: for "/t/0/list.m3u8" the line "seg0.ts" becomes "/t/0/seg0.ts".
std::vector<std::string> SegmentPaths(const std::string& playlist) {
  const std::string dir = std::filesystem::path(playlist).parent_path().string();
  std::vector<std::string> out;
  std::istringstream in(ReadFile(playlist));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(dir + "/" + line);
  }
  return out;
}

// Runs ffprobe twice, once for the streams and once for the packets, and joins the results by
// stream index. With "-" both runs are given the same `input`.
std::vector<ProbedStream> ProbeStreams(const std::string& path, std::string* error,
                                       const std::string& input) {
  RunOptions options;
  if (path == "-") options.input = input;
  ProcResult streams = RunProcess(
      {kFfprobe, "-v", "error", "-show_entries",
       "stream=index,codec_type,codec_name:stream_tags=language",
       "-of", "compact=p=0:nk=0", path},
      options);
  ProcResult packets = RunProcess(
      {kFfprobe, "-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time",
       "-of",
       "compact=p=0:nk=0", path},
      options);
  if (streams.status != 0 || packets.status != 0) {
    *error = "ffprobe failed: " + streams.err + packets.err;
    return {};
  }
  // Splits a line such as "index=0|codec_type=video" at "|" and each part at its first "="; parts
  // without "=" are dropped.
  auto fields = [](const std::string& line) {
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    for (std::string kv; std::getline(in, kv, '|');) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
  };
  // A transport stream's programs list their streams once more.
  std::map<int, ProbedStream> byIndex;
  std::istringstream in(streams.out);
  for (std::string line; std::getline(in, line);) {
    auto f = fields(line);
    if (!f.contains("index")) continue;
    // A repeated index overwrites the same entry, so a stream listed twice still counts once.
    ProbedStream& s = byIndex[std::stoi(f["index"])];
    s.type = f["codec_type"];
    s.codec = f["codec_name"];
    s.language = f.contains("tag:language") ? f["tag:language"] : "";
  }
  std::map<int, std::pair<double, double>> span;  // first start, last end
  std::istringstream pk(packets.out);
  for (std::string line; std::getline(pk, line);) {
    auto f = fields(line);
    if (!f.contains("stream_index") || f["pts_time"] == "N/A") continue;
    const double start = std::stod(f["pts_time"]);
    const double end = start + (f["duration_time"] == "N/A" ? 0 : std::stod(f["duration_time"]));
    // Packets need not come in the order of their times, so the span widens both ways: packets
    // 0.08-0.12 and then 0.00-0.04 give 0.12 s, the gap included.
    auto [it, fresh] = span.try_emplace(std::stoi(f["stream_index"]), start, end);
    if (!fresh) {
      it->second.first = std::min(it->second.first, start);
      it->second.second = std::max(it->second.second, end);
    }
  }
  std::vector<ProbedStream> out;
  for (auto& [index, s] : byIndex) {
    // A stream without a timed packet keeps its 0 seconds; the map hands the streams out by rising
    // index.
    if (span.contains(index)) s.seconds = span[index].second - span[index].first;
    out.push_back(s);
  }
  return out;
}

Interleaving ProbeInterleaving(const std::string& path, std::string* error,
                               const std::string& input) {
  RunOptions options;
  if (path == "-") options.input = input;
  ProcResult packets = RunProcess({kFfprobe, "-v", "error", "-show_entries",
                                   "packet=codec_type,pts_time,pos", "-of", "csv=p=0", path},
                                  options);
  if (packets.status != 0) {
    *error = "ffprobe failed: " + packets.err;
    return {};
  }
  struct Packet {
    int64_t pos;
    bool video;
    double pts;
  };
  std::vector<Packet> order;
  std::istringstream in(packets.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string type, pts, pos;
    std::getline(f, type, ',');
    std::getline(f, pts, ',');
    std::getline(f, pos, ',');
    if ((type != "video" && type != "audio") || pts.empty() || pts == "N/A") continue;
    // An unknown position becomes -1 and sorts to the front; packets of equal position keep
    // ffprobe's order.
    order.push_back({pos.empty() || pos == "N/A" ? -1 : std::stoll(pos), type == "video",
                     std::stod(pts)});
  }
  // A stream's packets in the order of their bytes in it.
  std::stable_sort(order.begin(), order.end(),
                   [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
  Interleaving result;
  double runStart = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const Packet& p = order[i];
    int64_t& first = p.video ? result.firstVideo : result.firstAudio;
    if (first < 0) first = p.pos;
    // A run restarts when the type changes. Video at 0.00, 0.04 and 0.08 and then audio at 0.00
    // makes a longest run of 0.08: it is measured between packet starts, without the last one's
    // duration.
    if (i == 0 || order[i - 1].video != p.video) runStart = p.pts;
    result.longestRun = std::max(result.longestRun, p.pts - runStart);
  }
  return result;
}

}  // namespace testing_support
