/*
 * Checks the way from a playlist to one output file: segment entries become jobs with a URL, byte
 * range, key and IV; a worker stores the bytes of a job in a temporary file; a merge joins those
 * files in list order. The code under test takes its options from process-wide variables, so the
 * fixture saves them before a test, restores them after it, and sends both loggers to files that
 * are compared line by line. Key state, IV and range history pass from one segment to the next
 * inside a key state or planner, which must therefore be given the segments in playlist order.
 * Sources are local files or a server run inside the test.
 */
#include "download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/stream.h"
#include "options.h"
#include "support/tempdir.h"
#include "utils/utils.h"

namespace hlsfetch {
namespace {

using testing_support::EncryptAes128Cbc;
using testing_support::FileExists;
using testing_support::Hex;
using testing_support::ReadFile;
using testing_support::SegmentBytes;
using testing_support::SequenceIv;
using testing_support::TempDir;
using testing_support::WriteFile;

// An entry made by hand, without the parser. Leaving `key` out means that no key record stands at
// this segment, so the key already in force carries on; it does not mean that the segment is
// clear.
SegmentEntry Seg(uint64_t seq, std::string uri,
                 std::optional<KeyEntry> key = std::nullopt) {
  SegmentEntry e;
  e.sequenceNumber = seq;
  e.uri = std::move(uri);
  e.keyInfo = std::move(key);
  return e;
}

// Saves and restores the process-wide options, and captures both loggers in
// files so that tests can assert whole lines.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values are matched to the members of Options by position, so this list has to keep the
    // order of the struct below. An option added to the program needs a place here, in the struct
    // and in TearDown, or a value set by one test leaks into the next.
    saved_ = Options{flagTmpDir, flagOutput, flagBaseURL, flagThread,
                     flagRetry,  flagRaw,    flagNoMerge, customKey};
    // O_APPEND matters for ResetLogs: truncating the file does not move the offset of the
    // descriptor, so without it the next line would land at the old offset, behind a gap of zero
    // bytes that Lines would then read.
    outFd_ = ::open(dir_.Join("stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    errFd_ = ::open(dir_.Join("stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    logger.SetFd(outFd_);
    logErr.SetFd(errFd_);
  }
  void TearDown() override {
    // The loggers go back to the standard descriptors before the files are closed; otherwise a
    // later line would go to a closed descriptor, or to whatever file is next given the same
    // number.
    logger.SetFd(1);
    logErr.SetFd(2);
    ::close(outFd_);
    ::close(errFd_);
    // SetUp only saves the options and changes none, so a test begins with the values of the
    // process and must set those it depends on.
    flagTmpDir = saved_.tmpDir;
    flagOutput = saved_.output;
    flagBaseURL = saved_.baseURL;
    flagThread = saved_.thread;
    flagRetry = saved_.retry;
    flagRaw = saved_.raw;
    flagNoMerge = saved_.noMerge;
    customKey = saved_.customKey;
  }

  // Forgets what was logged so far.
  void ResetLogs() {
    // The files are emptied in place rather than reopened, so the loggers keep their descriptors.
    // A failed assertion here leaves only this helper; the calling test runs on, marked as failed.
    ASSERT_EQ(::ftruncate(outFd_, 0), 0);
    ASSERT_EQ(::ftruncate(errFd_, 0), 0);
  }

  // The lines logged so far, without their date and time.
  static std::vector<std::string> Lines(const std::string& path) {
    // Cuts the text at newlines. It relies on each logged line ending in one, since the next line
    // is taken to start one character past the newline found.
    std::vector<std::string> lines;
    std::string text = ReadFile(path);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      // The first 20 characters are the date and time prefix. A shorter line is kept whole:
      // substr(20) would throw on it, and this way it shows up in the comparison.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
      pos = end + 1;
    }
    return lines;
  }
  std::vector<std::string> OutLines() { return Lines(dir_.Join("stdout.log")); }
  std::vector<std::string> ErrLines() { return Lines(dir_.Join("stderr.log")); }

  TempDir dir_;

