#include "merge.h"

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "file.h"
#include "log.h"

namespace hlsfetch {

namespace {

// A temporary file copied for the last time: where its bytes stand in the
// part file.
struct Joined {
  TempKind kind;
  uint64_t id;
  int64_t offset;
  int64_t size;
};

// One step of the join: a file and whether it is that file's last use.
struct Step {
  TempKind kind;
  uint64_t id;
  bool lastUse;
};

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

struct Merge::Impl {
  Impl(std::string output, WorkDir& dir, std::span<const uint64_t> seqIDs,
       std::span<const MapPlacement> maps)
      : output(std::move(output)), dir(dir), seqIDs(seqIDs), maps(maps) {
    // A map that comes back after another one is copied again, so its file
    // goes only after its last placement.
    for (size_t m = 0; m < maps.size(); ++m) lastUse[maps[m].map] = m;
    const bool toStdout = this->output == kStdoutOutput;
    auto there = toStdout ? std::nullopt : StatPath(this->output);
    direct = toStdout || (there && !there->regular);
    target = direct ? this->output : PartPath(this->output);
  }

  // The file the cursor stands at, if any is left.
  std::optional<Step> Peek() const {
    if (seg >= seqIDs.size()) return std::nullopt;
    if (nextMap < maps.size() && maps[nextMap].before <= seg) {
      const uint64_t n = maps[nextMap].map;
      return Step{TempKind::kMap, n, lastUse.at(n) == nextMap};
    }
    return Step{TempKind::kSegment, seqIDs[seg], true};
  }
  void Advance() {
    if (nextMap < maps.size() && maps[nextMap].before <= seg) {
      ++nextMap;
    } else {
      ++seg;
    }
  }

  Error Open() {
    if (out) return Error();
    auto f = output == kStdoutOutput ? File::OpenStdout()
             : direct                ? File::OpenWrite(output)
                                     : File::CreateRegular(target);
    if (!f) return Error::Wrap("create file error", f.error());
    out = std::move(*f);
    return Error();
  }

  // Copies the step's file to the end of the output. At its last use the
  // file is removed now (`removeNow`), or remembered for removal at the
  // start of the final join: its pages then never need writing out, which
  // halves what a large join costs the kernel, and the part file can give
  // it back if the join fails. What goes straight to a device or a pipe
  // cannot be read back, so there every file stays until the end.
  Error Append(const Step& step, bool removeNow) {
    uint64_t size = 0;
    auto in = dir.Open(step.kind, step.id, &size);
    if (!in) return Error::Wrap("open temp file error", in.error());
    // The size is known, so one copy call normally does it.
    Error err = in->CopyRangeTo(*out, 0, static_cast<int64_t>(size));
    in->Close();
    if (err) return Error::Wrap("write to merged file error", err);
    const Joined j{step.kind, step.id, static_cast<int64_t>(total), static_cast<int64_t>(size)};
    total += size;
    if (direct || !step.lastUse) return Error();
    if (removeNow) {
      static_cast<void>(dir.Remove(step.kind, step.id));
      joined.push_back(j);
    } else {
      kept.push_back(j);
    }
    return Error();
  }

  // Puts the removed files back from the part file, last first, cutting the
  // part file behind each, so that the disk never holds more than it did.
  // True when every one is back.
  bool Restore() {
    for (auto it = joined.rbegin(); it != joined.rend(); ++it) {
      auto f = dir.Create(it->kind, it->id);
      if (!f) return false;
      if (out->CopyRangeTo(*f, it->offset, it->size) || f->CloseChecked()) return false;
      if (out->Truncate(it->offset)) return false;
    }
    joined.clear();
    return true;
  }

  const std::string output;
  WorkDir& dir;
  const std::span<const uint64_t> seqIDs;
  const std::span<const MapPlacement> maps;
  std::map<uint64_t, size_t> lastUse;
  bool direct = false;
  std::string target;

