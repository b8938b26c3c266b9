#pragma once

// The output: where the segments go, in playlist order, as they arrive.
// A regular file is written as "<output>.part" and renamed over the output
// after its last byte; anything else (standard output, a device, a FIFO)
// gets the bytes directly, so that a player reading a pipe starts at once.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "hls/job.h"
#include "store/filename.h"
#include "store/segment_map.h"
#include "store/stash.h"
#include "store/workdir.h"

namespace hlsfetch {

// The output name that means the process's standard output, written
// directly like a device.
inline constexpr std::string_view kStdoutOutput = "-";

// Where an output's part file is: beside the output by its path, or, for
// an output that is a file of a run's directory (`dir`: a rendition
// stored for a join), that directory's file of its name, reached through
// the descriptor the directory was opened with.
struct PartAt {
  std::string output;
  WorkDir* dir = nullptr;

  std::string path() const;
  // Opened for reading (not through a symbolic link, a regular file only),
  // with its size.
  [[nodiscard]] std::expected<File, Error> OpenRead(uint64_t* size) const;
  Error Remove() const;
};

// What a journal proves a part file by: a digest of `length` and of the
// first and the last kPartCheckWindow bytes of the file's first `length`
// bytes, read through `file` (which must be open for reading), so that a
// part file rewritten since (another stream's, of any length) is told
// from the one journaled at the cost of two small reads. Errors: the
// reads'.
inline constexpr uint64_t kPartCheckWindow = 16 << 10;
[[nodiscard]] std::expected<uint64_t, Error> PartCheck(File& file, uint64_t length);

// Renames `from` over `to`, removing a file already at `to` first.
[[nodiscard]] Error MoveOver(const std::string& from, const std::string& to);

// The complete part file of `output` renamed over it. Error: "write to
// merged file error: <reason> (the joined part is kept as <part>)".
[[nodiscard]] Error CommitPart(const std::string& output);

// Whether `output` is written directly (standard output, or something at
// that path that is not a regular file) rather than through a part file.
bool IsDirectOutput(const std::string& output);

// The open output. One thread.
class OutputFile {
 public:
  // Opens the destination. A part file is created afresh (replacing an
  // old one), or, with `resumeAt`, the existing one is cut back to that
  // length and written on from there. With `dir`, the output is a file
  // of that directory (see PartAt), never a direct one, and is only kept
  // (Keep), not committed. Errors: "create file error: ...".
  [[nodiscard]] static std::expected<OutputFile, Error> Open(const std::string& output,
                                                             std::optional<uint64_t> resumeAt,
                                                             WorkDir* dir = nullptr);
  // An output that is a stream of the program's own (a remuxer's input, a
  // subtitle joiner): written directly, `segmentEnd` (if set) called after
  // each segment's bytes. `sink` must outlive the OutputFile; Commit leaves
  // closing it to its owner. A sink that takes only what it has room for
  // (a PacedSink) makes Append stop short with ErrWouldBlock: the next
  // Append, of the same stash, writes on where it stopped.
  static OutputFile ToSink(Sink& sink, std::function<Error()> segmentEnd);
  OutputFile(OutputFile&&) = default;
  OutputFile& operator=(OutputFile&&) = default;

  bool direct() const { return direct_; }
  const std::string& path() const { return path_; }
  // Bytes in the output: what an earlier run left in the part file, then
  // what this one appended.
  uint64_t length() const { return length_; }

  // Appends a stash. Errors: "write to merged file error: ...", with
  // ErrBrokenPipe as cause when a reader of standard output went away.
  [[nodiscard]] Error Append(const Stash& stash, WorkDir& dir, JobKind kind, uint64_t id);
  // Tells a stream of the program's own where a segment begins (see
  // Sink::MarkSegment), once: a segment whose bytes stopped short is
  // marked again by the next Drain, and that goes nowhere.
  void MarkSegment(const SegmentMark& mark);
  // Whether bytes in memory may go out gathered (AppendParts): not to a
  // stream of the program's own, which wants each segment's end.
  bool gathers() const { return sink_ == nullptr; }
  // Appends `parts` (`bytes` in all) with as few writes as it can; errors
  // as Append's.
  [[nodiscard]] Error AppendParts(std::span<const std::span<const uint8_t>> parts,
                                  uint64_t bytes);
  // Closes a part file with its result checked and renames it over the
  // output (an existing output is removed first); closes a direct one.
  [[nodiscard]] Error Commit();
  // Closes a part file with its result checked and keeps it under its
  // part name, complete, for a step that reads it (a join of renditions).
  [[nodiscard]] Error Keep();
  // Closes the file and leaves the part file where it is.
  void Leave();
  // After Leave: removes the part file, through its directory when it is
  // in one.
  void RemovePart();
  // PartCheck of the part file's bytes so far.
  [[nodiscard]] std::expected<uint64_t, Error> Check();

