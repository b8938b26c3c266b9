#include <map>
#include <string>

#include "download.h"
#include "file.h"
#include "options.h"

namespace hlsfetch {

namespace {

// Copies one temporary file to the end of `out`, then, with `remove`,
// removes it.
Error appendTempFile(File& out, const std::string& path, bool remove) {
  auto in = File::OpenRead(path);
  if (!in) return Error::Wrap("open temp file error", in.error());
  if (Error err = StreamCopy(*in, out)) {
    in->Close();
    return Error::Wrap("write to merged file error", err);
  }
  in->Close();
  // A temporary file that cannot be removed is only left behind: its
  // content is already safe in the output.
  if (remove) static_cast<void>(RemoveFile(path));
  return Error();
}

}  // namespace

Error merge(std::span<const uint64_t> seqIDs, std::span<const MapPlacement> maps) {
  logger.Println("merging...");
  auto out = File::Create(flagOutput);
  if (!out) return Error::Wrap("create file error", out.error());
  // A map that comes back after another one is copied again, so its file
  // goes only after its last placement.
  std::map<uint64_t, size_t> lastUse;
  for (size_t m = 0; m < maps.size(); ++m) lastUse[maps[m].map] = m;
  size_t nextMap = 0;
  for (size_t i = 0; i < seqIDs.size(); ++i) {
    for (; nextMap < maps.size() && maps[nextMap].before <= i; ++nextMap) {
      const uint64_t n = maps[nextMap].map;
      if (Error err = appendTempFile(*out, mapFilePath(n), lastUse[n] == nextMap)) {
        return err;
      }
    }
    if (Error err = appendTempFile(*out, tempFilePath(seqIDs[i]), true)) return err;
  }
  out->Close();
  return Error();
}

}  // namespace hlsfetch