 private:
  // The snapshot of the options, filled by position in SetUp and read by name in TearDown.
  struct Options {
    std::string tmpDir, output, baseURL;
    int64_t thread, retry;
    bool raw, noMerge;
    std::vector<uint8_t> customKey;
  };
  Options saved_;
  int outFd_ = -1;
  int errFd_ = -1;
};

TEST_F(DownloadTest, TempFilePath) {
  // The number in the name is the id read as a signed 64-bit value: 2^63 becomes
  // -9223372036854775808 and UINT64_MAX becomes -1. The directory is joined and normalised, so
  // "a//b/../c" with id 9 gives "a/c/9.tmp", and an empty directory gives the bare name.
  static const struct {
    const char* tmpDir;
    uint64_t id;
    const char* want;
  } cases[] = {
      {"", 0, "0.tmp"},
      {"", 1052, "1052.tmp"},
      {"", uint64_t{1} << 63, "-9223372036854775808.tmp"},
      {"", UINT64_MAX, "-1.tmp"},
      {"parts", 7, "parts/7.tmp"},
      {"parts/", 7, "parts/7.tmp"},
      {"a//b/../c", 9, "a/c/9.tmp"},
  };
  for (const auto& c : cases) {
    // The path depends on the option at the time of the call, so it is set before each one.
    flagTmpDir = c.tmpDir;
    EXPECT_EQ(tempFilePath(c.id), c.want) << c.tmpDir << " " << c.id;
  }
}

TEST_F(DownloadTest, MergeJoinsInListOrderAndRemovesTempFiles) {
  flagTmpDir = dir_.path();
  flagOutput = dir_.Join("out.ts");
  // Longer than the merged result (24 characters against 13), so a merge that wrote over the old
  // file without truncating it would leave a visible tail.
  WriteFile(flagOutput, "old content that must go");
  WriteFile(tempFilePath(3), "three,");
  WriteFile(tempFilePath(1), "one,");
  WriteFile(tempFilePath(2), "");  // empty: adds nothing, still removed
  WriteFile(tempFilePath(uint64_t{1} << 63), "big");

  // Deliberately not in numeric order: the result has to follow this list, neither the ids nor the
  // directory. The last id has a negative number in its file name, which the merge must derive in
  // the same way as tempFilePath.
  std::vector<uint64_t> ids = {3, 1, 2, uint64_t{1} << 63};
  // An Error is true when something failed, so success is asserted as false here and in the other
  // tests.
  ASSERT_FALSE(merge(ids)) << "merge failed";
  EXPECT_EQ(ReadFile(flagOutput), "three,one,big");
  for (uint64_t id : ids) EXPECT_FALSE(FileExists(tempFilePath(id))) << id;
  EXPECT_EQ(OutLines(), std::vector<std::string>{"merging..."});
}

TEST_F(DownloadTest, MergeOfNothingTruncatesOutput) {
  flagTmpDir = dir_.path();
  flagOutput = dir_.Join("out.ts");
  WriteFile(flagOutput, "old");
  // An empty list is no failure: the output is still opened and truncated, and ends as an empty
  // file.
  ASSERT_FALSE(merge({}));
  EXPECT_TRUE(FileExists(flagOutput));
  EXPECT_EQ(ReadFile(flagOutput), "");
}

// Each failure ends the merge at once: the output keeps what was copied (and
// was truncated first), the temporary files not yet copied stay.
TEST_F(DownloadTest, MergeFailures) {
  const std::string tmp = dir_.Join("parts");
  // One failure: `prepare` spoils the setup after the three parts are written, and `wantLeft`
  // lists the ids whose temporary files must survive the failed merge.
  struct Case {
    const char* name;
    std::string output;
    std::function<void()> prepare;  // after 1.tmp, 2.tmp, 3.tmp exist
    std::string wantErr;
    std::string wantOutput;  // "" and !outputExists: untouched/not created
    std::vector<uint64_t> wantLeft;
  };
  const std::string out = dir_.Join("out.ts");
  // A part is removed only once its bytes are in the output, which gives the expected remains.
  // With the second part missing, 1.tmp has been copied and removed and 2.tmp was never there, so
  // only 3 is left. When writing to /dev/full fails on the first part, all three stay.
  std::vector<Case> cases = {
      {"output directory missing", dir_.Join("no/such/out.ts"), [] {},
       "create file error: open " + dir_.Join("no/such/out.ts") +
           ": No such file or directory",
       "", {1, 2, 3}},
      {"second temp file missing", out,
       [&] { std::filesystem::remove(tmp + "/2.tmp"); },
       "open temp file error: open " + tmp + "/2.tmp: No such file or directory",
       "one", {3}},
      {"second temp file unreadable", out,
       [&] {
         // A directory can be opened for reading but not read, so the open succeeds and the
         // failure comes from the read, after the first part has been copied. The directory itself
         // stays, hence 2 among the ids left.
         std::filesystem::remove(tmp + "/2.tmp");
         std::filesystem::create_directory(tmp + "/2.tmp");
       },
       "write to merged file error: read " + tmp + "/2.tmp: Is a directory",
       "one", {2, 3}},
      {"output cannot be written", "/dev/full", [] {},
       "write to merged file error: write /dev/full: No space left on device",
       "", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    // A merge removes the parts it has copied and the previous case may have put a directory in
    // place of one, so the whole set is built anew for each case.
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directory(tmp);
    flagTmpDir = tmp;
    flagOutput = c.output;
    WriteFile(out, "old content");
    WriteFile(tmp + "/1.tmp", "one");
    WriteFile(tmp + "/2.tmp", "two");
    WriteFile(tmp + "/3.tmp", "three");
    c.prepare();

    std::vector<uint64_t> ids = {1, 2, 3};
    Error err = merge(ids);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    // Only the regular file is compared. The output in the missing directory never comes to exist,
    // and reading /dev/full yields zero bytes without end.
    if (c.output == out) {
      EXPECT_EQ(ReadFile(out), c.wantOutput) << c.name;
    }
    for (uint64_t id : ids) {
      bool left = std::find(c.wantLeft.begin(), c.wantLeft.end(), id) != c.wantLeft.end();
      EXPECT_EQ(FileExists(tempFilePath(id)), left) << c.name << " id " << id;
    }
  }
}

TEST_F(DownloadTest, ResolveUri) {
  // The kind of base decides. On a local base the URI is simply appended, even one with a leading
  // slash: "dir/" and "/abs/seg.ts" give "dir//abs/seg.ts". On an http(s) base a leading "/"
  // replaces everything after the host, query included, and "//o/s.ts" keeps only the scheme. A
  // bare "//" names no host, so it is escaped as a path. An absolute http(s) URI wins over either
  // base, its scheme matched in any letter case and kept as written.
  static const struct {
    const char* base;
    const char* uri;
    const char* want;
  } cases[] = {
      // The plain join, for relative URIs and local bases.
      {"https://h/a/", "seg.ts", "https://h/a/seg.ts"},
      {"https://h/a/", "sub/seg.ts?x=1", "https://h/a/sub/seg.ts?x=1"},
      {"dir/", "seg.ts", "dir/seg.ts"},
      {"", "seg.ts", "seg.ts"},
      {"C:\\media/", "seg.ts", "C:\\media/seg.ts"},
      {"dir/", "/abs/seg.ts", "dir//abs/seg.ts"},
      {"", "/abs/seg.ts", "/abs/seg.ts"},
      {"dir/", "//host/seg.ts", "dir///host/seg.ts"},
      {"http://h/p/", "ftp://o/x.ts", "http://h/p/ftp://o/x.ts"},
      {"http://h/p/", "file:///etc/passwd", "http://h/p/file:///etc/passwd"},
      // Absolute http(s) URLs stand as they are.
      {"https://h/a/", "http://o:81/x.ts", "http://o:81/x.ts"},
      {"dir/", "HTTPS://o/x.ts", "HTTPS://o/x.ts"},
      {"", "https://o/x.ts", "https://o/x.ts"},
      // Root- and scheme-relative URIs against a remote base.
      {"HTTP://h:8080/a/b/", "/p/seg.ts", "HTTP://h:8080/p/seg.ts"},
      {"https://u:pw@h/a/", "/s.ts", "https://u:pw@h/s.ts"},
      {"http://h/p/list.m3u8?t=a/", "/s.ts", "http://h/s.ts"},
      {"https://h/a/", "//o/s.ts", "https://o/s.ts"},
      {"http://h/p/", "/etc/passwd", "http://h/etc/passwd"},
      // What a URL cannot hold is escaped rather than read as a local path.
      {"http://h/p/", "a b%zz\t.ts", "http://h/p/a%20b%25zz%09.ts"},
      {"http://h/p/", "//", "http://h/%2F%2F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolveUri(c.base, c.uri), c.want) << c.base << " + " << c.uri;
  }
}

// Whatever a remote playlist names, the location stays on the server.
TEST_F(DownloadTest, ResolveUriAgainstRemoteBaseNeverGivesLocalPath) {
  // URIs that would mean a local path, or nothing, if used alone: absolute paths, drive letters,
  // shares, the empty string, control characters and characters a URL cannot hold.
  const char* uris[] = {"/etc/passwd", "C:\\keys\\k.bin", "C:/keys/k.bin",
                        "\\\\share\\k.bin", "//", "/", "", "k\x01.bin",
                        "a\"b<c>d^e`f{g|h}.ts", "#frag#frag", "%", "..\\..\\k"};
  for (const char* base : {"http://h/p/", "https://h:1/p/list.m3u8?q=a/"}) {
    for (const char* uri : uris) {
      std::string got = resolveUri(base, uri);
      EXPECT_TRUE(utils::IsValidUrl(got)) << base << " + " << uri << " = " << got;
      EXPECT_TRUE(got.starts_with(std::string(base).substr(0, 9)))
          << base << " + " << uri << " = " << got;
    }
  }
}

// The key state of the walk: which key and IV each segment's job carries.
TEST_F(DownloadTest, KeyAndIvOfEachJob) {
  // Each key repeats a byte of its own, so a job that carries the wrong key shows at once in the
  // hex comparison.
  const std::string k1(16, '\x11'), k2(16, '\x22'), k3(16, '\x33');
  WriteFile(dir_.Join("k1.bin"), k1);
  WriteFile(dir_.Join("k2.bin"), k2 + "four");  // only the first 16 count
  // Fifteen zero bytes and 0xab. The upper-case text below spells the same 16 bytes, so both
  // spellings must lead to the same IV.
  const std::string ivA = std::string(15, '\0') + "\xab";
  const std::string ivHex = Hex(ivA);
  const std::string ivHexUpper = "000000000000000000000000000000AB";

  // Stands for a segment by its key record alone; the loop below supplies number and URI. An empty
  // one is a segment without a record, which inherits the key state.
  struct Seg {
    std::optional<KeyEntry> key;
  };
  // What one job must carry. "seq" is resolved with the id of the job when it is checked, so one
  // value serves for segments with different numbers.
  struct Want {
    std::string key;  // "" = none
    std::string iv;   // "seq" = sequence-number IV; unread without a key
  };
  // `segs` and `want` run in parallel, one entry per segment, and the counts are for the whole
  // case.
  struct Case {
    const char* name;
    bool custom;
    bool raw;
    std::vector<Seg> segs;
    std::vector<Want> want;
    int keyFetches;
    int badIvLines;
    // Methods named by "unsupported encryption method" lines, in order.
    std::vector<std::string> unsupported = {};
  };
  auto aes = [](const char* uri, std::string iv = "") {
    return KeyEntry{"AES-128", uri, std::move(iv)};
  };
  const Want seqK1{k1, "seq"}, seqK2{k2, "seq"}, clear{"", ""};
  // An IV is accepted with one optional 0x or 0X and exactly 32 hex digits; anything else is
  // reported once for its record, not once per segment, and the sequence-number IV is used. A new
  // record replaces key and IV together, so k2 without an IV does not keep ivA. A fetch happens
  // per AES-128 record, even for a repeated URI. A custom key overrides the records entirely: no
  // fetch, no IV check, no effect of NONE, and it stays in force with -raw.
  const std::vector<Case> cases = {
      {"no key records", false, false, {{}, {}}, {clear, clear}, 0, 0},
      {"key without IV: sequence IVs", false, false,
       {{aes("k1.bin")}, {}, {}}, {seqK1, seqK1, seqK1}, 1, 0},
      {"IV with 0x", false, false, {{aes("k1.bin", "0x" + ivHex)}, {}},
       {{k1, ivA}, {k1, ivA}}, 1, 0},
      {"IV with 0X, upper-case digits", false, false,
       {{aes("k1.bin", "0X" + ivHexUpper)}, {}}, {{k1, ivA}, {k1, ivA}}, 1, 0},
      {"IV without prefix", false, false, {{aes("k1.bin", ivHex)}},
       {{k1, ivA}}, 1, 0},
      {"IV of 30 digits", false, false,
       {{aes("k1.bin", "0x" + ivHex.substr(2))}, {}}, {seqK1, seqK1}, 1, 1},
      {"IV of 34 digits", false, false, {{aes("k1.bin", "0x" + ivHex + "00")}},
       {seqK1}, 1, 1},
      {"IV with a non-hex digit", false, false,
       {{aes("k1.bin", "0x" + ivHex.substr(1) + "g")}}, {seqK1}, 1, 1},
      {"IV with two prefixes", false, false,
       {{aes("k1.bin", "0x0x" + ivHex.substr(2))}}, {seqK1}, 1, 1},
      {"rotation; a record without IV drops the explicit one", false, false,
       {{aes("k1.bin", ivHex)}, {}, {aes("k2.bin")}, {}},
       {{k1, ivA}, {k1, ivA}, seqK2, seqK2}, 2, 0},
      {"same URI fetched again", false, false, {{aes("k1.bin")}, {aes("k1.bin")}},
       {seqK1, seqK1}, 2, 0},
      {"NONE switches decryption off; its IV is still checked", false, false,
       {{aes("k1.bin")}, {KeyEntry{"NONE", "", "0x12"}}, {}},
       {seqK1, clear, clear}, 1, 1},
      {"other methods: no key, nothing fetched", false, false,
       {{aes("k1.bin")}, {KeyEntry{"aes-128", "k2.bin", ""}}, {aes("k1.bin")},
        {KeyEntry{"SAMPLE-AES", "k2.bin", ""}}, {aes("k1.bin")},
        {KeyEntry{"", "k2.bin", ""}}},
       {seqK1, clear, seqK1, clear, seqK1, clear}, 3, 0, {"aes-128", "SAMPLE-AES", ""}},
      {"unsupported methods are reported per key record", false, false,
       {{KeyEntry{"SAMPLE-AES-CTR", "k2.bin", ""}}, {}, {KeyEntry{"SAMPLE-AES-CTR", "k2.bin", ""}},
        {KeyEntry{"NONE", "", ""}}},
       {clear, clear, clear, clear}, 0, 0, {"SAMPLE-AES-CTR", "SAMPLE-AES-CTR"}},
      {"custom key: records not looked at", true, false,
       {{}, {aes("k1.bin", "bad")}, {KeyEntry{"NONE", "", ""}}},
       {{k3, "seq"}, {k3, "seq"}, {k3, "seq"}}, 0, 0},
      {"custom key with -raw", true, true, {{aes("k1.bin", ivHex)}, {}},
       {{k3, "seq"}, {k3, "seq"}}, 0, 0},
      {"-raw alone", false, true, {{aes("k1.bin", "bad")}, {}}, {clear, clear}, 0, 0},
  };

  for (const Case& c : cases) {
    ResetLogs();
    flagBaseURL = dir_.path() + "/";
    flagRaw = c.raw;
    customKey = c.custom ? std::vector<uint8_t>(k3.begin(), k3.end())
                         : std::vector<uint8_t>();
    // Made only after the options are set: a custom key has to be in force from the first segment
    // on, even when that segment has no key record.
    KeyState state = initialKeyState();
    std::vector<job> jobs;
    for (size_t i = 0; i < c.segs.size(); ++i) {
      SegmentEntry seg;
      // Numbers start at 40 rather than 0, so an IV built from the position in the list instead of
      // the sequence number would not match.
      seg.sequenceNumber = 40 + i;
      seg.uri = "s" + std::to_string(i) + ".ts";
      seg.keyInfo = c.segs[i].key;
      // Each call also advances `state`, so the segments must go through in order and exactly
      // once.
      auto j = nextJob(state, seg);
      ASSERT_TRUE(j.has_value()) << c.name << ": " << j.error().message();
      // The jobs are kept and checked only after the walk, which also shows that later records do
      // not alter the key or IV of a job already made.
      jobs.push_back(*j);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
      const job& j = jobs[i];
      const Want& w = c.want[i];
      SCOPED_TRACE(std::string(c.name) + ", segment " + std::to_string(i));
      EXPECT_EQ(j.id, 40 + i);
      EXPECT_EQ(j.url, flagBaseURL + "s" + std::to_string(i) + ".ts");
      std::string key = j.key ? std::string(j.key->begin(), j.key->end()) : "";
      EXPECT_EQ(Hex(key), Hex(w.key));
      EXPECT_EQ(j.hasKey(), !w.key.empty());
      if (!w.key.empty()) {
        ASSERT_TRUE(j.iv);
        std::string iv(j.iv->begin(), j.iv->end());
        // The sequence-number IV is the id as a 16-byte big-endian number: for id 40 it is fifteen
        // zero bytes followed by 0x28.
        EXPECT_EQ(Hex(iv), Hex(w.iv == "seq" ? SequenceIv(j.id) : w.iv));
      }
    }
    int fetches = 0, received = 0;
    for (const std::string& line : OutLines()) {
      // Adds 1 for a line that names the key as the playlist writes it, such as k1.bin, rather
      // than joined to the base.
      fetches += line.starts_with("downloading key from: k");
      received += line == "key received";
    }
    EXPECT_EQ(fetches, c.keyFetches) << c.name;
    EXPECT_EQ(received, c.keyFetches) << c.name;
    // Unsupported methods are listed before bad IVs. No case has both, so this order says nothing
    // about how the two kinds would mix.
    std::vector<std::string> wantErrs;
    for (const std::string& method : c.unsupported) {
      wantErrs.push_back("unsupported encryption method " + method +
                         ": segments stored as received");
    }
    wantErrs.insert(wantErrs.end(), c.badIvLines,
                    "bad iv, continue with sequence id based iv");
    EXPECT_EQ(ErrLines(), wantErrs) << c.name;
  }
}

// Jobs under one key share its bytes, and so do jobs under one explicit IV;
// each sequence-number IV is a buffer of its own.
TEST_F(DownloadTest, KeyAndIvBuffersAreShared) {
  WriteFile(dir_.Join("k.bin"), std::string(16, 'k'));
  flagBaseURL = dir_.path() + "/";
  KeyState state = initialKeyState();
  SegmentEntry a = Seg(1, "a.ts", KeyEntry{"AES-128", "k.bin", ""});
  SegmentEntry b = Seg(2, "b.ts");
  // A full 32 digits make this a valid explicit IV, to be parsed once and shared with the next
  // segment.
  SegmentEntry c = Seg(3, "c.ts", KeyEntry{"AES-128", "k.bin", std::string(32, '0')});
  SegmentEntry d = Seg(4, "d.ts");
  // The variables of one declaration are initialised from left to right, so the state sees a, b, c
  // and d in playlist order.
  auto ja = nextJob(state, a), jb = nextJob(state, b);
  auto jc = nextJob(state, c), jd = nextJob(state, d);
  ASSERT_TRUE(ja && jb && jc && jd);
  // Addresses are compared, not contents: both fetches read the same file, so equal bytes could
  // not tell a shared buffer from a copy.
  EXPECT_EQ(ja->key.get(), jb->key.get());
  EXPECT_NE(ja->iv.get(), jb->iv.get());
  EXPECT_NE(jb->key.get(), jc->key.get());  // fetched again, new buffer
  EXPECT_EQ(jc->key.get(), jd->key.get());
  EXPECT_EQ(jc->iv.get(), jd->iv.get());
}

TEST_F(DownloadTest, KeyFetchFailures) {
  WriteFile(dir_.Join("short.bin"), std::string(15, 'k'));
  WriteFile(dir_.Join("empty.bin"), "");
  // The key file must yield 16 bytes. One that ends part way, here after 15, is told apart from
  // one that yields nothing: "unexpected EOF" against "EOF".
  static const struct {
    const char* uri;
    const char* wantSuffix;  // after "fetch key failed: "
  } cases[] = {
      {"missing.bin", "open {dir}/missing.bin: No such file or directory"},
      {"short.bin", "unexpected EOF"},
      {"empty.bin", "EOF"},
  };
  flagBaseURL = dir_.path() + "/";
  for (const auto& c : cases) {
    // A fresh state for each case, so nothing from a failed fetch reaches the next one.
    KeyState state = initialKeyState();
    SegmentEntry seg = Seg(1, "a.ts", KeyEntry{"AES-128", c.uri, ""});
    auto j = nextJob(state, seg);
    ASSERT_FALSE(j.has_value()) << c.uri;
    std::string want = c.wantSuffix;
    // The directory is known only at run time, so the table holds a marker of five characters that
    // is replaced here.
    if (auto p = want.find("{dir}"); p != std::string::npos) {
      want.replace(p, 5, dir_.path());
    }
    EXPECT_EQ(j.error().message(), "fetch key failed: " + want) << c.uri;
  }
}

// Counts the descriptors of the whole process. The one that the iterator holds on the directory is
// counted too, but equally in each call, so it cancels out when two counts are compared.
int CountOpenFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

// A worker meets every kind of failed attempt before each segment gets
// through; the messages are exact, the stored segments are right, and
// nothing it opened stays open.
TEST_F(DownloadTest, WorkerRetriesAndClosesEverything) {
  const std::string parts = dir_.Join("parts");
  const std::string away = dir_.Join("parts.away");
  std::filesystem::create_directory(parts);
  flagTmpDir = parts;
  // Six attempts in all, the first and five retries, which matches the six answers of the server:
  // one fewer and no segment would get through.
  flagRetry = 6;
  const std::string key(16, '\x5a');

  // Per segment, the server answers in turn: 500, 206, a body cut short, a
  // body with bad padding, a good body while the temporary directory is
  // missing, and at last the good body.
  std::atomic<int> requests{0};
  // Runs on the threads of the server, hence the atomic counter. A single worker finishes one
  // segment before it takes the next, so counts 0 to 5 belong to the first segment and 6 to 11,
  // again 0 to 5 after the modulo, to the second.
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    uint64_t seq = std::stoull(req.matches[1]);
    std::string good = EncryptAes128Cbc(SegmentBytes(seq, 40000), key, SequenceIv(seq));
    int n = requests++ % 6;
    // Takes the error of a rename instead of letting it throw on a server thread. The warm-up run
    // begins at step 5, where there is no moved directory to bring back, so that rename fails and
    // is ignored.
    std::error_code ec;
    // The directory is moved before the answer goes out, so the worker finds it missing when it
    // creates the file; the next request puts it back before the good body is sent.
    if (n == 4) std::filesystem::rename(parts, away, ec);
    if (n == 5) std::filesystem::rename(away, parts, ec);
    switch (n) {
      case 0:
        res.status = 500;
        res.set_content("oops", "text/plain");
        break;
      case 1:
        res.status = 206;
        res.set_content(good, "video/mp2t");
        break;
      case 2:
        // The full length is announced, 40016 bytes since padding adds a whole block to 40000, but
        // only 20000 are sent. Returning false on the second call then drops the connection in the
        // middle of the body.
        res.set_content_provider(good.size(), "video/mp2t",
                                 [good](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset > 0) return false;  // drop the connection
                                   sink.write(good.data(), 20000);
                                   return true;
                                 });
        break;
      case 3:
        // Right length and status but encrypted under another key, so the fault shows only when
        // the padding of the last block is checked.
        res.set_content(EncryptAes128Cbc(SegmentBytes(seq, 40000), std::string(16, 'w'),
                                         SequenceIv(seq)),
                        "video/mp2t");
        break;
      default:
        res.set_content(good, "video/mp2t");
    }
  };
  auto keyBuf = std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end());
  // Set by each session, as the port differs between them, and read afterwards to build the URLs
  // expected in the messages.
  std::string base;

