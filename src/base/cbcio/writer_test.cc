/*
 * Feeds AES-CBC ciphertext to a Writer in chosen runs and checks what reaches a recording sink,
 * how it is cut into writes and which errors come back. Expected plaintext comes from fixed or
 * random bytes or from a one-shot OpenSSL call, so the streaming path is held against something
 * that shares none of its buffering. The tables rest on one rule: after a Write up to a whole
 * block stays held, so 32 bytes fed in one run send 16 down and leave 16 for Final.
 */
#include "base/cbcio/writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace hlsfetch::cbcio {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                    0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const Bytes kIv = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                   0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
// Compared with Final's message by equality, so a change of wording in the Writer has to be made
// here too.
constexpr const char* kNotWhole = "not a whole block buf when calling Flush";

// Records every downstream write; can be told to fail one of them.
class FakeSink : public Sink {
 public:
  WriteResult Write(std::span<const uint8_t> p) override {
    // Recorded before the failure check, so a write that is told to fail still shows up in sizes()
    // and all(); DownstreamFailure counts on this.
    writes_.emplace_back(p.begin(), p.end());
    // The write just recorded has number size - 1: after the second write that is 1, the one that
    // FailAt(1, ...) picks.
    if (static_cast<int>(writes_.size()) - 1 == failAt_) return {0, failErr_};
    return {static_cast<int64_t>(p.size()), Error()};
  }

  // Write number `index` (from 0) reports `err` and stores nothing.
  void FailAt(int index, Error err) {
    failAt_ = index;
    failErr_ = std::move(err);
  }

  std::vector<size_t> sizes() const {
    std::vector<size_t> out;
    for (const Bytes& w : writes_) out.push_back(w.size());
    return out;
  }
  Bytes all() const {
    Bytes out;
    for (const Bytes& w : writes_) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  const std::vector<Bytes>& writes() const { return writes_; }

 private:
  std::vector<Bytes> writes_;
  // Write numbers start at 0, so -1 matches none and the sink accepts everything.
  int failAt_ = -1;
  Error failErr_;
};

const EVP_CIPHER* CipherFor(size_t keyLen) {
  switch (keyLen) {
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    // Lengths other than 24 and 32 end up here, and EVP reads as many key bytes as the cipher
    // wants, whatever the vector holds, so the key must have at least 16.
    default: return EVP_aes_128_cbc();
  }
}

// One-shot AES-CBC in either direction, the reference the Writer is held
// against. With `pad` PKCS#7 is added (encrypt) or checked (decrypt).
Bytes Crypt(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in,
            bool pad) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns Bytes.
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx.get(), CipherFor(key.size()), nullptr,
                                 key.data(), iv.data(), encrypt ? 1 : 0));
  EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
  // Padding adds 1 to 16 bytes, so one spare block is enough: 64 bytes of input become 80.
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EXPECT_EQ(1, EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(),
                                static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}
// Without padding the input must be a multiple of 16 bytes, or EVP_CipherFinal_ex fails.
Bytes Encrypt(const Bytes& pt, bool pad = true) {
  return Crypt(true, kKey, kIv, pt, pad);
}

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  // Steps of 7 wrap modulo 256 and repeat only after 256 bytes, so the bytes of a block all differ
  // and swapped neighbouring blocks show up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Feeds `in` to `w` in runs of the given sizes, which must add up to all of
// it; every Write must accept its whole run without error.
void WriteSplits(Writer& w, const Bytes& in, const std::vector<size_t>& runs) {
  size_t off = 0;
  for (size_t run : runs) {
    ASSERT_LE(off + run, in.size());
    WriteResult r = w.Write(std::span<const uint8_t>(in).subspan(off, run));
    // A failed ASSERT leaves only this helper; the calling test goes on, and its later checks may
    // then fail as well.
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    ASSERT_EQ(static_cast<int64_t>(run), r.n);
    off += run;
  }
  ASSERT_EQ(in.size(), off);
}

