// The smallest program that decrypts AES-128-CBC one way, for the size each
// way adds to a linked program (bench/windows/aes.sh). Key, IV and
// ciphertext come from stdin, so nothing is folded away; the plaintext goes
// to stdout.
//   -DWAY_EVP   OpenSSL EVP (static libcrypto)
//   -DWAY_CNG   Windows CNG (bcrypt.dll)
//   neither     the same I/O with no decryption: the baseline
//   -DWITH_X509 also makes an X509_STORE from a file, as net/trust.cc does,
//               for what EVP adds once libcrypto is linked anyway

#include <cstdint>
#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#if defined(WAY_EVP) || defined(WITH_X509)
#include <openssl/evp.h>
#include <openssl/x509_vfy.h>
#endif
#ifdef WAY_CNG
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // libstdc++'s mingw config may define it already
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#endif

int main(int argc, char** argv) {
  static uint8_t key[16], iv[16], buf[1 << 16];
#ifdef _WIN32
  // Text mode would end the input at a 0x1a byte and change line ends.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (std::fread(key, 1, 16, stdin) != 16 || std::fread(iv, 1, 16, stdin) != 16) return 1;
#ifdef WITH_X509
  X509_STORE* store = X509_STORE_new();
  if (argc > 1 && X509_STORE_load_file(store, argv[1]) != 1) return 3;
  X509_STORE_free(store);
#else
  (void)argc, (void)argv;
#endif
#ifdef WAY_EVP
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) != 1) return 2;
  EVP_CIPHER_CTX_set_padding(ctx, 0);
#endif
#ifdef WAY_CNG
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE k = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_AES_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptSetProperty(
          alg, BCRYPT_CHAINING_MODE,
          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
          sizeof(BCRYPT_CHAIN_MODE_CBC), 0)) ||
      !BCRYPT_SUCCESS(BCryptGenerateSymmetricKey(alg, &k, nullptr, 0, key, 16, 0))) {
    return 2;
  }
#endif
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
    n -= n % 16;
#ifdef WAY_EVP
    int outl = 0;
    if (EVP_DecryptUpdate(ctx, buf, &outl, buf, static_cast<int>(n)) != 1) return 2;
#endif
#ifdef WAY_CNG
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptDecrypt(k, buf, static_cast<ULONG>(n), nullptr, iv, 16, buf,
                                      static_cast<ULONG>(n), &got, 0))) {
      return 2;
    }
#endif
    std::fwrite(buf, 1, n, stdout);
  }
#ifdef WAY_EVP
  EVP_CIPHER_CTX_free(ctx);
#endif
#ifdef WAY_CNG
  BCryptDestroyKey(k);
  BCryptCloseAlgorithmProvider(alg, 0);
#endif
  return 0;
}
