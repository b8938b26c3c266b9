/*
 * Turns the text of -o into a target, then guards that target for one run. ResolveOutput comes
 * first, since the part name it derives is what OutputLock::Take locks; two spellings of one file
 * thus meet at the same lock. Release, which the destructor also runs, gives the lock up and
 * clears away a part file that never received bytes.
 */
#include "store/output_target.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/stdfds.h"
#include "store/output.h"

namespace hlsfetch {

namespace {

// As many links as the system follows in one name.
constexpr int kMaxLinks = 40;

// `path` with the symbolic links at its last component followed.
std::expected<std::string, Error> followLinks(const std::string& output) {
  namespace fs = std::filesystem;
  fs::path path = FsPath(output);
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    // A missing name, or one whose status fails, is no symlink either, so a dangling link ends
    // here with the name it points to.
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return Utf8Path(path);
    // Forty links have been followed by now and the name is still a link.
    if (hops == kMaxLinks) {
      return std::unexpected(
          Error::New("output file " + output + ": too many levels of symbolic links"));
    }
    fs::path to = fs::read_symlink(path, ec);
    if (ec) {
      return std::unexpected(Error::New("output file " + output + ": read link " +
                                        Utf8Path(path) + ": " + ec.message()));
    }
    // A relative link counts from its own directory: /d/rel.ts to real/old.ts gives
    // /d/real/old.ts.
    path = to.is_absolute() ? to : (path.parent_path() / to).lexically_normal();
  }
}

}  // namespace

std::expected<OutputTarget, Error> ResolveOutput(const std::string& output) {
  OutputTarget target;
  if (output == kStdoutOutput) {
    target.kind = OutputKind::kStdout;
    return target;
  }
  auto there = StatPath(output);
  if (there) {
    // Tested before the file type, or standard output redirected to a regular file would become a
    // kFile.
    for (int fd : {1, 2}) {
      if (StandardFdId(fd) == there->id) {
        target.kind = OutputKind::kStdout;
        return target;
      }
    }
    if (!there->regular && !there->directory) {
      target.kind = OutputKind::kDirect;
      target.path = output;
      return target;
    }
  }
  auto path = followLinks(output);
  if (!path) return std::unexpected(path.error());
  target.path = std::move(*path);
  target.part = PartPath(target.path);
  return target;
}

std::expected<OutputLock, Error> OutputLock::Take(const OutputTarget& target,
                                                  const std::string& shown) {
  OutputLock held;
  if (target.kind != OutputKind::kFile) return held;
  auto lock = File::Lock(target.part);
  if (!lock) {
    if (lock.error().Is(ErrLocked)) {
      return std::unexpected(
          Error::WithCause("another run is writing output file " + shown, ErrLocked));
    }
    return std::unexpected(Error::Wrap("lock output file " + shown, lock.error()));
  }
  held.lock_ = std::move(*lock);
  return held;
}

void OutputLock::Release() {
  if (!lock_.is_open()) return;
  // Once the part file has been renamed or replaced, its name no longer leads to the locked file,
  // and nothing is removed.
  auto held = lock_.Id();
  auto named = StatPath(lock_.path(), false);
  if (held && named && named->regular && named->id == *held && named->size == 0) {
    // Removed while still held, so no other run can be holding it yet.
    static_cast<void>(RemoveFile(lock_.path()));
  }
  lock_.Close();
}

}  // namespace hlsfetch
