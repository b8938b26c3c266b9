/*
 * Points both loggers at files in dir_ for the length of one test and reads those files back as
 * lines. SetUp opens and attaches the files, and ResetLogs empties them in place, so the loggers
 * keep their descriptors.
 */
#include "support/log_capture.h"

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
  outFd_ = OpenLogFile(dir_.Join("stdout.log"));
  errFd_ = OpenLogFile(dir_.Join("stderr.log"));
  hlsfetch::logger.SetFd(outFd_);
  hlsfetch::logErr.SetFd(errFd_);
}

void LogCaptureTest::TearDown() {
  // The loggers leave the files before these are closed, or a later line would go to a closed
  // descriptor.
  hlsfetch::logger.SetFd(1);
  hlsfetch::logErr.SetFd(2);
  CloseLogFile(outFd_);
  CloseLogFile(errFd_);
}

void LogCaptureTest::ResetLogs() {
  ASSERT_TRUE(EmptyLogFile(outFd_));
  ASSERT_TRUE(EmptyLogFile(errFd_));
}

std::vector<std::string> LogCaptureTest::OutLines() const {
  return linesOf(dir_.Join("stdout.log"));
}

std::vector<std::string> LogCaptureTest::ErrLines() const {
  return linesOf(dir_.Join("stderr.log"));
}

}  // namespace testing_support
