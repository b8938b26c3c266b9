// AES-128-CBC decryption on Windows: OpenSSL's EVP (libcrypto, static) or
// the system's CNG (bcrypt.dll). Decrypts 256 MiB in chunks the way
// cbcio::Writer does (per write: the one completed held block, then the rest
// of the run, into a reused scratch buffer), after checking both ways
// against known answers and against each other. Prints MiB/s per chunk size
// and the cost of setting up one key (the tool keys once per segment).
//
// Built by bench/windows/aes.sh. -DAES_BENCH_NO_CNG leaves out the CNG side,
// for the Linux reference run with the system's OpenSSL.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#ifndef AES_BENCH_NO_CNG
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++'s mingw config may define it already
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "aes bench: %s\n", what);
  std::exit(1);
}

Bytes Hex(const char* s) {
  Bytes out;
  for (; s[0] && s[1]; s += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
  }
  return out;
}

// One decrypter, keyed once, that carries the chaining value between calls.
class Decrypter {
 public:
  virtual ~Decrypter() = default;
  virtual void Decrypt(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};

class Evp : public Decrypter {
 public:
  Evp(const Bytes& key, const Bytes& iv) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ ||
        EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1) {
      die("EVP setup failed");
    }
  }
  ~Evp() override { EVP_CIPHER_CTX_free(ctx_); }
  void Decrypt(uint8_t* dst, const uint8_t* src, size_t n) override {
    int outl = 0;
    if (EVP_DecryptUpdate(ctx_, dst, &outl, src, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(outl) != n) {
      die("EVP_DecryptUpdate failed");
    }
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

#ifndef AES_BENCH_NO_CNG
// The provider is opened once per process (it is the costly part); each
// key is a key object on it, and the IV buffer, which BCryptDecrypt updates
// to the last ciphertext block, is the chaining value between calls.
BCRYPT_ALG_HANDLE CbcProvider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptSetProperty(
            h, BCRYPT_CHAINING_MODE,
            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
            sizeof(BCRYPT_CHAIN_MODE_CBC), 0))) {
      die("BCryptOpenAlgorithmProvider/SetProperty failed");
    }
    return h;
  }();
  return alg;
}

class Cng : public Decrypter {
 public:
  Cng(const Bytes& key, const Bytes& iv) {
    std::memcpy(iv_, iv.data(), 16);
    if (!BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(CbcProvider(), &key_, nullptr, 0,
                                                   const_cast<PUCHAR>(key.data()),
                                                   static_cast<ULONG>(key.size()), 0))) {
      die("BCryptGenerateSymmetricKey failed");
    }
  }
  ~Cng() override { BCryptDestroyKey(key_); }
  void Decrypt(uint8_t* dst, const uint8_t* src, size_t n) override {
    ULONG got = 0;
    NTSTATUS st = BCryptDecrypt(key_, const_cast<PUCHAR>(src), static_cast<ULONG>(n), nullptr,
                                iv_, sizeof iv_, dst, static_cast<ULONG>(n), &got, 0);
    if (!BCRYPT_SUCCESS(st) || got != n) die("BCryptDecrypt failed");
  }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
  uint8_t iv_[16];
};
#endif

using Factory = std::unique_ptr<Decrypter> (*)(const Bytes&, const Bytes&);

template <class T>
std::unique_ptr<Decrypter> Make(const Bytes& key, const Bytes& iv) {
  return std::make_unique<T>(key, iv);
}

struct Way {
  const char* name;
  Factory make;
};

