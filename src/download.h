#pragma once

#include <cstdint>
#include <expected>
#include <latch>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// Downloads every segment of `pl` with flagThread workers (at least one)
// and, unless flagNoMerge, joins them into flagOutput. The walk stops at the
// end of the list or at the first segment without a URI. Errors: "fetch key
// failed: ..." (returned at once: the workers are left running and the
// caller must end the process) or "merge failed: ...". A segment that fails
// every attempt ends the process from inside its worker. Main thread only.
[[nodiscard]] Error download(const Playlist& pl);

// The body of worker number `id`: makes its own HTTP client, takes jobs until
// `jobs` is closed and empty, then counts down `wg` once. Each job gets
// flagRetry + 1 attempts (none when flagRetry is negative); when all fail,
// the process ends with "seg %d failed after %d retries".
void dlWorker(int id, Queue<job>& jobs, std::latch& wg);

// Joins the temporary files of `seqIDs`, in order, into flagOutput and
// removes each once copied. Errors: "create file error: ...", "open temp
// file error: ...", "write to merged file error: ...". Nothing is undone
// after a failure: the output keeps what was copied, and the temporary files
// not yet copied stay where they are.
[[nodiscard]] Error merge(std::span<const uint64_t> seqIDs);

// The temporary file of segment `id`: flagTmpDir joined with the id's bits
// read as a signed decimal, followed by ".tmp".
std::string tempFilePath(uint64_t id);

// Where a playlist URI is fetched from, given the base URL. An absolute
// http(s) URL stands as it is. Against an http(s) base, a root-relative
// ("/a/s.ts") or scheme-relative ("//h/s.ts") URI is resolved against the
// base's scheme and host, and every result is a URL: characters a URL cannot
// hold are percent-encoded, so a remote playlist never names a local file.
// Anything else is base + uri as plain text. Pure; any thread.
std::string resolveUri(std::string_view base, std::string_view uri);

// The key state of the walk over the playlist.
struct KeyState {
  std::shared_ptr<const std::vector<uint8_t>> lastKey;  // null: no key
  std::shared_ptr<const std::vector<uint8_t>> lastIV;   // null: none given
};

// The state the walk starts from: customKey as the key, no explicit IV.
KeyState initialKeyState();

// Updates `state` from `seg`'s key record (fetching an AES-128 key from its
// URI, resolved against flagBaseURL) and builds the segment's job. Logs
// "downloading key from: ..." and "key received" on logger and a bad IV on
// logErr. Errors: "fetch key failed: ...".
[[nodiscard]] std::expected<job, Error> nextJob(KeyState& state,
                                                const SegmentEntry& seg);

// The 16 bytes of an AES-128 key at `location`: fetched with httpGet when it
// is a URL (any status but 2xx fails), else read from the local file. The
// first 16 bytes count; fewer fail. Errors are not wrapped.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> fetchKey(
    const std::string& location);

}  // namespace hlsfetch
