

/*
 * Turns messages into timestamped console lines or JSON events. Output and Note choose the event
 * type and drop what quiet mode silences, Emit picks line or event by the console mode, and Write
 * adds the erase and redraw text of a status line on the same terminal. Text is built before
 * ConsoleMutex() is taken, so the lock covers little more than the writing. The fatal paths take
 * that lock and keep it until the process ends.
 */
#include "base/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace hlsfetch {

std::string LogTimestamp() {
  const std::tm tm = LocalTime(std::time(nullptr));
  char buf[64];
  // tm counts years from 1900 and months from 0, so 109 and 0 print as 2009/01.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

StatusLine* statusLine GUARDED_BY(ConsoleMutex()) = nullptr;
// Atomic because the mode is read without ConsoleMutex().
std::atomic<ConsoleMode> consoleMode{ConsoleMode::kText};
// Where events go: wherever logErr writes (standard error but in tests).
int eventFd GUARDED_BY(ConsoleMutex()) = 2;

}  // namespace

std::string EventLine(std::string_view type, const std::function<void(JsonWriter&)>& fields) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  JsonWriter w;
  // Dividing as a double keeps the milliseconds: 1500 ms is written as 1.5.
  w.BeginObject().Key("type").String(type).Key("time").Number(static_cast<double>(ms) / 1000);
  if (fields) fields(w);
  w.EndObject();
  return w.text() + "\n";
}

namespace {

// A message as an event's text: the line without its newline.
std::string_view eventText(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return message;
}

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  // vsnprintf uses up the list it is given, so the first try works on a copy and ap stays fresh
  // for a second pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminating NUL: 511 characters still fit in small, 512 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // One byte more than the text, for the NUL that vsnprintf writes; the resize below drops it.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Logger logger(1);
Logger logErr(2, true);

void SetConsoleMode(ConsoleMode mode) { consoleMode.store(mode); }
ConsoleMode CurrentConsoleMode() { return consoleMode.load(); }

void WriteEvent(std::string_view type, const std::function<void(JsonWriter&)>& fields) {
  if (CurrentConsoleMode() != ConsoleMode::kJson) return;
  std::string line = EventLine(type, fields);
  MutexLock lock(ConsoleMutex());
  WriteAll(eventFd, line);
}

Mutex& ConsoleMutex() {
  // Never destroyed: a thread may log while the process exits.
  static Mutex* const mu = new Mutex;
  return *mu;
}

void SetStatusLineLocked(StatusLine* line) { statusLine = line; }

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  Output(msg);
}

void Logger::Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = VFormat(fmt, ap);
  va_end(ap);
  OutputAndExit(msg, 1);
}

// The whole line, built before the lock is taken.
static std::string MakeLine(std::string_view message) {
  std::string line = LogTimestamp();
  line += message;
  // The timestamp comes first, so line is not empty here even when the message is.
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::Output(std::string_view message) {
  // A problem logger's lines skip the quiet check, so they are written in kQuiet as well.
  if (problems_) {
    Emit(message, "warning");
  } else if (CurrentConsoleMode() != ConsoleMode::kQuiet) {
    Emit(message, "info");
  }
}

void Logger::Note(std::string_view message) {
  if (CurrentConsoleMode() != ConsoleMode::kQuiet) Emit(message, "info");
}

void Logger::Closing(std::string_view message) {
  if (CurrentConsoleMode() == ConsoleMode::kJson) return;
  std::string line = MakeLine(message);
  MutexLock lock(ConsoleMutex());
  Write(line, false);
}

void Logger::Emit(std::string_view message, std::string_view type) {
  if (CurrentConsoleMode() == ConsoleMode::kJson) {
    WriteEvent(type, [&](JsonWriter& w) { w.Key("text").String(eventText(message)); });
    return;
  }
  std::string line = MakeLine(message);
  MutexLock lock(ConsoleMutex());
  Write(line, false);
}

void Logger::Failure(std::string_view message, std::string_view kind, int status) {
  if (CurrentConsoleMode() == ConsoleMode::kJson) {
    WriteEvent("failure", [&](JsonWriter& w) {
      w.Key("text").String(eventText(message)).Key("kind").String(kind).Key("status").Int(status);
    });
    return;
  }
  // Goes through Output, so in kQuiet a progress logger drops this line too.
  if (!message.empty()) Output(message);
}

void Logger::Fatal(std::string_view message, int status, std::string_view kind) {
  if (CurrentConsoleMode() == ConsoleMode::kJson) {
    std::string line = EventLine("failure", [&](JsonWriter& w) {
      w.Key("text").String(eventText(message)).Key("kind").String(kind).Key("status").Int(status);
    });
    // Not released before the exit, so no other thread's line or event can follow this one.
    ConsoleMutex().lock();
    WriteAll(eventFd, line);
    // _Exit runs no exit handlers, so the console has to be restored by hand first.
    RestoreConsole();
    std::_Exit(status);
  }
  // Unlike Failure, this writes a line even for an empty message, and in kQuiet on either logger.
  OutputAndExit(message, status);
}

void Logger::OutputAndExit(std::string_view message, int status) {
  std::string line = MakeLine(message);
  // The lock is kept to the end: no other thread's line or redraw can
  // follow the fatal line.
  ConsoleMutex().lock();
  Write(line, true);
  RestoreConsole();
  std::_Exit(status);
}

void Logger::Write(std::string_view line, bool last) {
  if (statusLine != nullptr && statusLine->SharesTerminal(fd_)) {
    // Erase text, line and redraw are joined into one string, so the terminal gets them in a
    // single WriteAll call.
    std::string framed = statusLine->EraseText();
    framed += line;
    if (last) {
      // With the pointer cleared, the wiped status line is not drawn again below the last line.
      statusLine = nullptr;
    } else {
      framed += statusLine->DrawText();
    }
    WriteAll(fd_, framed);
    return;
  }
  WriteAll(fd_, line);
}

void Logger::SetFd(int fd) {
  MutexLock lock(ConsoleMutex());
  fd_ = fd;
  // Events follow logErr alone; moving another logger leaves them where they were. Both
  // descriptors change under one lock, so no writer sees only half the switch.
  if (this == &logErr) eventFd = fd;
}

}  // namespace hlsfetch
