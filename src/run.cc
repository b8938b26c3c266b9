#include "run.h"

#include <stop_token>

#include "download.h"
#include "hex.h"
#include "http.h"
#include "log.h"
#include "m3u8.h"
#include "progress.h"
#include "url.h"
#include "worker.h"

namespace hlsfetch {

void RegisterOptions(FlagSet& flags, Settings& settings) {
  settings = Settings();
  flags.String(&settings.input, "i", "", "`file or URL` to read");
  flags.String(&settings.output, "o", "", "Write to `file`");
  flags.String(&settings.tmpDir, "t", "",
               "Temp directory to store downloaded parts");
  flags.Int64(&settings.thread, "thread", 1,
              "Concurrent downloading threads. Suggestion: <= 32 (no hard "
              "limit imposed)");
  flags.String(&settings.userAgent, "UA", kDefaultUA, "Send User-Agent to server");
  flags.String(&settings.baseURL, "baseurl", "",
               "Base URL to reference (useful when m3u8 file is local file)");
  flags.String(&settings.key, "key", "",
               "Decryption key, overrides key declared in m3u8 (in 32-char "
               "hex form)");
  flags.Bool(&settings.raw, "raw", false,
             "Don't attempt to decrypt. Usually you should also turn on "
             "nomerge");
  flags.Bool(&settings.noMerge, "nomerge", false,
             "Don't attempt to merge segments (segments stay in the tmp "
             "directory)");
  flags.Int64(&settings.retry, "retry", 3, "retry `num` times after failure");
}

std::expected<std::vector<uint8_t>, Error> KeyFromHex(std::string_view text) {
  auto key = DecodeHex(text);
  if (!key)
    return std::unexpected(Error::Wrap("invalid key given", key.error()));
  if (key->size() != 16) {
    return std::unexpected(
        Error::New("please provide key in 32-char hex form"));
  }
  return key;
}

std::string BaseURLFor(std::string_view input, std::string_view baseURL) {
  if (baseURL.empty()) {
    size_t slash = input.rfind('/');
    if (slash == std::string_view::npos) return "";
    return std::string(input.substr(0, slash + 1));
  }
  std::string out(baseURL);
  if (out.back() != '/') out += '/';
  return out;
}

int Run(Settings s) {
  if (!s.noMerge && s.output.empty()) {
    logErr.Fatalln("output file must be specified");
  }
  if (!s.key.empty()) {
    auto key = KeyFromHex(s.key);
    if (!key) logErr.Fatalln(key.error().message());
    s.customKey = std::move(*key);
  }
  // The pipeline needs at least one worker: with none, the planner would
  // block for ever on a full queue that nobody drains.
  if (s.thread < 1) logErr.Fatalln("thread count must be at least 1");
  s.baseURL = BaseURLFor(s.input, s.baseURL);

  logger.Println("using base URL:", RedactUrl(s.baseURL));
  logger.Println("decoding m3u8 from:", RedactUrl(s.input));

  // Stopping the run stops the requests of the main client as well as the
  // workers'.
  std::stop_source stop;
  ClientOptions clientOptions;
  clientOptions.userAgent = s.userAgent;
  clientOptions.stop = stop.get_token();
  Client client(clientOptions);
  auto pl = decode(client, s.input);
  if (!pl) logErr.Fatalln("decode m3u8 file failed:", pl.error().message());
  // A live progress line on standard error, only when it is a terminal:
  // redirected logs stay exactly as they are.
  progress.Start(kStderrFd);
  Error err = download(s, client, *pl, stop);
  progress.Stop();
  // A segment that failed every attempt has its own line.
  if (err.Is(ErrSegmentFailed)) logErr.Fatalln(err.message());
  if (err) logErr.Fatalln("download failed:", err.message());
  return 0;
}

}  // namespace hlsfetch