  // One worker on the given segments against a server of its own, stopped
  // (its threads joined, its sockets closed) before this returns.
  auto session = [&](std::vector<uint64_t> ids) {
    httplib::Server server;
    server.Get(R"(/seg(\d+)\.ts)", handler);
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    // Bound and listening already: connections wait in the backlog.
    base = "http://127.0.0.1:" + std::to_string(port) + "/";
    // Room for all the jobs, because they are pushed before anything takes from the queue: the
    // worker runs later, on this same thread.
    Queue<job> jobs(ids.size() + 1);
    for (uint64_t id : ids) {
      std::string iv = SequenceIv(id);
      jobs.Push(job{id, base + "seg" + std::to_string(id) + ".ts", keyBuf,
                    std::make_shared<const std::vector<uint8_t>>(iv.begin(), iv.end()),
                    false, std::nullopt});
    }
    // Closing the queue is what lets the worker return once the jobs are used up, instead of
    // waiting for more.
    jobs.Close();
    std::latch wg(1);
    dlWorker(1, jobs, wg);
    // The latch starts at one, so this holds only if the worker has counted it down before
    // returning.
    EXPECT_TRUE(wg.try_wait());
    server.stop();
    serving.join();
  };

  // A first run lets the libraries make whatever they keep for the life of
  // the process before the count is taken.
  requests = 5;
  session({1});
  ResetLogs();
  // Back to the start of the cycle, so that segment 7 meets the answers from the first one on.
  requests = 0;
  int before = CountOpenFds();
  session({7, 8});
  EXPECT_EQ(CountOpenFds(), before);