TEST(WriterTest, WorkedExample) {
  const Bytes plain = Pattern(60);
  const Bytes cipher = Encrypt(plain);  // 64 bytes, padding 4
  ASSERT_EQ(64u, cipher.size());

  // Held bytes plus the run decide each row: 10 are held; 10 + 20 = 30 send 16 and keep 14; 14 +
  // 30 = 44 send 32 and keep 12; 12 + 4 = 16 send nothing, since that full block may be the last.
  struct Step {
    size_t len;
    std::vector<size_t> writesAfter;
    int64_t decryptBufLen;
  } steps[] = {
      {10, {}, 0},
      {20, {16}, 16},
      {30, {16, 32}, 32},
      {4, {16, 32}, 32},
  };
  FakeSink sink;
  auto w = NewWriter(sink, kKey, kIv);
  size_t off = 0;
  for (const Step& s : steps) {
    WriteResult r = w->Write(std::span(cipher).subspan(off, s.len));
    off += s.len;
    EXPECT_TRUE(r.err.ok()) << s.len;
    EXPECT_EQ(static_cast<int64_t>(s.len), r.n);
    EXPECT_EQ(s.writesAfter, sink.sizes()) << "after the write of " << s.len;
    EXPECT_EQ(s.decryptBufLen, w->decryptBufLenForTesting()) << s.len;
  }
  // The held block ends in 4 bytes of padding, so 12 go down and the total is 16 + 32 + 12 = 60.
  Error err = w->Final();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ((std::vector<size_t>{16, 32, 12}), sink.sizes());
  EXPECT_EQ(plain, sink.all());
}

TEST(WriterTest, StreamEndingMidBlock) {
  // The worked example cut after its third write: 60 bytes.
  const Bytes plain = Pattern(60);
  const Bytes cipher = Encrypt(plain);
  FakeSink sink;
  auto w = NewWriter(sink, kKey, kIv);
  WriteSplits(*w, Bytes(cipher.begin(), cipher.begin() + 60), {10, 20, 30});
  Error err = w->Final();
  EXPECT_EQ(kNotWhole, err.message());
  EXPECT_FALSE(err.Is(ErrBadPadding));
  EXPECT_EQ((std::vector<size_t>{16, 32}), sink.sizes());
  // The 12 bytes still held are an incomplete block, and Final leaves them unwritten.
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 48), sink.all());
}

// How a stream is split decides when plaintext goes down, never what.
TEST(WriterTest, SplitsAndHeldBlock) {
  // In the row {20, 13} the first run sends 16 and holds 4, then 4 + 13 = 17 sends 16 and holds 1,
  // which Final rejects. In {31, 1} the last byte completes the held block but sends nothing.
  struct Case {
    std::vector<size_t> runs;
    std::vector<size_t> writesBeforeFinal;
    bool whole;  // Final succeeds (else "not a whole block")
  } cases[] = {
      {{}, {}, false},
      {{0}, {}, false},
      {{1}, {}, false},
      {{15}, {}, false},
      {{16}, {}, true},
      {{1, 15}, {}, true},
      {{8, 0, 8, 0}, {}, true},
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}, true},
      {{32}, {16}, true},
      {{16, 16}, {16}, true},
      {{16, 0, 16}, {16}, true},
      {{17}, {16}, false},
      {{20, 13}, {16, 16}, false},
      {{48}, {32}, true},
      {{16, 32}, {32}, true},
      {{31, 1}, {16}, true},
      {{15, 17}, {16}, true},
      {{64, 16}, {48, 16}, true},
  };
  for (const Case& c : cases) {
    size_t total = 0;
    for (size_t r : c.runs) total += r;
    std::string label = "runs";
    for (size_t r : c.runs) {
      label += ' ';
      label += std::to_string(r);
    }

    // Whole streams carry real padding; the others are just bytes.
    Bytes plain, cipher;
    if (c.whole) {
      // One byte short of the total, so PKCS#7 adds exactly one and the ciphertext is as long as
      // the runs: 47 bytes of plaintext for a total of 48. Whole rows total at least 16, so the
      // subtraction cannot wrap.
      plain = Pattern(total - 1);
      cipher = Encrypt(plain);
      ASSERT_EQ(total, cipher.size()) << label;
    } else {
      // Final checks the length before it decrypts, so these bytes need not be real ciphertext.
      cipher = Pattern(total, 9);
    }
    FakeSink sink;
    auto w = NewWriter(sink, kKey, kIv);
    WriteSplits(*w, cipher, c.runs);
    EXPECT_EQ(c.writesBeforeFinal, sink.sizes()) << label;
    const size_t before = sink.writes().size();
    Error err = w->Final();
    if (c.whole) {
      EXPECT_TRUE(err.ok()) << label << ": " << err.message();
      EXPECT_EQ(plain, sink.all()) << label;
    } else {
      EXPECT_EQ(kNotWhole, err.message()) << label;
      EXPECT_EQ(before, sink.writes().size()) << label << ": Final wrote";
    }
  }
}

