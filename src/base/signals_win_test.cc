#include "base/signals.h"

#include <windows.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace hlsfetch {

// The routine the system calls for a console event (signals_win.cc).
int ConsoleEventForTest(unsigned long type);

namespace {

const char kLine[] = "stopped at once: run the same command with -resume to keep the segments";

// Until `stop` is asked for, or a bound far beyond any wait of a run.
bool waitForStop(const std::stop_source& stop) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) Sleep(10);
  return stop.stop_requested();
}

// Ctrl-C and Ctrl-Break stand for SIGINT, the console closed for SIGTERM:
// the first asks for the stop (on a thread of its own) and the run goes
// on. Without a StopOnSignals the event is left to the system.
TEST(StopOnSignalsWinTest, FirstEventAsksForTheStop) {
  static const struct {
    DWORD type;
    int sig;
  } cases[] = {{CTRL_C_EVENT, SIGINT}, {CTRL_BREAK_EVENT, SIGINT}, {CTRL_CLOSE_EVENT, SIGTERM}};
  for (const auto& c : cases) {
    std::stop_source stop;
    {
      StopOnSignals signals(stop);
      ASSERT_FALSE(signals.error()) << signals.error().message();
      if (c.type == CTRL_CLOSE_EVENT) {
        // Its handler waits for the end of the process, which the system
        // would bring about as soon as it returned.
        std::thread([type = c.type] { ConsoleEventForTest(type); }).detach();
      } else {
        EXPECT_TRUE(ConsoleEventForTest(c.type));
      }
      EXPECT_TRUE(waitForStop(stop)) << c.type;
      EXPECT_EQ(signals.caught(), c.sig) << c.type;
    }
    EXPECT_FALSE(ConsoleEventForTest(c.type)) << c.type;
  }
}

// The second event ends the process at once with the line and SIGINT's
// status, though the first one's stop never ends (a callback that waits
// for ever, as one waiting for a stuck writer's lock would).
TEST(StopOnSignalsWinDeathTest, SecondEventEndsAtOnce) {
  for (DWORD second : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) {
    const int status = second == CTRL_CLOSE_EVENT ? 128 + SIGTERM : 128 + SIGINT;
    EXPECT_EXIT(
        {
          std::stop_source stop;
          std::stop_callback hang(stop.get_token(), [] { Sleep(INFINITE); });
          StopOnSignals signals(stop);
          SetSecondSignalLine(kLine);
          ConsoleEventForTest(CTRL_C_EVENT);
          ConsoleEventForTest(second);
          std::_Exit(3);
        },
        ::testing::ExitedWithCode(status), kLine)
        << second;
  }
}

// The real route: the console's own Ctrl-C, in a child of a console of its
// own (the test as another process: see the child's part below), reaches
// the handler registered, and the second one ends the child with 130.
TEST(StopOnSignalsWinTest, ConsoleCtrlCInAChildProcess) {
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  std::wstring cmd = L"\"" + std::wstring(exe) +
                     L"\" --gtest_filter=StopOnSignalsWinChild.TwoCtrlC";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, &inherit, 1 << 16));
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = write;
  si.hStdError = write;
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableW(L"HLSFETCH_CTRL_CHILD", L"1");
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(L"HLSFETCH_CTRL_CHILD", nullptr);
  CloseHandle(write);
  ASSERT_TRUE(started) << GetLastError();
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(read);
  EXPECT_EQ(code, 130u) << out;
  EXPECT_NE(out.find(kLine), std::string::npos) << out;
}

// The child's part of the test above; skipped when run on its own.
TEST(StopOnSignalsWinChild, TwoCtrlC) {
  if (std::getenv("HLSFETCH_CTRL_CHILD") == nullptr) GTEST_SKIP() << "the child's part";
  std::stop_source stop;
  StopOnSignals signals(stop);
  ASSERT_FALSE(signals.error()) << signals.error().message();
  SetSecondSignalLine(kLine);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  ASSERT_TRUE(waitForStop(stop));
  EXPECT_EQ(signals.caught(), SIGINT);
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  Sleep(20000);
  ADD_FAILURE() << "still running after the second Ctrl-C";
}

}  // namespace
}  // namespace hlsfetch