  size_t seg = 0;      // the next segment's index in seqIDs
  size_t nextMap = 0;  // the next placement in maps
  std::optional<File> out;
  uint64_t total = 0;
  std::vector<Joined> joined;  // removed, and only in the part file now
  std::vector<Joined> kept;    // joined early, still in place
  bool abandoned = false;
  bool finished = false;
};

Merge::Merge(std::string output, WorkDir& dir, std::span<const uint64_t> seqIDs,
             std::span<const MapPlacement> maps)
    : impl_(std::make_unique<Impl>(std::move(output), dir, seqIDs, maps)) {}

Merge::~Merge() {
  if (!impl_->finished) Abandon();
}

bool Merge::early() const { return !impl_->direct && !impl_->abandoned && !impl_->finished; }

uint64_t Merge::appended() const { return impl_->total; }

Error Merge::AppendStored(const std::function<bool(TempKind, uint64_t)>& stored) {
  Impl& m = *impl_;
  if (!early()) return Error();
  for (std::optional<Step> step = m.Peek(); step && stored(step->kind, step->id);
       step = m.Peek()) {
    if (Error err = m.Open()) return err;
    if (Error err = m.Append(*step, false)) return err;
    m.Advance();
  }
  return Error();
}

void Merge::Abandon() {
  Impl& m = *impl_;
  if (m.finished || m.direct) return;
  m.abandoned = true;
  if (!m.out) return;
  m.out->Close();
  m.out.reset();
  static_cast<void>(RemoveFile(m.target));
  m.seg = 0;
  m.nextMap = 0;
  m.total = 0;
  m.kept.clear();
}

Error Merge::Finish(std::stop_token stop, uint64_t* written) {
  Impl& m = *impl_;
  logger.Println("merging...");
  if (m.abandoned) {
    // Starts over, from the first file, in a new part file.
    m.abandoned = false;
  }
  if (Error err = m.Open()) {
    m.finished = true;
    return err;
  }
  m.finished = true;
  // The files joined early go now: the part file can give them back.
  for (const Joined& j : m.kept) {
    static_cast<void>(m.dir.Remove(j.kind, j.id));
    m.joined.push_back(j);
  }
  m.kept.clear();

  Error err;
  for (std::optional<Step> step = m.Peek(); step; step = m.Peek()) {
    if (stop.stop_requested()) {
      err = ErrCanceled;
      break;
    }
    if ((err = m.Append(*step, true))) break;
    m.Advance();
  }
  if (!err && !m.direct) {
    if (Error closed = m.out->CloseChecked()) err = Error::Wrap("write to merged file error", closed);
  }
  if (!err && !m.direct) {
    // Renaming over an existing file makes some file systems (ext4) write
    // the whole new file out at once; removing the old one first avoids
    // that stall, and the output's name is never a short file either way.
    if (StatPath(m.output)) static_cast<void>(RemoveFile(m.output));
    if (Error renamed = RenameFile(m.target, m.output)) {
      err = Error::Wrap("write to merged file error", renamed);
    }
  }
  if (err) {
    if (m.direct) return err;
    if (!m.out->is_open()) {
      // Closed already: only the rename failed, and the part file is whole.
      auto reopened = File::OpenRegular(m.target);
      if (reopened) *m.out = std::move(*reopened);
    }
    if (m.out->is_open() && m.Restore()) {
      m.out->Close();
      static_cast<void>(RemoveFile(m.target));
      return err;
    }
    // The part file holds segments that are nowhere else: it stays.
    return Error::WithCause(err.message() + " (the joined part is kept as " + m.target + ")",
                            err);
  }
  if (m.direct) {
    m.out->Close();
    for (uint64_t id : m.seqIDs) static_cast<void>(m.dir.Remove(TempKind::kSegment, id));
    std::set<uint64_t> mapsUsed;
    for (const MapPlacement& p : m.maps) mapsUsed.insert(p.map);
    for (uint64_t n : mapsUsed) static_cast<void>(m.dir.Remove(TempKind::kMap, n));
  }
  if (written != nullptr) *written = m.total;
  return Error();
}

Error merge(const std::string& output, WorkDir& dir, std::span<const uint64_t> seqIDs,
            std::span<const MapPlacement> maps, std::stop_token stop, uint64_t* written) {
  return Merge(output, dir, seqIDs, maps).Finish(stop, written);
}

}  // namespace hlsfetch