  for (uint64_t id : {7, 8}) {
    EXPECT_EQ(ReadFile(tempFilePath(id)), SegmentBytes(id, 40000)) << id;
  }
  std::vector<std::string> wantOut, wantErr;
  for (int id : {7, 8}) {
    std::string s = std::to_string(id);
    std::string url = base + "seg" + s + ".ts";
    wantOut.push_back("worker [1] downloading seg " + s + " (decrypting, iv " +
                      Hex(SequenceIv(id)) + ")");
    // The first attempt has no retry line, so six attempts leave five of them, numbered from 1.
    for (int r = 1; r <= 5; ++r) wantOut.push_back("retry seg " + s + ": " + std::to_string(r));
    // This line is for the 500 and the next for the 206: a partial answer to a request without a
    // range is refused even though its body is complete.
    wantErr.push_back("download seg " + s + " from " + url + " response not good");
    wantErr.push_back("download seg " + s + " from " + url + " response not good");
    wantErr.push_back("");  // the cut-short body: the client's words
    wantErr.push_back("seg " + s + " decrypt/final error: bad padding");
    wantErr.push_back("seg " + s + " create temp file error: open " + parts + "/" + s +
                      ".tmp: No such file or directory");
  }
  EXPECT_EQ(OutLines(), wantOut);
  std::vector<std::string> errs = ErrLines();
  ASSERT_EQ(errs.size(), wantErr.size());
  for (size_t i = 0; i < errs.size(); ++i) {
    // An empty entry stands for a message whose end comes from the HTTP client, so only its start
    // is checked. Each segment has five error lines, so indexes 0 to 4 belong to segment 7 and the
    // rest to segment 8.
    if (wantErr[i].empty()) {
      EXPECT_TRUE(errs[i].starts_with("seg " + std::to_string(i < 5 ? 7 : 8) +
                                      " decrypt/write error: "))
          << errs[i];
    } else {
      EXPECT_EQ(errs[i], wantErr[i]);
    }
  }
}

