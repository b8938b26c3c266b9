#include "store/output.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace hlsfetch {

std::string PartAt::path() const { return PartPath(output); }

std::expected<File, Error> PartAt::OpenRead(uint64_t* size) const {
  if (dir != nullptr) return dir->OpenNamed(PartName(output), size);
  return File::OpenRegular(path(), nullptr, size);
}

Error PartAt::Remove() const {
  if (dir != nullptr) return dir->RemoveNamed(PartName(output));
  return RemoveFile(path());
}

std::expected<uint64_t, Error> PartCheck(File& file, uint64_t length) {
  // FNV-1a over the length and the two windows (which overlap, or are
  // the whole, in a short file).
  uint64_t h = 0xcbf29ce484222325ULL;
  auto mix = [&h](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
      h ^= b;
      h *= 0x100000001b3ULL;
    }
  };
  uint8_t n[8];
  for (int i = 0; i < 8; ++i) n[i] = static_cast<uint8_t>(length >> (8 * i));
  mix(n);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(length, kPartCheckWindow)));
  for (uint64_t at : {uint64_t{0}, length - buf.size()}) {
    if (Error err = file.ReadAt(buf, static_cast<int64_t>(at))) return std::unexpected(err);
    mix(buf);
  }
  return h;
}

Error MoveOver(const std::string& from, const std::string& to) {
  // Renaming over an existing file makes some file systems (ext4) write
  // the whole new file out at once; removing the old one first avoids
  // that stall, and the name is never a short file either way.
  if (StatPath(to, false)) static_cast<void>(RemoveFile(to));
  return RenameFile(from, to);
}

Error CommitPart(const std::string& output) {
  const std::string part = PartPath(output);
  if (Error renamed = MoveOver(part, output)) {
    return Error::WithCause("write to merged file error: " + renamed.message() +
                                " (the joined part is kept as " + part + ")",
                            renamed);
  }
  return Error();
}

bool IsDirectOutput(const std::string& output) {
  if (output == kStdoutOutput) return true;
  auto there = StatPath(output);
  return there && !there->regular;
}

std::expected<OutputFile, Error> OutputFile::Open(const std::string& output,
                                                  std::optional<uint64_t> resumeAt,
                                                  WorkDir* dir) {
  if (dir != nullptr) {
    const std::string name = PartName(output);
    auto out = resumeAt ? dir->ContinueNamed(name, *resumeAt) : dir->CreateNamed(name);
    if (!out) return std::unexpected(Error::Wrap("create file error", out.error()));
    OutputFile opened(std::move(*out), output, PartPath(output), false, resumeAt.value_or(0));
    opened.dir_ = dir;
    return opened;
  }
  if (output == kStdoutOutput) {
    auto out = File::OpenStdout();
    if (!out) return std::unexpected(Error::Wrap("create file error", out.error()));
    return OutputFile(std::move(*out), output, output, true, 0);
  }
  if (IsDirectOutput(output)) {
    auto out = File::OpenWrite(output);
    if (!out) return std::unexpected(Error::Wrap("create file error", out.error()));
    return OutputFile(std::move(*out), output, output, true, 0);
  }
  const std::string part = PartPath(output);
  auto out = resumeAt ? File::ContinueRegular(part, *resumeAt) : File::CreateRegular(part);
  if (!out) return std::unexpected(Error::Wrap("create file error", out.error()));
  return OutputFile(std::move(*out), output, part, false, resumeAt.value_or(0));
}

OutputFile OutputFile::ToSink(Sink& sink, std::function<Error()> segmentEnd) {
  OutputFile out(File(), "", "", true, 0);
  out.sink_ = &sink;
  out.segmentEnd_ = std::move(segmentEnd);
  return out;
}

void OutputFile::MarkSegment(const SegmentMark& mark) {
  if (sink_ == nullptr) return;
  // Told again by a Drain that goes on where the stream stopped short:
  // after its map, if that went out.
  if (marked_ && marked_->sequence == mark.sequence && mark.start <= marked_->body) return;
  marked_ = mark;
  sink_->MarkSegment(mark.start, mark.body, mark.sequence, mark.discontinuity);
}

Error OutputFile::Append(const Stash& stash, WorkDir& dir, JobKind kind, uint64_t id) {
  if (sink_ != nullptr) {
    if (Error err = stash.WriteFrom(*sink_, dir, kind, id, sent_)) return err;
    sent_ = 0;
    length_ += stash.size();
    if (kind == JobKind::kSegment && segmentEnd_) return segmentEnd_();
    return Error();
  }
  if (Error err = stash.AppendTo(file_, dir, kind, id)) {
    return Error::Wrap("write to merged file error", err);
  }
  length_ += stash.size();
  return Error();
}

Error OutputFile::AppendParts(std::span<const std::span<const uint8_t>> parts, uint64_t bytes) {
  if (Error err = file_.WriteAll(parts)) return Error::Wrap("write to merged file error", err);
  length_ += bytes;
  return Error();
}

