#include "cli/options.h"

#include "base/quote.h"

namespace hlsfetch {

const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/80.0.3987.163 Safari/537.36";

std::string CaFileFor(const Settings& settings,
                      const std::function<std::string(const char* name)>& lookup) {
  if (!settings.caCert.empty()) return settings.caCert;
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    std::string file = lookup(name);
    if (!file.empty()) return file;
  }
  return "";
}

Error TakePlaylistArgument(std::span<const std::string> rest, Settings& settings) {
  if (rest.empty()) return Error();
  if (rest.size() > 1) {
    std::string all;
    for (const std::string& arg : rest) all += (all.empty() ? "" : " ") + Quote(arg);
    return Error::New("too many arguments: " + all + ": one playlist at a time");
  }
  if (!settings.input.empty()) return Error::New("playlist given twice: -i and " + Quote(rest[0]));
  settings.input = rest[0];
  return Error();
}

ClientOptions ClientOptionsFor(const Settings& settings, std::stop_token stop,
                               std::shared_ptr<TrustStore> trust) {
  ClientOptions options;
  options.userAgent = settings.userAgent;
  options.stop = std::move(stop);
  options.trust = std::move(trust);
  for (const std::string& text : settings.headers) {
    // Checked when the command line was read. One that was not fails every
    // request rather than going unsent unnoticed.
    auto field = ParseHeaderField(text);
    options.headers.push_back(field ? std::move(*field) : std::pair{text, std::string()});
  }
  options.cookieFile = settings.cookieFile;
  return options;
}

}  // namespace hlsfetch