// A segment stored from a local file, clear and decrypted.
TEST_F(DownloadTest, WorkerReadsLocalFiles) {
  flagTmpDir = dir_.path();
  const std::string key(16, '\x42');
  WriteFile(dir_.Join("clear.ts"), SegmentBytes(1, 1000));
  // The content is generated for number 2 but the job has id 9, so the test shows that the file
  // name and the IV come from the job and not from the source file.
  WriteFile(dir_.Join("enc.ts"), EncryptAes128Cbc(SegmentBytes(2, 4096), key, SequenceIv(9)));
  auto keyBuf = std::make_shared<const std::vector<uint8_t>>(key.begin(), key.end());
  std::string iv = SequenceIv(9);
  auto ivBuf = std::make_shared<const std::vector<uint8_t>>(iv.begin(), iv.end());

  Queue<job> jobs(4);
  jobs.Push(job{5, dir_.Join("clear.ts"), nullptr, nullptr, false, std::nullopt});
  jobs.Push(job{9, dir_.Join("enc.ts"), keyBuf, ivBuf, false, std::nullopt});
  jobs.Close();
  std::latch wg(1);
  dlWorker(3, jobs, wg);

  EXPECT_EQ(ReadFile(dir_.Join("5.tmp")), SegmentBytes(1, 1000));
  EXPECT_EQ(ReadFile(dir_.Join("9.tmp")), SegmentBytes(2, 4096));
  EXPECT_EQ(OutLines(), (std::vector<std::string>{
                            "worker [3] downloading seg 5",
                            "worker [3] downloading seg 9 (decrypting, iv "
                            "00000000000000000000000000000009)"}));
  EXPECT_TRUE(ErrLines().empty());
}

