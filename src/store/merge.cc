
#include "store/merge.h"

#include <map>
#include <set>
#include <vector>

#include "base/file.h"
#include "base/log.h"

namespace hlsfetch {

namespace {

// A temporary file already copied for the last time and removed: where its
// bytes now stand in the part file.
struct Joined {
  JobKind kind;
  uint64_t id;
  int64_t offset;
  int64_t size;
};

class Joiner {
 public:
  // With `removeAsJoined`, each file is removed as soon as it has been
  // copied for the last time: its pages then never need writing out, which
  // halves what a large merge costs the kernel. The part file can give the
  // files back if the merge fails.
  Joiner(File& out, WorkDir& dir, bool removeAsJoined)
      : out_(out), dir_(dir), removeAsJoined_(removeAsJoined) {}

  Error Append(JobKind kind, uint64_t id, bool lastUse) {
    uint64_t size = 0;
    auto in = dir_.Open(kind, id, &size);
    if (!in) return Error::Wrap("open temp file error", in.error());
    // The size is known, so one copy call normally does it.
    Error err = in->CopyRangeTo(out_, 0, static_cast<int64_t>(size));
    in->Close();
    if (err) return Error::Wrap("write to merged file error", err);
    const auto offset = static_cast<int64_t>(total_);
    total_ += size;
    if (removeAsJoined_ && lastUse) {
      static_cast<void>(dir_.Remove(kind, id));
      joined_.push_back(Joined{kind, id, offset, static_cast<int64_t>(size)});
    }
    return Error();
  }

  // Puts the removed files back from the part file, last first, cutting the
  // part file behind each, so that the disk never holds more than it did.
  // True when every one is back.
  bool Restore() {
    for (auto it = joined_.rbegin(); it != joined_.rend(); ++it) {
      auto f = dir_.Create(it->kind, it->id);
      if (!f) return false;
      if (out_.CopyRangeTo(*f, it->offset, it->size) || f->CloseChecked()) return false;
      if (out_.Truncate(it->offset)) return false;
    }
    return true;
  }

  uint64_t total() const { return total_; }

 private:
  File& out_;
  WorkDir& dir_;
  const bool removeAsJoined_;
  uint64_t total_ = 0;
  std::vector<Joined> joined_;
};

// Copies everything, in order, into the joiner.
Error appendAll(Joiner& joiner, std::span<const uint64_t> seqIDs,
                std::span<const MapPlacement> maps, const std::stop_token& stop) {
  // A map that comes back after another one is copied again, so its file
  // goes only after its last placement.
  std::map<uint64_t, size_t> lastUse;
  for (size_t m = 0; m < maps.size(); ++m) lastUse[maps[m].map] = m;
  size_t nextMap = 0;
  for (size_t i = 0; i < seqIDs.size(); ++i) {
    if (stop.stop_requested()) return ErrCanceled;
    for (; nextMap < maps.size() && maps[nextMap].before <= i; ++nextMap) {
      const uint64_t n = maps[nextMap].map;
      if (Error err = joiner.Append(JobKind::kMap, n, lastUse[n] == nextMap)) return err;
    }
    if (Error err = joiner.Append(JobKind::kSegment, seqIDs[i], true)) return err;
  }
  return Error();
}

}  // namespace

void LeaveOut(const std::unordered_set<uint64_t>& drop, std::vector<uint64_t>& seqIDs,
              std::vector<MapPlacement>& maps) {
  std::vector<uint64_t> keptIds;
  std::vector<MapPlacement> keptMaps;
  keptIds.reserve(seqIDs.size());
  bool pending = false;
  uint64_t pendingMap = 0;
  size_t next = 0;
  for (size_t i = 0; i < seqIDs.size(); ++i) {
    for (; next < maps.size() && maps[next].before <= i; ++next) {
      pending = true;
      pendingMap = maps[next].map;
    }
    if (drop.contains(seqIDs[i])) continue;
    if (pending && (keptMaps.empty() || keptMaps.back().map != pendingMap)) {
      keptMaps.push_back(MapPlacement{keptIds.size(), pendingMap});
    }
    pending = false;
    keptIds.push_back(seqIDs[i]);
  }
  seqIDs = std::move(keptIds);
  maps = std::move(keptMaps);
}

std::string PartPath(const std::string& output) { return output + ".part"; }

Error merge(const std::string& output, WorkDir& dir, std::span<const uint64_t> seqIDs,
            std::span<const MapPlacement> maps, std::stop_token stop, uint64_t* written) {
  logger.Println("merging...");
  const bool toStdout = output == kStdoutOutput;
  auto there = toStdout ? std::nullopt : StatPath(output);
  const bool direct = toStdout || (there && !there->regular);
  const std::string target = direct ? output : PartPath(output);
  auto out = toStdout ? File::OpenStdout()
             : direct ? File::OpenWrite(output)
                      : File::CreateRegular(target);
  if (!out) return Error::Wrap("create file error", out.error());

  // What goes straight to a device or a pipe cannot be read back, so there
  // the files stay until the end.
  Joiner joiner(*out, dir, !direct);
  Error err = appendAll(joiner, seqIDs, maps, stop);
  if (!err && !direct) {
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
    if (direct) return err;
    if (!out->is_open()) {
      // Closed already: only the rename failed, and the part file is whole.
      auto reopened = File::OpenRegular(target);
      if (reopened) *out = std::move(*reopened);
    }
    if (out->is_open() && joiner.Restore()) {
      out->Close();
      static_cast<void>(RemoveFile(target));
      return err;
    }
    // The part file holds segments that are nowhere else: it stays.
    return Error::WithCause(err.message() + " (the joined part is kept as " + target + ")",
                            err);
  }
  if (direct) {
    out->Close();
    for (uint64_t id : seqIDs) static_cast<void>(dir.Remove(JobKind::kSegment, id));
    std::set<uint64_t> mapsUsed;
    for (const MapPlacement& m : maps) mapsUsed.insert(m.map);
    for (uint64_t n : mapsUsed) static_cast<void>(dir.Remove(JobKind::kMap, n));
  }
  if (written != nullptr) *written = joiner.total();
  return Error();
}

}  // namespace hlsfetch
