
/*
 * Builds the head of an HTTP response from header lines given in order, one at a time. A status
 * line starts it over, a blank line closes it or, after a 1xx, empties it for the next response,
 * and other lines add a field or extend the last one. Once closed it takes no more lines.
 */
#include "net/head.h"

#include <algorithm>
#include <cctype>

namespace hlsfetch {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast matters where char is signed: tolower is undefined for negative values other
           // than EOF.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string FieldValue(const HeaderFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void ResponseHead::Add(std::string_view line) {
  if (done_) return;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, or the first one).
    size_t sp = line.find(' ');
    proto_ = line.substr(0, sp);
    // "HTTP/2 404 " goes 4, 40, 404 and stops at the space. A line without a space keeps 0, and
    // then a blank line does not close the head.
    status_ = 0;
    // Three digits, as curl reads them: no more can overflow.
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1;
         i < line.size() && i <= sp + 3 && std::isdigit(static_cast<unsigned char>(line[i])) != 0;
         ++i) {
      status_ = status_ * 10 + (line[i] - '0');
    }
    fields_.clear();
  } else if (line.empty()) {
    if (status_ >= 100 && status_ < 200) {
      status_ = 0;
      fields_.clear();
    } else if (status_ != 0) {
      done_ = true;
    }
  } else if ((line[0] == ' ' || line[0] == '\t') && !fields_.empty()) {
    fields_.back().second += " ";
    fields_.back().second += trimSpace(line);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    fields_.emplace_back(std::string(line.substr(0, colon)),
                         std::string(trimSpace(line.substr(colon + 1))));
  }
}

}  // namespace hlsfetch
