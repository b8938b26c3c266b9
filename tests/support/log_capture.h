#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace testing_support {

// A test that captures both loggers of the process in files, so that it can
// assert whole lines, and gives them back to the console afterwards. dir_
// is a fresh directory for the test's own files.
class LogCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Forgets what was logged so far.
  void ResetLogs();
  // The lines logged so far, without their date and time.
  std::vector<std::string> OutLines() const;
  std::vector<std::string> ErrLines() const;

  TempDir dir_;

 private:
  int outFd_ = -1;
  int errFd_ = -1;
};

// The number of descriptors this process holds open (Windows: handles,
// which a leak of a file's shows as well).
int CountOpenFds();

// The system's side of the capture (log_capture_posix.cc,
// log_capture_win.cc): a file for a logger's lines, created or emptied,
// as a descriptor each write appends to; emptied again; closed.
int OpenLogFile(const std::string& path);
bool EmptyLogFile(int fd);
void CloseLogFile(int fd);

}  // namespace testing_support