TEST(WriterTest, EmptyWriteChangesNothing) {
  const Bytes plain = Pattern(20);
  const Bytes cipher = Encrypt(plain);  // 32 bytes
  FakeSink sink;
  auto w = NewWriter(sink, kKey, kIv);
  for (std::span<const uint8_t> empty :
       {std::span<const uint8_t>(), std::span(cipher).first(0)}) {
    WriteResult r = w->Write(empty);
    EXPECT_EQ(0, r.n);
    EXPECT_TRUE(r.err.ok());
  }
  WriteSplits(*w, cipher, {32});  // one block held now
  // 16 held plus 0 new bytes is still a possible last block, so repeated empty writes must not
  // push it down.
  for (int i = 0; i < 3; ++i) {
    WriteResult r = w->Write({});
    EXPECT_EQ(0, r.n);
    EXPECT_TRUE(r.err.ok());
  }
  EXPECT_EQ(std::vector<size_t>{16}, sink.sizes());
  EXPECT_EQ(16, w->decryptBufLenForTesting());
  EXPECT_TRUE(w->Final().ok());
  EXPECT_EQ(plain, sink.all());
}

// The last block is made by encrypting a chosen plaintext without padding,
// so the Writer sees exactly these bytes when it decrypts it. The first
// block ends in 0 to show that only the last block is examined.
TEST(WriterTest, PaddingTable) {
  // Overwrites the end of a 16-byte pattern; `end` may hold at most 16 bytes, and with 16 it
  // replaces the whole block.
  auto tail = [](std::initializer_list<uint8_t> end) {
    Bytes block = Pattern(16, 0x40);
    std::copy(end.begin(), end.end(), block.end() - end.size());
    return block;
  };
  // Final reads the last byte as a count c, which must be 1 to 16 and be repeated in the last c
  // bytes. The end 4, 3, 3 gives c = 3, but the third byte from the end is 4, so it is refused. In
  // the row with a 15 before fifteen 16s only the very first byte of the block is wrong.
  struct Case {
    const char* name;
    Bytes last;
    bool ok;
    size_t keep;  // bytes of the last block handed down when ok
  } cases[] = {
      {"0", tail({0}), false, 0},
      {"1", tail({0x99, 1}), true, 15},
      {"2 2", tail({2, 2}), true, 14},
      {"2 after 1", tail({1, 2}), false, 0},
      {"4 3 3", tail({4, 3, 3}), false, 0},
      {"3 3 3", tail({3, 3, 3}), true, 13},
      {"16 x 16", Bytes(16, 16), true, 0},
      {"15 x 16 after 15", tail({15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
                                 16, 16, 16, 16, 16}),
       false, 0},
      {"17", tail({17}), false, 0},
      {"255", Bytes(16, 255), false, 0},
  };
  for (const Case& c : cases) {
    Bytes first = Pattern(16, 3);
    first[15] = 0;
    Bytes plain = first;
    plain.insert(plain.end(), c.last.begin(), c.last.end());
    const Bytes cipher = Encrypt(plain, /*pad=*/false);
    FakeSink sink;
    auto w = NewWriter(sink, kKey, kIv);
    WriteSplits(*w, cipher, {32});
    Error err = w->Final();
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      // A block that is all padding still causes a second, empty write, so the count is 2 in that
      // row too.
      ASSERT_EQ(2u, sink.writes().size()) << c.name;
      EXPECT_EQ(Bytes(c.last.begin(), c.last.begin() + c.keep),
                sink.writes()[1])
          << c.name;
    } else {
      EXPECT_TRUE(err.Is(ErrBadPadding)) << c.name << ": " << err.message();
      EXPECT_EQ("bad padding", err.message()) << c.name;
      EXPECT_EQ(1u, sink.writes().size()) << c.name << ": Final wrote";
    }
    // This block goes down during Write, before any padding is looked at, so it is there even when
    // Final fails.
    EXPECT_EQ(first, sink.writes().at(0)) << c.name;
  }
}

TEST(WriterTest, BadPaddingIsASentinel) {
  EXPECT_FALSE(Error::New("bad padding").Is(ErrBadPadding));
  EXPECT_TRUE(Error::Wrap("decrypt", ErrBadPadding).Is(ErrBadPadding));
}

