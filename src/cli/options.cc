#include "cli/options.h"

namespace hlsfetch {

const char* const kDefaultUA =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
    "like Gecko) Chrome/80.0.3987.163 Safari/537.36";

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
  options.cookies = settings.cookies;
  return options;
}

}  // namespace hlsfetch
