#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "io.h"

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
class Writer : public Sink {
 public:
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Decrypts every whole block of the stream that is certainly not the last
  // one and hands the plaintext downstream in one write. On success returns
  // p.size(). When the downstream fails, returns the count of p's bytes
  // decrypted by this call and the downstream's error unchanged.
  WriteResult Write(std::span<const uint8_t> p) override;

  // Decrypts the held last block, checks and strips its padding and writes
  // the rest downstream. Errors: "not a whole block buf when calling Flush"
  // when the stream is empty or not a multiple of the block size,
  // ErrBadPadding, or the downstream's error.
  Error Final();

 private:
  friend std::unique_ptr<Writer> NewWriter(Sink&, std::span<const uint8_t>,
                                           std::span<const uint8_t>);
  Writer(Sink& wr, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  struct Cipher;

  Sink& wr_;
  uint8_t buf_[16];
  int64_t bufLen_ = 0;
  std::vector<uint8_t> decryptBuf_;
  std::unique_ptr<Cipher> blockMode_;
  int64_t bSize_ = 16;
};

// A new Writer in front of `wr`, which must outlive it. `key` must be an
// AES key (16, 24 or 32 bytes; the tool always passes 16) and `iv` one
// block: anything else is a programming error and aborts the process.
std::unique_ptr<Writer> NewWriter(Sink& wr, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv);

}  // namespace hlsfetch::cbcio