// The whole planner with local files: a stream with a key rotation, stored
// by several workers and merged in playlist order.
TEST_F(DownloadTest, DownloadLocalStream) {
  // Numbers run from 500: 500 to 502 are clear, 503 to 506 use k1, 507 to 510 use k2, and 511 and
  // 512 are clear again. The entries made by hand below must put their key records at those same
  // boundaries.
  testing_support::Stream s(/*mediaSequence=*/500);
  const std::string k1(16, '\x01'), k2(16, '\x02');
  s.AddFile("k1.bin", k1);
  s.AddFile("k2.bin", k2);
  s.Segments(3, 3000);
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"");
  s.SetKey(k1);
  s.Segments(4, 5000);
  // The IV written here is shared by the four segments that follow, unlike those under k1, where
  // each has the IV of its own number.
  s.Tag("#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\",IV=0x" + Hex(SequenceIv(1)));
  s.SetKey(k2, SequenceIv(1));
  s.Segments(4, 100);
  s.Tag("#EXT-X-KEY:METHOD=NONE");
  s.ClearKey();
  s.Segments(2, 64);
  s.WriteTo(dir_.path());

  std::vector<SegmentEntry> segs;
  // The stream's playlist, as the parser would give it.
  uint64_t seq = 500;
  // Numbers are given by counting, so the files must come in playlist order; the key files are
  // skipped without using up a number.
  for (const auto& [name, content] : s.Files()) {
    if (!name.starts_with("seg")) continue;
    SegmentEntry e = Seg(seq, name);
    if (seq == 503) e.keyInfo = KeyEntry{"AES-128", "k1.bin", ""};
    if (seq == 507) e.keyInfo = KeyEntry{"AES-128", "k2.bin", "0x" + Hex(SequenceIv(1))};
    if (seq == 511) e.keyInfo = KeyEntry{"NONE", "", ""};
    segs.push_back(e);
    ++seq;
  }
  Playlist pl;
  pl.segments = segs;
  pl.segments.push_back(Seg(999, ""));  // no URI: the end
  // A file that does exist: if the walk went past the entry without a URI, its bytes would be
  // appended and the output would no longer match.
  pl.segments.push_back(Seg(1000, "seg500.ts"));

  // One worker stores the segments in order, four may finish them in any order; the output must be
  // the same. Each run has its own directory, so leftovers of one cannot serve the other.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::string parts = dir_.Join("parts" + std::to_string(threads));
    std::filesystem::create_directory(parts);
    flagTmpDir = parts;
    flagOutput = dir_.Join("out.ts");
    flagBaseURL = dir_.path() + "/";
    flagThread = threads;
    ASSERT_FALSE(download(pl));
    EXPECT_EQ(ReadFile(flagOutput), s.Plaintext());
    // The merge has to remove each part it copied, so nothing may be left after a success.
    EXPECT_TRUE(std::filesystem::is_empty(parts));
  }
}

