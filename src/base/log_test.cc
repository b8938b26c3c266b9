#include "base/log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/tempdir.h"

namespace hlsfetch {
namespace {

// What each kind of line becomes in each console mode, on the two
// loggers' descriptors: -q keeps problems and the closing line, -json makes
// every line an event on logErr's descriptor (and nothing on logger's).
class ConsoleModeTest : public testing_support::LogCaptureTest {
 protected:
  void TearDown() override {
    SetConsoleMode(ConsoleMode::kText);
    LogCaptureTest::TearDown();
  }
  // Both files, their date and time (and an event's time) made "T".
  std::string Logged(const char* name) const {
    static const std::regex kLineStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
    static const std::regex kEventTime(R"("time":[0-9.]+)");
    std::string text = testing_support::ReadFile(dir_.Join(name));
    text = std::regex_replace(text, kLineStamp, "T");
    return std::regex_replace(text, kEventTime, "\"time\":T");
  }
};

TEST_F(ConsoleModeTest, LinesByMode) {
  static const struct {
    ConsoleMode mode;
    const char* out;
    const char* err;
  } cases[] = {
      {ConsoleMode::kText, "T merging...\nT done: 1 segments\n",
       "T bad iv\nT recording stopped\nT seg 1: 404\n"},
      {ConsoleMode::kQuiet, "T done: 1 segments\n", "T bad iv\nT seg 1: 404\n"},
      {ConsoleMode::kJson, "",
       R"({"type":"info","time":T,"text":"merging..."})"
       "\n"
       R"({"type":"warning","time":T,"text":"bad iv"})"
       "\n"
       R"({"type":"info","time":T,"text":"recording stopped"})"
       "\n"
       R"({"type":"gap","time":T,"n":2})"
       "\n"
       R"({"type":"failure","time":T,"text":"seg 1: 404","kind":"download","status":1})"
       "\n"},
  };
  for (const auto& c : cases) {
    ResetLogs();
    SetConsoleMode(c.mode);
    logger.Output("merging...\n");
    logErr.Output("bad iv");
    logErr.Note("recording stopped");
    WriteEvent("gap", [](JsonWriter& w) { w.Key("n").Int(2); });
    logger.Closing("done: 1 segments");
    logErr.Failure("seg 1: 404", "download", 1);
    EXPECT_EQ(Logged("stdout.log"), c.out) << static_cast<int>(c.mode);
    EXPECT_EQ(Logged("stderr.log"), c.err) << static_cast<int>(c.mode);
  }
}

}  // namespace
}  // namespace hlsfetch
