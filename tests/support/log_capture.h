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

// The number of descriptors this process holds open.
int CountOpenFds();

}  // namespace testing_support
