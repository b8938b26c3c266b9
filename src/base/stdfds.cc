#include "base/stdfds.h"

namespace hlsfetch {

// The file layer's id, so that it compares with File::Id and StatPath's
// on either system (Windows has more than one way to tell a file's id).
std::optional<FileId> StandardFdId(int fd) { return IdOfHandle(NativeHandleOf(fd)); }

}  // namespace hlsfetch
