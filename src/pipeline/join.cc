#include "pipeline/join.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"

namespace hlsfetch {

namespace {

// How much of a file one step of the join reads.
constexpr uint64_t kStep = uint64_t{1} << 20;

// One input being read: its file, its size and how far it got.
struct Reading {
  File file;
  uint64_t size = 0;
  uint64_t done = 0;
  bool ended = false;
};

// Reads up to `n` bytes of `r` and hands them to `sink`; at the end of the
// file, marks it ended.
Error feed(Reading& r, uint64_t n, Sink& sink, std::vector<uint8_t>& buf,
           const std::string& path) {
  while (n > 0 && !r.ended) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    ReadResult got = r.file.Read(std::span<uint8_t>(buf.data(), want));
    if (got.err) return Error::Wrap("read " + path, got.err);
    if (got.eof || got.n == 0) {
      r.ended = true;
      break;
    }
    WriteResult w = sink.Write(std::span<const uint8_t>(buf.data(), got.n));
    if (w.err) return w.err;
    r.done += got.n;
    n -= std::min<uint64_t>(n, got.n);
  }
  return Error();
}

std::expected<std::vector<Reading>, Error> openAll(const std::vector<JoinInput>& inputs) {
  std::vector<Reading> all;
  for (const JoinInput& in : inputs) {
    auto info = StatPath(in.path);
    auto file = File::OpenRead(in.path);
    if (!file) return std::unexpected(Error::Wrap("read " + in.path, file.error()));
    Reading r;
    r.file = std::move(*file);
    r.size = info ? info->size : 0;
    all.push_back(std::move(r));
  }
  return all;
}

}  // namespace

Error RemuxFiles(const std::vector<JoinInput>& inputs, Container container,
                 const std::string& path, std::stop_token stop) {
  auto readings = openAll(inputs);
  if (!readings) return readings.error();
  std::vector<RemuxInput> what;
  for (const JoinInput& in : inputs) what.push_back(in.what);
  auto remuxer = Remuxer::Start(RemuxOutput{container, path, nullptr}, std::move(what));
  if (!remuxer) return remuxer.error();
  // A stop ends the remux at once, whatever waits on it.
  std::stop_callback onStop(stop, [&remuxer] { (*remuxer)->FailInput(ErrCanceled); });
  // A thread for each file: the remuxer holds an input that runs ahead
  // back, which one thread feeding them all in turn would wait on for ever.
  {
    std::vector<std::jthread> feeders;
    for (size_t i = 0; i < readings->size(); ++i) {
      feeders.emplace_back([&, i] {
        std::vector<uint8_t> buf(kCopyChunk);
        Reading& r = (*readings)[i];
        Error err;
        while (!err && !r.ended) {
          err = stop.stop_requested() ? ErrCanceled
                                      : feed(r, kStep, (*remuxer)->input(i), buf, inputs[i].path);
        }
        if (err) (*remuxer)->FailInput(err);
        (*remuxer)->CloseInput(i);
      });
    }
  }
  return (*remuxer)->Finish();
}

namespace {

// The first `n` bytes of the file at `path`, or fewer when it is shorter
// or cannot be read.
std::vector<uint8_t> readHead(const std::string& path, size_t n) {
  std::vector<uint8_t> head(n);
  size_t have = 0;
  auto file = File::OpenRead(path);
  while (file && have < head.size()) {
    ReadResult r = file->Read(std::span<uint8_t>(head.data() + have, head.size() - have));
    if (r.err || r.eof || r.n == 0) break;
    have += r.n;
  }
  head.resize(have);
  return head;
}

}  // namespace

Container SniffFile(const std::string& path) { return SniffContainer(readHead(path, 376)); }

int64_t FirstVideoPtsOfFile(const std::string& path) {
  return FirstVideoPts(readHead(path, size_t{4} << 20));
}

}  // namespace hlsfetch
