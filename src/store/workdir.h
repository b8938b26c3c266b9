#pragma once

// The directory of a run's temporary files: creating, opening and removing
// them safely under their names (store/filename.h), and the lock that
// keeps two runs out of one directory. Every other module goes through
// here, so the rules for these files live in one place.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "hls/job.h"
#include "store/filename.h"

namespace hlsfetch {

// A directory given with -t; empty means the current directory. Any thread
// may create, open and remove files; Prepare, Lock and Unlock are the run
// sequence's.
//
// The directory is opened once (by Prepare or PrepareOwn, else by the
// first call that needs it), and every file of it (temporary files, lock,
// journal) is made, opened, renamed and removed through that descriptor:
// whatever later takes the directory's name (a symbolic link swapped in, a
// parent renamed) cannot redirect the run's writes. Messages still name
// each file by Path().
class WorkDir {
 public:
  explicit WorkDir(std::string dir) : dir_(std::move(dir)) {}
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& dir() const { return dir_; }
  // The directory as messages show it: "." for the current one, and
  // Printable.
  std::string shown() const { return dir_.empty() ? "." : Printable(dir_); }

  // Creates the directory and its missing parents, and opens it (following
  // a symbolic link: the user named it). Errors: "temporary directory
  // <dir>: ..." when it cannot be made or opened or is not a directory.
  [[nodiscard]] Error Prepare();
  // Prepare for a directory the run names itself below -t ("audio"): its
  // parents are made as Prepare makes them, the directory itself with
  // mkdir, and it is opened without following a symbolic link there,
  // which is refused ("temporary directory <dir> is a symbolic link"):
  // its target could be any directory, whose files the run would
  // overwrite and remove.
  [[nodiscard]] Error PrepareOwn();
  // Takes the directory for this run alone: an advisory lock on its lock
  // file, held until Unlock or the end of the process (the kernel lets it
  // go however the process ends). Fails at once, with an error that Is
  // ErrLocked and names the directory, when another run holds it.
  [[nodiscard]] Error Lock();
  // Removes the lock file, then lets the lock go.
  void Unlock();
  // Unlock, lets go of the directory opened on it, and removes the
  // directory when nothing is left in it (nothing is said when something
  // is). Windows keeps a directory removed while a handle holds it, and so
  // its parent too, until that handle goes: the handle goes first.
  void RemoveIfEmpty();

  // The directory joined with the file's name, cleaned ("a//b" gives "a/b";
  // an empty directory gives the bare name).
  std::string Path(JobKind kind, uint64_t id) const;

  // Creates the file for writing, or truncates it, with permission bits
  // 0666 (narrowed by the umask), never through a symbolic link and only as
  // a regular file: others may plant links or FIFOs in a shared directory.
  // With `source`, fails instead when the file there is that very file (a
  // local source stored over itself would be truncated). Remembers which
  // file it made, for Open.
  [[nodiscard]] std::expected<File, Error> Create(JobKind kind, uint64_t id,
                                                  std::optional<FileId> source = std::nullopt);
  // Opens the file for reading under the same rules; a file that Create
  // made must still be that file (same device and inode), else the open
  // fails: something replaced it.
  // With `size`, how long the file is.
  [[nodiscard]] std::expected<File, Error> Open(JobKind kind, uint64_t id,
                                                uint64_t* size = nullptr) const;
  // Removes the file; the error is the system's.
  Error Remove(JobKind kind, uint64_t id);

  // Takes over a file an earlier run stored, when it is there as a regular
  // file (not a symbolic link) of exactly `size` bytes: Open then accepts
  // it as this run's own. Errors (of kind kStore): the open's, or "<path>
  // holds <n> bytes, not <size>".
  [[nodiscard]] Error Adopt(JobKind kind, uint64_t id, uint64_t size);

