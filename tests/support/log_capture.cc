/*
 * Points the two loggers at files in the test's directory for the length of one test, and reads
 * those files back as lines with a 20-character prefix cut off.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/log.h"

namespace testing_support {

namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    pos = end + 1;
  }
  return lines;
}

}  // namespace

void LogCaptureTest::SetUp() {
  // O_APPEND is what lets ResetLogs work: after the truncation the next write lands at offset 0,
  // not at the old offset behind a run of zero bytes.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  outFd_ = ::open(dir_.Join("stdout.log").c_str(), flags, 0644);
  errFd_ = ::open(dir_.Join("stderr.log").c_str(), flags, 0644);
  hlsfetch::logger.SetFd(outFd_);
  hlsfetch::logErr.SetFd(errFd_);
}

void LogCaptureTest::TearDown() {
  // The loggers leave the files before these are closed, so neither is left holding a closed
  // descriptor.
  hlsfetch::logger.SetFd(1);
  hlsfetch::logErr.SetFd(2);
  ::close(outFd_);
  ::close(errFd_);
}

void LogCaptureTest::ResetLogs() {
  ASSERT_EQ(::ftruncate(outFd_, 0), 0);
  ASSERT_EQ(::ftruncate(errFd_, 0), 0);
}

std::vector<std::string> LogCaptureTest::OutLines() const {
  return linesOf(dir_.Join("stdout.log"));
}

std::vector<std::string> LogCaptureTest::ErrLines() const {
  return linesOf(dir_.Join("stderr.log"));
}

int CountOpenFds() {
  int n = 0;
  // The iterator's own descriptor is counted too, so compare two counts with each other.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

}  // namespace testing_support