Error OutputFile::Keep() {
  if (direct_) return Commit();
  if (Error closed = file_.CloseChecked()) return Error::Wrap("write to merged file error", closed);
  return Error();
}

Error OutputFile::Commit() {
  if (sink_ != nullptr) return Error();
  // A file of a run's directory is kept for a join, never renamed by its
  // path.
  if (dir_ != nullptr) return Keep();
  if (direct_) {
    file_.Close();
    return Error();
  }
  if (Error closed = file_.CloseChecked()) return Error::Wrap("write to merged file error", closed);
  return CommitPart(output_);
}

void OutputFile::Leave() {
  if (sink_ == nullptr) file_.Close();
}

void OutputFile::RemovePart() {
  if (direct_) return;
  static_cast<void>(PartAt{output_, dir_}.Remove());
}

std::expected<uint64_t, Error> OutputFile::Check() { return PartCheck(file_, length_); }

void InOrderWriter::Plan(uint64_t order, uint64_t id, int64_t map, bool discontinuity) {
  places_[order].id = id;
  places_[order].map = map;
  places_[order].discontinuity = discontinuity;
}

void InOrderWriter::StoredSegment(uint64_t order, Stash stash) {
  places_[order].stash = std::move(stash);
}

void InOrderWriter::StoredMap(uint64_t n, Stash stash) { maps_[n] = std::move(stash); }

void InOrderWriter::Skip(uint64_t order) { places_[order].skipped = true; }

Error InOrderWriter::Drain() {
  waiting_ = false;
  Error err = drainTurns();
  if (!err.Is(ErrWouldBlock)) return err;
  // The stream takes the rest later: what went out is committed (a
  // stream's writes are never gathered).
  waiting_ = true;
  return Error();
}

Error InOrderWriter::drainTurns() {
  // Small segments in memory whose turn has come go out together, a write
  // for many (they would cost a write each). A place leaves places_ only
  // once its bytes are written: after a failure what waited is still
  // there for Keep.
  std::vector<std::span<const uint8_t>> parts;
  uint64_t bytes = 0;
  uint64_t segments = 0;
  auto it = places_.begin();
  uint64_t at = next_;
  auto commit = [&] {
    places_.erase(places_.begin(), it);
    next_ = at;
    written_ += segments;
    segments = 0;
  };
  auto flush = [&]() -> Error {
    if (!parts.empty()) {
      Error err = out_.AppendParts(parts, bytes);
      parts.clear();
      bytes = 0;
      if (err) return err;
    }
    commit();
    return Error();
  };
  auto gathered = [&](const Stash& stash) {
    return out_.gathers() && !stash.inFile() && stash.size() < kGatherBytes;
  };
  auto append = [&](const Stash& stash, JobKind kind, uint64_t id) -> Error {
    if (gathered(stash)) {
      stash.AddChunksTo(parts);
      bytes += stash.size();
      return Error();
    }
    if (Error err = flush()) return err;
    return out_.Append(stash, dir_, kind, id);
  };
  while (it != places_.end() && it->first == at) {
    Place& p = it->second;
    if (p.skipped) {
      ++it, ++at;
      continue;
    }
    if (!p.stash) break;
    SegmentMark mark{out_.length() + bytes, 0, p.id, p.discontinuity};
    if (p.map >= 0 && p.map != lastMap_) {
      auto m = maps_.find(static_cast<uint64_t>(p.map));
      if (m == maps_.end()) break;  // its map is still on its way
      mark.body = mark.start + m->second.size();
      out_.MarkSegment(mark);
      if (Error err = append(m->second, JobKind::kMap, m->first)) return err;
      lastMap_ = p.map;
    }
    // A segment without a map ends the map's run: should the map come
    // back, it is written again.
    if (p.map < 0) lastMap_ = -1;
    const bool gather = gathered(*p.stash);
    mark.body = out_.length() + bytes;
    out_.MarkSegment(mark);
    if (marks_ != nullptr) {
      if (Error err = marks_->Add(mark)) return Error::Wrap("write to merged file error", err);
    }
    if (Error err = append(*p.stash, JobKind::kSegment, p.id)) return err;
    // Joined: its file, if it waited in one, is no longer needed.
    if (p.stash->inFile()) static_cast<void>(dir_.Remove(JobKind::kSegment, p.id));
    ++segments;
    ++it, ++at;
    if (!gather) {
      commit();
    } else if (parts.size() >= kGatherParts || bytes >= kGatherBytes) {
      if (Error err = flush()) return err;
    }
  }
  return flush();
}

std::vector<std::pair<uint64_t, uint64_t>> InOrderWriter::Keep() {
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  for (auto& [order, p] : places_) {
    if (!p.stash || p.skipped) continue;
    if (p.stash->Spill(dir_, JobKind::kSegment, p.id)) continue;
    kept.emplace_back(p.id, p.stash->size());
  }
  return kept;
}

void InOrderWriter::Drop() {
  for (auto& [order, p] : places_) {
    if (p.stash && p.stash->inFile()) static_cast<void>(dir_.Remove(JobKind::kSegment, p.id));
  }
  places_.clear();
}

}  // namespace hlsfetch
