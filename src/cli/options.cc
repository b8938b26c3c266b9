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
  options.headers = settings.headerFields;
  options.cookieFile = settings.cookieFile;
  return options;
}

}  // namespace hlsfetch
