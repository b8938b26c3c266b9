
#include "net/retry_after.h"

#include <array>
#include <cstdint>

namespace hlsfetch {

namespace {

// Far beyond any wait a caller keeps (it caps its own), and safe to add to
// a time point.
constexpr int64_t kMaxSeconds = int64_t{1} << 32;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits at the front of `s` (at most `most`), at least `least`.
bool number(std::string_view& s, size_t least, size_t most, int& out) {
  size_t n = 0;
  out = 0;
  while (n < s.size() && n < most && isDigit(s[n])) out = out * 10 + (s[n++] - '0');
  if (n < least) return false;
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, std::string_view want) {
  if (!s.starts_with(want)) return false;
  s.remove_prefix(want.size());
  return true;
}

// Month names are case-sensitive in HTTP-date.
bool monthName(std::string_view& s, unsigned& out) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (literal(s, kMonths[i])) {
      out = i + 1;
      return true;
    }
  }
  return false;
}

// "Sun" ... "Sat", or with `full` "Sunday" ... "Saturday". The name is not
// checked against the date: a wrong one says nothing about when to retry.
bool weekdayName(std::string_view& s, bool full) {
  static constexpr std::array<std::string_view, 7> kDays = {
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (std::string_view day : kDays) {
    if (literal(s, full ? day : day.substr(0, 3))) return true;
  }
  return false;
}

bool clock(std::string_view& s, int& h, int& m, int& sec) {
  return number(s, 2, 2, h) && literal(s, ":") && number(s, 2, 2, m) && literal(s, ":") &&
         number(s, 2, 2, sec) && h <= 23 && m <= 59 && sec <= 60;
}

struct DateTime {
  int year = 0;
  unsigned month = 0;
  int day = 0, hour = 0, minute = 0, second = 0;
};

// The three forms of RFC 9110 5.6.7.
std::optional<DateTime> parseHttpDate(std::string_view s) {
  DateTime t;
  std::string_view rest = s;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (weekdayName(rest, false) && literal(rest, ", ") && number(rest, 2, 2, t.day) &&
      literal(rest, " ") && monthName(rest, t.month) && literal(rest, " ") &&
      number(rest, 4, 4, t.year) && literal(rest, " ") &&
      clock(rest, t.hour, t.minute, t.second) && literal(rest, " GMT") && rest.empty()) {
    return t;
  }
  // rfc850-date: Sunday, 06-Nov-94 08:49:37 GMT
  rest = s;
  if (weekdayName(rest, true) && literal(rest, ", ") && number(rest, 2, 2, t.day) &&
      literal(rest, "-") && monthName(rest, t.month) && literal(rest, "-") &&
      number(rest, 2, 2, t.year) && literal(rest, " ") &&
      clock(rest, t.hour, t.minute, t.second) && literal(rest, " GMT") && rest.empty()) {
    // A two-digit year more than 50 years ahead is in the past century.
    t.year += t.year < 70 ? 2000 : 1900;
    return t;
  }
  // asctime-date: Sun Nov  6 08:49:37 1994
  rest = s;
  if (weekdayName(rest, false) && literal(rest, " ") && monthName(rest, t.month) && literal(rest, " ")) {
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (number(rest, 1, 2, t.day) && literal(rest, " ") &&
        clock(rest, t.hour, t.minute, t.second) && literal(rest, " ") &&
        number(rest, 4, 4, t.year) && rest.empty()) {
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (isDigit(value.front())) {
    int64_t n = 0;
    for (char c : value) {
      if (!isDigit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
      if (n > kMaxSeconds) n = kMaxSeconds;
    }
    return seconds(n);
  }
  std::optional<DateTime> t = parseHttpDate(value);
  if (!t) return std::nullopt;
  const year_month_day date{year{t->year}, month{t->month}, day{static_cast<unsigned>(t->day)}};
  if (!date.ok()) return std::nullopt;
  const sys_seconds at = sys_days(date) + hours(t->hour) + minutes(t->minute) + seconds(t->second);
  const auto wait = duration_cast<seconds>(at - time_point_cast<seconds>(now));
  if (wait <= seconds(0)) return seconds(0);
  return wait > seconds(kMaxSeconds) ? seconds(kMaxSeconds) : wait;
}

}  // namespace hlsfetch