TEST(WriterTest, ScratchBufferIsReusedAndOnlyNewBytesGoDown) {
  // These 65,566 bytes take 2 bytes of padding to reach 65,568, which leaves 14 for Final to hand
  // down.
  const Bytes plain = Pattern(32768 * 2 + 10 + 20);
  const Bytes cipher = Encrypt(plain);
  ASSERT_EQ(32768u * 2 + 32, cipher.size());
  FakeSink sink;
  auto w = NewWriter(sink, kKey, kIv);
  // After the first run 16 bytes are held, so the second decrypts 32,768 of 32,784 and grows the
  // scratch buffer. The third sends only 16 while the buffer keeps its length: a Writer that
  // passed on the whole buffer would send stale plaintext and fail the comparison.
  struct Step {
    size_t len;
    int64_t wrote;
    int64_t decryptBufLen;
  } steps[] = {
      {32768, 32752, 32752},
      {32768, 32768, 32768},
      {10, 16, 32768},
      {22, 16, 32768},
  };
  size_t off = 0;
  size_t plainOff = 0;
  for (const Step& s : steps) {
    const size_t before = sink.writes().size();
    WriteSplits(*w, Bytes(cipher.begin() + off, cipher.begin() + off + s.len),
                {s.len});
    off += s.len;
    ASSERT_EQ(before + 1, sink.writes().size()) << s.len;
    EXPECT_EQ(Bytes(plain.begin() + plainOff,
                    plain.begin() + plainOff + s.wrote),
              sink.writes().back())
        << s.len;
    plainOff += s.wrote;
    EXPECT_EQ(s.decryptBufLen, w->decryptBufLenForTesting()) << s.len;
  }
  EXPECT_TRUE(w->Final().ok());
  EXPECT_EQ(plain, sink.all());
}

TEST(WriterTest, DownstreamFailure) {
  const Error boom = Error::New("disk full");
  // The runs in `before` total at most 16 bytes and so cause no downstream write, which makes the
  // failing run's write number 0.
  struct Case {
    std::vector<size_t> before;  // successful writes first
    size_t failing;              // the write whose downstream fails
    int64_t n;
  } cases[] = {
      {{10}, 20, 6},     // 10 held: only 6 bytes of p complete a block
      {{16}, 40, 32},    // a whole block held, 48 decrypted
      {{}, 17, 16},      // nothing held
      {{5, 11}, 1, 0},   // the held block alone is decrypted
      {{7}, 100, 89},    // 96 decrypted, 7 of them held before
  };
  const Bytes cipher = Pattern(512, 5);
  for (const Case& c : cases) {
    FakeSink sink;
    sink.FailAt(0, boom);
    auto w = NewWriter(sink, kKey, kIv);
    size_t off = 0;
    for (size_t r : c.before) off += r;
    WriteSplits(*w, Bytes(cipher.begin(), cipher.begin() + off), c.before);
    WriteResult r = w->Write(std::span(cipher).subspan(off, c.failing));
    EXPECT_TRUE(r.err.Is(boom)) << c.failing << ": " << r.err.message();
    EXPECT_EQ("disk full", r.err.message());
    EXPECT_EQ(c.n, r.n) << c.failing;
    EXPECT_EQ(1u, sink.writes().size()) << c.failing;
  }

  // And in Final, after a stream that went down in full.
  const Bytes plain = Pattern(40);
  const Bytes whole = Encrypt(plain);
  FakeSink sink;
  // Write 0 carries 32 bytes during Write; write 1 is Final's, with the 8 bytes left after 8 of
  // padding.
  sink.FailAt(1, boom);
  auto w = NewWriter(sink, kKey, kIv);
  WriteSplits(*w, whole, {48});
  Error err = w->Final();
  EXPECT_TRUE(err.Is(boom)) << err.message();
  EXPECT_EQ((std::vector<size_t>{32, 8}), sink.sizes());
}

// Ciphertext in read-only memory: a Writer that scribbled on its input,
// even for a moment, would crash here.
constexpr std::array<uint8_t, 4099> MakeReadOnly() {
  std::array<uint8_t, 4099> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 31 + 7);
  return a;
}
constexpr std::array<uint8_t, 4099> kReadOnly = MakeReadOnly();