// The jobs and output shape of a playlist, walked by the planner.
struct Walk {
  std::vector<job> maps;      // map jobs, in the order they were made
  std::vector<job> segments;  // segment jobs
  std::vector<uint64_t> seqIDs;
  std::vector<MapPlacement> placements;
  std::string error;
};

// Parses the text and gives the segments to one planner in order, without downloading segments or
// maps; keys, however, are fetched during the walk. The options have to be set before the call.
Walk WalkPlaylist(const std::string& text) {
  Walk w;
  auto pl = parsePlaylistText(text);
  if (!pl) {
    w.error = "parse: " + pl.error().message();
    return w;
  }
  Planner planner(*pl);
  for (const SegmentEntry& seg : pl->segments) {
    auto step = planner.Next(seg);
    if (!step) {
      w.error = step.error().message();
      return w;
    }
    // A step carries a map job only where a map is met for the first time; a return to an earlier
    // one shows in the placements alone.
    if (step->map) w.maps.push_back(*step->map);
    w.segments.push_back(step->segment);
  }
  w.seqIDs = planner.seqIDs();
  w.placements = planner.maps();
  return w;
}

// "offset+length", such as "720+1000", or "whole" for a job without a range, so that a length of
// zero stays distinct from no range.
std::string SpanOf(const job& j) {
  return j.range ? std::to_string(j.range->offset) + "+" + std::to_string(j.range->length)
                 : "whole";
}

// Sub-ranges without an offset continue the previous sub-range of the same
// resource; the first one of a resource starts at 0, or after the map's
// range in that resource.
TEST_F(DownloadTest, PlannerByteRanges) {
  flagBaseURL = "http://h/p/";
  struct Case {
    const char* name;
    std::string playlist;
    std::vector<std::string> want;  // "<uri> <offset>+<length>" per segment
    std::vector<std::string> wantMaps;
  };
  // In the first case a.ts ends at 100, then at 300, so its third range starts at 300 although
  // b.ts came between. The explicit 1000 moves b.ts on to 1007, then 1012, and a range of length 0
  // leaves it there. In the second case the map takes bytes 0 to 719 of f.mp4, so the first
  // segment starts at 720 and the next at 1720.
  const std::vector<Case> cases = {
      {"offsets given and implied, per resource",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:100@0\na.ts\n"
       "#EXT-X-BYTERANGE:200\n#EXTINF:4,\na.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:50\nb.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:10\na.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:7@1000\nb.ts\n"
       "#EXTINF:4,\nc.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:5\nb.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:0\nb.ts\n",
       {"a.ts 0+100", "a.ts 100+200", "b.ts 0+50", "a.ts 300+10", "b.ts 1000+7", "c.ts whole",
        "b.ts 1007+5", "b.ts 1012+0"},
       {}},
      {"one file: map range, then segments after it",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"720@0\"\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nf.mp4\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nf.mp4\n",
       {"f.mp4 720+1000", "f.mp4 1720+1000"},
       {"f.mp4 0+720"}},
      {"map range without offset starts at 0; explicit segment offsets win",
       "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MAP:URI=\"f.mp4\",BYTERANGE=\"720\"\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000@800\nf.mp4\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:1000\nf.mp4\n",
       {"f.mp4 800+1000", "f.mp4 1800+1000"},
       {"f.mp4 0+720"}},
  };
  for (const Case& c : cases) {
    Walk w = WalkPlaylist(c.playlist);
    ASSERT_EQ(w.error, "") << c.name;
    std::vector<std::string> got, gotMaps;
    for (const job& j : w.segments) {
      EXPECT_TRUE(j.url.starts_with(flagBaseURL)) << j.url;
      got.push_back(j.url.substr(flagBaseURL.size()) + " " + SpanOf(j));
    }
    for (const job& j : w.maps) {
      gotMaps.push_back(j.url.substr(flagBaseURL.size()) + " " + SpanOf(j));
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(gotMaps, c.wantMaps) << c.name;
  }
}

// Each distinct map is fetched once and goes in front of every segment
// where the map in force changes.
TEST_F(DownloadTest, PlannerMaps) {
  flagBaseURL = "http://h/";
  flagTmpDir = "parts";
  Walk w = WalkPlaylist(
      "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:10\n"
      "#EXT-X-MAP:URI=\"init-a.mp4\"\n"
      "#EXTINF:4,\ns10.m4s\n#EXTINF:4,\ns11.m4s\n"
      "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init-a.mp4\"\n#EXTINF:4,\ns12.m4s\n"
      "#EXT-X-MAP:URI=\"init-b.mp4\"\n#EXTINF:4,\ns13.m4s\n"
      "#EXT-X-MAP:URI=\"init-a.mp4\"\n#EXTINF:4,\ns14.m4s\n"
      "#EXT-X-MAP:URI=\"init-a.mp4\",BYTERANGE=\"10@0\"\n#EXTINF:4,\ns15.m4s\n");
  ASSERT_EQ(w.error, "");
  // Three jobs for five map tags: the repeats of init-a.mp4 reuse the first job, but the same URI
  // with a range counts as another map.
  ASSERT_EQ(w.maps.size(), 3u);
  const char* wantUrls[] = {"http://h/init-a.mp4", "http://h/init-b.mp4", "http://h/init-a.mp4"};
  for (size_t i = 0; i < w.maps.size(); ++i) {
    const job& m = w.maps[i];
    EXPECT_TRUE(m.isMap);
    // Maps are numbered from 0 on their own, apart from the sequence numbers. The "map-" in the
    // file name keeps map 0 from sharing a file with segment 0.
    EXPECT_EQ(m.id, i);
    EXPECT_EQ(m.url, wantUrls[i]);
    EXPECT_FALSE(m.hasKey());
    EXPECT_EQ(m.label(), "map " + std::to_string(i));
    EXPECT_EQ(m.tempPath(), "parts/map-" + std::to_string(i) + ".tmp");
  }
  EXPECT_EQ(SpanOf(w.maps[2]), "0+10");
  EXPECT_EQ(w.seqIDs, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15}));
  // Each pair is a position in the segment list and a map id: {3, 1} puts map 1 in front of s13.
  // The repeated tag before s12 changes nothing and gets no pair, while {4, 0} brings map 0 back
  // without another download.
  EXPECT_EQ(w.placements, (std::vector<MapPlacement>{{0, 0}, {3, 1}, {4, 0}, {5, 2}}));
  for (const job& j : w.segments) {
    EXPECT_FALSE(j.isMap);
    EXPECT_EQ(j.tempPath(), "parts/" + std::to_string(j.id) + ".tmp");
  }
}

