/*
 * Keeps a run's temporary files, lock file and journal in one directory, working on them through a
 * shared handle to it. Calls take that handle from opened() under mu_, then do their file work on
 * their own reference after the mutex is let go. Creating, continuing or adopting a temporary file
 * records its device and inode, opening one compares against that record, and removing one drops
 * it. Journal files are not recorded: a new one is written beside the old and then renamed over
 * it. The free function at the end picks the directory's path before any of this starts.
 */
#include "store/workdir.h"

#include <filesystem>
#include <system_error>

namespace hlsfetch {

// The first id stored fixes first_ and dev_, which then hold while either container has entries.
// If that id is 100, storing 103 grows inodes_ to four slots, with 101 and 102 left at 0. Ids up
// to 4199 (100 + 4 + 4096 - 1) would still extend the run; 4200, or any id below 100, goes to the
// map.
void WorkDir::FileIds::Set(uint64_t id, const FileId& file) {
  if (inodes_.empty() && others_.empty()) {
    dev_ = file.dev;
    first_ = id;
  }
  // An inode of 0 is no file's; such an id is kept whole in the map.
  const bool inRun = file.dev == dev_ && file.ino != 0 && id >= first_ &&
                     id - first_ < inodes_.size() + kReach;
  // A slot this id already has in inodes_ may keep its old inode here: Get looks in the map first,
  // so the new entry wins.
  if (!inRun) {
    others_[id] = file;
    return;
  }
  // An entry left in the map would hide the inode stored below.
  others_.erase(id);
  const uint64_t at = id - first_;
  if (at >= inodes_.size()) inodes_.resize(at + 1, 0);
  inodes_[at] = file.ino;
}

std::optional<FileId> WorkDir::FileIds::Get(uint64_t id) const {
  if (auto it = others_.find(id); it != others_.end()) return it->second;
  // The test against first_ comes first because the unsigned subtraction would wrap for a smaller
  // id.
  if (id < first_ || id - first_ >= inodes_.size() || inodes_[id - first_] == 0) {
    return std::nullopt;
  }
  return FileId{dev_, inodes_[id - first_]};
}

// The slot is zeroed, not taken out, since an inode's position is what tells its id.
void WorkDir::FileIds::Erase(uint64_t id) {
  others_.erase(id);
  if (id >= first_ && id - first_ < inodes_.size()) inodes_[id - first_] = 0;
}

// The mutex is held across the open, so threads arriving together share one handle. A failed open
// stores nothing, and the next call tries again.
std::expected<std::shared_ptr<const Dir>, Error> WorkDir::opened(const std::string& path) const {
  MutexLock lock(mu_);
  if (!opened_) {
    // Not prepared (a test's directory, say): opened as Prepare would.
    auto dir = Dir::Open(dir_);
    if (!dir) return std::unexpected(ErrnoError("open", path, dir.error().errnum()));
    opened_ = std::make_shared<const Dir>(std::move(*dir));
  }
  return opened_;
}

// On error the handle already held, if there is one, stays. On success it is replaced, while calls
// under way keep the old one alive through their own reference.
Error WorkDir::setOpened(std::expected<Dir, Error> dir) {
  if (!dir) return dir.error();
  MutexLock lock(mu_);
  opened_ = std::make_shared<const Dir>(std::move(*dir));
  return Error();
}

Error WorkDir::Prepare() {
  if (!dir_.empty()) {
    if (Error err = MakeDirectories(dir_)) return Error::Wrap("temporary directory " + dir_, err);
  }
  if (Error err = setOpened(Dir::Open(dir_))) {
    return Error::Wrap("temporary directory " + shown(), err);
  }
  return Error();
}

Error WorkDir::PrepareOwn() {
  const std::string parent = DirName(dir_);
  if (Error err = MakeDirectories(parent)) return Error::Wrap("temporary directory " + parent, err);
  auto dir = Dir::MakeOwn(dir_);
  // An errno of 0 marks a refusal whose message already starts with the directory's path, as in
  // "<dir> is a symbolic link", so only the prefix is added. System errors go on to setOpened and
  // get the path below.
  if (!dir && dir.error().errnum() == 0) {
    return Error::New("temporary directory " + dir.error().message());
  }
  if (Error err = setOpened(std::move(dir))) return Error::Wrap("temporary directory " + dir_, err);
  return Error();
}

Error WorkDir::Lock() {
  auto dir = opened(JoinPath(dir_, kLockName));
  // A directory that cannot be opened is reported by the same path as a lock that cannot be taken.
  std::expected<File, Error> lock =
      dir ? (*dir)->Lock(kLockName) : std::expected<File, Error>(std::unexpected(dir.error()));
  if (!lock) {
    if (lock.error().Is(ErrLocked)) {
      return Error::WithCause("temporary directory " + shown() +
                                  " is in use by another run; choose another with -t",
                              ErrLocked);
    }
    return Error::Wrap("lock temporary directory " + shown(), lock.error());
  }
  lock_ = std::move(*lock);
  return Error();
}

void WorkDir::Unlock() {
  if (!lock_.is_open()) return;
  // Removed while still held, so no other run can be holding it yet.
  if (auto dir = opened(lock_.path())) static_cast<void>((*dir)->Remove(kLockName));
  lock_.Close();
}

// Unlock has to come before the reset: it removes the lock file through opened(), which would
// otherwise open the directory again and leave that handle in place. The lock file itself would
// also keep the directory from being empty.
void WorkDir::RemoveIfEmpty() {
  Unlock();
  {
    MutexLock lock(mu_);
    opened_.reset();
  }
  std::error_code ignored;
  std::filesystem::remove(FsPath(dir_), ignored);
}

std::string WorkDir::Path(JobKind kind, uint64_t id) const {
  return JoinPath(dir_, TempFileName(kind, id));
}

std::expected<File, Error> WorkDir::Create(JobKind kind, uint64_t id,
                                           std::optional<FileId> source) {
  const std::string name = TempFileName(kind, id);
  auto dir = opened(Path(kind, id));
  if (!dir) return std::unexpected(dir.error());
  // This must precede CreateRegular, which truncates. Comparing identities, not paths, also
  // catches a source given by another spelling or a hard link. When Stat fails, as for a file not
  // there yet, creation goes ahead and reports its own error.
  if (source) {
    auto there = (*dir)->Stat(name);
    if (there && there->id == *source) {
      return std::unexpected(Error::New("open " + Path(kind, id) +
                                        ": is the source itself, which would be truncated"));
    }
  }
  FileId fileId;
  auto f = (*dir)->CreateRegular(name, &fileId);
  if (!f) return f;
  MutexLock lock(mu_);
  made(kind).Set(id, fileId);
  return f;
}

std::expected<File, Error> WorkDir::Open(JobKind kind, uint64_t id, uint64_t* size) const {
  auto dir = opened(Path(kind, id));
  if (!dir) return std::unexpected(dir.error());
  FileId got;
  auto f = (*dir)->OpenRegular(TempFileName(kind, id), &got, size);
  if (!f) return f;
  std::optional<FileId> want;
  {
    MutexLock lock(mu_);
    want = made(kind).Get(id);
  }
  // An id with no record is accepted as it is. With one, a file renamed over the run's own has
  // another inode and is refused.
  if (want) {
    if (got != *want) {
      return std::unexpected(
          Error::New("open " + f->path() + ": not the file this run stored there"));
    }
  }
  return f;
}

// The id is forgotten first, and stays forgotten when the removal fails.
Error WorkDir::Remove(JobKind kind, uint64_t id) {
  {
    MutexLock lock(mu_);
    made(kind).Erase(id);
  }
  auto dir = opened(Path(kind, id));
  if (!dir) return dir.error();
  return (*dir)->Remove(TempFileName(kind, id));
}

// Size and identity come from the same open, so they describe one file. On a mismatch, such as 5
// bytes found where 6 are wanted, nothing is recorded.
Error WorkDir::Adopt(JobKind kind, uint64_t id, uint64_t size) {
  const std::string path = Path(kind, id);
  auto dir = opened(path);
  if (!dir) return Error::OfKind(ErrorKind::kStore, dir.error());
  FileId fileId;
  uint64_t there = 0;
  auto f = (*dir)->OpenRegular(TempFileName(kind, id), &fileId, &there);
  if (!f) return Error::OfKind(ErrorKind::kStore, f.error());
  if (there != size) {
    return Error::OfKind(ErrorKind::kStore,
                         Error::New(path + " holds " + std::to_string(there) + " bytes, not " +
                                    std::to_string(size)));
  }
  MutexLock lock(mu_);
  made(kind).Set(id, fileId);
  return Error();
}

std::expected<File, Error> WorkDir::CreateNamed(const std::string& name) {
  auto dir = opened(Named(name));
  if (!dir) return std::unexpected(dir.error());
  FileId fileId;
  auto f = (*dir)->CreateRegular(name, &fileId);
  if (!f) return f;
  MutexLock lock(mu_);
  named_[name] = fileId;
  return f;
}

// The file opened here becomes the recorded one, whatever was recorded under the name before. With
// "part" stored, continuing at 2 and writing "rt!" leaves "part!".
std::expected<File, Error> WorkDir::ContinueNamed(const std::string& name, uint64_t length) {
  auto dir = opened(Named(name));
  if (!dir) return std::unexpected(dir.error());
  FileId fileId;
  auto f = (*dir)->ContinueRegular(name, length, &fileId);
  if (!f) return f;
  MutexLock lock(mu_);
  named_[name] = fileId;
  return f;
}

std::expected<File, Error> WorkDir::OpenNamed(const std::string& name, uint64_t* size) const {
  auto dir = opened(Named(name));
  if (!dir) return std::unexpected(dir.error());
  FileId got;
  auto f = (*dir)->OpenRegular(name, &got, size);
  if (!f) return f;
  MutexLock lock(mu_);
  if (auto it = named_.find(name); it != named_.end() && it->second != got) {
    return std::unexpected(
        Error::New("open " + f->path() + ": not the file this run stored there"));
  }
  return f;
}

Error WorkDir::RemoveNamed(const std::string& name) {
  {
    MutexLock lock(mu_);
    named_.erase(name);
  }
  auto dir = opened(Named(name));
  if (!dir) return dir.error();
  return (*dir)->Remove(name);
}

std::string WorkDir::JournalPath() const { return JoinPath(dir_, kJournalFileName); }

namespace {

// Gives bare names, because the handle's calls take names within the directory; callers join dir_
// only for messages.
std::string journalName(WorkDir::JournalFile which) {
  return which == WorkDir::JournalFile::kNew ? JournalNewPath(kJournalFileName)
                                             : kJournalFileName;
}

}  // namespace

std::expected<File, Error> WorkDir::CreateJournal() {
  const std::string name = journalName(JournalFile::kNew);
  auto dir = opened(JoinPath(dir_, name));
  if (!dir) return std::unexpected(dir.error());
  return (*dir)->CreateRegular(name);
}

// The journal keeps its old content until this rename, as CreateJournal touches only the file
// beside it.
Error WorkDir::ReplaceJournal() {
  auto dir = opened(JournalPath());
  if (!dir) return dir.error();
  return (*dir)->Rename(journalName(JournalFile::kNew), kJournalFileName);
}

// There are three outcomes: an error, an empty optional when there is no journal, or the open
// file. A missing directory counts as no journal too.
std::expected<std::optional<File>, Error> WorkDir::OpenJournal() const {
  constexpr int kMissing = static_cast<int>(std::errc::no_such_file_or_directory);
  auto dir = opened(JournalPath());
  if (!dir) {
    if (dir.error().errnum() == kMissing) return std::nullopt;
    return std::unexpected(dir.error());
  }
  auto f = (*dir)->OpenRegular(kJournalFileName);
  if (!f) {
    if (f.error().errnum() == kMissing) return std::nullopt;
    return std::unexpected(f.error());
  }
  return std::optional<File>(std::move(*f));
}

Error WorkDir::RemoveJournal(JournalFile which) {
  const std::string name = journalName(which);
  auto dir = opened(JoinPath(dir_, name));
  if (!dir) return dir.error();
  return (*dir)->Remove(name);
}

// The parent is compared by identity, so another spelling of the directory still matches, while a
// link now standing at its old name does not. If either side cannot be looked up the answer is
// false.
bool WorkDir::Owns(const std::string& path) const {
  auto target = StatPath(DirName(path));
  auto dir = opened(path);
  if (!target || !dir) return false;
  auto id = (*dir)->Id();
  if (!id || target->id != *id) return false;
  const std::string name = BaseName(path);
  uint64_t number = 0;
  FileType type{};
  return ParseFileName(name, &number, &type);
}

std::string RunTempDir(const std::string& tmpDir, const std::string& output, bool resume) {
  std::string path = output;
  // "-" is kept as it is, so it does not become a file of that name in the current directory.
  // Other paths are normalized as text: "a/../show.ts" and "show.ts" give the same directory. If
  // no absolute path can be had, the output is used as given.
  if (output != "-") {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(FsPath(output), ec);
    if (!ec) path = Utf8Path(absolute.lexically_normal());
  }
  std::string own = JoinPath(tmpDir, RunDirName(path));
  if (!resume) return own;
  auto journalIn = [](const std::string& dir) {
    auto info = StatPath(JoinPath(dir, kJournalFileName), false);
    return info && info->regular;
  };
  // A journal in the run's own directory wins when both places have one; with none in either, the
  // own directory is used.
  if (!journalIn(own) && journalIn(tmpDir)) return tmpDir;
  return own;
}

}  // namespace hlsfetch
