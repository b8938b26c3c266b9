

#include "base/cbcio/writer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/utils.h"

namespace hlsfetch::cbcio {

const Error ErrBadPadding = Error::New("bad padding");

namespace {

// A broken precondition or a cipher that refuses whole blocks: nothing a
// caller could handle, so stop before anything wrong reaches a file.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "cbcio: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The scratch buffer of the last Writer that ended on this thread, kept for
// the next one. A worker makes a Writer per segment, and the allocator gives
// blocks the size of a network read (a few hundred KiB) back to the system
// when they are freed, so each new Writer would fault its scratch pages in
// afresh; measured with 256 KiB runs that cost about a fifth of the
// decryption time. Keeping one buffer per thread bounds the memory at the
// largest run that thread has decrypted.
struct Spare {
  std::unique_ptr<uint8_t[]> buf;
  int64_t cap = 0;
};
thread_local Spare spare;

}  // namespace

// The CBC decrypter: an EVP context keyed once, with padding off so that
// every update decrypts exactly the whole blocks it is given and the context
// carries the chaining value from one call to the next.
struct Writer::Cipher {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;

  // Decrypts n bytes (a multiple of the block size) from src into dst,
  // which may be the same bytes.
  void decrypt(uint8_t* dst, const uint8_t* src, int64_t n) {
    // EVP lengths are ints; a huge run is split on a block boundary.
    constexpr int64_t kMaxRun = int64_t{1} << 30;
    while (n > 0) {
      int64_t run = std::min(n, kMaxRun);
      int outl = 0;
      if (EVP_DecryptUpdate(ctx.get(), dst, &outl, src,
                            static_cast<int>(run)) != 1 ||
          outl != run) {
        die("AES-CBC decryption failed");
      }
      dst += run;
      src += run;
      n -= run;
    }
  }
};

Writer::Writer(Sink& wr, std::span<const uint8_t> key,
               std::span<const uint8_t> iv)
    : wr_(wr), blockMode_(std::make_unique<Cipher>()) {
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_cbc(); break;
    case 24: cipher = EVP_aes_192_cbc(); break;
    case 32: cipher = EVP_aes_256_cbc(); break;
    default: die("AES key must be 16, 24 or 32 bytes");
  }
  if (iv.size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    die("IV must be one AES block (16 bytes)");
  }
  blockMode_->ctx.reset(EVP_CIPHER_CTX_new());
  if (!blockMode_->ctx ||
      EVP_DecryptInit_ex(blockMode_->ctx.get(), cipher, nullptr, key.data(),
                         iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(blockMode_->ctx.get(), 0) != 1) {
    die("cannot set up AES-CBC decryption");
  }
  bSize_ = EVP_CIPHER_CTX_get_block_size(blockMode_->ctx.get());
  if (bSize_ != kBlock) die("unexpected AES block size");
}

Writer::~Writer() {
  if (decryptCap_ > spare.cap) {
    spare.buf = std::move(decryptBuf_);
    spare.cap = decryptCap_;
  }
}

std::unique_ptr<Writer> NewWriter(Sink& wr, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv) {
  return std::unique_ptr<Writer>(new Writer(wr, key, iv));
}

WriteResult Writer::Write(std::span<const uint8_t> p) {
  const int64_t h = bufLen_;
  const int64_t size = static_cast<int64_t>(p.size());
  // All but the last 1 to bSize_ bytes of what we hold plus p: the last
  // block must stay in hand for Final.
  const int64_t decryptLen = utils::Floor0(h + size, bSize_);
  int64_t n = 0;
  if (decryptLen > 0) {
    if (decryptLen_ < decryptLen) {
      if (decryptCap_ < decryptLen) {
        if (spare.cap >= decryptLen) {
          std::swap(decryptBuf_, spare.buf);
          std::swap(decryptCap_, spare.cap);
        } else {
          decryptBuf_ = std::make_unique_for_overwrite<uint8_t[]>(decryptLen);
          decryptCap_ = decryptLen;
        }
      }
      decryptLen_ = decryptLen;
    }
    // Complete the held block from the front of p, then decrypt the rest
    // straight out of p: only the completing bytes and the tail are copied.
    const int64_t k = bSize_ - h;
    std::memcpy(buf_ + h, p.data(), static_cast<size_t>(k));
    blockMode_->decrypt(decryptBuf_.get(), buf_, bSize_);
    blockMode_->decrypt(decryptBuf_.get() + bSize_, p.data() + k,
                        decryptLen - bSize_);
    bufLen_ = 0;
    n = k + decryptLen - bSize_;
    WriteResult w = wr_.Write(std::span<const uint8_t>(
        decryptBuf_.get(), static_cast<size_t>(decryptLen)));
    if (w.err) return {n, w.err};
  }
  const int64_t rest = size - n;
  // An empty p may have no data pointer at all, which memcpy must not see.
  if (rest > 0) {
    std::memcpy(buf_ + bufLen_, p.data() + n, static_cast<size_t>(rest));
    bufLen_ += rest;
  }
  return {n + rest, Error()};
}

Error Writer::Final() {
  if (bufLen_ != bSize_) {
    return Error::New("not a whole block buf when calling Flush");
  }
  blockMode_->decrypt(buf_, buf_, bSize_);
  const int64_t c = buf_[bSize_ - 1];
  if (c == 0 || c > bSize_) return ErrBadPadding;
  for (int64_t i = 2; i <= c; ++i) {
    if (buf_[bSize_ - i] != c) return ErrBadPadding;
  }
  return wr_.Write(std::span<const uint8_t>(
                       buf_, static_cast<size_t>(bSize_ - c)))
      .err;
}

std::string CryptoLibraryVersion() { return OpenSSL_version(OPENSSL_VERSION); }

}  // namespace hlsfetch::cbcio
