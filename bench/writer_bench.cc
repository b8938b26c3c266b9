// Throughput of the decrypting Writer against one-shot EVP decryption of the
// same 64 MiB, to keep the streaming path's overhead (the held-back block,
// the extra one-block decrypt per write, the downstream call, the scratch
// buffer) negligible. BM_ChunkedEvp is bare EVP fed the same runs into one
// reused buffer: the Writer should track it at every run size. Both trail
// the one-shot call by whatever the CPU's caches charge for cycling the
// runs through a small destination, which depends on the run size, not on
// the Writer. In the tool the Writer is fed curl's pieces of 16 KiB
// straight from the network (its plaintext is gathered into 256 KiB writes
// behind it), so the 16 KiB case is the one that counts.
//
//   cmake --build build --target hlsfetch_bench && build/hlsfetch_bench

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/cbcio/writer.h"

namespace {

using hlsfetch::Sink;
using hlsfetch::WriteResult;

constexpr size_t kStream = 64 << 20;

const uint8_t kKey[16] = {0x8f, 0x0e, 0x6a, 0x1d, 0x2c, 0x3b, 0x4a, 0x59,
                          0x68, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x1f};
const uint8_t kIv[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Ctx NewCtx(bool encrypt) {
  Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey,
                                kIv, encrypt ? 1 : 0) != 1) {
    std::abort();
  }
  return ctx;
}

// 64 MiB of ciphertext: 64 MiB - 1 bytes of plaintext with PKCS#7 padding.
const std::vector<uint8_t>& Ciphertext() {
  static const std::vector<uint8_t> cipher = [] {
    std::vector<uint8_t> plain(kStream - 1);
    for (size_t i = 0; i < plain.size(); ++i) {
      plain[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    std::vector<uint8_t> out(kStream);
    Ctx ctx = NewCtx(true);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, plain.data(),
                         static_cast<int>(plain.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1 ||
        static_cast<size_t>(n1 + n2) != kStream) {
      std::abort();
    }
    return out;
  }();
  return cipher;
}

// Keeps the plaintext observable without storing it.
class DiscardSink : public Sink {
 public:
  WriteResult Write(std::span<const uint8_t> p) override {
    benchmark::DoNotOptimize(p.data());
    bytes_ += p.size();
    return {static_cast<int64_t>(p.size()), hlsfetch::Error()};
  }
  size_t bytes_ = 0;
};

// The Writer fed in runs of state.range(0) bytes, as a stream copy would.
void BM_Writer(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Ciphertext();
  const size_t run = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    DiscardSink sink;
    auto w = hlsfetch::cbcio::NewWriter(sink, kKey, kIv);
    for (size_t off = 0; off < cipher.size(); off += run) {
      size_t n = std::min(run, cipher.size() - off);
      WriteResult r = w->Write(std::span(cipher).subspan(off, n));
      if (r.err) state.SkipWithError(r.err.message().c_str());
    }
    hlsfetch::Error err = w->Final();
    if (err || sink.bytes_ != kStream - 1) {
      state.SkipWithError("wrong plaintext length");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_Writer)->Arg(256 << 10)->Arg(32 << 10)->Arg(16 << 10)->Unit(benchmark::kMillisecond);

// The whole ciphertext in one EVP call into one buffer of the same size.
void BM_OneShotEvp(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Ciphertext();
  std::vector<uint8_t> out(kStream + 16);
  for (auto _ : state) {
    Ctx ctx = NewCtx(false);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, cipher.data(),
                         static_cast<int>(cipher.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1 ||
        static_cast<size_t>(n1 + n2) != kStream - 1) {
      state.SkipWithError("decryption failed");
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_OneShotEvp)->Unit(benchmark::kMillisecond);

// EVP in runs of state.range(0) bytes into one reused buffer: the floor for
// any streaming decrypter, without the Writer's bookkeeping.
void BM_ChunkedEvp(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Ciphertext();
  const size_t run = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(run + 16);
  for (auto _ : state) {
    Ctx ctx = NewCtx(false);
    int n = 0;
    for (size_t off = 0; off < cipher.size(); off += run) {
      size_t len = std::min(run, cipher.size() - off);
      if (EVP_CipherUpdate(ctx.get(), out.data(), &n, cipher.data() + off,
                           static_cast<int>(len)) != 1) {
        state.SkipWithError("decryption failed");
      }
      benchmark::DoNotOptimize(out.data());
    }
    if (EVP_CipherFinal_ex(ctx.get(), out.data(), &n) != 1) {
      state.SkipWithError("decryption failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_ChunkedEvp)->Arg(256 << 10)->Arg(32 << 10)->Arg(16 << 10)->Unit(benchmark::kMillisecond);

// The decrypt calls the Writer makes for each write once it holds a block:
// that block alone, then the rest of the run, with padding off. What
// separates this from BM_ChunkedEvp is the price of the second EVP call per
// run; what separates the Writer from this is the Writer's own work.
void BM_TwoCallEvp(benchmark::State& state) {
  const std::vector<uint8_t>& cipher = Ciphertext();
  const size_t run = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(run + 16);
  for (auto _ : state) {
    Ctx ctx = NewCtx(false);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int n = 0;
    for (size_t off = 0; off < cipher.size(); off += run) {
      size_t len = std::min(run, cipher.size() - off);
      if (EVP_CipherUpdate(ctx.get(), out.data(), &n, cipher.data() + off, 16) != 1 ||
          EVP_CipherUpdate(ctx.get(), out.data() + 16, &n, cipher.data() + off + 16,
                           static_cast<int>(len - 16)) != 1) {
        state.SkipWithError("decryption failed");
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
}
BENCHMARK(BM_TwoCallEvp)->Arg(256 << 10)->Arg(32 << 10)->Arg(16 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
