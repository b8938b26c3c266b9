/*
 * Builds each temporary file's path from its kind and id and passes it straight to the file
 * functions, keeping no record between calls.
 */
#include "workdir.h"

namespace hlsfetch {

std::string WorkDir::Path(TempKind kind, uint64_t id) const {
  if (kind == TempKind::kMap) return JoinPath(dir_, "map-" + std::to_string(id) + ".tmp");
  // An id of UINT64_MAX gives "-1.tmp".
  return JoinPath(dir_, std::to_string(static_cast<int64_t>(id)) + ".tmp");
}

std::expected<File, Error> WorkDir::Create(TempKind kind, uint64_t id) const {
  return File::Create(Path(kind, id));
}

std::expected<File, Error> WorkDir::Open(TempKind kind, uint64_t id) const {
  return File::OpenRead(Path(kind, id));
}

Error WorkDir::Remove(TempKind kind, uint64_t id) const {
  return RemoveFile(Path(kind, id));
}

}  // namespace hlsfetch
