/*
 * Maps a job's kind and id to a file name in one directory and ties that name to the device and
 * inode seen when this run created or adopted the file. Create and Adopt record the identity, Open
 * compares what it opened with the record, and Remove drops it. Threads share the two tables under
 * mu_, which is held for the table access alone, not while a file is opened or removed.
 */
#include "store/workdir.h"

#include <filesystem>
#include <system_error>

namespace hlsfetch {

namespace {

// False for an empty string, so Owns refuses "map-.tmp"; the number's range is not checked.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The first id stored fixes dev_ and the start of the run. After 1000, id 1003 grows inodes_ to
// four slots with zeros for 1001 and 1002, while 5 and 1000000 go to others_.
void WorkDir::FileIds::Set(uint64_t id, const FileId& file) {
  if (inodes_.empty() && others_.empty()) {
    dev_ = file.dev;
    first_ = id;
  }
  // An inode of 0 is no file's; such an id is kept whole in the map.
  const bool inRun = file.dev == dev_ && file.ino != 0 && id >= first_ &&
                     id - first_ < inodes_.size() + kReach;
  if (!inRun) {
    others_[id] = file;
    return;
  }
  // Get looks in others_ first, so an old entry there would hide the new inode.
  others_.erase(id);
  const uint64_t at = id - first_;
  if (at >= inodes_.size()) inodes_.resize(at + 1, 0);
  inodes_[at] = file.ino;
}

std::optional<FileId> WorkDir::FileIds::Get(uint64_t id) const {
  // The map wins: when an id moves there, Set leaves its old slot in inodes_ as it was.
  if (auto it = others_.find(id); it != others_.end()) return it->second;
  if (id < first_ || id - first_ >= inodes_.size() || inodes_[id - first_] == 0) {
    return std::nullopt;
  }
  return FileId{dev_, inodes_[id - first_]};
}

void WorkDir::FileIds::Erase(uint64_t id) {
  others_.erase(id);
  // The slot is zeroed, not removed, because its position stands for the id.
  if (id >= first_ && id - first_ < inodes_.size()) inodes_[id - first_] = 0;
}

Error WorkDir::Prepare() const {
  if (dir_.empty()) return Error();
  if (Error err = MakeDirectories(dir_)) return Error::Wrap("temporary directory " + dir_, err);
  return Error();
}

Error WorkDir::PrepareOwn() const {
  namespace fs = std::filesystem;
  const std::string parent = DirName(dir_);
  if (Error err = MakeDirectories(parent)) return Error::Wrap("temporary directory " + parent, err);
  std::error_code ec;
  fs::create_directory(dir_, ec);
  // What is there now decides, not mkdir's result, so a directory that already existed passes.
  // symlink_status reports the link itself, where status would report its target.
  const fs::file_status there = fs::symlink_status(dir_, ec);
  if (fs::is_symlink(there)) {
    return Error::New("temporary directory " + dir_ + " is a symbolic link");
  }
  if (!fs::is_directory(there)) {
    return Error::New("temporary directory " + dir_ + " is not a directory");
  }
  return Error();
}

Error WorkDir::Lock() {
  const std::string path = JoinPath(dir_, kLockName);
  auto lock = File::Lock(path);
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
  // After a failed Lock the file at that path can be another run's, so it must stay.
  if (!lock_.is_open()) return;
  // Removed while still held, so no other run can be holding it yet.
  static_cast<void>(RemoveFile(lock_.path()));
  lock_.Close();
}

std::string WorkDir::Path(JobKind kind, uint64_t id) const {
  if (kind == JobKind::kMap) return JoinPath(dir_, "map-" + std::to_string(id) + ".tmp");
  // The cast makes ids from 2^63 up negative: UINT64_MAX gives "-1.tmp". Map numbers stay
  // unsigned.
  return JoinPath(dir_, std::to_string(static_cast<int64_t>(id)) + ".tmp");
}

std::expected<File, Error> WorkDir::Create(JobKind kind, uint64_t id,
                                           std::optional<FileId> source) {
  const std::string path = Path(kind, id);
  // Must come before CreateRegular, which truncates. A failed stat is no error here; the create
  // then decides.
  if (source) {
    auto there = StatPath(path);
    if (there && there->id == *source) {
      return std::unexpected(
          Error::New("open " + path + ": is the source itself, which would be truncated"));
    }
  }
  FileId fileId;
  auto f = File::CreateRegular(path, &fileId);
  if (!f) return f;
  MutexLock lock(mu_);
  made(kind).Set(id, fileId);
  return f;
}

std::expected<File, Error> WorkDir::Open(JobKind kind, uint64_t id, uint64_t* size) const {
  FileId got;
  auto f = File::OpenRegular(Path(kind, id), &got, size);
  if (!f) return f;
  std::optional<FileId> want;
  {
    MutexLock lock(mu_);
    want = made(kind).Get(id);
  }
  // An id without a record is opened with no identity check.
  if (want) {
    if (got != *want) {
      return std::unexpected(
          Error::New("open " + f->path() + ": not the file this run stored there"));
    }
  }
  return f;
}

Error WorkDir::Remove(JobKind kind, uint64_t id) {
  {
    // Forgotten before the removal: erasing afterwards could drop the record of a file created in
    // between.
    MutexLock lock(mu_);
    made(kind).Erase(id);
  }
  return RemoveFile(Path(kind, id));
}

Error WorkDir::Adopt(JobKind kind, uint64_t id, uint64_t size) {
  FileId fileId;
  uint64_t there = 0;
  const std::string path = Path(kind, id);
  auto f = File::OpenRegular(path, &fileId, &there);
  if (!f) return Error::OfKind(ErrorKind::kStore, f.error());
  // Checked before Set, so a refused file leaves an earlier record for the id unchanged.
  if (there != size) {
    return Error::OfKind(ErrorKind::kStore,
                         Error::New(path + " holds " + std::to_string(there) + " bytes, not " +
                                    std::to_string(size)));
  }
  MutexLock lock(mu_);
  made(kind).Set(id, fileId);
  return Error();
}

std::string JournalNewPath(std::string_view journalPath) {
  return std::string(journalPath) + ".new";
}

std::string WorkDir::JournalPath() const { return JoinPath(dir_, kJournalFileName); }

bool WorkDir::Owns(const std::string& path) const {
  // Directories are compared by identity, so another spelling such as "dir/./5.tmp" still matches;
  // if either cannot be examined, the answer is false.
  auto target = StatPath(DirName(path));
  auto dir = StatPath(shown());
  if (!target || !dir || target->id != dir->id) return false;
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (name == kLockName || name == kJournalFileName || name == JournalNewPath(kJournalFileName)) {
    return true;
  }
  if (!name.ends_with(".tmp")) return false;
  std::string_view stem(name.data(), name.size() - 4);
  if (stem.starts_with("map-")) return allDigits(stem.substr(4));
  // Only segment names may carry a minus sign; "map--1.tmp" has already been refused.
  if (stem.starts_with("-")) stem.remove_prefix(1);
  return allDigits(stem);
}

}  // namespace hlsfetch
