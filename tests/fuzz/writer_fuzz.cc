// The decrypting writer, differentially: a ciphertext cut into any pieces
// gives the same plaintext, in the same order, and the same error as the
// whole ciphertext decrypted in one go by OpenSSL and unpadded by hand.
//
// Input: 16 bytes of key, 16 of IV, one byte that seeds the cuts, then the
// ciphertext.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/cbcio/writer.h"
#include "base/io.h"

namespace {

using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

struct CollectSink : hlsfetch::Sink {
  hlsfetch::WriteResult Write(std::span<const uint8_t> p) override {
    out.insert(out.end(), p.begin(), p.end());
    return {static_cast<int64_t>(p.size()), hlsfetch::Error()};
  }
  Bytes out;
};

// Raw CBC decryption of whole blocks, no padding handling.
Bytes decryptBlocks(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                    std::span<const uint8_t> ct) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  check(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(ct.size() + 16);
  int n = 0;
  check(EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct.data(), static_cast<int>(ct.size())) ==
        1);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 33) return 0;
  std::span<const uint8_t> key(data, 16), iv(data + 16, 16);
  uint32_t seed = data[32];
  std::span<const uint8_t> ct(data + 33, size - 33);

  // What the whole stream must give.
  const size_t whole = ct.size() / 16 * 16;
  Bytes plain = decryptBlocks(key, iv, ct.first(whole));
  std::string wantErr;
  Bytes want;
  if (ct.empty() || ct.size() % 16 != 0) {
    wantErr = "not a whole block buf when calling Flush";
    // Every block but the held one has gone downstream.
    size_t held = ct.empty() ? 0 : (ct.size() - 1) / 16 * 16;
    want.assign(plain.begin(), plain.begin() + static_cast<long>(held));
  } else {
    uint8_t c = plain.back();
    bool good = c >= 1 && c <= 16;
    for (size_t i = 1; good && i <= c; ++i) good = plain[plain.size() - i] == c;
    if (good) {
      want.assign(plain.begin(), plain.end() - c);
    } else {
      wantErr = "bad padding";
      want.assign(plain.begin(), plain.end() - 16);
    }
  }

  CollectSink sink;
  auto w = hlsfetch::cbcio::NewWriter(sink, key, iv);
  size_t pos = 0;
  while (pos < ct.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(ct.size() - pos, (seed >> 16) % 70);
    hlsfetch::WriteResult r = w->Write(ct.subspan(pos, n));
    check(!r.err && r.n == static_cast<int64_t>(n));
    pos += n;
  }
  hlsfetch::Error err = w->Final();
  check(err.message() == wantErr);
  if (wantErr == "bad padding") check(err.Is(hlsfetch::cbcio::ErrBadPadding));
  check(sink.out == want);
  return 0;
}
