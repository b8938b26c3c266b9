#include "download.h"
#include "file.h"
#include "options.h"

namespace hlsfetch {

Error merge(std::span<const uint64_t> seqIDs) {
  logger.Println("merging...");
  auto out = File::Create(flagOutput);
  if (!out) return Error::Wrap("create file error", out.error());
  for (uint64_t id : seqIDs) {
    const std::string path = tempFilePath(id);
    auto in = File::OpenRead(path);
    if (!in) return Error::Wrap("open temp file error", in.error());
    if (Error err = StreamCopy(*in, *out)) {
      in->Close();
      return Error::Wrap("write to merged file error", err);
    }
    in->Close();
    // A temporary file that cannot be removed is only left behind: its
    // content is already safe in the output.
    static_cast<void>(RemoveFile(path));
  }
  out->Close();
  return Error();
}

}  // namespace hlsfetch
