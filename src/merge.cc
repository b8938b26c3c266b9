#include "merge.h"

#include <map>

#include "file.h"
#include "log.h"

namespace hlsfetch {

namespace {

// Copies one temporary file to the end of `out`, then, with `remove`,
// removes it.
Error appendTempFile(File& out, const WorkDir& dir, TempKind kind, uint64_t id,
                     bool remove) {
  auto in = dir.Open(kind, id);
  if (!in) return Error::Wrap("open temp file error", in.error());
  if (Error err = StreamCopy(*in, out)) {
    in->Close();
    return Error::Wrap("write to merged file error", err);
  }
  in->Close();
  // A temporary file that cannot be removed is only left behind: its
  // content is already safe in the output.
  if (remove) static_cast<void>(dir.Remove(kind, id));
  return Error();
}

}  // namespace

Error merge(const std::string& output, const WorkDir& dir,
            std::span<const uint64_t> seqIDs, std::span<const MapPlacement> maps) {
  logger.Println("merging...");
  auto out = File::Create(output);
  if (!out) return Error::Wrap("create file error", out.error());
  // A map that comes back after another one is copied again, so its file
  // goes only after its last placement.
  std::map<uint64_t, size_t> lastUse;
  for (size_t m = 0; m < maps.size(); ++m) lastUse[maps[m].map] = m;
  size_t nextMap = 0;
  for (size_t i = 0; i < seqIDs.size(); ++i) {
    for (; nextMap < maps.size() && maps[nextMap].before <= i; ++nextMap) {
      const uint64_t n = maps[nextMap].map;
      if (Error err = appendTempFile(*out, dir, TempKind::kMap, n, lastUse[n] == nextMap)) {
        return err;
      }
    }
    if (Error err = appendTempFile(*out, dir, TempKind::kSegment, seqIDs[i], true)) return err;
  }
  out->Close();
  return Error();
}

}  // namespace hlsfetch
