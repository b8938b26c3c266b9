#include <cinttypes>
#include <memory>
#include <optional>
#include <utility>

#include "cbcio/writer.h"
#include "download.h"
#include "file.h"
#include "hex.h"
#include "http.h"
#include "options.h"
#include "url.h"
#include "utils/utils.h"

namespace hlsfetch {

std::string tempFilePath(uint64_t id) {
  return JoinPath(flagTmpDir, std::to_string(static_cast<int64_t>(id)) + ".tmp");
}

namespace {

// Stands in for a response that came without a body.
class EmptySource : public Source {
 public:
  ReadResult Read(std::span<uint8_t>) override { return {0, true, Error()}; }
};

// One attempt at storing `j`: fetch or open the source, create the
// temporary file, stream the one into the other. A failure is logged, what
// the attempt opened is closed (source first, then the file), and the
// result is false.
bool attempt(Client& dlClient, const job& j) {
  const std::string shown = RedactUrl(j.url);
  std::unique_ptr<Source> segIn;
  if (utils::IsValidUrl(j.url)) {
    auto resp = dlClient.Get(j.url);
    if (!resp) {
      logErr.Printf("download seg %" PRIu64 " from %s error: %s", j.id,
                    shown.c_str(), resp.error().message().c_str());
      return false;
    }
    if (resp->status != 200) {
      logErr.Printf("download seg %" PRIu64 " from %s response not good", j.id,
                    shown.c_str());
      return false;  // the unread body is closed with the response
    }
    if (resp->body) {
      segIn = std::move(resp->body);
    } else {
      segIn = std::make_unique<EmptySource>();
    }
  } else {
    auto file = File::OpenRead(j.url);
    if (!file) {
      logErr.Printf("open seg %" PRIu64 " (%s) error: %s", j.id, shown.c_str(),
                    file.error().message().c_str());
      return false;
    }
    segIn = std::make_unique<File>(std::move(*file));
  }

  auto out = File::Create(tempFilePath(j.id));
  if (!out) {
    logErr.Printf("seg %" PRIu64 " create temp file error: %s", j.id,
                  out.error().message().c_str());
    return false;  // segIn is closed on the way out
  }

  Error err;
  const char* what = nullptr;
  if (j.hasKey()) {
    auto w = cbcio::NewWriter(*out, *j.key, *j.iv);
    if ((err = StreamCopy(*segIn, *w))) {
      what = "decrypt/write";
    } else if ((err = w->Final())) {
      what = "decrypt/final";
    }
  } else if ((err = StreamCopy(*segIn, *out))) {
    what = "write";
  }
  segIn.reset();
  out->Close();
  if (err) {
    logErr.Printf("seg %" PRIu64 " %s error: %s", j.id, what,
                  err.message().c_str());
    return false;
  }
  return true;
}

void handleJob(int id, Client& dlClient, const job& j) {
  std::string logBuf = "worker [" + std::to_string(id) +
                       "] downloading seg " + std::to_string(j.id);
  if (j.hasKey()) {
    logBuf += " (decrypting, iv ";
    logBuf += j.iv ? EncodeHex(*j.iv) : std::string();
    logBuf += ')';
  }
  logger.Output(logBuf);

  for (int64_t retry = 0; retry <= flagRetry; ++retry) {
    if (retry > 0) logger.Printf("retry seg %" PRIu64 ": %" PRId64, j.id, retry);
    if (attempt(dlClient, j)) return;
  }
  logErr.Fatalf("seg %" PRIu64 " failed after %" PRId64 " retries", j.id,
                flagRetry);
}

}  // namespace

void dlWorker(int id, Queue<job>& jobs, std::latch& wg) {
  std::unique_ptr<Client> dlClient = newWorkerClient();
  while (std::optional<job> j = jobs.Pop()) handleJob(id, *dlClient, *j);
  wg.count_down();
}

}  // namespace hlsfetch
