#pragma once

#include <cstdint>
#include <latch>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "playlist.h"
#include "queue.h"

namespace hlsfetch {

// One segment to store: where from, and how to decrypt it. The key and IV
// buffers are shared between jobs and never changed once handed out.
struct job {
  uint64_t id = 0;  // media sequence number
  std::string url;
  std::shared_ptr<const std::vector<uint8_t>> key;  // null or empty: clear
  std::shared_ptr<const std::vector<uint8_t>> iv;   // 16 bytes when key set
  bool hasKey() const { return key && !key->empty(); }
};

// Downloads every segment of `pl` with flagThread workers and, unless
// flagNoMerge, joins them into flagOutput. Errors: "fetch key failed: ..."
// (returned at once; workers are left running for the caller's fatal exit)
// or "merge failed: ...". A segment that fails every attempt ends the
// process from inside its worker.
[[nodiscard]] Error download(const Playlist& pl);

// The body of worker number `id`: takes jobs until `jobs` is closed and
// empty, then counts down `wg`.
void dlWorker(int id, Queue<job>& jobs, std::latch& wg);

// Joins the temporary files of `seqIDs`, in order, into flagOutput and
// removes each once copied. Errors: "create file error: ...", "open temp
// file error: ...", "write to merged file error: ...".
[[nodiscard]] Error merge(std::span<const uint64_t> seqIDs);

// The temporary file of segment `id`: flagTmpDir joined with the id's bits
// read as a signed decimal, followed by ".tmp".
std::string tempFilePath(uint64_t id);

}  // namespace hlsfetch
