#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace hlsfetch {
namespace {

using testing_support::ReadFile;
using testing_support::TempDir;

// A logger writing into a file of its own.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  // The lines written, each without its newline.
  std::vector<std::string> Written() const {
    std::vector<std::string> lines;
    std::string text = ReadFile(path_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
        lines.push_back(text.substr(pos) + "<no newline>");
        break;
      }
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return lines;
  }

  TempDir dir_;
  const std::string path_ = dir_.Join("log");
  int fd_ = -1;
};

const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_F(LoggerTest, LineFormat) {
  Logger log(fd_);
  log.Println("downloading key from:", "http://h/k.bin");
  log.Println("worker", 3, "seg", uint64_t{18446744073709551615u});
  log.Println("using base URL:", "");
  log.Printf("retry seg %d: %d\n", 105, 2);
  log.Output("");
  const std::vector<std::string> want = {
      "downloading key from: http://h/k.bin",
      "worker 3 seg 18446744073709551615",
      "using base URL: ",  // the separating space stays
      "retry seg 105: 2",  // one newline, not two
      "",
  };
  std::vector<std::string> got = Written();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got[i], m, kStamp)) << got[i];
    EXPECT_EQ(got[i].substr(m.length()), want[i]);
  }
}

TEST_F(LoggerTest, FatalWritesTheLineThenExitsWithStatus1) {
  Logger log(fd_);
  EXPECT_EXIT(log.Fatalf("seg %d failed after %d retries", 7, 3),
              ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(log.Fatalln("download failed:", "boom"), ::testing::ExitedWithCode(1), "");
  std::vector<std::string> got = Written();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(20), "seg 7 failed after 3 retries");
  EXPECT_EQ(got[1].substr(20), "download failed: boom");
}

// Many threads log at once, with lines long and short: every line arrives
// whole, stamped, exactly once, and each thread's lines in its own order.
TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  Logger log(fd_);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) {
          // Up to 9 KiB: more than a pipe writes atomically.
          std::string payload(static_cast<size_t>((i * 37 + t * 11) % 9000), 'a' + t);
          if (i % 3 == 0) {
            log.Println("thread", t, "line", i, payload);
          } else {
            log.Printf("thread %d line %d %s", t, i, payload.c_str());
          }
        }
      });
    }
  }
  std::vector<std::string> got = Written();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  std::map<int, int> next;  // thread -> next line number expected
  for (const std::string& l : got) {
    ASSERT_TRUE(std::regex_search(l.substr(0, 20), kStamp)) << l.substr(0, 80);
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + 20, "thread %d line %d %n", &t, &i, &used), 2)
        << l.substr(0, 80);
    EXPECT_EQ(i, next[t]++) << "thread " << t;
    // A space separates the empty payload too.
    EXPECT_EQ(l.substr(20 + static_cast<size_t>(used)),
              std::string(static_cast<size_t>((i * 37 + t * 11) % 9000), 'a' + t))
        << "thread " << t << " line " << i;
  }
}

}  // namespace
}  // namespace hlsfetch
