#pragma once

// The journal of a temporary directory: which stream the run stores there
// and which of its temporary files are complete, so that a later run of
// the same stream with -resume keeps them instead of fetching them again.
//
// A text file beside the lock file:
//   hlsfetch journal 1
//   stream <identity>           StreamIdentity: a digest and the location
//   seg <id> <size>             one line per complete temporary file,
//   map <n> <size>              appended as each is closed
//   part <next> <length> <map> <segments> <check>
//                               the output's part file: the places before
//                               <next> (<segments> of them segments) are in
//                               its first <length> bytes, the last map
//                               written being <map> ("-": none), those
//                               bytes having PartCheck <check> (16 hex
//                               digits; a journal of an older version
//                               has none); the last such line counts
// A last line without its line end (torn by a crash) is ignored; a later
// line for the same file wins.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "store/workdir.h"

namespace hlsfetch {

// A complete temporary file.
struct StoredFile {
  JobKind kind = JobKind::kSegment;
  uint64_t id = 0;
  uint64_t size = 0;
  bool operator==(const StoredFile&) const = default;
};

// How far the output's part file got.
struct PartState {
  uint64_t next = 0;    // the places (segments and gaps) it holds
  uint64_t length = 0;  // its bytes that hold them
  int64_t lastMap = -1;
  uint64_t segments = 0;  // the segments among those places
  // PartCheck of those bytes: what proves the part file is the one
  // described; none in an older journal, whose part cannot be proven.
  std::optional<uint64_t> check;
  bool operator==(const PartState&) const = default;
};

// What a journal says.
struct JournalContents {
  std::string stream;              // the identity line's text
  std::vector<StoredFile> files;   // in the order journaled
  std::optional<PartState> part;   // the last part line
};

// There is no journal to read. err.Is(ErrNoJournal).
extern const Error ErrNoJournal;

// Reads a journal's text. Errors, for a damaged one: "no header", "line
// <n>: <what>".
[[nodiscard]] std::expected<JournalContents, Error> ParseJournal(std::string_view text);

// Reads and parses the journal of `dir` (a regular file, not through a
// symbolic link). Errors: ErrNoJournal when there is none, the system's,
// or ParseJournal's.
[[nodiscard]] std::expected<JournalContents, Error> ReadJournal(const WorkDir& dir);

// A journal being written. Lines are gathered and written together, a
// page of them or kJournalFlushEvery's worth at a time and whenever Flush
// is called (the owner calls it while nothing is added), with no fsync: a
// killed process loses only the lines not yet written, and a power cut the
// last lines the page cache held; either way their files are fetched
// again, and a torn last line is ignored.
inline constexpr std::chrono::milliseconds kJournalFlushEvery{100};

class Journal {
 public:
  // Starts the journal of `dir` for `stream` (one line of text), listing
  // `kept` as complete: written beside it and renamed over whatever is
  // there, so that a crash leaves the old journal or the new one, never
  // part of one. `dir` must outlive the journal.
  [[nodiscard]] static std::expected<std::unique_ptr<Journal>, Error> Start(
      WorkDir& dir, std::string_view stream, std::span<const StoredFile> kept,
      std::optional<PartState> part = std::nullopt);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Start's; the token keeps others out.
  struct Token {};
  Journal(Token, File file, WorkDir& dir, size_t segments, size_t files)
      : file_(std::move(file)), dir_(dir), path_(dir.JournalPath()), segments_(segments),
        files_(files) {}
  ~Journal();

  // Records a file that is complete and closed. Any thread. The first
  // write that fails is reported on logErr ("journal <path>: ..."), and
  // later files are no longer recorded: the download goes on, only a
  // resume would fetch them again.
  void Add(const StoredFile& f) EXCLUDES(mu_);
  // Records how far the part file got; replaces the previous record.
  void SetPart(const PartState& part) EXCLUDES(mu_);
  // Writes what Add gathered. Any thread; also done when the journal goes.
  void Flush() EXCLUDES(mu_);
  // The segments recorded (in the part file, and in files kept, then
  // added), and all files. Any thread.
  size_t segments() const EXCLUDES(mu_);
  size_t files() const EXCLUDES(mu_);
  // Closes the journal and removes its file (after a run that completed).
  void Remove() EXCLUDES(mu_);

 private:
  void writeLocked() REQUIRES(mu_);

  mutable Mutex mu_;
  File file_ GUARDED_BY(mu_);  // closed once a write failed
  WorkDir& dir_;
  const std::string path_;
  size_t segments_ GUARDED_BY(mu_);  // written, then gathered
  size_t files_ GUARDED_BY(mu_);
  std::string gathered_ GUARDED_BY(mu_);  // lines not yet written
  size_t gatheredSegments_ GUARDED_BY(mu_) = 0;
  size_t gatheredFiles_ GUARDED_BY(mu_) = 0;
  uint64_t partSegments_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastWrite_ GUARDED_BY(mu_) =
      std::chrono::steady_clock::now();
};

}  // namespace hlsfetch