TEST(WriterTest, NeverModifiesInput) {
  Bytes copy(kReadOnly.begin(), kReadOnly.end());
  const Bytes expect =
      Crypt(false, kKey, kIv, Bytes(copy.begin(), copy.begin() + 4096), false);
  // Each split adds up to 4099 = 256 * 16 + 3, so 4096 bytes are decrypted and 3 stay held, which
  // makes Final refuse the stream.
  const std::vector<std::vector<size_t>> splits = {
      {4099}, {16, 4083}, {3, 13, 16, 17, 4050}, {1000, 1000, 1000, 1099}};
  for (const auto& runs : splits) {
    FakeSink sink;
    auto w = NewWriter(sink, kKey, kIv);
    size_t off = 0;
    for (size_t r : runs) {
      WriteResult res = w->Write(std::span(kReadOnly).subspan(off, r));
      ASSERT_EQ(static_cast<int64_t>(r), res.n);
      off += r;
    }
    EXPECT_EQ(kNotWhole, w->Final().message());
    EXPECT_EQ(expect, sink.all());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), kReadOnly.begin()));
  }
  // Writable input is left as it was too, Final included.
  Bytes cipher = Encrypt(Pattern(100));
  const Bytes before = cipher;
  FakeSink sink;
  auto w = NewWriter(sink, kKey, kIv);
  WriteSplits(*w, cipher, {50, 62});
  EXPECT_TRUE(w->Final().ok());
  EXPECT_EQ(before, cipher);
}

// Random plaintexts, encrypted in one shot with standard padding, must come
// back byte for byte however the ciphertext is split.
TEST(WriterTest, MatchesOneShotDecryption) {
  // The fixed seed repeats the same cases on every run with one standard library; the
  // distributions may draw differently under another.
  std::mt19937 rng(20240611);
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  const size_t keyLens[] = {16, 16, 24, 32};
  int wrongKeyBadPadding = 0;
  for (int iter = 0; iter < 300; ++iter) {
    Bytes key(keyLens[iter % 4]), iv(16), plain(uniform(0, 5000));
    for (auto* b : {&key, &iv, &plain}) {
      for (uint8_t& x : *b) x = static_cast<uint8_t>(rng());
    }
    const Bytes cipher = Crypt(true, key, iv, plain, true);
    std::vector<size_t> runs;
    for (size_t left = cipher.size(); left > 0;) {
      // About a quarter of the runs are short, 0 to 40 bytes, to land around block boundaries. A
      // run of 0 leaves `left` as it is and adds an empty write.
      size_t r = uniform(0, 3) == 0 ? uniform(0, 40) : uniform(0, 2000);
      r = std::min(r, left);
      runs.push_back(r);
      left -= r;
    }
    SCOPED_TRACE("iteration " + std::to_string(iter) + ", " +
                 std::to_string(plain.size()) + " bytes");

    FakeSink sink;
    auto w = NewWriter(sink, key, iv);
    WriteSplits(*w, cipher, runs);
    Error err = w->Final();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(plain, sink.all());
    // Only Final hands down a partial block.
    for (size_t i = 0; i + 1 < sink.writes().size(); ++i) {
      EXPECT_EQ(0u, sink.writes()[i].size() % 16) << "write " << i;
    }

    Bytes wrong = key;
    // The key keeps a valid length, and CBC has no integrity check of its own, so the mistake can
    // only be noticed at the padding in Final.
    wrong[0] ^= 0x80;
    FakeSink sink2;
    auto w2 = NewWriter(sink2, wrong, iv);
    WriteSplits(*w2, cipher, runs);
    Error err2 = w2->Final();
    // Rarely a wrong key still ends in valid-looking padding.
    if (err2) {
      EXPECT_TRUE(err2.Is(ErrBadPadding)) << err2.message();
      // Every block but the last has already gone down, as garbage, by the time Final reports the
      // error.
      EXPECT_EQ(cipher.size() - 16, sink2.all().size());
      ++wrongKeyBadPadding;
    }
  }
  // Makes sure that the error branch above ran at least once.
  EXPECT_GT(wrongKeyBadPadding, 0);
}

TEST(WriterDeathTest, WrongKeyOrIvLengthAborts) {
  // In this style gtest starts the test binary again for the child process instead of going on in
  // a forked copy.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeSink sink;
  const Bytes iv(16);
  // The pattern is searched for in the child's stderr, where die prints its message before it
  // aborts.
  for (size_t keyLen : {0, 15, 17, 64}) {
    EXPECT_DEATH(NewWriter(sink, Bytes(keyLen), iv), "16, 24 or 32")
        << keyLen;
  }
  // The key length is checked first, so these cases need a valid key to reach the IV check.
  for (size_t ivLen : {0, 15, 17, 32}) {
    EXPECT_DEATH(NewWriter(sink, kKey, Bytes(ivLen)), "IV must be one")
        << ivLen;
  }
}

}  // namespace
}  // namespace hlsfetch::cbcio
