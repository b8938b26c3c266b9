// The file layer's checks that hold on POSIX alone: permission bits and
// the umask, FIFOs, the C library's words for errors, '/' as the one
// separator.

#include "base/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
using testing_support::StringSink;
using testing_support::FileExists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(FileTest, CreateTruncatesWithMode0666) {
  TempDir dir;
  const std::string path = dir.Join("out.tmp");
  WriteFile(path, "old content that must go");
  const mode_t old = ::umask(0);
  auto f = File::Create(path);
  auto g = File::Create(dir.Join("fresh.tmp"));
  ::umask(old);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ("", ReadFile(path));

  struct stat st {};
  ASSERT_EQ(0, ::stat(dir.Join("fresh.tmp").c_str(), &st));
  EXPECT_EQ(0666u, st.st_mode & 07777);

  // Opened for reading and writing.
  ASSERT_TRUE(f->Write(Bytes("new")).err.ok());
  uint8_t back[3];
  ASSERT_TRUE(f->ReadAt(back, 0).ok());
  EXPECT_EQ("new", std::string(back, back + 3));
  EXPECT_EQ(path, f->path());
}

TEST(FileTest, OpenErrorsNameThePath) {
  TempDir dir;
  struct {
    bool create;
    std::string path;
    std::string want;
  } cases[] = {
      {false, dir.Join("missing.ts"),
       "open " + dir.Join("missing.ts") + ": No such file or directory"},
      {true, dir.Join("no/such/dir/1.tmp"),
       "open " + dir.Join("no/such/dir/1.tmp") + ": No such file or directory"},
      {true, dir.path(), "open " + dir.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto f = c.create ? File::Create(c.path) : File::OpenRead(c.path);
    ASSERT_FALSE(f.has_value()) << c.path;
    EXPECT_EQ(c.want, f.error().message());
  }
}

// A FIFO opened to be read: the open does not wait for a writer, a wait
// for one (or for its data) ends with the stop, and what a writer sends is
// read to its end, also through WriteTo.
TEST(FileTest, OpenReadStoppableFifo) {
  TempDir dir;
  const std::string fifo = dir.Join("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool writerFirst : {false, true}) {
    SCOPED_TRACE(writerFirst);
    std::stop_source stop;
    // Opened, and never written: only the stop ends the read.
    std::optional<File> writer;
    auto f = File::OpenReadStoppable(fifo, stop.get_token());
    ASSERT_TRUE(f.has_value()) << f.error().message();
    if (writerFirst) writer = File::OpenWrite(fifo).value();
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    uint8_t buf[8];
    ReadResult r = f->Read(buf);
    EXPECT_TRUE(r.err.Is(ErrCanceled)) << r.err.message();
    EXPECT_EQ(r.err.message(), "read " + fifo + ": canceled");
  }
  std::stop_source never;
  auto f = File::OpenReadStoppable(fifo, never.get_token());
  ASSERT_TRUE(f.has_value());
  std::jthread writer([&fifo] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto w = File::OpenWrite(fifo);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->Write(Bytes("#EXTM3U\n")).err.ok());
  });
  StringSink sink;
  EXPECT_TRUE(f->WriteTo(sink).ok());
  EXPECT_EQ(sink.text, "#EXTM3U\n");

  // Anything else reads as OpenRead's.
  WriteFile(dir.Join("a"), "hello");
  auto plain = File::OpenReadStoppable(dir.Join("a"), never.get_token());
  ASSERT_TRUE(plain.has_value());
  File out = File::Create(dir.Join("b")).value();
  EXPECT_TRUE(plain->WriteTo(out).ok());
  EXPECT_EQ(ReadFile(dir.Join("b")), "hello");
}

TEST(FileTest, WriteToUnwritableFileNamesIt) {
  TempDir dir;
  WriteFile(dir.Join("in"), std::string(100, 'x'));
  WriteFile(dir.Join("ro"), "");
  auto in = File::OpenRead(dir.Join("in"));
  auto ro = File::OpenRead(dir.Join("ro"));
  ASSERT_TRUE(in && ro);
  Error err = StreamCopy(*in, *ro);
  EXPECT_EQ("write " + dir.Join("ro") + ": Bad file descriptor",
            err.message());
}

TEST(FileTest, JoinPath) {
  struct {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "105.tmp", "105.tmp"},
      {"a", "105.tmp", "a/105.tmp"},
      {"a/", "105.tmp", "a/105.tmp"},
      {"/a", "105.tmp", "/a/105.tmp"},
      {"a//b", "105.tmp", "a/b/105.tmp"},
      {"a/./b", "105.tmp", "a/b/105.tmp"},
      {"a/../b", "105.tmp", "b/105.tmp"},
      {"../x", "105.tmp", "../x/105.tmp"},
      {"/..", "105.tmp", "/105.tmp"},
      {"/", "105.tmp", "/105.tmp"},
      {".", "105.tmp", "105.tmp"},
      {"a/..", "105.tmp", "105.tmp"},
      {"..", "..", "../.."},
      {"a", "", "a"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, JoinPath(c.dir, c.name))
        << "dir \"" << c.dir << "\" name \"" << c.name << "\"";
  }
}

// A descriptor opened elsewhere (a standard one, say) says which file it
// is as File and StatPath do; a closed one says nothing.
TEST(FileTest, IdOfHandle) {
  TempDir dir;
  WriteFile(dir.Join("a"), "a");
  FileId id{};
  auto f = File::OpenRegular(dir.Join("a"), &id);
  ASSERT_TRUE(f.has_value());
  const int fd = ::open(dir.Join("a").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IdOfHandle(fd), id);
  EXPECT_EQ(IdOfHandle(fd), StatPath(dir.Join("a"))->id);
  ::close(fd);
  EXPECT_EQ(IdOfHandle(fd), std::nullopt);
  EXPECT_EQ(IdOfHandle(kNoHandle), std::nullopt);
}

}  // namespace
}  // namespace hlsfetch
