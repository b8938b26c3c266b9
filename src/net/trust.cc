
#include "net/trust.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace hlsfetch {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// Where libcurl looks when told nothing: its built-in bundle file and
// directory, which any handle reports. Either may be "".
void curlDefaults(std::string& file, std::string& dir) {
  std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return;
  char* value = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
    file = value;
  }
  value = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
    dir = value;
  }
}

}  // namespace

struct TrustStore::Roots {
  std::unique_ptr<X509_STORE, StoreFree> store;
};

TrustStore::TrustStore(std::string caFile) : caFile_(std::move(caFile)) {}

TrustStore::~TrustStore() = default;

void TrustStore::load() {
  std::string file = caFile_;
  std::string dir;
  if (file.empty()) curlDefaults(file, dir);

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) {
    loadErr_ = Error::New("out of memory for the trusted certificates");
    return;
  }
  // The same texts as libcurl's when it reads them itself.
  if (!file.empty() && X509_STORE_load_file(store.get(), file.c_str()) != 1) {
    loadErr_ = Error::New("error setting certificate file: " + file);
  } else if (!dir.empty() && X509_STORE_load_path(store.get(), dir.c_str()) != 1) {
    loadErr_ = Error::New("error setting certificate path: " + dir);
  }
  if (loadErr_) {
    // Left queued, OpenSSL's reasons would be taken for those of a later
    // handshake on this thread.
    ERR_clear_error();
    return;
  }
  // The flags libcurl gives the stores it fills: a chain may end at any
  // certificate of the store, and the store's issuers come first. libcurl
  // sets them again on the store of each new connection, this one
  // included: already set, they stay as they are while handshakes on other
  // threads read them.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  roots_ = std::make_unique<Roots>(Roots{std::move(store)});
}

Error TrustStore::Install(void* sslCtx) {
  std::call_once(loaded_, [this] { load(); });
  if (loadErr_) return loadErr_;
  // Takes a reference of its own and drops the store the context had.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), roots_->store.get());
  return Error();
}

}  // namespace hlsfetch
