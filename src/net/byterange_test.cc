/*
 * Checks how a server's answer to a ranged GET is judged, and how the sources hand out exactly the
 * bytes of a range. The judging cases build responses by hand and compare the error's text. The
 * source cases stream a known text into a StringSink through StreamCopy and compare the collected
 * bytes or the error. FakeSource plays the body in small pieces, so lengths and spans end in the
 * middle of a read.
 */
#include "net/byterange.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/string_sink.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::TempDir;
using testing_support::StringSink;
using testing_support::WriteFile;

// Sets only what the cases vary; the rest of the Response, its body included, keeps its defaults.
Response Answer(long status, std::vector<std::pair<std::string, std::string>> headers) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

// The length cases sit on the edge: bytes 1000-1499 need a resource of at least 1500 bytes, so a
// 200 announcing 1500 passes and one announcing 1499 fails. Header names match in any case, and a
// space before "bytes" is accepted.
TEST(ByteRangeTest, CheckRangeAnswer) {
  const ByteSpan mid{1000, 500};    // bytes 1000-1499
  const ByteSpan first{0, 500};     // bytes 0-499
  static const struct {
    const char* name;
    long status;
    std::vector<std::pair<std::string, std::string>> headers;
    // True asks for `first`, false for `mid`.
    bool fromStart;
    const char* want;  // "" = accepted
  } cases[] = {
      {"206 naming the range", 206, {{"Content-Range", "bytes 1000-1499/9000"}}, false, ""},
      {"206 with unknown total", 206, {{"content-range", " bytes 1000-1499/*"}}, false, ""},
      {"206 for other bytes", 206, {{"Content-Range", "bytes 0-499/9000"}}, false,
       "206 with Content-Range bytes 0-499/9000 for bytes 1000-1499"},
      {"206 for a longer range", 206, {{"Content-Range", "bytes 1000-1999/9000"}}, false,
       "206 with Content-Range bytes 1000-1999/9000 for bytes 1000-1499"},
      {"206 without Content-Range", 206, {}, false,
       "206 with Content-Range missing for bytes 1000-1499"},
      {"206 with garbage", 206, {{"Content-Range", "items 1000-1499/9000"}}, false,
       "206 with Content-Range items 1000-1499/9000 for bytes 1000-1499"},
      {"200: whole resource holding the range", 200, {{"Content-Length", "9000"}}, false, ""},
      {"200 ending right after the range", 200, {{"Content-Length", "1500"}}, false, ""},
      {"200 ending inside the range", 200, {{"Content-Length", "1499"}}, false,
       "server ignored the byte range: 200 with 1499 bytes for bytes 1000-1499"},
      {"200 without length: the body decides", 200, {}, false, ""},
      {"200 of exactly the range from 0", 200, {{"Content-Length", "500"}}, true, ""},
      {"200 from 0 and longer", 200, {{"Content-Length", "9000"}}, true, ""},
      {"200 from 0 but shorter", 200, {{"Content-Length", "499"}}, true,
       "server ignored the byte range: 200 with 499 bytes for bytes 0-499"},
  };
  for (const auto& c : cases) {
    Error err = CheckRangeAnswer(Answer(c.status, c.headers), c.fromStart ? first : mid);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

// A source handing out a fixed text in small reads.
class FakeSource : public Source {
 public:
  explicit FakeSource(std::string text) : text_(std::move(text)) {}
  ReadResult Read(std::span<uint8_t> p) override {
    // The end comes as a read of its own, with no bytes: a 20-byte text is read as 7, 7, 6 and
    // then the end. A reader learns that nothing follows only by asking once more.
    if (pos_ == text_.size()) return {0, true, Error()};
    size_t n = std::min({p.size(), text_.size() - pos_, size_t{7}});
    std::copy_n(text_.data() + pos_, n, p.data());
    pos_ += n;
    return {n, false, Error()};
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Read through the default chunked copy.
class ReadOnly : public Source {
 public:
  // Borrows the source, which must outlive it. WriteTo is not overridden here, so a copy through
  // this wrapper cannot reach the wrapped source's own WriteTo.
  explicit ReadOnly(Source& src) : src_(src) {}
  ReadResult Read(std::span<uint8_t> p) override { return src_.Read(p); }

 private:
  Source& src_;
};

TEST(ByteRangeTest, ExactSourceWantsExactlyTheLength) {
  static const struct {
    const char* body;
    int64_t length;
    const char* want;  // error text, "" = whole body handed out
  } cases[] = {
      {"0123456789abcdefghij", 20, ""},
      {"0123456789abcdefghij", 25, "unexpected EOF after 20 of 25 bytes"},
      {"", 3, "unexpected EOF after 0 of 3 bytes"},
      {"0123456789abcdefghij", 19, "body longer than the 19 bytes asked for"},
  };
  for (const auto& c : cases) {
    // ExactSource overrides both Read and WriteTo, so each body goes through both ways and must
    // give the same result. The source is used up by a copy, hence a new one per pass.
    for (bool zeroCopy : {true, false}) {
      ExactSource src(std::make_unique<FakeSource>(c.body), c.length);
      StringSink sink;
      // The temporary ReadOnly lives until the end of the full expression, so it is still there
      // while StreamCopy runs.
      Error err = zeroCopy ? StreamCopy(src, sink) : StreamCopy(*std::make_unique<ReadOnly>(src), sink);
      EXPECT_EQ(err.message(), c.want) << c.body << " " << c.length << " " << zeroCopy;
      if (!err) {
        EXPECT_EQ(sink.text, c.body);
      }
      // Holds on failure too: with 20 bytes for a length of 19, the sink may have at most 19 when
      // the error comes.
      EXPECT_LE(sink.text.size(), static_cast<size_t>(c.length)) << zeroCopy;
    }
  }
}

// The range cut from a whole resource: what follows it is never read.
TEST(ByteRangeTest, SliceSourceCutsTheRange) {
  const std::string body = "0123456789abcdefghij";
  static const struct {
    // Offset, then length. {15, 6} would end at 21, one past the 20-byte body, so 5 bytes are
    // counted; {25, 1} starts beyond the end, so none are. The empty span at 20 still succeeds.
    ByteSpan span;
    const char* want;  // the bytes, or the error's text
    bool ok;
  } cases[] = {
      {{0, 20}, "0123456789abcdefghij", true},
      {{3, 9}, "3456789ab", true},
      {{15, 5}, "fghij", true},
      {{15, 6}, "unexpected EOF after 5 of 6 bytes", false},
      {{25, 1}, "unexpected EOF after 0 of 1 bytes", false},
      {{20, 0}, "", true},
  };
  for (const auto& c : cases) {
    SliceSource src(std::make_unique<FakeSource>(body), c.span);
    StringSink sink;
    Error err = StreamCopy(src, sink);
    SCOPED_TRACE(SpanText(c.span));
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(sink.text, c.want);
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST(ByteRangeTest, FileSpanSourceReadsAtTheOffset) {
  TempDir dir;
  std::string content;
  // Neighbouring bytes differ, so a read that is off by one shows: offset 10 holds 'k', offset 990
  // holds 'c'.
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  WriteFile(dir.Join("f"), content);
  static const struct {
    ByteSpan span;
    bool ok;
  } cases[] = {{{0, 1000}, true}, {{10, 1}, true}, {{990, 10}, true}, {{990, 11}, false},
               {{1000, 1}, false}};
  for (const auto& c : cases) {
    auto file = File::OpenRead(dir.Join("f"));
    // Ends the test on failure, since the file is dereferenced next.
    ASSERT_TRUE(file);
    FileSpanSource src(std::move(*file), c.span);
    StringSink sink;
    Error err = StreamCopy(src, sink);
    SCOPED_TRACE(SpanText(c.span));
    if (c.ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(sink.text, content.substr(c.span.offset, c.span.length));
    } else {
      EXPECT_EQ(err.message(), "read " + dir.Join("f") + ": unexpected EOF");
    }
  }
}

}  // namespace
}  // namespace hlsfetch