 private:
  OutputFile(File file, std::string output, std::string path, bool direct, uint64_t length)
      : file_(std::move(file)), output_(std::move(output)), path_(std::move(path)),
        direct_(direct), length_(length) {}
  File file_;
  Sink* sink_ = nullptr;
  std::function<Error()> segmentEnd_;
  // The bytes of the stash being appended that went out before the sink
  // stopped short.
  uint64_t sent_ = 0;
  std::optional<SegmentMark> marked_;  // the last mark told to sink_
  std::string output_;
  std::string path_;
  WorkDir* dir_ = nullptr;
  bool direct_ = false;
  uint64_t length_ = 0;
};

// The order of the output: each planned segment has its place (`order`,
// counted from 0 over the whole stream), and each may carry the number of
// the map (initialisation section) in force for it; a map is written
// before a segment whose map differs from the last one written. Segments
// that arrive ahead of their turn wait in their stashes; segments that
// will never come (a recording's gaps, what it dropped) are skipped. Maps
// stay until the end: a map may come back after another. One thread (the
// run's coordinator).
class InOrderWriter {
 public:
  // Starts at place `next` (the places before it are in the output
  // already), the map of number `lastMap` (-1: none) being the last
  // written.
  InOrderWriter(OutputFile& out, WorkDir& dir, uint64_t next, int64_t lastMap)
      : out_(out), dir_(dir), next_(next), lastMap_(lastMap) {}
  InOrderWriter(const InOrderWriter&) = delete;
  InOrderWriter& operator=(const InOrderWriter&) = delete;

  // Segment `id` has place `order`, under map `map` (-1: none), after an
  // EXT-X-DISCONTINUITY when `discontinuity`. Places are planned in
  // increasing order.
  void Plan(uint64_t order, uint64_t id, int64_t map, bool discontinuity = false);
  // Where each segment written from now on begins goes to `marks` (null:
  // nowhere), for a join that reads the stored file stretch by stretch.
  void RecordMarks(SegmentMapWriter* marks) { marks_ = marks; }
  void StoredSegment(uint64_t order, Stash stash);
  void StoredMap(uint64_t n, Stash stash);
  void Skip(uint64_t order);
  // Writes every segment whose turn has come, with the maps they need
  // (segmentsWritten() counts them). Errors: the output's; a segment whose
  // map never arrived ("map <n> is missing"). A stream that has no room
  // for the rest (ErrWouldBlock) is not an error: the writer waits(), and
  // the next Drain goes on where this one stopped.
  [[nodiscard]] Error Drain();
  // Whether the last Drain stopped for want of room in the stream.
  bool waiting() const { return waiting_; }

  uint64_t next() const { return next_; }
  bool direct() const { return out_.direct(); }
  uint64_t length() const { return out_.length(); }
  int64_t lastMap() const { return lastMap_; }
  // PartCheck of the output's bytes so far.
  [[nodiscard]] std::expected<uint64_t, Error> Check() { return out_.Check(); }
  uint64_t segmentsWritten() const { return written_; }
  // Whether the first segment went out (the join has begun).
  bool started() const { return written_ > 0; }
  // The segments that wait for their turn, for a run that stops: in
  // memory ones are spilled into their temporary files, so that a resume
  // keeps them. Returns the ids kept in files and their sizes.
  std::vector<std::pair<uint64_t, uint64_t>> Keep();
  // The same for a run that nothing can resume: the files of the segments
  // that waited in them are removed.
  void Drop();
  // The maps' stashes, for removing their files at the end.
  const std::map<uint64_t, Stash>& maps() const { return maps_; }

 private:
  struct Place {
    uint64_t id = 0;
    int64_t map = -1;
    bool discontinuity = false;
    bool skipped = false;
    std::optional<Stash> stash;
  };
  // What one write gathers at most: chunks, and bytes. Larger writes make
  // the kernel put the page cache in larger pages, which cost far more to
  // clear where a virtual machine's host has taken its free memory back
  // (seen: 800 MiB in 2 MiB writes took 1.5-2 s more system time than in
  // 64 KiB ones).
  static constexpr size_t kGatherParts = 256;
  static constexpr uint64_t kGatherBytes = uint64_t{64} << 10;
  [[nodiscard]] Error drainTurns();
  OutputFile& out_;
  WorkDir& dir_;
  uint64_t next_;
  int64_t lastMap_;
  uint64_t written_ = 0;
  bool waiting_ = false;
  std::map<uint64_t, Place> places_;  // by order, from next_ on
  std::map<uint64_t, Stash> maps_;
  SegmentMapWriter* marks_ = nullptr;
};

}  // namespace hlsfetch
