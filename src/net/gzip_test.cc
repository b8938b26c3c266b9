/*
 * Runs the decoder over whole, concatenated, zlib-wrapped and damaged streams, fed and drained in
 * pieces of several sizes. The streams are made from one fixed sample, and a helper plays the
 * caller: it feeds, drains, offers again what was not consumed, and calls Finish once the input is
 * used up. Good streams must give the sample back byte for byte, damaged ones an exact error text.
 * A separate table checks which header values count as gzip.
 */
#include "net/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "http/http_test_support.h"

namespace hlsfetch {
namespace {

using testing_support::Gzip;

// Feeds `in` to a decoder `inStep` bytes at a time, draining it into a
// buffer of `outStep` bytes; the error is the decoder's, or Finish's at the
// end of the input.
std::string decodeAll(std::string_view in, size_t inStep, size_t outStep, Error* err) {
  GzipDecoder d;
  std::string out;
  std::vector<uint8_t> buf(outStep);
  size_t at = 0;
  for (;;) {
    // At the end of the input substr gives an empty piece instead of throwing, which lets the loop
    // go on draining with no input.
    std::string_view piece = in.substr(at, inStep);
    auto r = d.Decode(std::span(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()),
                      buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.produced);
    at += r.consumed;
    if (r.err) {
      *err = r.err;
      return out;
    }
    // Used-up input is not enough to stop: a full buffer may mean that zlib holds more. With
    // outStep 1, the last byte fills the buffer, and one more call that produces 0 ends the loop.
    if (at == in.size() && r.produced < buf.size()) break;
  }
  *err = d.Finish();
  return out;
}

// A body that compresses well in parts and not at all in others.
const std::string& sample() {
  static const std::string s = [] {
    std::string out;
    // The fixed seed makes the sample the same in each run. It comes to 105890 bytes, 527 plus the
    // digits of the number for each of 200 rounds, so it overfills even the 65536-byte buffer used
    // below.
    std::mt19937 rng(3);
    for (int i = 0; i < 200; ++i) {
      out += "#EXTINF:4.000,\nsegment-" + std::to_string(i) + ".ts\n";
      for (int j = 0; j < 500; ++j) out += static_cast<char>(rng());
    }
    return out;
  }();
  return s;
}

std::string zlibWrapped(const std::string& data) {
  uLongf size = compressBound(data.size());
  // compressBound gives room for the worst case; compress2 then puts the real length into size,
  // and the resize drops the unused tail.
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

TEST(GzipTest, IsGzipCoding) {
  static const struct {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip", true},          {"GZip", true},          {"x-gzip", true},
      {" gzip\t", true},       {"identity, gzip", true}, {"gzip,identity", true},
      {"", false},             {"identity", false},     {"br", false},
      {"deflate", false},      {"binary", false},       {"UTF-8", false},
      {"none", false},         {"gzip, gzip", false},   {"gzip, br", false},
      {"br, gzip", false},     {"gzip;q=1", false},     {"gzipped", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGzipCoding(c.value), c.gzip) << c.value;
}

// Whatever the sizes of the pieces fed and of the buffers drained into, the
// output is the same: the decoder keeps what does not fit for the next call.
TEST(GzipTest, PiecesOfAnySize) {
  const std::string one = Gzip(sample());
  static const struct {
    const char* name;
    int members;
    bool zlib;
  } streams[] = {{"one member", 1, false}, {"three members", 3, false}, {"zlib", 1, true}};
  for (const auto& s : streams) {
    std::string in;
    for (int i = 0; i < s.members; ++i) in += s.zlib ? zlibWrapped(sample()) : one;
    std::string want;
    for (int i = 0; i < s.members; ++i) want += sample();
    // The last input step passes the stream whole, and the last output step is one byte more than
    // the result, so that buffer is not filled.
    for (size_t inStep : {size_t{1}, size_t{7}, size_t{4096}, in.size()}) {
      for (size_t outStep : {size_t{1}, size_t{13}, size_t{65536}, want.size() + 1}) {
        if (inStep == 1 && outStep == 1 && s.members > 1) continue;  // slow, adds nothing
        Error err;
        std::string got = decodeAll(in, inStep, outStep, &err);
        EXPECT_FALSE(err) << s.name << " " << inStep << "/" << outStep << ": " << err.message();
        EXPECT_TRUE(got == want) << s.name << " " << inStep << "/" << outStep << ": "
                                 << got.size() << " bytes";
      }
    }
  }
}

TEST(GzipTest, BrokenStreams) {
  const std::string good = Gzip(sample());
  // XOR with a non-zero x is sure to change the byte, whatever it held.
  auto spoiled = [&](size_t at, char x) {
    std::string s = good;
    s[at] = static_cast<char>(s[at] ^ x);
    return s;
  };
  static const std::string kPrefix = "Error while processing content unencoding: ";
  // A gzip member ends in 4 bytes of checksum and 4 of length. So size - 8 is the first checksum
  // byte, size - 1 the last length byte, and cutting 3 bytes stops inside the length. Bytes after
  // a complete member are read as the header of another one.
  const struct {
    const char* name;
    std::string in;
    std::string error;  // "" for none
  } cases[] = {
      {"no bytes at all", "", ""},
      {"not gzip", "not gzip at all!!!!!", kPrefix + "incorrect header check"},
      {"cut in the header", good.substr(0, 5), kPrefix + "unexpected end of file"},
      {"cut in the data", good.substr(0, good.size() / 2), kPrefix + "unexpected end of file"},
      {"cut in the trailer", good.substr(0, good.size() - 3), kPrefix + "unexpected end of file"},
      {"wrong checksum", spoiled(good.size() - 8, 1), kPrefix + "incorrect data check"},
      {"wrong length", spoiled(good.size() - 1, 1), kPrefix + "incorrect length check"},
      {"garbage after the stream", good + "trailing", kPrefix + "incorrect header check"},
      {"half a second member", good + good.substr(0, 20), kPrefix + "unexpected end of file"},
  };
  for (const auto& c : cases) {
    for (size_t inStep : {size_t{3}, c.in.size() + 1}) {
      Error err;
      std::string got = decodeAll(c.in, inStep, 4096, &err);
      EXPECT_EQ(err.message(), c.error) << c.name << " " << inStep;
      // Bytes decoded before the error are still handed out and must be right. The cut to the
      // sample's size leaves out what a second member may have added.
      EXPECT_TRUE(sample().starts_with(got.substr(0, sample().size())))
          << c.name << ": output is not the start of the data";
    }
  }
  // After an error every call repeats it and produces nothing.
  GzipDecoder d;
  uint8_t buf[64];
  const uint8_t junk[] = {'j', 'u', 'n', 'k'};
  EXPECT_TRUE(d.Decode(junk, buf).err);
  // This input is good, so only the kept error can make the call fail.
  auto again = d.Decode(std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size()), buf);
  EXPECT_EQ(again.err.message(), kPrefix + "incorrect header check");
  EXPECT_EQ(again.produced, 0u);
}

}  // namespace
}  // namespace hlsfetch