// SP 800-38A F.2.2 (CBC-AES128.Decrypt) and FIPS-197 C.1 (AES-128, one
// block: CBC with a zero IV), each decrypted whole, block by block, and in
// place, which checks that the chaining value survives between calls.
void KnownAnswers(const Way& way) {
  struct Case {
    const char *key, *iv, *ct, *pt;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
       "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
       "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"},
      {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
       "69c4e0d86a7b0430d8cdb78070b4c55a", "00112233445566778899aabbccddeeff"},
  };
  for (const Case& c : cases) {
    const Bytes key = Hex(c.key), iv = Hex(c.iv), ct = Hex(c.ct), pt = Hex(c.pt);
    Bytes whole(ct.size()), blocks(ct.size()), inplace = ct;
    way.make(key, iv)->Decrypt(whole.data(), ct.data(), ct.size());
    auto d = way.make(key, iv);
    for (size_t i = 0; i < ct.size(); i += 16) d->Decrypt(blocks.data() + i, ct.data() + i, 16);
    way.make(key, iv)->Decrypt(inplace.data(), inplace.data(), inplace.size());
    if (whole != pt || blocks != pt || inplace != pt) {
      std::fprintf(stderr, "%s: known answer with key %s wrong\n", way.name, c.key);
      std::exit(1);
    }
  }
}

// What a Writer does with one stream: per chunk, one call for the first
// block and one for the rest, into the same scratch buffer. `out`, when
// given, collects the plaintext instead, for the comparison.
void DecryptStream(const Way& way, const Bytes& key, const Bytes& iv, const Bytes& ct,
                   size_t chunk, uint8_t* out) {
  auto d = way.make(key, iv);
  Bytes scratch(chunk);
  for (size_t off = 0; off < ct.size(); off += chunk) {
    const size_t n = std::min(chunk, ct.size() - off);
    uint8_t* dst = out ? out + off : scratch.data();
    d->Decrypt(dst, ct.data() + off, 16);
    d->Decrypt(dst + 16, ct.data() + off + 16, n - 16);
  }
  if (!out) {
    // Keep the work observable.
    volatile uint8_t sink = scratch[0];
    (void)sink;
  }
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::vector<Way> ways = {
      {"openssl", &Make<Evp>},
#ifndef AES_BENCH_NO_CNG
      {"cng", &Make<Cng>},
#endif
  };
  for (const Way& w : ways) KnownAnswers(w);
  std::printf("known answers: ok (%s%s)\n", OpenSSL_version(OPENSSL_VERSION),
              ways.size() > 1 ? ", CNG" : "");

  // Deterministic "ciphertext" (any bytes are a valid CBC ciphertext).
  Bytes ct(mib << 20);
  uint64_t x = 0x9e3779b97f4a7c15;
  for (size_t i = 0; i < ct.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(ct.data() + i, &x, 8);
  }
  const Bytes key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");

  // Both ways, both chunkings, give the same bytes as one EVP call over all.
  Bytes ref(ct.size()), got(ct.size());
  Make<Evp>(key, iv)->Decrypt(ref.data(), ct.data(), ct.size());
  const size_t chunks[] = {64 << 10, 1 << 20};
  for (const Way& w : ways) {
    for (size_t chunk : chunks) {
      std::fill(got.begin(), got.end(), 0);
      DecryptStream(w, key, iv, ct, chunk, got.data());
      if (got != ref) {
        std::fprintf(stderr, "%s: %zu-byte chunks differ from one-shot EVP\n", w.name, chunk);
        return 1;
      }
    }
  }
  std::printf("%zu MiB: both ways, both chunkings, same bytes\n", mib);

  for (const Way& w : ways) {
    for (size_t chunk : chunks) {
      DecryptStream(w, key, iv, ct, chunk, nullptr);  // warm up
      const auto t0 = Clock::now();
      DecryptStream(w, key, iv, ct, chunk, nullptr);
      const auto t1 = Clock::now();
      std::printf("%-8s chunk %5zu KiB  %8.1f MiB/s\n", w.name, chunk >> 10,
                  static_cast<double>(mib) / Seconds(t0, t1));
    }
    // One key per segment: set up, decrypt one block, tear down.
    constexpr int kKeys = 20000;
    uint8_t block[16] = {};
    const auto t0 = Clock::now();
    for (int i = 0; i < kKeys; ++i) w.make(key, iv)->Decrypt(block, block, 16);
    const auto t1 = Clock::now();
    std::printf("%-8s key setup       %8.2f us\n", w.name, Seconds(t0, t1) * 1e6 / kKeys);
  }
  return 0;
}