  // Other files of the run in the directory, by their names (a single
  // component: a rendition's stored part "joined.ts.part", its joined
  // "joined.vtt"), under the rules of Create and Open: CreateNamed creates
  // or truncates, ContinueNamed opens one for writing on at `length` as
  // File::ContinueRegular does, OpenNamed opens one for reading (with
  // `size`, how long it is), and a file the first two made must still be
  // that file. Named(name) is its path, for messages.
  [[nodiscard]] std::expected<File, Error> CreateNamed(const std::string& name);
  [[nodiscard]] std::expected<File, Error> ContinueNamed(const std::string& name,
                                                         uint64_t length);
  [[nodiscard]] std::expected<File, Error> OpenNamed(const std::string& name,
                                                     uint64_t* size = nullptr) const;
  Error RemoveNamed(const std::string& name);
  std::string Named(const std::string& name) const { return JoinPath(dir_, name); }

  // Where the journal is: the directory joined with kJournalFileName.
  std::string JournalPath() const;
  // The journal's files (journal.h writes and reads them), under the rules
  // of Create and Open. CreateJournal creates or truncates the one written
  // beside the journal (JournalNewPath), ReplaceJournal renames that one
  // over the journal. OpenJournal gives nothing when there is no journal.
  enum class JournalFile { kCurrent, kNew };
  [[nodiscard]] std::expected<File, Error> CreateJournal();
  [[nodiscard]] Error ReplaceJournal();
  [[nodiscard]] std::expected<std::optional<File>, Error> OpenJournal() const;
  Error RemoveJournal(JournalFile which);

  // Whether `path` names a file of this directory that the run may write or
  // remove: a temporary file's name (of either kind), the lock file or the
  // journal.
  bool Owns(const std::string& path) const;

 private:
  // Which file each id's temporary file is. A recording of many hours makes
  // one per segment, so the run of ids a stream numbers its segments with
  // costs one inode each (the files share the directory's device); other
  // ids go to a map.
  class FileIds {
   public:
    void Set(uint64_t id, const FileId& file);
    std::optional<FileId> Get(uint64_t id) const;
    void Erase(uint64_t id);

   private:
    // Ids this far past the end of the run still extend it (holes cost 8
    // bytes each); others go to the map.
    static constexpr uint64_t kReach = 4096;
    uint64_t dev_ = 0;
    uint64_t first_ = 0;
    std::deque<uint64_t> inodes_;  // of ids first_, first_ + 1, ...; 0: none
    std::unordered_map<uint64_t, FileId> others_;
  };
  FileIds& made(JobKind kind) REQUIRES(mu_) {
    return kind == JobKind::kMap ? maps_ : segments_;
  }
  const FileIds& made(JobKind kind) const REQUIRES(mu_) {
    return kind == JobKind::kMap ? maps_ : segments_;
  }

  // The directory, opened once; an error names the file `path` that could
  // not be reached.
  std::expected<std::shared_ptr<const Dir>, Error> opened(const std::string& path) const
      EXCLUDES(mu_);
  Error setOpened(std::expected<Dir, Error> dir) EXCLUDES(mu_);

  std::string dir_;
  File lock_;
  mutable Mutex mu_;
  // Shared with the calls under way: taken out under the lock, used
  // outside it.
  mutable std::shared_ptr<const Dir> opened_ GUARDED_BY(mu_);
  // The files Create made, by id.
  FileIds segments_ GUARDED_BY(mu_);
  FileIds maps_ GUARDED_BY(mu_);
  // The files CreateNamed and ContinueNamed made, by name.
  std::unordered_map<std::string, FileId> named_ GUARDED_BY(mu_);
};

// The temporary directory of a run whose segments are joined into `output`
// (a file's path, made absolute here, or "-" for standard output), below
// `tmpDir` (-t; empty for the current directory): the run's own
// (RunDirName), so that runs with other outputs never meet in -t. With
// `resume`, `tmpDir` itself when an earlier run left its journal there
// (as runs did before they had directories of their own) and none is in
// the run's own: that run goes on where it is. Text and a look at what is
// there; nothing is created.
std::string RunTempDir(const std::string& tmpDir, const std::string& output, bool resume);

}  // namespace hlsfetch
