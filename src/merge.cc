#include "merge.h"

#include <set>

#include "file.h"
#include "log.h"

namespace hlsfetch {

namespace {

// Copies one temporary file to the end of `out`.
Error appendTempFile(File& out, const WorkDir& dir, TempKind kind, uint64_t id,
                     uint64_t& total) {
  uint64_t size = 0;
  auto in = dir.Open(kind, id, &size);
  if (!in) return Error::Wrap("open temp file error", in.error());
  if (Error err = StreamCopy(*in, out)) {
    in->Close();
    return Error::Wrap("write to merged file error", err);
  }
  in->Close();
  total += size;
  return Error();
}

// Copies everything, in order, into `out`.
Error appendAll(File& out, const WorkDir& dir, std::span<const uint64_t> seqIDs,
                std::span<const MapPlacement> maps, const std::stop_token& stop,
                uint64_t& total) {
  size_t nextMap = 0;
  for (size_t i = 0; i < seqIDs.size(); ++i) {
    if (stop.stop_requested()) return ErrCanceled;
    for (; nextMap < maps.size() && maps[nextMap].before <= i; ++nextMap) {
      if (Error err = appendTempFile(out, dir, TempKind::kMap, maps[nextMap].map, total)) return err;
    }
    if (Error err = appendTempFile(out, dir, TempKind::kSegment, seqIDs[i], total)) return err;
  }
  return Error();
}

}  // namespace

std::string PartPath(const std::string& output) { return output + ".part"; }

Error merge(const std::string& output, WorkDir& dir, std::span<const uint64_t> seqIDs,
            std::span<const MapPlacement> maps, std::stop_token stop, uint64_t* written) {
  logger.Println("merging...");
  auto there = StatPath(output);
  const bool direct = there && !there->regular;
  const std::string target = direct ? output : PartPath(output);
  auto out = direct ? File::OpenWrite(output) : File::CreateRegular(target);
  if (!out) return Error::Wrap("create file error", out.error());

  uint64_t total = 0;
  Error err = appendAll(*out, dir, seqIDs, maps, stop, total);
  if (!err) {
    if (Error closed = out->CloseChecked()) err = Error::Wrap("write to merged file error", closed);
  }
  if (!err && !direct) {
    // Renaming over an existing file makes some file systems (ext4) write
    // the whole new file out at once; removing the old one first avoids
    // that stall, and the output's name is never a short file either way.
    if (there) static_cast<void>(RemoveFile(output));
    if (Error renamed = RenameFile(target, output)) {
      err = Error::Wrap("write to merged file error", renamed);
    }
  }
  if (err) {
    out->Close();
    if (!direct) static_cast<void>(RemoveFile(target));
    return err;
  }

  if (written != nullptr) *written = total;
  // A temporary file that cannot be removed is only left behind: its
  // content is already safe in the output.
  for (uint64_t id : seqIDs) static_cast<void>(dir.Remove(TempKind::kSegment, id));
  std::set<uint64_t> mapsUsed;
  for (const MapPlacement& m : maps) mapsUsed.insert(m.map);
  for (uint64_t n : mapsUsed) static_cast<void>(dir.Remove(TempKind::kMap, n));
  return Error();
}

}  // namespace hlsfetch
