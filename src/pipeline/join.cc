#include "pipeline/join.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.h"

namespace hlsfetch {

Error RemuxFiles(const std::vector<JoinInput>& inputs, Container container,
                 const std::string& path, std::stop_token stop,
                 std::optional<std::pair<double, double>> cut) {
  // Each demuxing thread reads its file itself: no copy through a pipe.
  std::vector<RemuxInput> what;
  for (const JoinInput& in : inputs) {
    what.push_back(in.what);
    what.back().file = in.path;
    what.back().opened = in.opened;
  }
  auto remuxer = Remuxer::Start(RemuxOutput{container, path, nullptr, cut}, std::move(what));
  if (!remuxer) return remuxer.error();
  // A stop ends the remux at once, whatever waits on it.
  std::stop_callback onStop(stop, [&remuxer] { (*remuxer)->FailInput(ErrCanceled); });
  return (*remuxer)->Finish();
}

int64_t JoinVideoAt(const std::vector<JoinInput>& inputs) {
  std::vector<RemuxInput> what;
  for (const JoinInput& in : inputs) {
    what.push_back(in.what);
    what.back().file = in.path;
    what.back().opened = in.opened;
  }
  return RemuxVideoAt(what);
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
  const std::vector<uint8_t> head = readHead(path, size_t{4} << 20);
  if (SniffContainer(head) == Container::kMp4) return FirstVideoPtsOfMp4(head);
  return FirstVideoPts(head);
}

}  // namespace hlsfetch
