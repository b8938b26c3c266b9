#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace hlsfetch::cbcio {

// Returned by Final when the last block does not end in valid PKCS#7
// padding. Compare by identity: err.Is(ErrBadPadding).
extern const Error ErrBadPadding;

// A byte sink that decrypts an AES-CBC stream while it is written and hands
// the plaintext to a downstream sink. Between calls it holds back the last 1
// to 16 bytes so that Final can strip the padding of the last block.
//
// One Writer serves one stream: NewWriter, any number of Write calls, one
// Final. It is not used after Final or after a call that returned an error.
// It never closes the downstream and never changes the key, the IV or the
// bytes handed to Write. Not thread-safe; belongs to one thread.
//
// Each Write makes at most two decrypt calls and one downstream write, and
// allocates only when it must decrypt a longer run than any earlier call.
class Writer : public Sink {
 public:
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Decrypts every whole block of the stream that is certainly not the last
  // one and hands the plaintext downstream in one write (none when there is
  // nothing to decrypt yet). On success returns p.size(). When the
  // downstream fails, returns the count of p's bytes decrypted by this call
  // and the downstream's error unchanged; the rest of p is neither held nor
  // counted. p is only read.
  WriteResult Write(std::span<const uint8_t> p) override;

  // Decrypts the held last block, checks and strips its padding and writes
  // the rest downstream in one write (an empty one when the whole block is
  // padding). Errors: "not a whole block buf when calling Flush" when the
  // stream is empty or not a multiple of the block size (nothing is
  // written), ErrBadPadding (nothing of the last block is written), or the
  // downstream's error unchanged.
  Error Final();

  // Length of the plaintext scratch buffer, for tests of its reuse.
  int64_t decryptBufLenForTesting() const { return decryptLen_; }

 private:
  friend std::unique_ptr<Writer> NewWriter(Sink&, std::span<const uint8_t>,
                                           std::span<const uint8_t>);
  Writer(Sink& wr, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  struct Cipher;

  static constexpr int64_t kBlock = 16;

  Sink& wr_;
  // Held-back ciphertext: bufLen_ bytes, never more than one block.
  uint8_t buf_[kBlock];
  int64_t bufLen_ = 0;
  // Plaintext scratch: decryptLen_ bytes in use, 0 until a Write first
  // decrypts, grown only to the exact length a Write needs. decryptCap_ is
  // what stands behind it, which is more when it was taken over from an
  // earlier Writer on this thread.
  std::unique_ptr<uint8_t[]> decryptBuf_;
  int64_t decryptLen_ = 0;
  int64_t decryptCap_ = 0;
  std::unique_ptr<Cipher> blockMode_;
  int64_t bSize_ = kBlock;
};

// A new Writer in front of `wr`, which must outlive it. `key` must be an
// AES key (16, 24 or 32 bytes; the tool always passes 16) and `iv` one
// block: anything else is a programming error and aborts the process.
std::unique_ptr<Writer> NewWriter(Sink& wr, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv);

// The cryptography library the process runs with, as it names itself:
// "OpenSSL 3.0.11 19 Sep 2023".
std::string CryptoLibraryVersion();

}  // namespace hlsfetch::cbcio
