#include "run.h"

#include <memory>

#include "hex.h"
#include "http.h"
#include "options.h"

namespace hlsfetch {

Client& mainClient() {
  // Never destroyed: a fatal exit on a worker thread may run static
  // destructors while the main thread is inside a request.
  static Client* const client = [] {
    ClientOptions options;
    options.userAgent = flagUA;
    return std::make_unique<Client>(std::move(options)).release();
  }();
  return *client;
}

void RegisterOptions(FlagSet& flags) {
  flags.String(&flagInput, "i", "", "`file or URL` to read");
  flags.String(&flagOutput, "o", "", "Write to `file`");
  flags.String(&flagTmpDir, "t", "",
               "Temp directory to store downloaded parts");
  flags.Int64(&flagThread, "thread", 1,
              "Concurrent downloading threads. Suggestion: <= 32 (no hard "
              "limit imposed)");
  flags.String(&flagUA, "UA", kDefaultUA, "Send User-Agent to server");
  flags.String(&flagBaseURL, "baseurl", "",
               "Base URL to reference (useful when m3u8 file is local file)");
  flags.String(&flagKey, "key", "",
               "Decryption key, overrides key declared in m3u8 (in 32-char "
               "hex form)");
  flags.Bool(&flagRaw, "raw", false,
             "Don't attempt to decrypt. Usually you should also turn on "
             "nomerge");
  flags.Bool(&flagNoMerge, "nomerge", false,
             "Don't attempt to merge segments (segments stay in the tmp "
             "directory)");
  flags.Int64(&flagRetry, "retry", 3, "retry `num` times after failure");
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

}  // namespace hlsfetch
