// Parsing time of a long playlist: 100,000 segments with a key tag every
// 1,000 segments, as a day-long recording might list them. The parse must
// stay linear and well under 100 ms in a Release build, warm (the heap's
// pages already in place) and cold.
//
//   cmake --build build --target hlsfetch_bench && build/hlsfetch_bench --benchmark_filter=Parse

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "hls/playlist.h"

namespace {

std::string makePlaylist(int segments) {
  std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1000000\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n";
  for (int i = 0; i < segments; ++i) {
    if (i % 1000 == 0) {
      text += "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.example.com/key?id=" +
              std::to_string(i / 1000) + "\",IV=0x" + std::string(24, '0') +
              std::to_string(10000000 + i) + "\n";
    }
    text += "#EXTINF:6.006,\nhttps://media.example.com/video/720p/segment-" + std::to_string(i) +
            ".ts\n";
  }
  text += "#EXT-X-ENDLIST\n";
  return text;
}

void BM_ParsePlaylist(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  const std::string text = makePlaylist(segments);
  for (auto _ : state) {
    auto pl = hlsfetch::parsePlaylistText(text);
    if (!pl || pl->segments.size() != static_cast<size_t>(segments)) std::abort();
    benchmark::DoNotOptimize(pl->segments.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * segments);
}
// At least half a second of iterations, so that the heap is warm.
BENCHMARK(BM_ParsePlaylist)->Arg(1000)->Arg(100000)->MinTime(0.5)->Unit(benchmark::kMillisecond);

// The tool parses its playlist once, in a fresh process whose heap must
// fault in every page the parse touches: on a virtual machine, where a
// page fault can cost tens of microseconds, that is most of the time.
// Each iteration first hands the heap's free memory back to the system, as
// a fresh process would find it; dropping the previous result is not timed.
void BM_ParsePlaylistCold(benchmark::State& state) {
  const int segments = static_cast<int>(state.range(0));
  const std::string text = makePlaylist(segments);
  std::optional<hlsfetch::Playlist> last;
  for (auto _ : state) {
    state.PauseTiming();
    last.reset();
    ::malloc_trim(0);
    state.ResumeTiming();
    auto pl = hlsfetch::parsePlaylistText(text);
    if (!pl || pl->segments.size() != static_cast<size_t>(segments)) std::abort();
    last = std::move(*pl);
  }
  state.SetItemsProcessed(state.iterations() * segments);
}
BENCHMARK(BM_ParsePlaylistCold)->Arg(100000)->MinTime(0.5)->Unit(benchmark::kMillisecond);

}  // namespace
