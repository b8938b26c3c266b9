// What the Windows hlsfetch.exe links from OpenSSL, for bench/windows/aes.sh:
// net/trust.cc's X509_STORE (linked on Windows too, though libcurl on
// Schannel never hands it an SSL_CTX) and, with -DWITH_CBCIO, cbcio's EVP
// decryption; with -DCURL_ONLY, libcurl alone. For sizes only: it passes no
// real SSL_CTX, so it is not meant to be run.
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <span>

#ifndef CURL_ONLY
#include "net/trust.h"
#endif
#ifdef WITH_CBCIO
#include "base/cbcio/writer.h"
#endif

int main(int argc, char** argv) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, argc > 1 ? argv[1] : "https://127.0.0.1/");
  std::puts(curl_version());
  curl_easy_cleanup(e);
#ifndef CURL_ONLY
  hlsfetch::TrustStore t(argc > 2 ? argv[2] : "");
  if (t.Install(nullptr)) return 1;
#endif
#ifdef WITH_CBCIO
  struct Null : hlsfetch::Sink {
    hlsfetch::WriteResult Write(std::span<const uint8_t> p) override {
      return {static_cast<int64_t>(p.size()), {}};
    }
  } sink;
  uint8_t key[16] = {}, iv[16] = {}, b[32] = {};
  std::puts(hlsfetch::cbcio::CryptoLibraryVersion().c_str());
  auto w = hlsfetch::cbcio::NewWriter(sink, key, iv);
  w->Write(b);
  if (w->Final()) return 2;
#endif
  return 0;
}
