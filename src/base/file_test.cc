/*
 * Checks the behaviour of files that callers may rely on whatever the system: reading to the end,
 * copying into another file or a sink in memory, positioned reads, removal and closing. Each test
 * works in its own temporary directory, writes its inputs with the support helpers and reads the
 * results back by path, so that what is compared is what reached the file system. Pattern supplies
 * the bytes of the larger copies, and FakeSink stands in for a destination that is not a File. The
 * error texts are compared whole, so an implementation must turn its system's codes into the C
 * library's words.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/string_sink.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::Bytes;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The shift term makes neighbouring blocks differ: i * 131 alone repeats every 256 bytes, but byte
// 0 is 0 and byte 512 is 1. The whole repeats only after 131072 bytes, so a block copied twice or
// to the wrong place shows.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// Records what reaches it through user space; can fail every write.
class FakeSink : public Sink {
 public:
  WriteResult Write(std::span<const uint8_t> p) override {
    // Recorded before the error check, so that a refused write is counted too.
    sizes_.push_back(p.size());
    if (err_) return {0, err_};
    data_.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {static_cast<int64_t>(p.size()), Error()};
  }
  std::string data_;
  std::vector<size_t> sizes_;
  Error err_;
};

TEST(FileTest, ReadToEnd) {
  TempDir dir;
  WriteFile(dir.Join("a"), "hello");
  auto f = File::OpenRead(dir.Join("a"));
  ASSERT_TRUE(f.has_value());
  uint8_t buf[3];
  ReadResult r = f->Read(buf);
  EXPECT_EQ(3u, r.n);
  EXPECT_FALSE(r.eof);
  r = f->Read(buf);
  EXPECT_EQ(2u, r.n);
  EXPECT_EQ("lo", std::string(buf, buf + 2));
  // The end is reported by a call of its own: five bytes through a buffer of three come as 3, 2,
  // then 0 with eof and no error.
  r = f->Read(buf);
  EXPECT_EQ(0u, r.n);
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(r.err.ok());
}

// File to file stays in the kernel where it can; appending several sources
// one after another into one output is how segments are joined.
TEST(FileTest, WriteToFileCopiesExactly) {
  TempDir dir;
  // The empty parts check that a source with nothing in it neither fails nor disturbs the output.
  // The sizes after each copy are 0, 1, 5242888, 5242888 and 5308424.
  const std::vector<std::string> parts = {"", Pattern(1), Pattern(5 << 20 | 7),
                                          "", Pattern(65536)};
  auto out = File::Create(dir.Join("out"));
  ASSERT_TRUE(out.has_value());
  std::string want;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string name = dir.Join(std::to_string(i) + ".tmp");
    WriteFile(name, parts[i]);
    auto in = File::OpenRead(name);
    ASSERT_TRUE(in.has_value());
    Error err = StreamCopy(*in, *out);
    ASSERT_TRUE(err.ok()) << err.message();
    want += parts[i];
    // Checked after every part, while the output is still open, so a wrong length is pinned to the
    // part that caused it.
    ASSERT_EQ(want.size(), std::filesystem::file_size(dir.Join("out")))
        << "part " << i;
  }
  out->Close();
  EXPECT_TRUE(ReadFile(dir.Join("out")) == want);

  // A 0-byte file alone gives a 0-byte output.
  WriteFile(dir.Join("empty"), "");
  auto in = File::OpenRead(dir.Join("empty"));
  auto empty = File::Create(dir.Join("out2"));
  ASSERT_TRUE(in && empty);
  EXPECT_TRUE(StreamCopy(*in, *empty).ok());
  EXPECT_EQ("", ReadFile(dir.Join("out2")));
}

TEST(FileTest, WriteToFileFromCurrentOffset) {
  TempDir dir;
  const std::string data = Pattern(10000);
  WriteFile(dir.Join("in"), data);
  auto in = File::OpenRead(dir.Join("in"));
  auto out = File::Create(dir.Join("out"));
  ASSERT_TRUE(in && out);
  uint8_t skip[1000];
  // Moves the stream position, from which the copy must start: 9000 of the 10000 bytes are left.
  ASSERT_EQ(1000u, in->Read(skip).n);
  ASSERT_TRUE(StreamCopy(*in, *out).ok());
  EXPECT_TRUE(ReadFile(dir.Join("out")) == data.substr(1000));
}

TEST(FileTest, WriteToOtherSinkGoesThroughUserSpace) {
  TempDir dir;
  // Three full chunks and five bytes over, so at least four writes are needed.
  const std::string data = Pattern(3 * kCopyChunk + 5);
  WriteFile(dir.Join("in"), data);
  auto in = File::OpenRead(dir.Join("in"));
  ASSERT_TRUE(in.has_value());
  FakeSink sink;
  ASSERT_TRUE(StreamCopy(*in, sink).ok());
  EXPECT_TRUE(sink.data_ == data);
  for (size_t n : sink.sizes_) {
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, kCopyChunk);
  }

  // The sink's error stops the copy and comes back unchanged.
  auto again = File::OpenRead(dir.Join("in"));
  ASSERT_TRUE(again.has_value());
  FakeSink failing;
  failing.err_ = Error::New("sink full");
  Error err = StreamCopy(*again, failing);
  EXPECT_TRUE(err.Is(failing.err_)) << err.message();
  // One recorded size means that nothing was offered after the refusal.
  EXPECT_EQ(1u, failing.sizes_.size());
}

TEST(FileTest, ReadAt) {
  TempDir dir;
  WriteFile(dir.Join("f"), "0123456789");
  auto f = File::OpenRead(dir.Join("f"));
  ASSERT_TRUE(f.has_value());
  // A range must be there in full: at offset 8 only two of the three bytes exist, which is an
  // error and not a short read. An empty range right at the end, offset 10, succeeds.
  struct {
    int64_t offset;
    size_t len;
    std::string want;  // "" with err set: an error
    bool err;
  } cases[] = {
      {0, 10, "0123456789", false}, {3, 4, "3456", false},
      {9, 1, "9", false},           {10, 0, "", false},
      {8, 3, "", true},             {20, 1, "", true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.len);
    Error err = f->ReadAt(buf, c.offset);
    if (c.err) {
      EXPECT_EQ("read " + dir.Join("f") + ": unexpected EOF", err.message())
          << c.offset;
    } else {
      EXPECT_TRUE(err.ok()) << c.offset << ": " << err.message();
      EXPECT_EQ(c.want, std::string(buf.begin(), buf.end())) << c.offset;
    }
  }
  // ReadAt leaves the stream position alone.
  uint8_t two[2];
  ASSERT_EQ(2u, f->Read(two).n);
  EXPECT_EQ("01", std::string(two, two + 2));
}

TEST(FileTest, RemoveFile) {
  TempDir dir;
  const std::string path = dir.Join("7.tmp");
  WriteFile(path, "x");
  EXPECT_TRUE(RemoveFile(path).ok());
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ("remove " + path + ": No such file or directory",
            RemoveFile(path).message());
}

TEST(FileTest, ClosedFileFails) {
  TempDir dir;
  auto f = File::Create(dir.Join("c"));
  ASSERT_TRUE(f.has_value());
  f->Close();
  // Closing twice is allowed; the second call finds no handle to close.
  f->Close();
  EXPECT_FALSE(f->is_open());
  EXPECT_EQ("write " + dir.Join("c") + ": Bad file descriptor",
            f->Write(Bytes("x")).err.message());

  // A moved-from File owns nothing; the target keeps the descriptor.
  auto g = File::Create(dir.Join("d"));
  ASSERT_TRUE(g.has_value());
  File h = std::move(*g);
  EXPECT_FALSE(g->is_open());
  EXPECT_TRUE(h.is_open());
  EXPECT_TRUE(h.Write(Bytes("ok")).err.ok());
  // Read while h is still open: the bytes are visible by path without a Close.
  EXPECT_EQ("ok", ReadFile(dir.Join("d")));
}

}  // namespace
}  // namespace hlsfetch