// Which key and IV a map is decrypted with, by where its key tag stands.
TEST_F(DownloadTest, PlannerMapKeys) {
  const std::string k1(16, '\x11'), k2(16, '\x22'), k3(16, '\x33');
  WriteFile(dir_.Join("k1.bin"), k1);
  WriteFile(dir_.Join("k2.bin"), k2);
  const std::string ivX = std::string(15, '\0') + "\x77";
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:20\n";
  const std::string key1 = "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\"\n";
  const std::string key2 = "#EXT-X-KEY:METHOD=AES-128,URI=\"k2.bin\"\n";
  const std::string map = "#EXT-X-MAP:URI=\"init.mp4\"\n";
  const std::string seg = "#EXTINF:4,\ns.m4s\n";
  struct Case {
    const char* name;
    bool custom, raw;
    std::string body;
    std::string wantKey;  // "" = stored as received
    std::string wantIv;   // "seq20", "seq21" or the bytes
    int keyFetches;
    std::vector<std::string> errs = {};
  };
  // A map takes the key in force where its tag stands, and without an explicit IV the number of
  // the segment after it: 20 at the head of the list, 21 after one segment. In the case with two
  // key tags the map keeps k1 although the segment moves to k2, so both are fetched. A custom key
  // reaches a map only if a key record is in force there, unlike segments, which use it without
  // one.
  const std::vector<Case> cases = {
      {"key tag right before the map", false, false, key1 + map + seg + seg, k1, "seq20", 1},
      {"with an IV", false, false,
       "#EXT-X-KEY:METHOD=AES-128,URI=\"k1.bin\",IV=0x" + Hex(ivX) + "\n" + map + seg, k1, ivX,
       1},
      {"key tag after the map: clear map", false, false, map + key1 + seg, "", "", 1},
      {"map after a segment, key in force", false, false, key1 + seg + map + seg, k1, "seq21", 1},
      {"map's key record carried by no segment", false, false, key1 + map + key2 + seg, k1,
       "seq20", 2},
      {"unsupported method: clear map", false, false,
       "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://k\"\n" + map + seg, "", "", 0,
       {"unsupported encryption method SAMPLE-AES: segments stored as received"}},
      {"NONE: clear map", false, false, "#EXT-X-KEY:METHOD=NONE\n" + map + seg, "", "", 0},
      {"-key: the map is decrypted with it", true, false, key1 + map + seg, k3, "seq20", 0},
      {"-key, no key record: clear map", true, false, map + seg, "", "", 0},
      {"-raw: clear map", false, true, key1 + map + seg, "", "", 0},
  };
  for (const Case& c : cases) {
    // Clears the lines of the previous case, as both the key fetches and the error lines are
    // counted per case.
    ResetLogs();
    flagBaseURL = dir_.path() + "/";
    flagRaw = c.raw;
    customKey = c.custom ? std::vector<uint8_t>(k3.begin(), k3.end()) : std::vector<uint8_t>();
    Walk w = WalkPlaylist(head + c.body);
    ASSERT_EQ(w.error, "") << c.name;
    ASSERT_EQ(w.maps.size(), 1u) << c.name;
    const job& m = w.maps[0];
    std::string key = m.key ? std::string(m.key->begin(), m.key->end()) : "";
    EXPECT_EQ(Hex(key), Hex(c.wantKey)) << c.name;
    // The IV is checked only together with a key, so `wantIv` is left empty for clear maps.
    if (!c.wantKey.empty()) {
      ASSERT_TRUE(m.iv) << c.name;
      std::string want = c.wantIv == "seq20"   ? SequenceIv(20)
                         : c.wantIv == "seq21" ? SequenceIv(21)
                                               : c.wantIv;
      EXPECT_EQ(Hex(std::string(m.iv->begin(), m.iv->end())), Hex(want)) << c.name;
    }
    int fetches = 0;
    for (const std::string& line : OutLines()) fetches += line.starts_with("downloading key from:");
    EXPECT_EQ(fetches, c.keyFetches) << c.name;
    EXPECT_EQ(ErrLines(), c.errs) << c.name;
  }
}

TEST_F(DownloadTest, MergePlacesMaps) {
  flagTmpDir = dir_.path();
  flagOutput = dir_.Join("out.mp4");
  WriteFile(mapFilePath(0), "[A]");
  WriteFile(mapFilePath(1), "[B]");
  for (uint64_t id : {1, 2, 3, 4}) WriteFile(tempFilePath(id), std::to_string(id));
  std::vector<uint64_t> ids = {1, 2, 3, 4};
  // Positions refer to `ids`: [A] before the first, [B] before the third, [A] again before the
  // fourth. Map 0 is used twice, so its file may be removed only after its last use, not after the
  // first copy as with a segment.
  std::vector<MapPlacement> maps = {{0, 0}, {2, 1}, {3, 0}};
  ASSERT_FALSE(merge(ids, maps));
  EXPECT_EQ(ReadFile(flagOutput), "[A]12[B]3[A]4");
  EXPECT_FALSE(FileExists(mapFilePath(0)));
  EXPECT_FALSE(FileExists(mapFilePath(1)));
  for (uint64_t id : ids) EXPECT_FALSE(FileExists(tempFilePath(id))) << id;

  // A map file that is missing fails like a segment's.
  WriteFile(tempFilePath(1), "1");
  // The merge above has already removed the file of map 0, so asking for it again is enough to
  // make it missing. It is placed before the only segment, so the failure comes before that
  // segment is copied.
  Error err = merge(std::vector<uint64_t>{1}, std::vector<MapPlacement>{{0, 0}});
  EXPECT_EQ(err.message(), "open temp file error: open " + mapFilePath(0) +
                               ": No such file or directory");
}

}  // namespace
}  // namespace hlsfetch
