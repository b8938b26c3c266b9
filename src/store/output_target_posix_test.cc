// Outputs reached through symbolic links, FIFOs and /proc: POSIX alone.

#include "store/output_target.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::DirEntries;
using testing_support::FileExists;
using testing_support::TempDir;
using testing_support::WriteFile;

namespace fs = std::filesystem;

TEST(OutputTargetTest, ResolveOutput) {
  TempDir d;
  fs::create_directory(d.Join("real"));
  WriteFile(d.Join("real/old.ts"), "old");
  ASSERT_EQ(::mkfifo(d.Join("fifo").c_str(), 0600), 0);
  fs::create_symlink("real/old.ts", d.Join("rel.ts"));
  fs::create_symlink(d.Join("rel.ts"), d.Join("chain.ts"));
  fs::create_symlink("real/new.ts", d.Join("dangling.ts"));
  fs::create_symlink("fifo", d.Join("to-fifo"));
  fs::create_symlink("loop-b", d.Join("loop-a"));
  fs::create_symlink("loop-a", d.Join("loop-b"));
  // This process's own standard output and error, by any name.
  fs::create_symlink("/proc/self/fd/1", d.Join("my-stdout"));
  fs::create_symlink("/proc/self/fd/2", d.Join("my-stderr"));

  static const struct {
    const char* output;  // below d, but for "-"
    OutputKind kind;
    const char* path;  // below d; "" for none
  } cases[] = {
      {"-", OutputKind::kStdout, ""},
      {"my-stdout", OutputKind::kStdout, ""},
      {"my-stderr", OutputKind::kStdout, ""},
      {"new.ts", OutputKind::kFile, "new.ts"},
      {"real/old.ts", OutputKind::kFile, "real/old.ts"},
      {"rel.ts", OutputKind::kFile, "real/old.ts"},
      {"chain.ts", OutputKind::kFile, "real/old.ts"},
      {"dangling.ts", OutputKind::kFile, "real/new.ts"},
      {"fifo", OutputKind::kDirect, "fifo"},
      {"to-fifo", OutputKind::kDirect, "to-fifo"},
      // Refused later by the output checks, which name it.
      {"real", OutputKind::kFile, "real"},
  };
  for (const auto& c : cases) {
    const std::string output = std::string(c.output) == "-" ? "-" : d.Join(c.output);
    auto got = ResolveOutput(output);
    ASSERT_TRUE(got.has_value()) << c.output << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.output;
    const std::string want = *c.path ? d.Join(c.path) : "";
    EXPECT_EQ(got->path, want) << c.output;
    EXPECT_EQ(got->part, c.kind == OutputKind::kFile ? want + ".part" : "") << c.output;
  }

  auto loop = ResolveOutput(d.Join("loop-a"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().message(),
            "output file " + d.Join("loop-a") + ": too many levels of symbolic links");
}

// One run at a time writes an output; the empty part file goes with the
// lock, one holding joined bytes stays.
TEST(OutputTargetTest, LockIsTheRunsAlone) {
  TempDir d;
  fs::create_directory(d.Join("real"));
  fs::create_symlink("real/out.ts", d.Join("link.ts"));
  auto direct = ResolveOutput(d.Join("real/out.ts"));
  auto viaLink = ResolveOutput(d.Join("link.ts"));
  ASSERT_TRUE(direct && viaLink);

  auto first = OutputLock::Take(*direct, "real/out.ts");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(DirEntries(d.Join("real")), std::vector<std::string>{"out.ts.part"});
  // However the second run names it.
  for (const auto* target : {&*direct, &*viaLink}) {
    auto second = OutputLock::Take(*target, "link.ts");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "another run is writing output file link.ts");
    EXPECT_TRUE(second.error().Is(ErrLocked));
  }
  first->Release();
  EXPECT_EQ(DirEntries(d.Join("real")), std::vector<std::string>{});

  auto again = OutputLock::Take(*viaLink, "link.ts");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  WriteFile(d.Join("real/out.ts.part"), "joined");
  again->Release();
  EXPECT_TRUE(FileExists(d.Join("real/out.ts.part")));
  auto afterwards = OutputLock::Take(*direct, "real/out.ts");
  EXPECT_TRUE(afterwards.has_value());

  // Nothing to lock for standard output or a FIFO.
  OutputTarget out;
  out.kind = OutputKind::kStdout;
  EXPECT_TRUE(OutputLock::Take(out, "-").has_value());
}

}  // namespace
}  // namespace hlsfetch
